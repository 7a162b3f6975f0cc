// The whole Opus decoder against the reference decoder, file by file: the
// Ogg layer, the frame and multistream decoder and both coding layers.
#include "core/opus/opus_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/decoders/decoders.h"
#include "core/opus/celt_testutil.h"
#include "core/opus/opus.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using testing::ReadFloatWav;

// Every stream's final range after every packet, recorded by a packet
// decoder that forwards to the real one.
std::vector<std::vector<uint32_t>> recorded;

// Forwards to the wrapped decoder and, after each packet given to decode(), appends the final
// ranges of its streams to recorded. Concealment adds no row, so the rows can be matched one for
// one with the packets listed in a .rng file.
class Recording final : public opusMultistream {
 public:
  explicit Recording(std::unique_ptr<opusMultistream> inner) : inner_(std::move(inner)) {}
  Status decode(std::span<const uint8_t> packet, std::span<float> out, int samples) override {
    Status st = inner_->decode(packet, out, samples);
    // The cast is unchecked: inner_ must really be an opusMultistreamDecoder, which is what
    // MakeRecording() relies on newOpusMultistream() to make. The row is added even when st is an
    // error, so a failed packet still keeps its place in the sequence.
    recorded.push_back(static_cast<opusMultistreamDecoder&>(*inner_).finalRanges());
    return st;
  }
  void conceal(std::span<float> out, int samples) override { inner_->conceal(out, samples); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<opusMultistream> inner_;
};

// Serves as the factory argument of opusOpen(), which is how DecodeFile() gets the recorder under
// the Ogg layer. A refused layout hands its error on, and no recorder is made.
Result<std::unique_ptr<opusMultistream>> MakeRecording(const opusHead& head) {
  auto ms = newOpusMultistream(head);
  if (!ms) return ms.error();
  return std::unique_ptr<opusMultistream>(std::make_unique<Recording>(std::move(*ms)));
}

// The ranges of opusdec --save-range: per packet, the last range of each stream.
std::vector<std::vector<uint32_t>> ReadStreamRanges(const std::string& path) {
  std::vector<std::vector<uint32_t>> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // Each stream's entry ends in ", RANGE]" followed by ", [[" or the end
    // of the line; the inner "[a, b]" is followed by a mode name.
    std::vector<uint32_t> row;
    // Visits every closing bracket and keeps those that end a stream's entry. In "[[5, 6], MODE,
    // 77], [[" the first bracket is followed by ", MODE" and is skipped; the second is followed by
    // ", [[", so 77 is taken.
    for (size_t close = line.find(']'); close != std::string::npos;
         close = line.find(']', close + 1)) {
      std::string after = line.substr(close + 1);
      // A trailing carriage return or blanks count as the end of the line, so files with CRLF
      // endings parse the same.
      bool end = after.find_first_not_of(" \r") == std::string::npos || after.rfind(", [[", 0) == 0;
      if (!end) continue;
      // The number lies between the last comma before the bracket and the bracket itself; stoul
      // skips the blank after the comma.
      size_t comma = line.rfind(',', close);
      row.push_back(uint32_t(std::stoul(line.substr(comma + 1, close - comma - 1))));
    }
    // A line without an entry gives no row. An empty row would shift the later packets against
    // recorded.
    if (!row.empty()) out.push_back(row);
  }
  return out;
}

// The pcm values are interleaved 24-bit integers: sample i of channel j is at i * channels + j. A
// file that could not be opened leaves channels at 0, which Compare() checks first.
struct Decoded {
  int channels = 0;
  std::vector<int32_t> pcm;
};

