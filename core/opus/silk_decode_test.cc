#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/opus/silk.h"
#include "core/opus/silk_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using testing::DecodeSilkFile;
using testing::ReadFloatWav;
using testing::ReadRanges;
using testing::ReadWholeFile;

std::vector<uint32_t> ReadLines(const std::string& path) {
  std::vector<uint32_t> out;
  std::ifstream f(path);
  for (uint32_t v; f >> v;) out.push_back(v);
  return out;
}

std::vector<float> ReadRawFloats(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The index of the first sample where ours differs from the reference's
// float output scaled by 2^15, or the common length when none does.
size_t FirstDifference(const std::vector<int16_t>& ours, const std::vector<float>& ref) {
  size_t n = std::min(ours.size(), ref.size());
  for (size_t i = 0; i < n; i++)
    if (float(ours[i]) != ref[i] * 32768.f) return i;
  return n;
}

TEST(SilkAgainstReference, BitExactWithEqualRanges) {
  const std::string dir = testutil::FixtureDir("silk");
  const char* names[] = {"nb20", "nb60",  "mb20",  "mb10",  "wb20",  "wb10",   "wb40",
                         "wb60", "wbs20", "wbs60", "nbs10", "wbfec", "wbsfec", "mbfec60"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto run = DecodeSilkFile(dir + "/" + name + ".opus");
    ASSERT_GT(run.channels, 0);
    EXPECT_TRUE(run.silkOnly);
    EXPECT_EQ(run.errors, 0);
    EXPECT_EQ(run.redundant, 0)
        << "frames with a redundant CELT frame: the fixture is not steady SILK";
    auto want = ReadRanges(dir + "/" + name + ".rng");
    ASSERT_EQ(run.ranges.size(), want.size());
    size_t firstBad = want.size();
    for (size_t i = 0; i < want.size(); i++)
      if (run.ranges[i] != want[i]) {
        firstBad = i;
        break;
      }
    EXPECT_EQ(firstBad, want.size()) << "first packet whose final range differs";
    int ch = 0;
    auto ref = ReadFloatWav(dir + "/" + name + ".wav", &ch);
    ASSERT_EQ(ch, run.channels);
    // The last page's granule trims the reference; that is the Ogg layer's part.
    ASSERT_GE(run.pcm.size(), ref.size());
    ASSERT_LT(run.pcm.size(), ref.size() + size_t(2880 * ch));
    EXPECT_EQ(FirstDifference(run.pcm, ref), ref.size()) << "first differing sample (interleaved)";
    std::printf("%s: %zu samples, %zu packets bit-exact\n", name, ref.size(), want.size());
  }
}

// The reference library's driver and ours drop the same packets: the
// concealment, the comfort noise and the return to decoded frames must
// agree sample for sample, and the ranges of the received packets too.
TEST(SilkAgainstReference, ConcealmentBitExact) {
  const std::string dir = testutil::FixtureDir("silk");
  const std::vector<int> lostA = {20,  21,  22,  40,  66,  67,  68,  69,
                                  100, 120, 121, 122, 123, 124, 125, 126};
  const std::vector<int> lostB = {5, 6, 20, 21, 22, 30, 40, 41};
  struct Case {
    const char* name;
    const std::vector<int>* lost;
  } cases[] = {{"wb20", &lostA},  {"nb20", &lostA}, {"wbs20", &lostA},
               {"wbfec", &lostA}, {"wb60", &lostB}, {"mb10", &lostB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ifstream probe(dir + "/" + c.name + "-lost.f32");
    if (!probe)
      GTEST_SKIP() << "the reference library was not installed when the fixtures were made";
    auto ref = ReadRawFloats(dir + "/" + c.name + "-lost.f32");
    auto refRanges = ReadLines(dir + "/" + c.name + "-lost.rng");
    auto run = DecodeSilkFile(dir + "/" + c.name + ".opus", *c.lost);
    EXPECT_EQ(run.errors, 0);
    ASSERT_EQ(run.ranges.size(), refRanges.size());
    for (size_t k = 0; k < refRanges.size(); k++) {
      if (std::find(c.lost->begin(), c.lost->end(), int(k)) == c.lost->end()) {
        EXPECT_EQ(run.ranges[k], refRanges[k]) << "packet " << k;
      }
    }
    // The driver keeps every decoded sample; ours may run past the end.
    ASSERT_GE(run.pcm.size(), ref.size());
    EXPECT_EQ(FirstDifference(run.pcm, ref), ref.size()) << "first differing sample (interleaved)";
  }
}

}  // namespace
}  // namespace sumbra::decode

