/*
 * Checks the path functions against fixed inputs and expected results, without touching the file
 * system. Cleaning and extensions run from tables, where one loop applies the same checks to each
 * row; the directory, base and join cases are written out singly. Expectations don't stop a test,
 * so one run can report several failing rows.
 */
#include "core/base/path.h"

#include <gtest/gtest.h>

namespace sumbra {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"/media/Music/", "/media/Music"},
      {"//media///Music", "/media/Music"},
      {"/media/./Music/.", "/media/Music"},
      {"/media/Films/../Music", "/media/Music"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../a/b/..", "../a"},
      {"a/b/../../..", ".."},
      {"100%_done/x", "100%_done/x"},
  };
  // The input is streamed into the message because the loop gives each row the same source line.
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, DirBaseJoin) {
  EXPECT_EQ(PathDir("/media/Music/a.mp3"), "/media/Music");
  EXPECT_EQ(PathDir("/a"), "/");
  EXPECT_EQ(PathDir("/"), "/");
  EXPECT_EQ(PathDir("a"), ".");
  EXPECT_EQ(PathBase("/media/Music/a.mp3"), "a.mp3");
  EXPECT_EQ(PathBase("/media/Music/"), "Music");
  EXPECT_EQ(PathBase("///"), "/");
  EXPECT_EQ(PathBase(""), ".");
  EXPECT_EQ(PathBase("x"), "x");
  EXPECT_EQ(JoinPath("/", "etc"), "/etc");
  EXPECT_EQ(JoinPath("/a/", "b/"), "/a/b");
  // Joining gives "/a/..", which cleaning folds to the root.
  EXPECT_EQ(JoinPath("/a", ".."), "/");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(PathTest, Extension) {
  struct Case {
    std::string_view path, separators, want, lower, name, stem;
  };
  // Each row holds the path and separators, then the expected results of PathExt, LowerPathExt,
  // LowerExtName and PathStem, in that order.
  const Case cases[] = {
      {"/m/Song.FLAC", kSlash, ".FLAC", ".flac", "flac", "Song"},
      {"/m/a.b/c", kSlash, "", "", "", "c"},
      {"/m/a.tar.gz", kSlash, ".gz", ".gz", "gz", "a.tar"},
      {"/m/.hidden", kSlash, ".hidden", ".hidden", "hidden", ""},
      {"/m/name.", kSlash, ".", ".", "", "name"},
      {"/m.d/name", kSlash, "", "", "", "name"},
      {"noext", kSlash, "", "", "", "noext"},
      {"", kSlash, "", "", "", ""},
      // A backslash ends an element only where a Windows name may come in.
      {"C:\\m.d\\name", kSlash, ".d\\name", ".d\\name", "d\\name", "C:\\m"},
      {"C:\\m.d\\name", kAnySlash, "", "", "", "name"},
      {"C:\\m\\Name.Mp3", kAnySlash, ".Mp3", ".mp3", "mp3", "Name"},
  };
  // One backslash path appears under both separator sets: with kSlash its last dot starts the
  // extension, while with kAnySlash the backslash after that dot leaves none.
  for (const Case& c : cases) {
    EXPECT_EQ(PathExt(c.path, c.separators), c.want) << c.path;
    EXPECT_EQ(LowerPathExt(c.path, c.separators), c.lower) << c.path;
    EXPECT_EQ(LowerExtName(c.path, c.separators), c.name) << c.path;
    EXPECT_EQ(PathStem(c.path, c.separators), c.stem) << c.path;
  }
}

}  // namespace
}  // namespace sumbra