Decoded DecodeFile(const std::string& path) {
  Decoded d;
  auto bytes = io::ReadFile(path);
  EXPECT_TRUE(bytes);
  if (!bytes) return d;
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(*bytes);
  // The list is global, so it is emptied before each file; afterwards it holds the rows of the
  // file decoded last.
  recorded.clear();
  auto dec = opusOpen(f, MakeRecording);
  EXPECT_TRUE(dec) << dec.error().Text();
  if (!dec) return d;
  d.channels = (*dec)->Channels();
  std::vector<int32_t> buf(size_t(4096 * d.channels));
  for (;;) {
    ReadResult r = (*dec)->Read(buf);
    // r.n counts single values, not frames. They are appended before the error is looked at, so
    // values delivered together with an error are kept.
    d.pcm.insert(d.pcm.end(), buf.begin(), buf.begin() + long(r.n));
    if (r.err) {
      // End of file is the one expected way out. Another error fails the test, yet the loop still
      // ends and returns what was decoded so far.
      EXPECT_TRUE(r.err.SameAs(io::Eof())) << r.err.Text();
      break;
    }
  }
  return d;
}

// Scales by 2^23, clamps, then rounds with ties to even (the default rounding mode). The clamp has
// to come before the cast: 1.0 scales to 8388608, one more than 24 bits can hold, and becomes
// 8388607. Bit-exact cases need the decoder's own conversion to give the same integers.
int32_t To24(float v) {
  float s = v * 8388608.0f;
  if (s >= 8388607.0f) return 8388607;
  if (s <= -8388608.0f) return -8388608;
  return int32_t(std::nearbyint(s));
}

struct Case {
  const char* fixtures;
  const char* name;
  // Chooses between comparing every sample for equality and a limit on the signal-to-noise ratio;
  // the final ranges must match in both cases.
  bool bitExact;
};

// Decodes name.opus and holds it against name.wav (the samples) and name.rng (the final ranges).
// An ASSERT that fails here leaves this function only, so the calling loop goes on with its next
// file.
void Compare(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::string base = testutil::FixtureDir(c.fixtures) + "/" + c.name;
  Decoded got = DecodeFile(base + ".opus");
  ASSERT_GT(got.channels, 0);
  int ch = 0;
  std::vector<float> ref = ReadFloatWav(base + ".wav", &ch);
  ASSERT_EQ(ch, got.channels);
  ASSERT_EQ(got.pcm.size(), ref.size()) << "length";
  size_t frames = ref.size() / size_t(ch);
  for (int j = 0; j < ch; j++) {
    // opusdec writes its WAV file in the WAVE channel order, as we do.
    int from = j;
    if (c.bitExact) {
      // Starting at frames, one past the last index, means "no difference"; the search stops at
      // the first mismatch, so a failure names where the channel goes wrong.
      size_t bad = frames;
      for (size_t i = 0; i < frames; i++)
        if (got.pcm[i * size_t(ch) + size_t(j)] != To24(ref[i * size_t(ch) + size_t(from)])) {
          bad = i;
          break;
        }
      EXPECT_EQ(bad, frames) << "channel " << j << ": first differing sample";
    } else {
      double sig = 0, err = 0;
      for (size_t i = 0; i < frames; i++) {
        // The reference is scaled but neither rounded nor clamped, so the decoder's rounding to 24
        // bits counts as part of the error.
        double want = double(ref[i * size_t(ch) + size_t(from)]) * 8388608.0;
        double d = want - got.pcm[i * size_t(ch) + size_t(j)];
        sig += want * want;
        err += d * d;
      }
      // Equal signals would divide by zero, so they are given 200 dB. The limit of 60 dB allows an
      // error energy of one millionth of the signal's.
      double snr = err == 0 ? 200 : 10 * std::log10(sig / err);
      std::printf("%s channel %d: SNR %.1f dB\n", c.name, j, snr);
      EXPECT_GE(snr, 60) << "channel " << j;
    }
  }
  auto want = ReadStreamRanges(base + ".rng");
  // Equal sizes are required first because the loop below indexes both lists with k. Matching
  // ranges show that the entropy decoding agreed packet by packet, even where the samples are
  // merely close.
  ASSERT_EQ(recorded.size(), want.size()) << "packets";
  size_t firstBad = want.size();
  for (size_t k = 0; k < want.size(); k++)
    if (recorded[k] != want[k]) {
      firstBad = k;
      break;
    }
  EXPECT_EQ(firstBad, want.size()) << "first packet whose final ranges differ";
}

TEST(OpusAgainstReference, SilkOnlyBitExact) {
  for (const char* name : {"nb20", "nb60", "mb20", "mb10", "wb20", "wb10", "wb40", "wb60", "wbs20",
                           "wbs60", "nbs10", "wbfec", "wbsfec", "mbfec60"})
    Compare({"silk", name, true});
}

