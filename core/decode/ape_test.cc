/*
 * Tests the whole Monkey's Audio decoder from file bytes to samples, mainly on files made in
 * memory by the test encoder. Known audio goes through EncodeApe, OpenApe and ReadToError, and
 * what comes out is compared with what went in. Damage tests alter the encoded bytes at places
 * taken from the seek table and expect silence of the right length, a repaired offset, an early
 * end or a lasting error. Further tests cover refusals, seeking, read failures, the worker, the
 * Decoder contract and the registry. Sample vectors are interleaved, so sample frame p of a stereo
 * signal begins at index 2 * p.
 */
#include "core/decode/ape.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <random>

#include "core/base/bytes.h"
#include "core/decode/contract_testutil.h"
#include "core/decode/fault.h"
#include "core/decoders/decoders.h"
#include "tests/support/ape_encoder.h"
#include "tests/support/failing_file.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using testutil::ApeEncodeOptions;
using testutil::EncodeApe;

// Interleaved test audio: a few tones and some noise, within `bits`.
std::vector<int32_t> Signal(size_t frames, int channels, int bits, uint32_t seed = 1) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> noise(-300, 300);
  // The two tones reach at most 1.3 times amp. For 16 bits that is about 17039, and with 300 of
  // noise still well below 32767; for 8 bits it is about 67 plus 3.
  const double amp = std::ldexp(0.4, bits - 1);
  std::vector<int32_t> v;
  v.reserve(frames * size_t(channels));
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // The pitch depends on the channel, so stereo channels differ unless a test makes them
      // equal.
      double s = amp * std::sin(double(i) * (0.031 + 0.017 * c)) +
                 amp * 0.3 * std::sin(double(i) * 0.0007);
      int32_t x = int32_t(s) + (bits > 8 ? noise(gen) : noise(gen) / 100);
      v.push_back(x);
    }
  }
  return v;
}

Result<std::unique_ptr<apeDecoder>> OpenApe(std::vector<uint8_t> bytes, bool* closed = nullptr) {
  // The decoder factory takes the file by reference; on a refusal it is left unclosed, which the
  // refusal tests check through closed.
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(std::move(bytes), "x.ape", closed);
  return newAPEDecoder(f);
}

struct Decoded {
  std::vector<int32_t> values;
  Error err;  // the error that ended reading (io::Eof() at a clean end)
};

Decoded ReadToError(Decoder& d, size_t block_frames = 4096) {
  Decoded out;
  std::vector<int32_t> buf(block_frames * size_t(d.Channels()));
  for (;;) {
    ReadResult r = d.Read(buf);
    // Values are taken before the error is looked at, since a read may deliver both. r.n counts
    // values, not sample frames.
    out.values.insert(out.values.end(), buf.begin(), buf.begin() + int64_t(r.n));
    if (r.err) {
      out.err = r.err;
      return out;
    }
    // A read with neither values nor an error would make this loop run for good, so it ends with
    // an error of its own that no test takes for a clean end.
    if (r.n == 0) {
      out.err = Error::Plain("empty read");
      return out;
    }
  }
}

std::vector<int32_t> Times256(std::vector<int32_t> v) {
  for (int32_t& x : v) x *= 256;
  return v;
}

// --- Container ---------------------------------------------------------------

// The bytes of a literal, embedded zeros included.
template <size_t N>
std::vector<uint8_t> Lit(const char (&s)[N]) {
  // N counts the terminating zero, which is left out. Building from the array keeps the zeros
  // inside the literal, where a plain C string would stop at the first one.
  return std::vector<uint8_t>(s, s + N - 1);
}

TEST(ApeSniffTest, Heads) {
#define bytes Lit
  // The tag size is 2, so the tag ends at 10 + 2 = 12, right at the signature. With the footer
  // flag in the next literal it ends at 10 + 2 + 10 = 22.
  std::vector<uint8_t> tagged = bytes("ID3\x03\x00\x00\x00\x00\x00\x02..MAC ");
  std::vector<uint8_t> footer = bytes("ID3\x04\x00\x10\x00\x00\x00\x02..0123456789MAC ");
  struct Case {
    std::vector<uint8_t> head;
    bool want;
  } cases[] = {
      {bytes("MAC "), true},
      {bytes("MAC"), false},
      {bytes("MAC\0"), false},
      {tagged, true},
      {footer, true},
      {bytes("ID3\x03\x00\x00\x00\x00\x00\x02.."), false},  // the tag fills the head
      {bytes("ID3MAC "), false},                            // too short for a tag header
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniffAPE(c.head), c.want) << std::string(c.head.begin(), c.head.end());
  }
#undef bytes
}

// A valid encoder file whose header fields the cases below patch.
std::vector<uint8_t> SmallFile(int version, uint32_t frames_of_audio = 3000) {
  // In version 3990 the default 3000 sample frames make three frames, of 1024, 1024 and 952. For
  // versions below 3980 the reader assumes 294912 sample frames per frame whatever is set here.
  ApeEncodeOptions o;
  o.version = version;
  o.blocks_per_frame = 1024;
  return EncodeApe(Signal(frames_of_audio, 2, 16), o);
}