namespace sumbra::decode {
namespace {

using testing::OggPackets;

struct Fixture {
  std::vector<std::vector<uint8_t>> packets;  // the audio packets only
  int channels = 0;
};

Fixture Load(const std::string& name) {
  Fixture f;
  auto all = OggPackets(ReadWholeFile(testutil::FixtureDir("silk") + "/" + name + ".opus"));
  f.channels = all.at(0)[9];
  f.packets.assign(all.begin() + 2, all.end());
  return f;
}

// The control record and frames of one packet, as the Opus frame decoder sets them.
silkDecControl ControlOf(const std::vector<uint8_t>& packet, int apiChannels, opusFrameList& frames,
                         int* count) {
  auto parsed = opusParsePacket(packet, false, frames);
  EXPECT_TRUE(parsed.has_value());
  const opusConfig& cfg = opusTOCConfig(parsed->toc);
  silkDecControl ctl;
  ctl.nChannelsAPI = apiChannels;
  ctl.nChannelsInternal = opusTOCStereo(parsed->toc) ? 2 : 1;
  ctl.internalSampleRate = testing::SilkInternalRate(cfg.bandwidth);
  ctl.payloadSizeMs = cfg.frameSize / 48;
  *count = parsed->count;
  return ctl;
}

// Decodes one whole packet into out; the samples per channel, or -1.
int DecodePacket(silkDecoder& dec, const std::vector<uint8_t>& packet, int apiChannels,
                 std::vector<int16_t>& out) {
  opusFrameList frames;
  int count = 0;
  silkDecControl ctl = ControlOf(packet, apiChannels, frames, &count);
  out.assign(size_t(apiChannels) * 2880 * 2, 0);
  int total = 0;
  for (int f = 0; f < count; f++) {
    opusRange rd;
    rd.init(frames[size_t(f)]);
    for (int done = 0; done < ctl.payloadSizeMs * 48;) {
      auto n = dec.decode(ctl, false, done == 0, rd,
                          std::span<int16_t>(out).subspan(size_t(total * apiChannels)));
      if (!n) return -1;
      done += *n;
      total += *n;
    }
  }
  return total;
}

TEST(SilkDecoder, SixtyMillisecondsInThreeCalls) {
  Fixture f = Load("wb60");
  silkDecoder dec;
  opusFrameList frames;
  int count = 0;
  silkDecControl ctl = ControlOf(f.packets[5], 1, frames, &count);
  ASSERT_EQ(ctl.payloadSizeMs, 60);
  opusRange rd;
  rd.init(frames[0]);
  std::vector<int16_t> out(960);
  for (int call = 0; call < 3; call++) {
    auto n = dec.decode(ctl, false, call == 0, rd, out);
    ASSERT_TRUE(n.has_value()) << call;
    EXPECT_EQ(*n, 960) << call;
  }
  auto fourth = dec.decode(ctl, false, false, rd, out);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().Text(), "decode: trame SILK invalide");
}

TEST(SilkDecoder, RefusedControlRecords) {
  struct Case {
    const char* what;
    int internalChannels, rate, ms;
  } cases[] = {
      {"three coded channels", 3, 16000, 20},
      {"no coded channel", 0, 16000, 20},
      {"30 ms", 1, 16000, 30},
      {"24 kHz", 1, 24000, 20},
      {"4 kHz", 1, 4000, 20},
  };
  for (const Case& c : cases) {
    silkDecoder dec;
    silkDecControl ctl;
    ctl.nChannelsInternal = c.internalChannels;
    ctl.internalSampleRate = c.rate;
    ctl.payloadSizeMs = c.ms;
    opusRange rd;
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    rd.init(bytes);
    std::vector<int16_t> out(1920);
    EXPECT_FALSE(dec.decode(ctl, false, true, rd, out).has_value()) << c.what;
  }
}

TEST(SilkDecoder, TenMillisecondsAtEveryRate) {
  for (const char* name : {"nbs10", "mb10", "wb10"}) {
    Fixture f = Load(name);
    silkDecoder dec;
    std::vector<int16_t> out;
    EXPECT_EQ(DecodePacket(dec, f.packets[3], f.channels, out), 480) << name;
  }
}

TEST(SilkDecoder, LossAfterResetIsSilence) {
  for (int channels : {1, 2}) {
    silkDecoder dec;
    silkDecControl ctl;
    ctl.nChannelsAPI = channels;
    ctl.nChannelsInternal = channels;
    opusRange none;
    none.init({});
    std::vector<int16_t> out(size_t(channels) * 960, 7);
    for (int i = 0; i < 3; i++) {
      auto n = dec.decode(ctl, true, true, none, out);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, 960);
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; }))
          << channels;
    }
  }
}