TEST(OpusAgainstReference, HybridCeltAndMultistream) {
  for (const char* name : {"hyb-fb20", "hyb-fb10", "hyb-swb20", "hyb-fb60", "hyb-stereo", "switch",
                           "fam1-51", "three"})
    Compare({"opusstream", name, false});
  for (const char* name : {"s20-96", "s10-96", "s5-128", "s2.5-160", "m20-64", "m2.5-128"})
    Compare({"celt", name, false});
}

}  // namespace
}  // namespace sumbra::decode

namespace sumbra::decode {
namespace {

using testing::OggPackets;
using testing::ReadWholeFile;

// Drops the first two packets, the identification and comment headers of an Ogg Opus stream, so
// index 0 is the first packet of audio.
std::vector<std::vector<uint8_t>> AudioPackets(const std::string& fixtures,
                                               const std::string& name) {
  auto all = OggPackets(ReadWholeFile(testutil::FixtureDir(fixtures) + "/" + name + ".opus"));
  all.erase(all.begin(), all.begin() + 2);
  return all;
}

opusHead Head(int channels, int streams, int coupled, std::vector<uint8_t> mapping) {
  opusHead h;
  h.channels = channels;
  h.streams = streams;
  h.coupled = coupled;
  h.family = channels > 2 ? 1 : 0;
  h.mapping = std::move(mapping);
  return h;
}

// Gives the tests the concrete type, since they call place() and reach into streams. Ownership
// goes from one pointer to the other through release(), so the decoder is freed once.
std::unique_ptr<opusMultistreamDecoder> Make(const opusHead& h) {
  auto ms = newOpusMultistream(h);
  EXPECT_TRUE(ms);
  return std::unique_ptr<opusMultistreamDecoder>(
      static_cast<opusMultistreamDecoder*>(ms->release()));
}

bool AllZero(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0; });
}

TEST(OpusMultistream, RefusedLayouts) {
  struct Case {
    int streams, coupled;
    // The limit shown for two output channels is streams + coupled, the number of decoded
    // channels, at most 8: 5 + 3 is accepted, 5 + 4 and 9 + 0 are refused.
    bool ok;
  } cases[] = {{8, 0, true}, {9, 0, false}, {5, 3, true}, {5, 4, false}, {1, 1, true}};
  for (const Case& c : cases) {
    auto ms = newOpusMultistream(Head(2, c.streams, c.coupled, {0, 1}));
    EXPECT_EQ(bool(ms), c.ok) << c.streams << " " << c.coupled;
    if (!c.ok) {
      EXPECT_EQ(ms.error().Text(), "decode: format non pris en charge");
    }
  }
}

TEST(OpusMultistream, FamilyOnePlacement) {
  // 5.1: 4 streams, 2 coupled, mapping 0 4 1 2 3 5.
  auto ms = Make(Head(6, 4, 2, {0, 4, 1, 2, 3, 5}));
  std::vector<float> out(6 * 2, 0.0f);
  for (int s = 0; s < 4; s++) {
    // Streams 0 and 1 are the coupled ones and carry two channels each. Every source value is 10 *
    // stream + channel, so stream 1 right is 11 and a value found in the output tells where it
    // came from.
    int sc = s < 2 ? 2 : 1;
    std::vector<float> src(size_t(2 * sc));
    for (int i = 0; i < 2; i++)
      for (int c = 0; c < sc; c++) src[size_t(i * sc + c)] = float(10 * s + c);
    // One output buffer serves all four calls, so a call that wrote to another stream's channels
    // would spoil values already placed.
    ms->place(s, src, out, 2);
  }
  // Output j takes: 0 stream 0 left, 1 mono stream 2, 2 stream 0 right,
  // 3 stream 1 left, 4 stream 1 right, 5 mono stream 3.
  const float want[6] = {0, 20, 1, 10, 11, 30};
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 6; j++) EXPECT_EQ(out[size_t(i * 6 + j)], want[j]) << j;
}