TEST(ApeOpenTest, Refusals) {
  const std::vector<uint8_t> d90 = SmallFile(3990), d50 = SmallFile(3950);
  // The patches take the file by value, so the valid files stay intact and each patched case
  // differs from one of them in a single field.
  auto patch16 = [](std::vector<uint8_t> b, size_t at, uint16_t v) {
    StoreU16le(&b[at], v);
    return b;
  };
  auto patch32 = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
    StoreU32le(&b[at], v);
    return b;
  };
  // Header of the descriptor generation at 52; old generation fields from 6.
  struct Case {
    // Some values are chosen to pass one check and fail the next. A descriptor size of the file
    // size minus 10 leaves 10 of the 24 header bytes. An old seek count of a quarter of the file
    // passes the table check but pushes the origin past the end. The 5 TiB come from writing 0x500
    // into the upper half of the 64-bit size at 24.
    const char* name;
    std::vector<uint8_t> file;
    // The part of the message after the prefix common to the refusals.
    std::string text;
  } cases[] = {
      {"no signature", patch32(d90, 0, 0x2043414E), "signature « MAC » absente"},
      {"too short", std::vector<uint8_t>(d90.begin(), d90.begin() + 31),
       "signature « MAC » absente"},
      {"empty", {}, "signature « MAC » absente"},
      {"version 3949", patch16(d50, 4, 3949),
       "version 3949 non prise en charge (seules 3950 à 3990 le sont)"},
      {"version 3991", patch16(d90, 4, 3991),
       "version 3991 non prise en charge (seules 3950 à 3990 le sont)"},
      {"descriptor cut", std::vector<uint8_t>(d90.begin(), d90.begin() + 40), "en-tête tronqué"},
      {"descriptor of 10 bytes", patch32(d90, 8, 10), "tailles d'en-tête absurdes"},
      {"header of 70000 bytes", patch32(d90, 12, 70000), "tailles d'en-tête absurdes"},
      {"seek table beyond the file", patch32(d90, 16, 1 << 30), "tailles d'en-tête absurdes"},
      {"frame data of 5 TiB", patch32(d90, 28, 0x500), "tailles d'en-tête absurdes"},
      {"header cut", patch32(d90, 8, uint32_t(d90.size()) - 10), "en-tête tronqué"},
      {"level 1500", patch16(d90, 52, 1500), "niveau de compression 1500 inconnu"},
      {"level 6000", patch16(d50, 6, 6000), "niveau de compression 6000 inconnu"},
      {"3 channels", patch16(d90, 70, 3), "3 canaux (seuls mono et stéréo sont pris en charge)"},
      {"0 channels (old)", patch16(d50, 10, 0),
       "0 canaux (seuls mono et stéréo sont pris en charge)"},
      {"12 bits", patch16(d90, 68, 12), "12 bits par échantillon non pris en charge"},
      {"rate 0", patch32(d90, 72, 0), "fréquence 0 Hz absurde"},
      {"rate 3000000000", patch32(d90, 72, 3000000000u), "fréquence 3000000000 Hz absurde"},
      {"no blocks per frame", patch32(d90, 56, 0), "0 échantillons par trame : absurde"},
      {"3000000 blocks per frame", patch32(d90, 56, 3000000),
       "3000000 échantillons par trame : absurde"},
      {"more frames than bytes", patch32(d90, 64, 1000000), "1000000 trames : absurde"},
      {"final frame of 0", patch32(d90, 60, 0), "dernière trame de 0 échantillons : absurde"},
      {"final frame beyond", patch32(d90, 60, 1025),
       "dernière trame de 1025 échantillons : absurde"},
      {"WAV header beyond (old)", patch32(d50, 16, 1 << 30),
       "en-tête WAV plus grand que le fichier"},
      {"seek table beyond (old)", patch32(d50, 32, 1 << 28),
       "table de recherche plus grande que le fichier"},
      {"data beyond (old)", patch32(d50, 32, uint32_t(d50.size() / 4)),
       "début des données au-delà de la fin du fichier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    auto d = OpenApe(c.file, &closed);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "decode: format non pris en charge : APE, " + c.text);
    EXPECT_TRUE(Is(d.error(), errUnsupported()));
    EXPECT_FALSE(closed);  // the registry closes it
  }
}

TEST(ApeOpenTest, TagLongerThanTheFile) {
  // The two low size bytes of 0x7F mean 127 * 128 + 127 = 16383, so the tag would end at 16393 in
  // a file of 14 bytes.
  std::vector<uint8_t> b = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x7F, 0x7F, 'M', 'A', 'C', ' '};
  auto d = OpenApe(b);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(),
            "decode: format non pris en charge : APE, étiquette ID3 plus longue que le fichier");
}

TEST(ApeOpenTest, OldestAndNewestVersionsOpen) {
  for (int v : {3950, 3990}) {
    auto d = OpenApe(SmallFile(v));
    ASSERT_TRUE(d) << v << ": " << d.error().Text();
    EXPECT_EQ((*d)->Length(), 3000);
    EXPECT_EQ(ReadToError(**d).values, Signal(3000, 2, 16));
    EXPECT_EQ((*d)->SampleRate(), 44100);
    EXPECT_EQ((*d)->Channels(), 2);
    EXPECT_EQ((*d)->BitsPerSample(), 16);
  }
}

