#include "core/pathfromtags.h"

#include <gtest/gtest.h>

#include "core/api_testutil.h"
#include "core/base/json.h"
#include "core/base/memfs.h"
#include "core/journal.h"

namespace sumbra {
namespace {

TEST(RelativeTo, Paths) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/m", "/m/a/b.flac", "a/b.flac"},
      {"/m/", "/m//a/./b.flac", "a/b.flac"},
      {"/m", "/m", "."},
      {"/", "/a/b", "a/b"},
      {"/m", "/mx/a.flac", "/mx/a.flac"},
      {"/m", "/other/a.flac", "/other/a.flac"},
      {"/m/sub", "/m/a.flac", "/m/a.flac"},
      {"/m", "/m/a\\b.flac", "a/b.flac"},
      {"/m", "C:\\x\\y.flac", "C:/x/y.flac"},
  };
  for (const Case& c : cases) EXPECT_EQ(relativeTo(c.root, c.path), c.want) << c.path;
}

// A library tree in memory: the old folder holds what the cases give.
struct Tree {
  io::MemoryFileSystem fs;
  Tree(std::initializer_list<const char*> old_files) {
    fs.AddDir("/m/Import/Sub");
    fs.AddDir("/m/New/Album");
    for (const char* f : old_files) fs.AddFile(std::string("/m/Import/") + f, f);
  }
  void Follow(const Ctx& ctx = Ctx()) {
    followFolderFiles(ctx, fs, "/m/Import", "/m/New/Album", "/m");
  }
};

TEST(FollowFolderFiles, PicturesAndBookletsFollow) {
  Tree t({"cover.jpg", "Scans.PDF", "notes.txt", ".folder.jpg", "back.Png"});
  t.Follow();
  EXPECT_EQ(t.fs.Content("/m/New/Album/cover.jpg"), "cover.jpg");
  EXPECT_EQ(t.fs.Content("/m/New/Album/Scans.PDF"), "Scans.PDF");
  EXPECT_EQ(t.fs.Content("/m/New/Album/back.Png"), "back.Png");
  EXPECT_TRUE(t.fs.Exists("/m/Import/notes.txt"));
  EXPECT_TRUE(t.fs.Exists("/m/Import/.folder.jpg"));
  EXPECT_FALSE(t.fs.Exists("/m/Import/cover.jpg"));
}

TEST(FollowFolderFiles, MediaLeftBehindKeepTheirPictures) {
  for (const char* media : {"other.flac", "film.MKV", "album.cue"}) {
    Tree t({"cover.jpg", media});
    t.Follow();
    EXPECT_TRUE(t.fs.Exists("/m/Import/cover.jpg")) << media;
    EXPECT_TRUE(t.fs.Renamed().empty()) << media;
  }
}

TEST(FollowFolderFiles, TakenNamesStay) {
  Tree t({"cover.jpg", "folder.png"});
  t.fs.AddFile("/m/New/Album/cover.jpg", "theirs");
  t.fs.AddLink("/m/New/Album/folder.png", "/nowhere");
  t.Follow();
  EXPECT_EQ(t.fs.Content("/m/New/Album/cover.jpg"), "theirs");
  EXPECT_EQ(t.fs.Content("/m/Import/cover.jpg"), "cover.jpg");
  EXPECT_EQ(t.fs.Content("/m/Import/folder.png"), "folder.png");
}

TEST(FollowFolderFiles, EmptiedFoldersGoUpToTheRoot) {
  io::MemoryFileSystem fs;
  fs.AddFile("/m/A/B/cover.jpg", "c");
  fs.AddFile("/m/A/B/.DS_Store", "");
  fs.AddDir("/m/N");
  followFolderFiles(Ctx(), fs, "/m/A/B", "/m/N", "/m");
  EXPECT_TRUE(fs.Exists("/m/N/cover.jpg"));
  EXPECT_FALSE(fs.Exists("/m/A"));
  EXPECT_TRUE(fs.Exists("/m"));
  // A folder that cannot be read: nothing happens.
  followFolderFiles(Ctx(), fs, "/m/Missing", "/m/N", "/m");
  EXPECT_TRUE(fs.Exists("/m/N/cover.jpg"));
}

TEST(FollowFolderFiles, FailedMoveStaysSilently) {
  Tree t({"a.jpg", "b.jpg"});
  t.fs.FailNth(io::FsOp::kRenameNoReplace, 1);
  t.Follow();
  EXPECT_TRUE(t.fs.Exists("/m/Import/a.jpg"));
  EXPECT_TRUE(t.fs.Exists("/m/New/Album/b.jpg"));
}