TEST(SilkDecoder, SameFrameTwiceAfterReset) {
  Fixture f = Load("wbs20");
  auto dec = std::make_unique<silkDecoder>();
  std::vector<int16_t> a, b;
  for (int i = 0; i < 30; i++) DecodePacket(*dec, f.packets[size_t(i)], 2, a);
  dec->reset();
  ASSERT_EQ(DecodePacket(*dec, f.packets[40], 2, a), 960);
  dec->reset();
  ASSERT_EQ(DecodePacket(*dec, f.packets[40], 2, b), 960);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](int16_t v) { return v != 0; }));
}

// A stereo stream decoded to one channel is its mid signal: half the sum of
// the two channels of the stereo decode, up to the resamplers' rounding.
TEST(SilkDecoder, MonoOutputOfAStereoStream) {
  Fixture f = Load("wbs20");
  auto mono = std::make_unique<silkDecoder>();
  auto stereo = std::make_unique<silkDecoder>();
  std::vector<int16_t> m, s;
  int worst = 0;
  for (size_t p = 0; p < f.packets.size(); p++) {
    int n = DecodePacket(*mono, f.packets[p], 1, m);
    ASSERT_EQ(DecodePacket(*stereo, f.packets[p], 2, s), n);
    for (int i = 0; i < n; i++)
      worst = std::max(worst, std::abs(2 * m[size_t(i)] - s[size_t(2 * i)] - s[size_t(2 * i + 1)]));
  }
  EXPECT_LE(worst, 4);
}

TEST(SilkDecoder, StereoOutputOfAMonoStreamCopiesLeft) {
  auto run = DecodeSilkFile(testutil::FixtureDir("silk") + "/nbs10.opus");
  ASSERT_EQ(run.channels, 2);
  for (size_t i = 0; i + 1 < run.pcm.size(); i += 2) ASSERT_EQ(run.pcm[i], run.pcm[i + 1]) << i;
}

TEST(SilkDecoder, MidOnlyFramesOccurAndDecodeBitExact) {
  // The quiet stretch of the stereo fixtures codes the mid channel alone;
  // the bit-exact tests above decode through those frames and the restart
  // of the side channel after them.
  int midOnly = 0;
  for (const char* name : {"wbs20", "wbs60", "wbsfec"})
    midOnly += DecodeSilkFile(testutil::FixtureDir("silk") + "/" + name + ".opus").midOnly;
  std::printf("mid-only frames: %d\n", midOnly);
  EXPECT_GT(midOnly, 0);
}

TEST(SilkDecoder, RateChangeAndGainsAfterALoss) {
  Fixture wb = Load("wb20"), nb = Load("nb20");
  auto dec = std::make_unique<silkDecoder>();
  std::vector<int16_t> out;
  for (int i = 0; i < 10; i++) ASSERT_EQ(DecodePacket(*dec, wb.packets[size_t(i)], 1, out), 960);
  EXPECT_EQ(dec->ch[0].lpcOrder, 16);
  EXPECT_EQ(dec->ch[0].ltpMemLength, 320);
  ASSERT_EQ(DecodePacket(*dec, nb.packets[10], 1, out), 960);
  EXPECT_EQ(dec->ch[0].fsKHz, 8);
  EXPECT_EQ(dec->ch[0].lpcOrder, 10);
  EXPECT_EQ(dec->ch[0].ltpMemLength, 160);
  EXPECT_EQ(dec->ch[0].resampler.invRatio, 21846);
  EXPECT_EQ(dec->ch[0].nlsfCB, &silk_NLSF_CB_NB_MB);

  silkDecControl ctl;
  ctl.internalSampleRate = 8000;
  opusRange none;
  none.init({});
  std::vector<int16_t> lost(960);
  ASSERT_TRUE(dec->decode(ctl, true, true, none, lost).has_value());
  EXPECT_EQ(dec->ch[0].lastGainIndex, 10);
  EXPECT_EQ(dec->ch[0].lossCnt, 1);
  ASSERT_EQ(DecodePacket(*dec, nb.packets[12], 1, out), 960);
  EXPECT_EQ(dec->ch[0].lossCnt, 0);
}

}  // namespace
}  // namespace sumbra::decode