TEST(ApeSeekTableTest, Checks) {
  constexpr int64_t kGiB4 = int64_t(1) << 32;
  struct Case {
    const char* name;
    int64_t tagEnd, origin, dataEnd, maxSpan, frames;
    // As stored in the file, counted from tagEnd, while want and lastKnown hold the results. In
    // the case going back, 800 after 900 would need a wrap of nearly 4 GiB where one frame may
    // span 1000 bytes, so the entry is dropped. In the wrap case the steps are below 3 GiB, and
    // each falling entry adds another 4 GiB.
    std::vector<uint32_t> entries;
    std::vector<int64_t> want;
    int64_t lastKnown;
  } cases[] = {
      {"plain", 0, 100, -1, 1000, 3, {100, 600, 1500}, {100, 600, 1500}, 2},
      {"tag end counts", 50, 150, -1, 1000, 2, {100, 600}, {150, 650}, 1},
      {"first unusable becomes the origin", 0, 100, -1, 1000, 2, {50, 600}, {100, 600}, 1},
      {"going back", 0, 100, -1, 1000, 3, {100, 900, 800}, {100, 900, -1}, 1},
      {"too far for the frames between",
       0,
       100,
       -1,
       1000,
       3,
       {100, 5000, 1900},
       {100, -1, 1900},
       2},
      {"at or past the data end", 0, 100, 1000, 1000, 3, {100, 600, 1000}, {100, 600, -1}, 1},
      {"fewer entries than frames", 0, 100, -1, 1000, 4, {100, 600}, {100, 600, -1, -1}, 1},
      {"no frames", 0, 100, -1, 1000, 0, {}, {}, -1},
      // 32-bit entries of a file above 4 GiB: each wraps past 2^32 once more.
      {"wrap past 4 GiB",
       0,
       100,
       -1,
       int64_t(3) << 30,
       5,
       {100, 0xC0000000u, 0x40000000u, 0xF0000000u, 0x20000000u},
       {100, 0xC0000000, kGiB4 + 0x40000000, kGiB4 + 0xF0000000, 2 * kGiB4 + 0x20000000},
       4},
      // An entry below the last one, but too far below to be a wrap.
      {"no wrap when it cannot be",
       0,
       100,
       -1,
       1 << 20,
       3,
       {100, 0x10000, 0x9000},
       {100, 0x10000, -1},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apeHeader h;
    // These five fields are what checkSeekTable reads; it fills seek and lastKnown itself.
    h.tagEnd = c.tagEnd;
    h.origin = c.origin;
    h.dataEnd = c.dataEnd;
    h.maxSpan = c.maxSpan;
    h.totalFrames = c.frames;
    checkSeekTable(c.entries, h);
    EXPECT_EQ(h.seek, c.want);
    EXPECT_EQ(h.lastKnown, c.lastKnown);
  }
}

// --- Decoding ----------------------------------------------------------------

struct EncCase {
  int version, level, channels, bits;
};

std::string Name(const EncCase& c) {
  return std::to_string(c.version) + " c" + std::to_string(c.level) + " " +
         std::to_string(c.channels) + "ch " + std::to_string(c.bits) + "-bit";
}

// Every version from 3950 on, made by the test encoder: ours gives back the
// encoder's input, and so does ffmpeg (so the encoder writes the format).
TEST(ApeDecodeTest, EncoderVersionsRoundTripAndMatchFFmpeg) {
  const EncCase cases[] = {
      {3950, 2000, 2, 16}, {3950, 1000, 1, 16}, {3960, 3000, 2, 24}, {3970, 4000, 2, 16},
      {3979, 5000, 1, 8},  {3980, 2000, 2, 16}, {3980, 5000, 2, 16}, {3985, 3000, 1, 24},
      {3989, 4000, 2, 8},  {3990, 1000, 2, 24}, {3990, 5000, 1, 16},
  };
  const bool ffmpeg = testutil::HaveTool("ffmpeg");
  testutil::TempDir tmp;
  for (const EncCase& c : cases) {
    SCOPED_TRACE(Name(c));
    ApeEncodeOptions o;
    o.version = c.version;
    o.level = c.level;
    o.channels = c.channels;
    o.bits = c.bits;
    // From version 3980 on, 20000 sample frames give frames of 9000, 9000 and 2000. The older
    // versions put everything into one frame, hence the two values expected of okFrames below.
    o.blocks_per_frame = 9000;
    std::vector<int32_t> in = Signal(20000, c.channels, c.bits, uint32_t(c.version));
    // A silent stretch and, in stereo, equal channels give frames with codes.
    std::fill(in.begin() + 9000 * c.channels, in.begin() + 18000 * c.channels, 0);
    if (c.channels == 2) {
      for (size_t i = 18000; i < 20000; ++i) in[2 * i + 1] = in[2 * i];
    }
    std::vector<uint8_t> file = EncodeApe(in, o);
    auto d = OpenApe(file);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ((*d)->BitsPerSample(), c.bits == 8 ? 16 : c.bits);
    Decoded got = ReadToError(**d);
    EXPECT_TRUE(Is(got.err, io::Eof())) << got.err.Text();
    EXPECT_EQ((*d)->okFrames, c.version < 3980 ? 1 : 3);
    // 8-bit audio comes out scaled to 16 bits, so the input is scaled the same way before
    // comparing.
    ASSERT_EQ(got.values, c.bits == 8 ? Times256(in) : in);

    if (!ffmpeg) continue;
    std::string path = tmp / ("v" + std::to_string(c.version) + ".ape");
    testutil::WriteBytes(path, file);
    // 8-bit files are compared as 16-bit samples too, since both decoders widen them.
    const char* fmt = c.bits == 24 ? "s24le" : "s16le";
    auto r = testutil::RunCommand("ffmpeg -v error -i " + testutil::ShellQuote(path) + " -f " +
                                  fmt + " - 2>/dev/null");
    ASSERT_EQ(r.exit_code, 0);
    std::vector<uint8_t> mine;
    // Lays our samples out as little-endian bytes, low byte first, three per value for 24 bits and
    // two otherwise, to match the raw output of the command.
    for (int32_t v : got.values) {
      for (int b = 0; b < (c.bits == 24 ? 3 : 2); ++b)
        mine.push_back(uint8_t(uint32_t(v) >> (8 * b)));
    }
    EXPECT_TRUE(std::vector<uint8_t>(r.out.begin(), r.out.end()) == mine) << "differs from ffmpeg";
  }
  // Placed after the loop so that the round trips run in full even where the comparison cannot.
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed: only the round trips were checked";
}

TEST(ApeDecodeTest, NoFrames) {
  ApeEncodeOptions o;
  auto d = OpenApe(EncodeApe({}, o));
  ASSERT_TRUE(d) << d.error().Text();
  // A file without frames opens normally; the end shows at the first read.
  EXPECT_EQ((*d)->Length(), 0);
  std::vector<int32_t> buf(100);
  ReadResult r = (*d)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, io::Eof()));
}

