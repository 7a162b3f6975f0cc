// Files of every coding mode from the reference encoders: the length found
// from granule positions is the reference decoder's sample count, and every
// audio packet divides into frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/opus/opus.h"
#include "core/opus/opus_packet.h"
#include "core/opus/opus_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

std::filesystem::path FixtureDir() { return testutil::FixtureDir("opus"); }

TEST(OpusFiles, LengthAndFraming) {
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(FixtureDir())) {
    if (e.path().extension() != ".opus") continue;
    SCOPED_TRACE(e.path().filename().string());
    ++files;
    auto bytes = io::ReadFile(e.path().string());
    ASSERT_TRUE(bytes);
    std::unique_ptr<io::ReadableFile> f = io::MemoryFile(*bytes);
    auto d = opusOpen(f, testing::MakeStandIn);
    ASSERT_TRUE(d) << d.error().Text();
    std::ifstream samples(e.path().string() + ".samples");
    int64_t want = -1;
    if (samples >> want) {
      EXPECT_EQ((*d)->Length(), want);
    }

    auto file = io::MemoryFile(*bytes);
    auto hs = readOpusHeaders(*file, int64_t(bytes->size()));
    ASSERT_TRUE(hs);
    oggPackets ap(oggReader(*file, int64_t(bytes->size()), hs->dataPos));
    ap.lastSeq = hs->head.lastHdrSeq;
    ap.haveSeq = true;
    opusFrameList frames;
    int packets = 0;
    for (;;) {
      Result<oggPacket> p = ap.next();
      if (!p) {
        EXPECT_TRUE(p.error().SameAs(io::Eof()));
        break;
      }
      EXPECT_FALSE(p->lost);
      std::span<const uint8_t> rest(p->data);
      for (int s = 0; s < hs->head.streams; ++s) {
        const bool last = s == hs->head.streams - 1;
        auto r = opusParsePacket(rest, !last, frames);
        ASSERT_TRUE(r) << "packet " << packets << ", stream " << s;
        EXPECT_EQ(r->count * opusTOCConfig(r->toc).frameSize, opusPacketSamples(p->data));
        rest = rest.subspan(r->consumed);
      }
      ++packets;
    }
    EXPECT_GT(packets, 10);
  }
  EXPECT_GE(files, 13);
}

}  // namespace
}  // namespace sumbra::decode
