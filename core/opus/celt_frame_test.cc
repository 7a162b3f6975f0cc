#include "core/opus/celt_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/opus/celt_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using testing::ChannelSNR;
using testing::DecodeCeltFile;
using testing::ReadFloatWav;
using testing::ReadRanges;

TEST(CeltAgainstReference, RangesAndSNR) {
  const std::string dir = testutil::FixtureDir("celt");
  const char* names[] = {"s20-96", "s10-96", "s5-128", "s2.5-160",
                         "s20-64", "m20-64", "m10-96", "m2.5-128"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto run = DecodeCeltFile(dir + "/" + name + ".opus");
    ASSERT_GT(run.channels, 0);
    EXPECT_TRUE(run.celtOnly);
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
    // The end of the last page trims the stream; that is the Ogg layer's
    // business, so only the decoded samples up to the reference's end count.
    ASSERT_GE(run.pcm.size(), ref.size());
    ASSERT_LT(run.pcm.size(), ref.size() + size_t(960 * ch));
    run.pcm.resize(ref.size());
    for (int c = 0; c < ch; c++) {
      double snr = ChannelSNR(ref, run.pcm, ch, c);
      std::printf("%s channel %d: SNR %.1f dB\n", name, c, snr);
      EXPECT_GE(snr, 60) << "channel " << c;
    }
  }
}

}  // namespace
}  // namespace sumbra::decode