TEST(ApeDecodeTest, TagInFrontShiftsTheOffsets) {
  std::vector<int32_t> in = Signal(5000, 2, 16);
  ApeEncodeOptions o;
  o.blocks_per_frame = 2000;
  // Seek entries count from the end of the tag, so a tag in front moves every frame in the file
  // without changing the table. Decoding all three frames shows that the tag end is added to each
  // offset.
  o.id3_size = 777;
  auto d = OpenApe(EncodeApe(in, o));
  ASSERT_TRUE(d) << d.error().Text();
  Decoded got = ReadToError(**d);
  EXPECT_TRUE(Is(got.err, io::Eof()));
  EXPECT_EQ(got.values, in);
  EXPECT_EQ((*d)->okFrames, 3);
}

class ApeSeekTest : public ::testing::Test {
 protected:
  // 10000 sample frames in frames of 3000 give four frames, the last with 1000.
  void SetUp() override {
    in = Signal(10000, 2, 16);
    ApeEncodeOptions o;
    o.blocks_per_frame = 3000;
    file = EncodeApe(in, o);
  }
  std::vector<int32_t> in;
  std::vector<uint8_t> file;
};

TEST_F(ApeSeekTest, DeliversFromTheExactSampleFrame) {
  // Covers both sides of the first frame boundary, 2999 and 3000, a place inside a frame, and the
  // first and last sample frames. A frame can only be decoded from its start, so a seek inside one
  // has to drop the samples before the target.
  for (int64_t p : {0, 1, 2999, 3000, 4567, 9999}) {
    auto d = OpenApe(file);
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->SeekSample(p));
    Decoded got = ReadToError(**d, 1000);
    EXPECT_TRUE(Is(got.err, io::Eof()));
    EXPECT_EQ(got.values, std::vector<int32_t>(in.begin() + 2 * p, in.end())) << p;
  }
  // Back and forth on one decoder, with reads between.
  auto d = OpenApe(file);
  std::vector<int32_t> buf(20);
  // Position 7000 lies in the third frame and position 10 in the first: going back must leave
  // nothing of the earlier frame in the output.
  ASSERT_TRUE((*d)->SeekSample(7000));
  ASSERT_EQ((*d)->Read(buf).n, 20u);
  EXPECT_EQ(buf, std::vector<int32_t>(in.begin() + 14000, in.begin() + 14020));
  ASSERT_TRUE((*d)->SeekSample(10));
  ASSERT_EQ((*d)->Read(buf).n, 20u);
  EXPECT_EQ(buf, std::vector<int32_t>(in.begin() + 20, in.begin() + 40));
}

TEST_F(ApeSeekTest, AtTheEndNegativeAndClosed) {
  auto d = OpenApe(file);
  ASSERT_TRUE(d);
  std::vector<int32_t> buf(20);
  // Both the exact end and a position beyond it are accepted by SeekSample; the end is reported by
  // the read after it.
  for (int64_t p : {10000, 12345}) {
    ASSERT_TRUE((*d)->SeekSample(p));
    ReadResult r = (*d)->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(Is(r.err, io::Eof()));
  }
  Status neg = (*d)->SeekSample(-1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "decode: APE, position négative");

  // Fewer values than a frame's channels: nothing, and no error.
  ASSERT_TRUE((*d)->SeekSample(0));
  // One value cannot hold a stereo sample frame. The caller gets 0 without an error, the
  // combination that ReadToError treats as a failure.
  std::vector<int32_t> one(1);
  ReadResult r = (*d)->Read(one);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);

  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE((*d)->Close());  // a second Close is no error
  // After Close, reads and seeks give the closed error, even for a position that was valid before.
  r = (*d)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "decode: APE, décodeur fermé");
  EXPECT_EQ((*d)->SeekSample(5).error().Text(), "decode: APE, décodeur fermé");
}

