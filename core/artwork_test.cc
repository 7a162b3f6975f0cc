// The picture of a track: the picture files of a folder, disc folders, and
// the chain of sources behind the artwork route.
#include "core/artwork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/filesystem.h"
#include "core/base/memfs.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;

// A folder made of the given names: a name ending in "/" is a folder, any
// other an empty file.
void makeFolder(const std::string& dir, const std::vector<std::string>& names) {
  fs::create_directories(dir);
  for (const auto& n : names) {
    // So "cover.jpg/" becomes a folder with a picture's name, which lets a case check that the
    // kind of entry counts and not only its name.
    if (n.ends_with('/')) {
      fs::create_directories(dir + "/" + n);
    } else {
      testutil::WriteBytes(dir + "/" + n, {});
    }
  }
}

TEST(FolderArtworkTest, ChoosesByNameThenByFolderName) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    // Only its path matters: in the case of "_" the folder holds "_.mp3" but no "_", so the track
    // need not exist for the folder's picture to be found.
    std::string track;
    std::string want;  // "" for none
  } cases[] = {
      {"the track's own picture first",
       {"01 Intro.flac", "01 Intro.JPG", "cover.jpg", "folder.png"},
       "01 Intro.flac",
       "01 Intro.JPG"},
      {"then the folder's cover",
       {"01 Intro.flac", "cover.jpg", "folder.png"},
       "01 Intro.flac",
       "cover.jpg"},
      {"the poster named after the track before the cover",
       {"01 Intro.flac", "01 Intro-poster.png", "cover.jpg"},
       "01 Intro.flac",
       "01 Intro-poster.png"},
      {"the base names in their order",
       {"a.mp3", "poster.jpg", "albumart.jpg", "album.jpg", "front.jpg", "folder.jpg"},
       "a.mp3",
       "folder.jpg"},
      {"the last base name alone", {"a.mp3", "poster.jpeg"}, "a.mp3", "poster.jpeg"},
      {"any case of the name and of the extension", {"a.mp3", "Cover.WEBP"}, "a.mp3", "Cover.WEBP"},
      {"hidden names, folders and names without extension never count",
       {"a.mp3", "._cover.jpg", ".cover.jpg", "cover.jpg/", "cover", "folder.gif", "front.jpg.txt"},
       "a.mp3",
       ""},
      {"of the same lower-case name the last in byte order",
       {"a.mp3", "Cover.jpg", "cover.jpg", "cover.png"},
       "a.mp3",
       "cover.png"},
      {"a stem with several dots loses only its last extension",
       {"a.b.mp3", "a.b.png", "a.png"},
       "a.b.mp3",
       "a.b.png"},
      {"a file without extension is its own stem", {"track", "track.jpg"}, "track", "track.jpg"},
      {"the stem of \"_\" matches no real file", {"_.mp3", "x.jpg", "front.png"}, "_", "front.png"},
      {"an accented name in any case", {"Été.mp3", "ÉTÉ.png"}, "Été.mp3", "ÉTÉ.png"},
      {"nothing at all", {"a.mp3", "notes.txt"}, "a.mp3", ""},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that pictures of one case cannot turn up in the next.
    testutil::TempDir tmp;
    std::string dir = tmp / "Album";
    makeFolder(dir, c.names);
    std::string got = folderArtwork(io::SystemFileSystem(), dir + "/" + c.track);
    // The full path is compared with the spelling on disk, so "Cover.WEBP" has to come back with
    // its capitals although it was matched regardless of case.
    EXPECT_EQ(got, c.want.empty() ? "" : dir + "/" + c.want) << c.what;
  }
}

TEST(FolderArtworkTest, LinksAndUnlistableFolders) {
  testutil::TempDir tmp;
  makeFolder(tmp / "A", {"a.mp3", "elsewhere/"});
  // A link to a folder is no picture; a link to a picture is one.
  ASSERT_EQ(::symlink((tmp / "A/elsewhere").c_str(), (tmp / "A/cover.jpg").c_str()), 0);
  EXPECT_EQ(folderArtwork(io::SystemFileSystem(), tmp / "A/a.mp3"), "");
  makeFolder(tmp / "B", {"pic.png"});
  ASSERT_EQ(::symlink((tmp / "B/pic.png").c_str(), (tmp / "A/folder.png").c_str()), 0);
  // The result is the link's own path in A, not its target in B. cover.jpg still stands in A and
  // ranks before folder.png, so an entry that is no picture must not end the search.
  EXPECT_EQ(folderArtwork(io::SystemFileSystem(), tmp / "A/a.mp3"), tmp / "A/folder.png");

  EXPECT_EQ(folderArtwork(io::SystemFileSystem(), tmp / "missing/a.mp3"), "");

  // Every call lists the folder again: a picture added later is found.
  io::MemoryFileSystem mem;
  mem.AddDir("/m");
  mem.AddFile("/m/a.mp3", "");
  EXPECT_EQ(folderArtwork(mem, "/m/a.mp3"), "");
  mem.AddFile("/m/front.jpg", "");
  EXPECT_EQ(folderArtwork(mem, "/m/a.mp3"), "/m/front.jpg");
  mem.FailNth(io::FsOp::kList, 1);
  // front.jpg is still there, so the empty result comes from the failed listing alone; a picture
  // remembered from the call before would show up here.
  EXPECT_EQ(folderArtwork(mem, "/m/a.mp3"), "");
}

TEST(FolderArtworkTest, DiscFolders) {
  // Between word and number at most one hyphen or underscore may stand, with white space on either
  // side: "disc - 1" uses all of that, "CD1" none of it.
  for (const char* yes :
       {"CD1", "cd 2", "Disc-3", "disk_4", "Disque 2", "CD 12", "disc - 1", "DISC_01", "cd\t3"}) {
    EXPECT_TRUE(isDiscFolder(yes)) << yes;
  }
  // "cd--1" has two separators, "disco 1" a letter too many after the word, and " CD1" and "CD1 "
  // a space outside the name. "cd1\n" guards the end of the match: a line break there must not be
  // passed over.
  for (const char* no : {"CD", "Disc One", "CD1 bonus", "Bonus", "cd-", "disco 1", " CD1", "CD1 ",
                         "cd--1", "cd1\n", "1"}) {
    EXPECT_FALSE(isDiscFolder(no)) << no;
  }
}

}  // namespace
}  // namespace sumbra