namespace sumbra::decode {
namespace {

using testing::OggPackets;
using testing::ReadWholeFile;

// The frames of a fixture (every packet is a single CELT frame there).
std::vector<std::vector<uint8_t>> FixtureFrames(const std::string& name) {
  auto packets = OggPackets(ReadWholeFile(testutil::FixtureDir("celt") + "/" + name + ".opus"));
  std::vector<std::vector<uint8_t>> out;
  for (size_t p = 2; p < packets.size(); p++)
    out.emplace_back(packets[p].begin() + 1, packets[p].end());
  return out;
}

bool AllFinite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

TEST(CeltFrame, RefusedFramesChangeNothing) {
  auto frames = FixtureFrames("s20-96");
  ASSERT_GT(frames.size(), 4u);
  auto d = newCeltDecoder(2);
  d->streamChannels = 2;
  std::vector<float> pcm(1920);
  for (int i = 0; i < 3; i++) ASSERT_EQ(d->decode(frames[size_t(i)], pcm, 960, nullptr), 960);
  struct Case {
    size_t bytes;
    int frameSize;
  } cases[] = {{100, 100}, {1276, 960}, {1276, 120}, {100, 0}, {100, 1920}};
  for (const Case& c : cases) {
    auto before = std::make_unique<celtDecoder>(*d);
    std::vector<float> out(1920, 7.f);
    std::vector<uint8_t> data(c.bytes, 0x33);
    EXPECT_EQ(d->decode(data, out, c.frameSize, nullptr), -1) << c.bytes << " " << c.frameSize;
    EXPECT_EQ(out, std::vector<float>(1920, 7.f));
    EXPECT_EQ(d->decodeMem, before->decodeMem);
    EXPECT_EQ(d->oldBandE, before->oldBandE);
    EXPECT_EQ(d->rng, before->rng);
    EXPECT_EQ(d->lossCount, before->lossCount);
    EXPECT_EQ(d->preemphMem, before->preemphMem);
  }
  std::vector<uint8_t> max(1275, 0x33);
  EXPECT_EQ(d->decode(max, pcm, 960, nullptr), 960);
  EXPECT_TRUE(AllFinite(pcm));
}

TEST(CeltFrame, TinyFramesAreConcealed) {
  auto frames = FixtureFrames("s20-96");
  auto d = newCeltDecoder(2);
  d->streamChannels = 2;
  std::vector<float> pcm(1920);
  for (int i = 0; i < 3; i++) d->decode(frames[size_t(i)], pcm, 960, nullptr);
  for (size_t n : {0, 1}) {
    std::vector<uint8_t> data(n, 0x80);
    int before = d->lossCount;
    EXPECT_EQ(d->decode(data, pcm, 960, nullptr), 960);
    EXPECT_EQ(d->lossCount, before + 1);
  }
  d->decode(frames[3], pcm, 960, nullptr);
  EXPECT_EQ(d->lossCount, 0);
  EXPECT_TRUE(d->skipPLC);
  d->decode(frames[4], pcm, 960, nullptr);
  EXPECT_FALSE(d->skipPLC);
}

TEST(CeltFrame, SilenceFlag) {
  auto d = newCeltDecoder(2);
  std::vector<float> pcm(1920, 1.f);
  // A first byte of 0xFF leaves the value at the top of the range: the
  // silence symbol (probability 1/32768) is read as set.
  std::vector<uint8_t> silent(40, 0xFF);
  EXPECT_EQ(d->decode(silent, pcm, 960, nullptr), 960);
  for (float v : pcm) EXPECT_LT(std::abs(v), 1e-20f);
  for (float e : d->oldBandE) EXPECT_EQ(e, -28.f);
  for (float e : d->oldLogE) EXPECT_EQ(e, -28.f);
  EXPECT_EQ(d->lossCount, 0);
}

TEST(CeltFrame, HybridFramesLeaveTheLowBandsAlone) {
  auto d = newCeltDecoder(1);
  d->start = 17;
  d->end = 21;
  std::vector<float> pcm(960);
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 37 + 11);
  for (int k = 0; k < 4; k++) ASSERT_EQ(d->decode(data, pcm, 960, nullptr), 960);
  EXPECT_EQ(d->pfGain, 0.f);
  for (int i = 0; i < 17; i++) {
    EXPECT_EQ(d->oldBandE[size_t(i)], 0.f);
    EXPECT_EQ(d->oldLogE[size_t(i)], -28.f);
  }
  EXPECT_TRUE(AllFinite(pcm));
  // Concealment of hybrid frames is noise above band 17 only.
  int pitch = d->pitchConcealed;
  for (int k = 0; k < 3; k++) d->decode({}, pcm, 960, nullptr);
  EXPECT_EQ(d->pitchConcealed, pitch);
  EXPECT_TRUE(AllFinite(pcm));
}

TEST(CeltFrame, BackgroundEnergyRises) {
  auto frames = FixtureFrames("s20-96");
  auto d = newCeltDecoder(2);
  d->streamChannels = 2;
  std::vector<float> pcm(1920);
  auto follows = [&](const std::array<float, 42>& before, float inc) {
    for (size_t i = 0; i < 42; i++) {
      float want = std::min(before[i] + inc, d->oldBandE[i]);
      if (d->backgroundLogE[i] != want && d->backgroundLogE[i] != before[i]) return false;
    }
    return true;
  };
  for (int i = 0; i < 10; i++) {
    auto before = d->backgroundLogE;
    d->decode(frames[size_t(i)], pcm, 960, nullptr);
    EXPECT_TRUE(follows(before, 0.008f)) << i;  // 0.001 x M, M = 8
  }
  for (int i = 0; i < 10; i++) d->decode({}, pcm, 960, nullptr);
  auto before = d->backgroundLogE;
  d->decode(frames[10], pcm, 960, nullptr);
  EXPECT_TRUE(follows(before, 1.f));
}

TEST(CeltFrame, ConcealmentPitchThenNoise) {
  auto frames = FixtureFrames("s20-96");
  auto d = newCeltDecoder(2);
  d->streamChannels = 2;
  std::vector<float> pcm(1920);
  // A loss right after a reset is noise.
  d->decode({}, pcm, 960, nullptr);
  EXPECT_EQ(d->pitchConcealed, 0);
  EXPECT_TRUE(AllFinite(pcm));
  for (int i = 0; i < 20; i++) d->decode(frames[size_t(i)], pcm, 960, nullptr);
  for (int k = 1; k <= 6; k++) {
    d->decode({}, pcm, 960, nullptr);
    EXPECT_EQ(d->pitchConcealed, std::min(k, 5)) << k;
    EXPECT_TRUE(AllFinite(pcm));
  }
  // Back to decoding: the stream resumes and stays finite.
  for (int i = 26; i < 30; i++) d->decode(frames[size_t(i)], pcm, 960, nullptr);
  EXPECT_TRUE(AllFinite(pcm));
}

TEST(CeltFrame, SilentHistoryStaysSilentWhenConcealed) {
  auto d = newCeltDecoder(1);
  std::vector<float> pcm(960);
  std::vector<uint8_t> silent(40, 0xFF);
  for (int i = 0; i < 3; i++) d->decode(silent, pcm, 960, nullptr);
  for (int i = 0; i < 3; i++) {
    d->decode({}, pcm, 960, nullptr);
    EXPECT_GE(d->pitchConcealed, 1);
    for (float v : pcm) EXPECT_LT(std::abs(v), 1e-20f);
  }
}

TEST(CeltFrame, MonoStreamOnTwoChannels) {
  auto frames = FixtureFrames("m20-64");
  auto d = newCeltDecoder(2);
  d->streamChannels = 1;
  std::vector<float> pcm(1920);
  for (size_t i = 0; i < 20; i++) {
    ASSERT_EQ(d->decode(frames[i], pcm, 960, nullptr), 960);
    for (int j = 0; j < 960; j++) ASSERT_EQ(pcm[size_t(2 * j)], pcm[size_t(2 * j + 1)]);
  }
  // And a stereo stream on one channel: the spectra averaged, no inversion.
  auto s = FixtureFrames("s20-96");
  auto m = newCeltDecoder(1);
  m->streamChannels = 2;
  EXPECT_TRUE(m->disableInv);
  std::vector<float> out(960);
  for (size_t i = 0; i < 20; i++) ASSERT_EQ(m->decode(s[i], out, 960, nullptr), 960);
  EXPECT_TRUE(AllFinite(out));
}

// Which post-filter a frame ends with: a 20 ms frame runs the new filter from
// sample 240 on, so the next frame starts from it alone; a 2.5 ms frame only
// fades from the filter before the previous one to the previous one's, and
// its own filter starts with the next frame.
TEST(CeltFrame, PostFilterHandOver) {
  struct Case {
    const char* name;
    int frameSize;
    bool lastOnly;  // the frame leaves old = current
  } cases[] = {{"s20-96", 960, true}, {"s2.5-160", 120, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = FixtureFrames(c.name);
    auto d = newCeltDecoder(2);
    d->streamChannels = 2;
    std::vector<float> pcm(1920);
    int withFilter = 0;
    for (size_t i = 0; i < std::min<size_t>(frames.size(), 200); i++) {
      float gain = d->pfGain;
      int period = std::max(d->pfPeriod, 15), tapset = d->pfTapset;
      ASSERT_EQ(d->decode(frames[i], pcm, c.frameSize, nullptr), c.frameSize);
      if (d->pfGain != 0) withFilter++;
      if (c.lastOnly) {
        EXPECT_EQ(d->pfGainOld, d->pfGain);
        EXPECT_EQ(d->pfPeriodOld, d->pfPeriod);
        EXPECT_EQ(d->pfTapsetOld, d->pfTapset);
      } else {
        EXPECT_EQ(d->pfGainOld, gain);
        EXPECT_EQ(d->pfPeriodOld, period);
        EXPECT_EQ(d->pfTapsetOld, tapset);
      }
    }
    std::printf("%s: %d frames with a post-filter\n", c.name, withFilter);
  }
}

// The post-filter cross-fades over the 120 samples after its start and runs
// the new filter alone from there.
TEST(CeltFrame, CombFilterTiming) {
  const float* w = celtTables().window.data();
  std::vector<float> buf(1200 + 400);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = float(std::sin(0.05 * double(i)));
  std::vector<float> a = buf, b = buf;
  float* x = a.data() + 400;
  celtCombFilter(x, x, 100, 100, 600, 0.5f, 0.5f, 0, 0, w, 120);
  // Unchanged filter: no cross-fade, so it equals the constant filter.
  float* y = b.data() + 400;
  celtCombFilter(y, y, 15, 100, 600, 0.f, 0.5f, 0, 0, w, 120);
  for (int i = 120; i < 600; i++) ASSERT_NE(a[size_t(400 + i)], buf[size_t(400 + i)]);
  // With the old gain 0 the first sample is barely touched (f = w[0]^2).
  EXPECT_NEAR(b[400], buf[400], 1e-3);
  // No gain at all: a plain copy.
  std::vector<float> c = buf;
  celtCombFilter(c.data() + 400, c.data() + 400, 100, 200, 600, 0.f, 0.f, 0, 1, w, 120);
  EXPECT_EQ(c, buf);
}

}  // namespace
}  // namespace sumbra::decode