TEST(ApeDecodeTest, EightBitsAreDeliveredTimes256) {
  std::vector<int32_t> in = Signal(3000, 1, 8);
  ApeEncodeOptions o;
  o.channels = 1;
  o.bits = 8;
  auto d = OpenApe(EncodeApe(in, o));
  ASSERT_TRUE(d);
  // The reported width is that of the delivered values, not the 8 bits stored in the file.
  EXPECT_EQ((*d)->BitsPerSample(), 16);
  Decoded got = ReadToError(**d);
  EXPECT_EQ(got.values, Times256(in));
}

// --- Damage ------------------------------------------------------------------

// Offsets of the frames of an encoder file of version 3990 (no tag).
std::vector<uint32_t> FrameOffsets(const std::vector<uint8_t>& f) {
  // The table follows the descriptor and the header, whose sizes are stored at 8 and 12; its own
  // size in bytes is at 16. Without a tag the entries are file offsets as they stand.
  uint32_t desc = LoadU32le(&f[8]), header = LoadU32le(&f[12]), seek = LoadU32le(&f[16]);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < seek / 4; ++i) out.push_back(LoadU32le(&f[desc + header + 4 * i]));
  return out;
}

class ApeDamageTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBpf = 2000;
  // Six frames, the last one with 1500 sample frames, so that the tests also meet a shorter final
  // frame.
  void SetUp() override {
    in = Signal(6 * kBpf - 500, 2, 16, 5);
    ApeEncodeOptions o;
    o.blocks_per_frame = kBpf;
    file = EncodeApe(in, o);
    offs = FrameOffsets(file);
    ASSERT_EQ(offs.size(), 6u);
  }
  // The input with the given frames silent.
  std::vector<int32_t> WithSilence(std::initializer_list<int64_t> frames) const {
    std::vector<int32_t> v = in;
    for (int64_t k : frames) {
      // Frame k begins at value k * 2000 * 2, so frame 2 begins at 8000.
      auto b = v.begin() + k * kBpf * 2;
      std::fill(b, std::min(v.end(), b + kBpf * 2), 0);
    }
    return v;
  }
  std::vector<int32_t> in;
  std::vector<uint8_t> file;
  std::vector<uint32_t> offs;
};

TEST_F(ApeDamageTest, OneBadFrameIsOneFrameOfSilence) {
  std::vector<uint8_t> f = file;
  // Sixteen bytes are inverted halfway through frame 2, far from both of its neighbours. No byte
  // is added or removed, so the stored offsets stay right.
  size_t mid = (offs[2] + offs[3]) / 2;
  for (size_t i = mid; i < mid + 16; ++i) f[i] ^= 0xFF;
  auto d = OpenApe(f);
  ASSERT_TRUE(d);
  Decoded got = ReadToError(**d);
  EXPECT_TRUE(Is(got.err, io::Eof()));
  EXPECT_EQ(got.values, WithSilence({2}));
  EXPECT_EQ((*d)->okFrames, 5);
  EXPECT_EQ((*d)->badFrames, 1);
  // The next frame decodes at its stored offset, so the single failure leads to no correction of
  // offsets.
  EXPECT_TRUE((*d)->shiftList().empty());
}

TEST_F(ApeDamageTest, ShiftedOffsetsAreFoundAtTheSecondFailure) {
  for (int extra : {1, 5, 8}) {
    SCOPED_TRACE(extra);
    std::vector<uint8_t> f = file;
    // The bytes go in at the start of frame 2 while the table stays as it was, so the stored
    // offsets from frame 2 on are too small by extra. 1 and 5 also change the place of the frames
    // within a four-byte word, 8 does not.
    f.insert(f.begin() + offs[2], size_t(extra), 0x55);
    auto d = OpenApe(f);
    ASSERT_TRUE(d);
    Decoded got = ReadToError(**d);
    EXPECT_TRUE(Is(got.err, io::Eof()));
    EXPECT_EQ(got.values, WithSilence({2}));
    ASSERT_EQ((*d)->shiftList().size(), 1u);
    // Frame 2 fails first and becomes silence. When frame 3 fails as well, the shift is found and
    // frame 3 is decoded with it, so the list begins at 3 and only one frame counts as bad.
    EXPECT_EQ((*d)->shiftList()[0].frame, 3);
    EXPECT_EQ((*d)->shiftList()[0].shift, extra);
    EXPECT_EQ((*d)->badFrames, 1);

    // A seek after the repair uses the shift found.
    ASSERT_TRUE((*d)->SeekSample(4 * kBpf + 7));
    Decoded tail = ReadToError(**d);
    EXPECT_EQ(tail.values, std::vector<int32_t>(in.begin() + 2 * (4 * kBpf + 7), in.end()));
  }
}

