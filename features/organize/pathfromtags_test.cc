#include "features/organize/pathfromtags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/memfs.h"
#include "features/api_testutil.h"
#include "features/journal/journal.h"
#include "features/organize/plan.h"
#include "features/scan/scan_testutil.h"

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

TEST(PlanTarget, Targets) {
  struct Case {
    const char* root;
    const char* current;
    const char* to;
    const char* want;  // the target, or the error code
  };
  const Case cases[] = {
      {"/m", "/m/Import/Piste.FLAC", "Vento Sul/Mar Aberto/03 - Cais.FLAC",
       "/m/Vento Sul/Mar Aberto/03 - Cais.FLAC"},
      {"/m", "/m/Import/Piste.FLAC", "Vento Sul/03 - Cais.flac", "/m/Vento Sul/03 - Cais.FLAC"},
      {"/m", "/m/Import/Piste.FLAC", "Vento Sul/03 - Cais", "/m/Vento Sul/03 - Cais.FLAC"},
      // Another extension stays part of the name.
      {"/m", "/m/a.flac", "b.mp3", "/m/b.mp3.flac"},
      {"/m", "/m/a", "b", "/m/b"},
      {"/m", "/m/a.flac", " \\x\\\\y\\ ", "/m/x/y.flac"},
      {"/m", "/m/a.flac", "/m/x/y.flac", "/m/x/y.flac"},
      {"/m", "/m/a.flac", "./x/./y", "/m/x/y.flac"},
      {"/m", "/m/a.flac", "A: B/c?", "/m/A - B/c.flac"},
      {"/m", "/m/a.flac", "", "plan.emptyTarget"},
      {"/m", "/m/a.flac", ".flac", "plan.emptyTarget"},
      {"/m", "/m/a.flac", "/ / . /", "plan.emptyTarget"},
      {"/m", "/m/a.flac", "x/../y", "plan.outsideLibrary"},
      {"/m", "/m/a.flac", "Vento Sul/..", "plan.outsideLibrary"},
      {"/m", "/m/a.flac", "x/.hidden", "plan.badName"},
      {"/m", "/m/a.flac", "x/???", "plan.badName"},
  };
  for (const Case& c : cases) {
    auto t = planTarget(c.root, c.current, c.to);
    std::string got = t ? *t : (t.error().Message() ? t.error().Message()->Code() : "?");
    EXPECT_EQ(got, c.want) << c.to;
  }
  auto bad = planTarget("/m", "/m/a.flac", "x/.h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nom invalide : « .h »");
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
  auto files = io::PosixFileSystem();
  followFolderFiles(ctx, *files, music + "/Import", music + "/New", music);
  ASSERT_TRUE(files->IsDir(music + "/Import"));  // notes.txt keeps it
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

class PathFromTagsTest : public testing::ScanFixture {
 protected:
  static constexpr const char* kPattern =
      "{albumartist,artist}/{album}[ ({year})]/[{disc}-]{track:2} - {title}";

  void Put(const std::string& fixture, const std::string& rel) {
    std::filesystem::path to = Lib() + "/" + rel;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(testutil::FixtureDir("pathfromtags") + "/" + fixture, to);
  }
  int64_t Id(const std::string& rel) { return Row(Lib() + "/" + rel).id; }
  testing::Answer Post(const std::vector<int64_t>& ids, const std::string& pattern, bool apply) {
    Json body = {{"ids", ids}, {"pattern", pattern}, {"apply", apply}};
    return Call("POST", "/api/v1/tracks/path-from-tags", body.dump());
  }
  // Every file and folder below the library, relative to it.
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Lib())) {
      out.insert(e.path().string().substr(Lib().size() + 1));
    }
    return out;
  }
};

TEST_F(PathFromTagsTest, PreviewApplyAndUndo) {
  Put("cais.flac", "Import/Piste.FLAC");
  Put("cais.flac", "Other/Piste.flac");
  Put("noalbum.flac", "Single/Solto.flac");
  Put("cover.jpg", "Import/cover.jpg");
  Put("booklet.pdf", "Import/Scans.PDF");
  Put("notes.txt", "Import/notes.txt");
  Put("cover.jpg", "Import/.folder.jpg");
  MustScan();
  const int64_t first = Id("Import/Piste.FLAC"), second = Id("Other/Piste.flac"),
                single = Id("Single/Solto.flac");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(single, 0);
  const std::set<std::string> before = Files();

  auto a = Post({first, second, single}, kPattern, false);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, Json::parse(R"({"items":[
    {"id":)" + std::to_string(first) +
                                R"(,"current":"Import/Piste.FLAC",
     "proposed":"Vento Sul/Mar Aberto (1972)/03 - Cais.FLAC","status":"move"},
    {"id":)" + std::to_string(second) +
                                R"(,"current":"Other/Piste.flac",
     "proposed":"Vento Sul/Mar Aberto (1972)/03 - Cais.flac","status":"conflict"},
    {"id":)" + std::to_string(single) +
                                R"(,"current":"Single/Solto.flac","proposed":"",
     "status":"missing","missing":["album"]}]})"));
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(Call("GET", "/api/v1/journal").json, Json::array());

  a = Post({first}, kPattern, true);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["items"][0]["status"], "move");
  ASSERT_EQ(a.json["result"]["tracks"].size(), 1u) << a.body;
  EXPECT_EQ(a.json["result"]["errors"], Json::array());
  const std::string album = Lib() + "/Vento Sul/Mar Aberto (1972)";
  EXPECT_EQ(a.json["result"]["tracks"][0]["path"], album + "/03 - Cais.FLAC");
  EXPECT_EQ(a.json["result"]["tracks"][0]["title"], "Cais");
  std::set<std::string> after = Files();
  for (const char* f :
       {"Vento Sul/Mar Aberto (1972)/03 - Cais.FLAC", "Vento Sul/Mar Aberto (1972)/cover.jpg",
        "Vento Sul/Mar Aberto (1972)/Scans.PDF", "Import/notes.txt", "Import/.folder.jpg"}) {
    EXPECT_TRUE(after.contains(f)) << f;
  }
  for (const char* f : {"Import/Piste.FLAC", "Import/cover.jpg", "Import/Scans.PDF"}) {
    EXPECT_FALSE(after.contains(f)) << f;
  }

  auto journal = Call("GET", "/api/v1/journal");
  ASSERT_EQ(journal.json.size(), 1u) << journal.body;
  EXPECT_EQ(journal.json[0]["title"], "Chemins d'après les tags");
  EXPECT_EQ(journal.json[0]["source"], "manual");
  EXPECT_EQ(journal.json[0]["counts"], Json::parse(R"({"file":2,"move":1})"));

  auto undo = Call("POST", "/api/v1/journal/" + journal.json[0]["id"].dump() + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(undo.json["undone"], 3) << undo.body;
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(Row(Lib() + "/Import/Piste.FLAC").id, first);
}