TEST(OpusMultistream, StreamsOfUnequalDuration) {
  auto ms = Make(Head(2, 2, 0, {0, 1}));
  // Stream 0 self-delimited: code 0, 20 ms CELT (config 31), 3 bytes; stream 1: 10 ms CELT.
  std::vector<uint8_t> packet = {31 << 3, 3, 0x11, 0x22, 0x33, 30 << 3, 0x44, 0x55, 0x66};
  std::vector<float> out(2 * 960, 0.0f);
  // Stream 0 fills the 960 samples asked for while stream 1 holds 480. The streams of one packet
  // must last equally long, so the whole packet is refused.
  Status st = ms->decode(packet, out, 960);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "decode: paquet multiflux invalide");
}

TEST(OpusMultistream, OneByteFrameIsConcealed) {
  auto packets = AudioPackets("celt", "s20-96");
  auto ms = Make(Head(2, 1, 1, {0, 1}));
  std::vector<float> out(2 * 960);
  // Twenty real packets give the concealment a signal to continue; a decoder without a past frame
  // would give silence.
  for (int i = 0; i < 20; i++) {
    std::fill(out.begin(), out.end(), 0.0f);
    ASSERT_TRUE(ms->decode(packets[size_t(i)], out, 960));
  }
  // A code-0 packet whose 20 ms frame is one byte long.
  std::vector<uint8_t> tiny = {uint8_t(packets[0][0] & ~3), 0x00};
  // Cleared so that sound left from the last packet cannot pass for concealment.
  std::fill(out.begin(), out.end(), 0.0f);
  EXPECT_TRUE(ms->decode(tiny, out, 960));
  EXPECT_FALSE(AllZero(out));
}

TEST(OpusStream, ConcealmentLengths) {
  // Before any frame: silence.
  auto fresh = newOpusStreamDecoder(2);
  // Filled with ones, so zeros afterwards prove that conceal() wrote the silence itself.
  std::vector<float> out(2 * 1000, 1.0f);
  fresh->conceal(out, 1000);
  EXPECT_TRUE(AllZero(out));

  struct Case {
    const char* fixtures;
    const char* name;
    // CELT conceals in its own frame sizes: a request of 1000 gives 960 samples of sound and 40 of
    // silence, 300 gives 240 and 60. The SILK stream fills all 300.
    int request, concealed;
  } cases[] = {
      {"celt", "s20-96", 1000, 960},
      {"celt", "s20-96", 300, 240},
      {"silk", "wbs20", 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.request));
    auto packets = AudioPackets(c.fixtures, c.name);
    auto ms = Make(Head(2, 1, 1, {0, 1}));
    std::vector<float> buf(2 * 960);
    for (int i = 0; i < 30; i++) ASSERT_TRUE(ms->decode(packets[size_t(i)], buf, 960));
    std::vector<float> got(size_t(2 * c.request), 0.0f);
    ms->streams[0]->conceal(got, c.request);
    EXPECT_FALSE(AllZero(std::span<const float>(got).first(size_t(2 * c.concealed))));
    EXPECT_TRUE(AllZero(std::span<const float>(got).subspan(size_t(2 * c.concealed))));
    // The last concealed sample pair carries sound (nothing was cut short).
    EXPECT_TRUE(got[size_t(2 * c.concealed - 2)] != 0 || got[size_t(2 * c.concealed - 1)] != 0);
  }
}