TEST_F(ApeDamageTest, CutInsideTheLastFrameDeliversAPrefix) {
  // Ends the file halfway through the last frame, with the header and the table left whole.
  std::vector<uint8_t> f(file.begin(), file.begin() + (offs[5] + file.size()) / 2);
  auto d = OpenApe(f);
  ASSERT_TRUE(d);
  // The length comes from the header and does not shrink, although fewer sample frames can be
  // delivered.
  EXPECT_EQ((*d)->Length(), int64_t(in.size() / 2));
  Decoded got = ReadToError(**d);
  EXPECT_TRUE(Is(got.err, io::Eof()));
  ASSERT_GT(got.values.size(), size_t(5 * kBpf * 2));
  ASSERT_LT(got.values.size(), in.size());
  // What is delivered of the cut frame is real audio up to where the data ends, with no silence
  // filled in after it.
  EXPECT_TRUE(std::equal(got.values.begin(), got.values.end(), in.begin()));
  // A seek past the early end positions at the end.
  ASSERT_TRUE((*d)->SeekSample(int64_t(in.size() / 2) - 1));
  // The decoded values have been checked by now, so their vector serves as the read buffer.
  ReadResult r = (*d)->Read(std::span(got.values).first(10));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, io::Eof()));
}

TEST_F(ApeDamageTest, CutFileDoesNotRepeatAnEarlierFrame) {
  // Frames of equal length, the first one quieter (fewer bytes) and starting
  // at the same place within its word as frame 2: frame 0's bytes decode as
  // frame 2 too. Cut just after frame 1 starts, the search for a later frame
  // must not take frame 0 again for frame 2.
  std::vector<int32_t> full;
  std::vector<uint8_t> f;
  std::vector<uint32_t> at;
  for (uint32_t seed = 1;; ++seed) {
    // Bounds the search for a usable seed: the test fails instead of looping for good if none of
    // the first 99 fits.
    ASSERT_LT(seed, 100u);
    full = Signal(3 * kBpf, 2, 16, seed);
    // The first 4000 values are frame 0 with both channels.
    for (size_t i = 0; i < size_t(2 * kBpf); ++i) full[i] /= 4;
    ApeEncodeOptions o;
    o.blocks_per_frame = kBpf;
    f = EncodeApe(full, o);
    at = FrameOffsets(f);
    // The first condition puts frames 0 and 2 at the same place within a word, the second makes
    // frame 0 shorter than frame 2. Together they let frame 0's bytes pass for frame 2, the
    // mistake this test guards against.
    if ((at[2] - at[0]) % 4 == 0 && at[1] - at[0] < f.size() - at[2]) break;
  }
  // Leaves frame 0 whole and three bytes of frame 1, so the right output is one frame of 4000
  // values and then the end.
  f.resize(at[1] + 3);
  auto d = OpenApe(f);
  ASSERT_TRUE(d);
  Decoded got = ReadToError(**d);
  EXPECT_TRUE(Is(got.err, io::Eof()));
  EXPECT_EQ(got.values, std::vector<int32_t>(full.begin(), full.begin() + 2 * kBpf));
  EXPECT_TRUE((*d)->shiftList().empty());
}

TEST_F(ApeDamageTest, NothingDecodesGivesTheKeptError) {
  std::vector<uint8_t> f = file;
  for (size_t k = 0; k < 6; ++k) {
    // The last frame has no following offset; it ends with the file.
    size_t end = k + 1 < 6 ? offs[k + 1] : f.size();
    size_t mid = (offs[k] + end) / 2;
    for (size_t i = mid; i < mid + 16; ++i) f[i] ^= 0xFF;
  }
  auto d = OpenApe(f);
  ASSERT_TRUE(d);
  Decoded got = ReadToError(**d);
  const std::string want =
      "decode: format non pris en charge : APE, aucune trame décodable (CRC faux partout)";
  EXPECT_EQ(got.err.Text(), want);
  EXPECT_TRUE(Is(got.err, errUnsupported()));
  // Two frames are given out as silence before the error, 2 * 2000 * 2 = 8000 zeros.
  EXPECT_EQ(got.values, std::vector<int32_t>(2 * kBpf * 2, 0));
  std::vector<int32_t> buf(10);
  // The error is kept: another read and even a seek back to the start return it again.
  EXPECT_EQ((*d)->Read(buf).err.Text(), want);
  EXPECT_EQ((*d)->SeekSample(0).error().Text(), want);
}

TEST_F(ApeDamageTest, AProbeFrameThatDecodesKeepsTheStreamGoing) {
  // Frames 0 to 2 damaged; frame 3 (the probe at three quarters... of 6,
  // frames 1, 3 and 4) decodes, so the file plays on with silence.
  std::vector<uint8_t> f = file;
  // The damage matches the test above for the first three frames, and frames 3 to 5 are left
  // whole. The difference in outcome thus comes from the later frames alone.
  for (size_t k = 0; k < 3; ++k) {
    size_t mid = (offs[k] + offs[k + 1]) / 2;
    for (size_t i = mid; i < mid + 16; ++i) f[i] ^= 0xFF;
  }
  auto d = OpenApe(f);
  ASSERT_TRUE(d);
  Decoded got = ReadToError(**d);
  EXPECT_TRUE(Is(got.err, io::Eof())) << got.err.Text();
  EXPECT_EQ(got.values, WithSilence({0, 1, 2}));
}

