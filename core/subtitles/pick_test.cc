#include "core/subtitles/pick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/msg/error.h"
#include "tests/support/testutil.h"

namespace sumbra::subtitles {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Fixture(const std::string& name) {
  auto b = io::ReadFile(testutil::FixtureDir("subtitles") + "/" + name);
  EXPECT_TRUE(b) << name << ": " << b.error().Text();
  return b ? *b : std::vector<uint8_t>{};
}

TEST(ReleaseScore, Tokens) {
  struct Case {
    const char* release;
    const char* name;
    int want;
  };
  const std::vector<Case> cases = {
      {"Film.2010.1080p.BluRay.x264-GRP", "Film (2010) 1080p BluRay", 4},
      {"Film.2010.1080p.BluRay.x264-GRP", "Film (2010) 1080p BluRay.mkv", 4},
      {"FILM film Film", "film", 1},        // distinct tokens count once
      {"a.b.c", "a b c", 0},                // one-byte tokens are dropped
      {"Film,2010+HD", "Film,2010+HD", 1},  // commas and plus signs do not cut
      {"[Film]_(2010)", "film 2010", 2},
      {"", "Film", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(releaseScore(c.release, c.name), c.want) << c.release;
}

TEST(PickSubtitle, ArchivesAndPlainFiles) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* ext;   // "" when it fails
    const char* code;  // the failure's message
    size_t size = 0;   // the bytes picked, when not 0
  };
  const std::vector<Case> cases = {
      // Equal scores: the extra point of .srt decides.
      {"srt beats ass", Fixture("choose.zip"), ".srt", "", 35},
      {"best release, in a folder", Fixture("release.zip"), ".srt", "", 35},
      {"ssa stored as ass", Fixture("ssa.zip"), ".ass", "", 14},
      {"no subtitle entry", Fixture("none.zip"), "", "subtitles.emptyArchive"},
      {"declared too large", Fixture("big.zip"), "", "subtitles.emptyArchive"},
      {"truncated archive", Fixture("truncated.zip"), "", "subtitles.badArchive"},
      {"plain srt", Bytes("1\n00:00:01,000 --> 00:00:02,000\nHi\n"), ".srt", ""},
      {"plain vtt", Bytes("WEBVTT\n"), ".vtt", ""},
      {"plain ass", Bytes("[Script Info]\n"), ".ass", ""},
      {"windows-1252 srt", Bytes("1\n00:00:01,000 --> 00:00:02,000\n\x80\n"), ".srt", ""},
      {"html page", Bytes("<!DOCTYPE html><html><body>Not found</body></html>"), "",
       "subtitles.unknownFormat"},
      {"nothing", {}, "", "subtitles.unknownFormat"},
  };
  for (const Case& c : cases) {
    auto got = pickSubtitle(c.bytes, "Film.2010.1080p.mkv");
    if (c.ext[0] == '\0') {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(msg::Is(got.error(), c.code)) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->ext, c.ext) << c.name;
    if (c.size) {
      EXPECT_EQ(got->bytes.size(), c.size) << c.name;
    } else {
      EXPECT_EQ(got->bytes, c.bytes) << c.name;  // plain bytes unchanged
    }
  }
}

// The declared size is no promise: an entry holding more than the bound
// fails whatever it declared.
TEST(PickSubtitle, EntryLargerThanDeclared) {
  auto got = pickSubtitle(Fixture("liar.zip"), "Film.mkv");
  ASSERT_FALSE(got);
  EXPECT_TRUE(msg::Is(got.error(), "subtitles.entryTooLarge")) << got.error().Text();
}

TEST(MovieHash, Sizes) {
  std::vector<uint8_t> small(65535, 1);
  auto f = io::MemoryFile(small, "small");
  auto h = movieHash(*f);
  ASSERT_FALSE(h);
  EXPECT_TRUE(msg::Is(h.error(), "subtitles.tooSmall"));

  // 64 KiB: the first and the last chunk are the same bytes, counted twice.
  std::vector<uint8_t> exact(65536, 0);
  exact[0] = 1;
  exact[65535] = 0x80;
  f = io::MemoryFile(exact, "exact");
  h = movieHash(*f);
  ASSERT_TRUE(h) << h.error().Text();
  // 65536 + 2 × (1 + 0x80 << 56)
  EXPECT_EQ(*h, "0000000000010002");

  std::vector<uint8_t> big(200000, 0);
  big[199999] = 0x01;  // the high byte of the last word
  f = io::MemoryFile(big, "big");
  h = movieHash(*f);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "0100000000030d40");
}

}  // namespace
}  // namespace sumbra::subtitles
