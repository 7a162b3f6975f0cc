#include "core/decoders/decoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/opus/opus_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

TEST(DecodersTest, EveryDecoderStandsInItsOrder) {
  // A decoder left out of the table would only show as files that no longer
  // play: the whole list is spelt out.
  std::vector<std::string> names;
  for (const opener& o : openers()) {
    names.push_back(o.name);
    ASSERT_NE(o.open, nullptr) << o.name;
    for (const auto& e : o.exts) EXPECT_TRUE(Supported(e)) << e;
  }
  const std::vector<std::string> want = {"ape",  "dsf",    "dff",    "musepack",
                                         "opus", "vorbis", "wavpack"};
  EXPECT_EQ(names, want);
  EXPECT_FALSE(Supported("flac"));
  EXPECT_FALSE(Supported("wav"));
  EXPECT_EQ(&openers(), &openers());
}

TEST(DecodersTest, OpensOggOpus) {
  // By content whatever the name says, including another decoder's extension.
  testutil::TempDir dir;
  const testing::Bytes file = testing::BuildStream({.channels = 2});
  for (const char* name : {"a.opus", "a.ogg", "a"}) {
    testutil::WriteBytes(dir / name, file);
    auto d = Open(dir / name);
    ASSERT_TRUE(d) << name << ": " << d.error().Text();
    EXPECT_EQ((*d)->SampleRate(), 48000) << name;
    EXPECT_EQ((*d)->Channels(), 2) << name;
    EXPECT_TRUE((*d)->Close()) << name;
  }
  EXPECT_TRUE(Supported(".OPUS"));
}

}  // namespace
}  // namespace sumbra::decode