// A read failure of the file is reported, not taken for damage: no silence
// is delivered in place of the frame, and the next call tries it again.
TEST(ApeReadErrorTest, IsReturnedAndTheFrameTriedAgain) {
  std::vector<int32_t> in = Signal(4000, 2, 16);
  ApeEncodeOptions o;
  o.blocks_per_frame = 2000;
  std::vector<uint8_t> bytes = EncodeApe(in, o);
  // Where the second frame starts. The failure is placed 4 bytes further on, so the first frame
  // can be read before the file breaks.
  const int64_t frame1 = FrameOffsets(bytes)[1];
  auto file = std::make_unique<testutil::FailingFile>(io::MemoryFile(bytes, "x.ape"), frame1 + 4,
                                                      Error::Sys("read", "x.ape", EIO), false);
  // Kept to switch the failure on and off after ownership has moved on. It stays valid while the
  // file lives, which is until the end of the test.
  testutil::FailingFile* raw = file.get();
  std::unique_ptr<io::ReadableFile> f = std::move(file);
  auto d = newAPEDecoder(f);
  ASSERT_TRUE(d) << d.error().Text();
  std::vector<int32_t> buf(2 * 2000);
  ReadResult r = (*d)->Read(buf);
  ASSERT_EQ(r.n, buf.size());
  raw->broken = true;
  r = (*d)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Errno(), EIO) << r.err.Text();
  // A failed read must not count as a bad frame, or it would later look like damage in the file.
  EXPECT_EQ((*d)->badFrames, 0);
  raw->broken = false;
  r = (*d)->Read(buf);
  ASSERT_EQ(r.n, buf.size());
  // The data begins at value 4000, the start of frame 1: the failed call did not move the
  // position.
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), in.begin() + 4000));
  // Through a seek as well.
  raw->broken = true;
  // Position 2500 lies in the second frame. The seek reports the failure itself instead of leaving
  // it to the next read, and the same seek succeeds once the file works again.
  Status st = (*d)->SeekSample(2500);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EIO);
  raw->broken = false;
  ASSERT_TRUE((*d)->SeekSample(2500));
  r = (*d)->Read(std::span(buf).first(10));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, in.begin() + 5000));
}

// --- Faults and the worker ---------------------------------------------------

TEST(ApeFaultTest, InjectedFaultsAreKept) {
  std::vector<int32_t> in = Signal(6000, 2, 16);
  ApeEncodeOptions o;
  // Frames of 3000 are long enough for the worker, which takes over at 2048 as the worker tests
  // below show. With short frames the worker stage would not be reached and its fault not raised.
  o.blocks_per_frame = 3000;
  const std::vector<uint8_t> file = EncodeApe(in, o);
  for (std::string_view stage : {"frame", "worker"}) {
    for (bool seek : {false, true}) {
      SCOPED_TRACE(std::string(stage) + (seek ? " in SeekSample" : " in Read"));
      auto d = OpenApe(file);
      ASSERT_TRUE(d);
      (*d)->testHook = [stage](std::string_view s) {
        // The hook is told which stage is running, so the fault is raised in one chosen place per
        // pass.
        if (s == stage) RaiseFault("essai");
      };
      const std::string want = "decode: APE, erreur interne : essai";
      std::vector<int32_t> buf(1000);
      if (seek) {
        Status st = (*d)->SeekSample(100);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), want);
      } else {
        ReadResult r = (*d)->Read(buf);
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(r.err.Text(), want);
      }
      (*d)->testHook = nullptr;
      // With the hook gone nothing raises a fault any more, and the error still comes back: a
      // decoder that has failed inside stays failed for reads and seeks alike.
      ReadResult r = (*d)->Read(buf);
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err.Text(), want);
      EXPECT_EQ((*d)->SeekSample(0).error().Text(), want);
    }
  }
}