namespace sumbra::decode {
namespace {

std::vector<float> ReadRawFloats(const std::string& path) {
  auto bytes = testing::ReadWholeFile(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::vector<uint32_t> ReadLines(const std::string& path) {
  std::vector<uint32_t> out;
  std::ifstream f(path);
  for (uint32_t v; f >> v;) out.push_back(v);
  return out;
}

// The reference library's own driver decoding with packets lost: the same
// audio up to the first loss, concealment of the same level (five frames
// from the pitch, then noise; no exactness is expected there), and the same
// audio again a few frames after it.
TEST(CeltAgainstReference, ConcealmentAgainstTheLibrary) {
  const std::string dir = testutil::FixtureDir("celt");
  const std::vector<int> lost = {30, 31, 32, 33, 34, 35, 36, 60, 90, 91};
  struct Case {
    const char* name;
    int frame;
  } cases[] = {{"s20-96", 960}, {"m10-96", 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ifstream probe(dir + "/" + c.name + "-lost.f32");
    if (!probe)
      GTEST_SKIP() << "the reference library was not installed when the fixtures were made";
    auto ref = ReadRawFloats(dir + "/" + c.name + "-lost.f32");
    auto refRanges = ReadLines(dir + "/" + c.name + "-lost.rng");
    auto run = DecodeCeltFile(dir + "/" + c.name + ".opus", lost);
    ASSERT_EQ(run.ranges.size(), refRanges.size());
    for (size_t k = 0; k < refRanges.size(); k++)
      if (std::find(lost.begin(), lost.end(), int(k)) == lost.end()) {
        EXPECT_EQ(run.ranges[k], refRanges[k]) << "packet " << k;
      }
    const int ch = run.channels, skip = 312;
    auto span = [&](int k, std::vector<float>& a, std::vector<float>& b) {
      a.clear();
      b.clear();
      for (int i = k * c.frame - skip; i < (k + 1) * c.frame - skip; i++)
        for (int j = 0; j < ch; j++) {
          if (i < 0 || size_t((i + 1) * ch) > std::min(ref.size(), run.pcm.size())) continue;
          a.push_back(ref[size_t(i * ch + j)]);
          b.push_back(run.pcm[size_t(i * ch + j)]);
        }
    };
    auto db = [](const std::vector<float>& v) {
      double e = 1e-12;
      for (float x : v) e += double(x) * x;
      return 10 * std::log10(e / double(std::max<size_t>(1, v.size())));
    };
    std::vector<float> a, b;
    for (int k = 1; k < 30; k++) {
      span(k, a, b);
      ASSERT_GE(ChannelSNR(a, b, 1, 0), 60) << "packet " << k;
    }
    for (int k : lost) {
      span(k, a, b);
      std::printf("%s concealed packet %d: reference %.1f dB, ours %.1f dB\n", c.name, k, db(a),
                  db(b));
      EXPECT_NEAR(db(b), db(a), 3) << "packet " << k;
    }
    for (int k : {40, 50, 59, 70, 80, 89, 95, 100}) {
      span(k, a, b);
      double snr = ChannelSNR(a, b, 1, 0);
      std::printf("%s packet %d after the losses: SNR %.1f dB\n", c.name, k, snr);
      EXPECT_GE(snr, 40) << "packet " << k;
    }
  }
}

}  // namespace
}  // namespace sumbra::decode
