// The reader over files from ffmpeg and mkvmerge (made by fixtures.sh), and
// over every prefix of some of them: a cut file opens with what it still
// holds or fails with one of the reader's messages, never worse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/hls/ebml_testutil.h"
#include "core/hls/matroska.h"
#include "core/msg/error.h"
#include "tests/support/testutil.h"

namespace sumbra::hls {
namespace {

using namespace testing;

std::string fixture(const std::string& name) { return testutil::FixtureDir("hls") + "/" + name; }

TEST(MatroskaFixtures, Layouts) {
  struct Case {
    const char* name;
    size_t tracks;
    bool segmentSized;  // whether segEnd comes from the Segment's size
    size_t minCues;
  };
  const Case cases[] = {
      {"two_aac.mkv", 3, true, 5},  // SeekHead to Cues at the end
      {"full.mkv", 6, true, 5},     // mkvmerge: Cues at the end too
      {"nocues.mkv", 3, true, 5},   // indexed
      {"live.mkv", 2, false, 2},    // no cues, Segment of unknown size
      {"o.webm", 3, true, 1},
  };
  for (const Case& c : cases) {
    auto f = Open(fixture(c.name));
    ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
    EXPECT_EQ(f->Tracks.size(), c.tracks) << c.name;
    EXPECT_GE(f->cues.size(), c.minCues) << c.name;
    EXPECT_EQ(f->cues.front().pos, f->clusters) << c.name;
    for (size_t i = 1; i < f->cues.size(); ++i) {
      EXPECT_GT(f->cues[i].time, f->cues[i - 1].time) << c.name;
      EXPECT_NE(f->cues[i].pos, f->cues[i - 1].pos) << c.name;
    }
    EXPECT_GT(f->duration, 0) << c.name;
    if (!c.segmentSized) {
      EXPECT_EQ(f->segEnd, f->Size) << c.name;
    }
    for (const Track& t : f->Tracks) {
      if (t.Type == 1 || t.Type == 2) {
        EXPECT_FALSE(t.firstFrame.empty()) << c.name << t.Number;
      }
    }
  }
}

// Indexing finds the key frames that the muxer's own cues list.
TEST(MatroskaFixtures, IndexAgreesWithCues) {
  auto withCues = Open(fixture("full.mkv"));
  auto without = Open(fixture("nocues.mkv"));
  ASSERT_TRUE(withCues && without);
  std::vector<int64_t> a, b;
  for (const cuePoint& c : withCues->cues) a.push_back(c.time);
  for (const cuePoint& c : without->cues) b.push_back(c.time);
  EXPECT_EQ(a, b);
}

// Every prefix of a file opens or fails cleanly, and the frames it gives are
// the first frames of the whole file.
void checkPrefixes(const std::string& name, size_t every) {
  Buf whole = testutil::ReadBytes(fixture(name));
  ASSERT_FALSE(whole.empty());
  auto full = parseBytes(whole);
  ASSERT_TRUE(full) << full.error().Text();
  std::vector<wantFrame> all;
  ASSERT_TRUE(walkBytes(whole, *full, all));
  const std::vector<std::string> allowed = {"mkv.notMatroska", "mkv.noSegment",  "mkv.noTrack",
                                            "mkv.noCluster",   "mkv.noKeyframe", "mkv.ebml"};
  size_t opened = 0;
  for (size_t n = 0; n < whole.size(); n += (n < 4096 ? 1 : every)) {
    std::span<const uint8_t> cut(whole.data(), n);
    auto f = parseBytes(cut);
    if (!f) {
      bool known = sumbra::Is(f.error(), io::Eof());
      for (const std::string& k : allowed) known = known || msg::Is(f.error(), k);
      EXPECT_TRUE(known) << name << " cut at " << n << ": " << f.error().Text();
      continue;
    }
    ++opened;
    ASSERT_EQ(f->Tracks.size(), full->Tracks.size()) << n;
    std::vector<wantFrame> got;
    EXPECT_TRUE(walkBytes(cut, *f, got)) << n;
    ASSERT_LE(got.size(), all.size()) << n;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], all[i]) << name << " cut at " << n << ", frame " << i;
    }
  }
  EXPECT_GT(opened, 0u) << name;
}

TEST(MatroskaFixtures, EveryPrefixOfTiny) { checkPrefixes("tiny.mkv", 1); }
TEST(MatroskaFixtures, PrefixesOfFFmpegLayout) { checkPrefixes("two_aac.mkv", 257); }
TEST(MatroskaFixtures, PrefixesOfMkvmerge) { checkPrefixes("zlib.mkv", 263); }
TEST(MatroskaFixtures, PrefixesOfLive) { checkPrefixes("live.mkv", 251); }

}  // namespace
}  // namespace sumbra::hls