TEST(ApeWorkerTest, SameOutputWithAndWithoutTheWorker) {
  struct Case {
    size_t frames;
    // The worker is used from 2048 sample frames on: 2047 gives no run and 2048 gives one, and a
    // last frame of 1000 after one of 4608 adds none.
    int64_t runs;  // frames whose second channel was filtered on the worker
  } cases[] = {{4608 + 4608, 2}, {4608 + 1000, 1}, {2047, 0}, {2048, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    std::vector<int32_t> in = Signal(c.frames, 2, 16, 9);
    ApeEncodeOptions o;
    o.blocks_per_frame = 4608;
    o.level = 5000;
    const std::vector<uint8_t> file = EncodeApe(in, o);
    auto on = OpenApe(file);
    auto off = OpenApe(file);
    ASSERT_TRUE(on && off);
    (*off)->workerMin = INT64_MAX;
    // The second decoder has its threshold set out of reach, so it does all the filtering itself.
    // Both must give the input back, which shows that the split between threads changes no sample.
    Decoded a = ReadToError(**on), b = ReadToError(**off);
    EXPECT_EQ(a.values, in);
    EXPECT_EQ(b.values, in);
    EXPECT_EQ((*on)->workerRuns, c.runs);
    EXPECT_EQ((*off)->workerRuns, 0);
  }
}

TEST(ApeWorkerTest, JmacFramesOfBothLengths) {
  const std::string dir = testutil::FixtureDir("ape");
  auto open = [&](const char* name) -> Result<std::unique_ptr<apeDecoder>> {
    auto f = io::Open(dir + "/" + name);
    if (!f) return f.error();
    return newAPEDecoder(*f);
  };
  for (auto [name, runs] : {std::pair{"w4608.ape", 2}, std::pair{"w1000.ape", 1}}) {
    SCOPED_TRACE(name);
    auto on = open(name), off = open(name);
    ASSERT_TRUE(on) << on.error().Text();
    ASSERT_TRUE(off);
    (*off)->workerMin = INT64_MAX;
    Decoded a = ReadToError(**on), b = ReadToError(**off);
    EXPECT_TRUE(Is(a.err, io::Eof()));
    // There is no source audio to compare with here, so the two decoders are held against each
    // other, and okFrames confirms that both frames were accepted.
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ((*on)->workerRuns, runs);
    EXPECT_EQ((*on)->okFrames, 2);
  }
}

// --- The Decoder contract ----------------------------------------------------

TEST(ApeContractTest, JmacAndEncoderFiles) {
  const std::string dir = testutil::FixtureDir("ape");
  for (const char* name : {"c2000.ape", "m8.ape", "s24.ape", "f3.ape", "tagged.ape"}) {
    SCOPED_TRACE(name);
    // The check is given a way to open the file rather than an open decoder.
    testing::ExpectDecoderContract([&] { return Open(dir + "/" + name); });
  }
  ApeEncodeOptions o;
  o.version = 3970;
  o.channels = 1;
  const std::vector<uint8_t> file = EncodeApe(Signal(5000, 1, 16), o);
  // The return type is spelled out because OpenApe gives a pointer to apeDecoder, while the
  // contract check works on the base Decoder.
  testing::ExpectDecoderContract([&]() -> Result<std::unique_ptr<Decoder>> {
    auto d = OpenApe(file);
    if (!d) return d.error();
    return std::unique_ptr<Decoder>(std::move(*d));
  });
}

// --- Registry and robustness -------------------------------------------------

TEST(ApeRegistryTest, ContentFirstThenExtension) {
  testutil::TempDir tmp;
  std::vector<int32_t> in = Signal(1000, 2, 16);
  // The content is Monkey's Audio under a name that says otherwise. Opening it with the right
  // samples shows that the content decides before the extension.
  testutil::WriteBytes(tmp / "song.mp3", EncodeApe(in, ApeEncodeOptions()));
  auto d = Open(tmp / "song.mp3");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(ReadToError(**d).values, in);
  EXPECT_TRUE((*d)->Close());

  // Not Monkey's Audio inside, but named .APE: our own refusal.
  testutil::WriteText(tmp / "x.APE", "RIFF....WAVEfmt ");
  auto bad = Open(tmp / "x.APE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "decode: format non pris en charge : APE, signature « MAC » absente");
  EXPECT_TRUE(Is(bad.error(), errUnsupported()));
  EXPECT_TRUE(Supported("APE"));
  EXPECT_TRUE(Supported(".ape"));
}

// Every prefix of a small file opens or is refused, and reads to its end.
TEST(ApeRobustnessTest, TruncatedPrefixes) {
  std::vector<int32_t> in = Signal(450, 2, 16);
  ApeEncodeOptions o;
  // Level 1000 uses no NN filters, which keeps the many decodings below quick. 450 sample frames
  // in frames of 150 give three frames.
  o.level = 1000;
  o.blocks_per_frame = 150;
  const std::vector<uint8_t> file = EncodeApe(in, o);
  // Runs from the empty file to the whole one, so the cut falls once at every byte of the header,
  // the seek table and the frames.
  for (size_t n = 0; n <= file.size(); ++n) {
    auto d = OpenApe(std::vector<uint8_t>(file.begin(), file.begin() + int64_t(n)));
    if (!d) {
      EXPECT_TRUE(Is(d.error(), errUnsupported())) << n << ": " << d.error().Text();
      continue;
    }
    Decoded got = ReadToError(**d, 500);
    ASSERT_LE(got.values.size(), in.size()) << n;
    if (Is(got.err, io::Eof())) {
      // What is delivered is the audio, or silence in its place.
      for (size_t i = 0; i < got.values.size(); ++i) {
        // Position matters as well as value: a repeated or displaced frame would put real samples
        // at the wrong index and fail here.
        ASSERT_TRUE(got.values[i] == in[i] || got.values[i] == 0) << n << " at " << i;
      }
    } else {
      EXPECT_TRUE(Is(got.err, errUnsupported())) << n << ": " << got.err.Text();
    }
  }
}

TEST(ApeRobustnessTest, RealWorldFiles) {
  const std::string shared = testutil::SharedFixtures();
  if (shared.empty()) GTEST_SKIP() << testutil::RealWorldAbsent();
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(shared + "/taglib")) {
    std::string name = e.path().filename().string();
    // Takes files with the extension .ape, and also those whose name begins with ape whatever
    // their extension.
    if (e.path().extension() != ".ape" && name.rfind("ape", 0) != 0) continue;
    SCOPED_TRACE(name);
    ++seen;
    auto d = Open(e.path().string());
    if (!d) continue;  // refused
    Decoded got = ReadToError(**d);
    EXPECT_TRUE(got.err);
    // Start, middle and end. The results are ignored, since a damaged file may refuse a seek; the
    // calls only have to return.
    for (int64_t p : {int64_t(0), (*d)->Length() / 2, (*d)->Length()}) {
      Status st = (*d)->SeekSample(p);
      (void)st;
      std::vector<int32_t> buf(64);
      (void)(*d)->Read(buf);
    }
    EXPECT_TRUE((*d)->Close());
  }
  // Guards against a moved or emptied directory, where the loop would check nothing and the test
  // would still pass.
  EXPECT_GE(seen, 6);
}

}  // namespace
}  // namespace sumbra::decode