TEST_F(PathFromTagsTest, Statuses) {
  Put("cais.flac", "Vento Sul/Mar Aberto (1972)/03 - Cais.flac");
  Put("cais.flac", "Other/Cais.flac");
  Put("cais.flac", "Linked/Cais.flac");
  MustScan();
  const int64_t placed = Id("Vento Sul/Mar Aberto (1972)/03 - Cais.flac"),
                other = Id("Other/Cais.flac"), linked = Id("Linked/Cais.flac");
  // A second name of the track's own file at the target is not another
  // file: the move stays a move (a change of letter case on a file system
  // that ignores case looks the same).
  std::filesystem::create_directories(Lib() + "/Vento Sul/Mar/");
  ASSERT_EQ(::link((Lib() + "/Linked/Cais.flac").c_str(),
                   (Lib() + "/Vento Sul/Mar/03 - Cais.flac").c_str()),
            0);
  int64_t part = Insert({.path = Lib() + "/Album.cue#2", .file = Lib() + "/Album.flac"});
  int64_t dvd =
      Insert({.path = Lib() + "/Disc.iso#1", .mediaType = "video", .file = Lib() + "/Disc.iso"});
  int64_t dots = Insert(
      {.path = Lib() + "/x.mp3", .title = "Cais", .artist = "..", .album = "..", .number = 3});
  auto a = Post({placed, other, linked, part, dvd, dots}, kPattern, false);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json& items = a.json["items"];
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0]["status"], "same");
  EXPECT_EQ(items[1]["status"], "conflict");
  EXPECT_EQ(items[1]["proposed"], "Vento Sul/Mar Aberto (1972)/03 - Cais.flac");
  EXPECT_EQ(Post({linked}, "{artist}/Mar/{track:2} - {title}", false).json["items"][0]["status"],
            "move");
  EXPECT_EQ(Post({other}, "{artist}/Mar/{track:2} - {title}", false).json["items"][0]["status"],
            "conflict");
  EXPECT_EQ(items[3]["status"], "part");
  EXPECT_EQ(items[3]["proposed"], "");
  EXPECT_EQ(items[4]["status"], "part");
  EXPECT_EQ(items[5]["status"], "missing");
  EXPECT_FALSE(items[5].contains("missing"));

  // Applying with nothing to move still answers a result.
  a = Post({placed}, kPattern, true);
  EXPECT_EQ(a.json["result"], Json::parse(R"({"tracks":[],"errors":[]})"));
}

TEST_F(PathFromTagsTest, Refusals) {
  int64_t id = Insert({.title = "Cais"});
  struct Case {
    std::vector<int64_t> ids;
    const char* pattern;
    bool apply;
    const char* text;
  };
  const Case cases[] = {
      {{id}, "{artist}/{Skip}/{title}", false, "{skip} ne sert qu'à lire un chemin"},
      {{id}, "{artist}/[{ skip }]{title}", true, "{skip} ne sert qu'à lire un chemin"},
      {{id}, "{foo}", false, "jeton inconnu : {foo}"},
      {{id, 987654}, "{title}", false, "introuvable"},
      {{id, 987654}, "{title}", true, "introuvable"},
  };
  for (const Case& c : cases) {
    auto a = Post(c.ids, c.pattern, c.apply);
    EXPECT_EQ(a.status, 400) << c.pattern;
    EXPECT_EQ(a.json["error"], c.text) << c.pattern;
  }
  EXPECT_EQ(Call("POST", "/api/v1/tracks/path-from-tags", "{").status, 400);
  std::string big = R"({"pattern":")" + std::string(70000, 'x') + R"("})";
  EXPECT_EQ(Code(Call("POST", "/api/v1/tracks/path-from-tags", big)), "api.badJSON");
  EXPECT_EQ(Call("GET", "/api/v1/journal").json, Json::array());
}

}  // namespace
}  // namespace sumbra
