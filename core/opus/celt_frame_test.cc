#include "core/opus/celt_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/opus/celt_testing.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using testing::ChannelSNR;
using testing::DecodeCeltFile;
using testing::ReadFloatWav;

std::vector<uint32_t> ReadRanges(const std::string& path) {
  std::vector<uint32_t> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t comma = line.rfind(',');
    size_t close = line.rfind(']');
    if (comma == std::string::npos || close == std::string::npos) continue;
    out.push_back(uint32_t(std::stoul(line.substr(comma + 1, close - comma - 1))));
  }
  return out;
}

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