// A page missing early in the file: the same length, the same samples up to
// the gap, concealment in the gap.
TEST(OpusFile, MissingPage) {
  const std::string path = testutil::FixtureDir("opusstream") + "/pages.opus";
  Decoded whole = DecodeFile(path);
  auto bytes = ReadWholeFile(path);
  // Find the pages and drop the fifth audio page (within the first second).
  std::vector<size_t> starts;
  // Walks the Ogg pages: a 27-byte header whose last byte is the number of table entries, the
  // table itself, then a body as long as the sum of the entries.
  for (size_t pos = 0; pos + 27 <= bytes.size();) {
    starts.push_back(pos);
    size_t n = bytes[pos + 26], body = pos + 27 + n;
    for (size_t k = 0; k < n; k++) body += bytes[pos + 27 + k];
    pos = body;
  }
  // Ensures that pages follow the one cut out, so the file still has its end and the length can be
  // compared.
  ASSERT_GT(starts.size(), 8u);
  size_t cut = starts[6], end = starts[7];
  std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + long(cut));
  damaged.insert(damaged.end(), bytes.begin() + long(end), bytes.end());
  testutil::TempDir dir;
  std::string tmp = dir / "missing.opus";
  {
    std::ofstream o(tmp, std::ios::binary);
    o.write(reinterpret_cast<const char*>(damaged.data()), long(damaged.size()));
  }
  Decoded hole = DecodeFile(tmp);
  ASSERT_EQ(hole.pcm.size(), whole.pcm.size());
  // The pages before the gap decode as before.
  size_t same = 0;
  while (same < whole.pcm.size() && whole.pcm[same] == hole.pcm[same]) same++;
  // More than 1920 equal values must come before the first difference; the next check demands that
  // there is one, since otherwise the lost page would have left no trace.
  EXPECT_GT(same, size_t(48000 / 50 * 2));
  EXPECT_LT(same, whole.pcm.size());
}

// The output gain of the identification header: 1280 (5 dB) multiplies the
// samples by 10^0.25.
TEST(OpusFile, OutputGain) {
  const std::string path = testutil::FixtureDir("silk") + "/wb20.opus";
  Decoded plain = DecodeFile(path);
  auto bytes = ReadWholeFile(path);
  // The header packet starts at byte 28, after 27 bytes of page header and one table entry. The
  // gain is at offset 16, little-endian, in 1/256 dB: 1280 is 0x0500, stored as 0x00, 0x05.
  bytes[28 + 16] = 1280 & 0xff;
  bytes[28 + 17] = 1280 >> 8;
  // The first page's checksum, computed afresh.
  size_t n = bytes[26], len = 27 + n;
  for (size_t k = 0; k < n; k++) len += bytes[27 + k];
  // The checksum covers the whole page with its own four bytes taken as zero, so they are cleared
  // before the sum is run.
  for (int i = 22; i < 26; i++) bytes[size_t(i)] = 0;
  uint32_t crc = 0;
  for (size_t i = 0; i < len; i++) {
    // Ogg's CRC takes the high bit first, starts at 0 and has no final inversion; the result is
    // stored little-endian.
    crc ^= uint32_t(bytes[i]) << 24;
    for (int b = 0; b < 8; b++) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int i = 0; i < 4; i++) bytes[size_t(22 + i)] = uint8_t(crc >> (8 * i));
  testutil::TempDir dir;
  std::string tmp = dir / "gain.opus";
  {
    std::ofstream o(tmp, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
  Decoded loud = DecodeFile(tmp);
  ASSERT_EQ(loud.pcm.size(), plain.pcm.size());
  const double g = std::pow(10.0, 0.25);
  int worst = 0;
  for (size_t i = 0; i < plain.pcm.size(); i++) {
    // Amplified samples may pass full scale, so the expected value is clamped to the 24-bit range
    // as well.
    double want = std::clamp(plain.pcm[i] * g, -8388608.0, 8388607.0);
    worst = std::max(worst, int(std::fabs(want - loud.pcm[i])));
  }
  EXPECT_LE(worst, 2 * 256 * 2);  // 2 LSB of 16 bits: the SILK output is 16-bit
}

TEST(OpusFile, RegisteredForTheExtensionAndTheContent) {
  auto d = Open(testutil::FixtureDir("silk") + "/wbs20.opus");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->SampleRate(), 48000);
  EXPECT_EQ((*d)->Channels(), 2);
  EXPECT_EQ((*d)->BitsPerSample(), 24);
  int ch = 0;
  auto ref = ReadFloatWav(testutil::FixtureDir("silk") + "/wbs20.wav", &ch);
  // Length() counts samples per channel, while ref holds both channels interleaved, hence the
  // division by 2.
  EXPECT_EQ((*d)->Length(), int64_t(ref.size() / 2));
  EXPECT_TRUE(Supported("opus"));
}

}  // namespace
}  // namespace sumbra::decode