TEST(UndoFileMove, Cases) {
  auto payload = [](const char* from, const char* to) {
    return Json(fileMoveData{from, to}).dump();
  };
  {
    // Gone from its new place: nothing to do.
    io::MemoryFileSystem fs;
    EXPECT_TRUE(undoFileMove(fs, payload("/m/A/cover.jpg", "/m/B/cover.jpg")));
    EXPECT_TRUE(fs.Renamed().empty());
  }
  {
    // Back, its folder made again.
    io::MemoryFileSystem fs;
    fs.AddFile("/m/B/cover.jpg", "c");
    EXPECT_TRUE(undoFileMove(fs, payload("/m/A/x/cover.jpg", "/m/B/cover.jpg")));
    EXPECT_EQ(fs.Content("/m/A/x/cover.jpg"), "c");
    EXPECT_FALSE(fs.Exists("/m/B/cover.jpg"));
  }
  {
    // Another file has the old place, even a dangling link.
    for (bool link : {false, true}) {
      io::MemoryFileSystem fs;
      fs.AddFile("/m/B/cover.jpg", "c");
      if (link) {
        fs.AddLink("/m/A/cover.jpg", "/nowhere");
      } else {
        fs.AddFile("/m/A/cover.jpg", "other");
      }
      Status st = undoFileMove(fs, payload("/m/A/cover.jpg", "/m/B/cover.jpg"));
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "cover.jpg : un autre fichier occupe l'ancien emplacement");
      EXPECT_EQ(st.error().Message()->Code(), "journal.placeTaken");
      EXPECT_EQ(fs.Content("/m/B/cover.jpg"), "c");
    }
  }
  {
    io::MemoryFileSystem fs;
    EXPECT_FALSE(undoFileMove(fs, "not json"));
    fs.AddFile("/m/B/cover.jpg", "c");
    fs.FailNth(io::FsOp::kRenameNoReplace, 1, EACCES);
    EXPECT_FALSE(undoFileMove(fs, payload("/m/A/cover.jpg", "/m/B/cover.jpg")));
    EXPECT_EQ(fs.Content("/m/B/cover.jpg"), "c");
  }
}

class FollowJournalTest : public testing::LibraryFixture {};

TEST_F(FollowJournalTest, EachMoveIsAFileEntry) {
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  Tree t({"cover.jpg", "Scans.PDF", "notes.txt"});
  t.Follow(ctx);
  auto rows = core_->journal().journalRows(Ctx(), (*ctx.Value(batchKey))->ID());
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->first.counts, (std::map<std::string, int64_t>{{"file", 2}}));
  ASSERT_EQ(rows->second.size(), 2u);
  EXPECT_EQ(rows->second[0].kind, "file");
  EXPECT_EQ(rows->second[0].trackId, 0);
  fileMoveData d;
  ASSERT_TRUE(readPayload(rows->second[0].data, d));
  EXPECT_EQ(d.from, "/m/Import/Scans.PDF");
  EXPECT_EQ(d.to, "/m/New/Album/Scans.PDF");
}

TEST_F(FollowJournalTest, UndoPutsTheFilesBack) {
  std::string music = dir_ / "music";
  ::mkdir((music + "/Import").c_str(), 0755);
  for (const char* f : {"Import/cover.jpg", "Import/Scans.PDF", "Import/notes.txt"}) {
    testutil::WriteText(music + "/" + f, f);
  }
  ::mkdir((music + "/New").c_str(), 0755);
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  followFolderFiles(ctx, core_->Files(), music + "/Import", music + "/New", music);
  ASSERT_TRUE(core_->Files().IsDir(music + "/Import"));  // notes.txt keeps it
  // The picture's old place is taken meanwhile; the booklet goes back.
  testutil::WriteText(music + "/Import/cover.jpg", "new");
  auto undo =
      Call("POST", "/api/v1/journal/" + std::to_string((*ctx.Value(batchKey))->ID()) + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(undo.json["undone"], 1);
  EXPECT_EQ(undo.json["errors"],
            Json::parse(R"(["cover.jpg : un autre fichier occupe l'ancien emplacement"])"));
  EXPECT_EQ(testutil::ReadText(music + "/Import/Scans.PDF"), "Import/Scans.PDF");
  EXPECT_EQ(testutil::ReadText(music + "/Import/cover.jpg"), "new");
  EXPECT_EQ(testutil::ReadText(music + "/New/cover.jpg"), "Import/cover.jpg");
}

}  // namespace
}  // namespace sumbra
