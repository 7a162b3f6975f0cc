// Removal, trash, renames and relocation on real folders, each change read
// back from the journal and undone, and the tree compared with the one
// before.
#include "features/organize/organize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "core/base/memfs.h"
#include "features/db.h"
#include "features/library/metadata.h"
#include "features/library/playlists.h"
#include "features/organize/intents.h"
#include "features/organize/journal.h"
#include "features/organize/move.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

class OrganizeTest : public testing::ScanFixture {
 protected:
  std::string Put(const std::string& fixture, const std::string& rel) {
    fs::path to = fs::path(Lib()) / rel;
    fs::create_directories(to.parent_path());
    fs::copy_file(testutil::FixtureDir("scan") + "/" + fixture, to,
                  fs::copy_options::overwrite_existing);
    return to.string();
  }
  std::string Write(const std::string& rel, const std::string& text) {
    fs::path to = fs::path(Lib()) / rel;
    fs::create_directories(to.parent_path());
    std::ofstream(to, std::ios::binary) << text;
    return to.string();
  }
  // Every file under the library with its bytes.
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Lib())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[fs::relative(e.path(), Lib()).string()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  int64_t LastBatch() {
    auto r = core_->Database().QueryRow("SELECT MAX(id) FROM journal_batches");
    return r ? r->Int(0) : 0;
  }
  Answer Undo(int64_t batch) {
    return Call("POST", "/api/v1/journal/" + std::to_string(batch) + "/undo");
  }
  Answer Journal(int64_t batch) { return Call("GET", "/api/v1/journal/" + std::to_string(batch)); }
};

TEST_F(OrganizeTest, RenameTakesCompanionsAlongAndUndoBringsThemBack) {
  std::string film = Put("clip.mkv", "Film/Film.mkv");
  for (const char* c : {"Film/Film.srt", "Film/Film.es.srt", "Film/Film-poster.jpg",
                        "Film/Filmographie.srt", "Film/Film.txt"}) {
    Write(c, c);
  }
  Put("tagged.flac", "Taken.flac");
  std::string song = Put("plain.mp3", "Song.mp3");
  std::string other = Put("gain.flac", "Other.flac");
  MustScan();
  int64_t id = Row(film).id;
  ASSERT_GT(id, 0);
  auto before = Tree();

  Answer files = Call("GET", "/api/v1/tracks/" + std::to_string(id) + "/files");
  ASSERT_EQ(files.status, 200) << files.body;
  EXPECT_EQ(files.json["media"], film);
  EXPECT_EQ(files.json["sidecars"], Json({Lib() + "/Film/Film-poster.jpg",
                                          Lib() + "/Film/Film.es.srt", Lib() + "/Film/Film.srt"}));
  EXPECT_EQ(files.json["metadata"], Json::array());

  Answer a =
      Call("POST", "/api/v1/rename", Json{{"items", {{{"id", id}, {"name", "Nouveau"}}}}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["errors"], Json::array());
  EXPECT_EQ(a.json["tracks"][0]["title"], "Nouveau");
  for (const char* f : {"Nouveau.mkv", "Nouveau.srt", "Nouveau.es.srt", "Nouveau-poster.jpg",
                        "Filmographie.srt", "Film.txt"}) {
    EXPECT_TRUE(fs::exists(Lib() + "/Film/" + f)) << f;
  }
  EXPECT_FALSE(fs::exists(film));
  int64_t batch = LastBatch();
  Answer j = Journal(batch);
  EXPECT_EQ(j.json["entries"][0]["description"], "Renommé : Film.mkv → Nouveau.mkv") << j.body;

  Answer u = Undo(batch);
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.json["undone"], 1);
  EXPECT_EQ(u.json["errors"], Json::array());
  EXPECT_EQ(Tree(), before);
  auto t = core_->libraries().Track(Ctx(), id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, film);
  EXPECT_EQ(t->title, "Film");

  // Refusals, one item each.
  int64_t song_id = Row(song).id;
  int64_t part = Insert({.path = Lib() + "/album.flac#1",
                         .title = "Part",
                         .file = Lib() + "/album.flac",
                         .cue = Lib() + "/album.cue"});
  a = Call("POST", "/api/v1/rename",
           Json{{"items",
                 {{{"id", song_id}, {"name", "..."}},
                  {{"id", Row(other).id}, {"name", "Taken"}},
                  {{"id", part}, {"name", "X"}},
                  {{"id", song_id}, {"name", "Sub/Dir?"}}}}}
               .dump());
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["errors"].size(), 3u) << a.body;
  EXPECT_EQ(a.json["errors"][0]["error"], "nom vide ou invalide");
  EXPECT_EQ(a.json["errors"][1]["error"], "« Taken.flac » existe déjà");
  EXPECT_EQ(a.json["errors"][2]["errorMsg"]["code"], "cue.part");
  EXPECT_TRUE(fs::exists(Lib() + "/Sub-Dir.mp3"));
  EXPECT_TRUE(fs::exists(Lib() + "/Taken.flac"));
}

TEST_F(OrganizeTest, TakenTargetIsRefusedAndNothingMoves) {
  std::string song = Put("plain.mp3", "Song.mp3");
  Put("tagged.flac", "Taken.mp3");
  Write("Song.srt", "sub");
  MustScan();
  auto before = Tree();
  Answer a = Call("POST", "/api/v1/rename",
                  Json{{"items", {{{"id", Row(song).id}, {"name", "Taken"}}}}}.dump());
  EXPECT_EQ(a.json["errors"][0]["error"], "« Taken.mp3 » existe déjà");
  EXPECT_EQ(Tree(), before);
}

TEST_F(OrganizeTest, VideoRenameRetitlesAndUndoRestoresTitleAndYear) {
  std::string film = Put("clip.mkv", "Film (2001).mkv");
  MustScan();
  int64_t id = Row(film).id;
  auto moved = core_->mover().renameTrack(
      withBatch(Ctx(), core_->journal(), msg::Raw("r"), "manual"), id, "Autre");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->title, "Autre");
  EXPECT_EQ(moved->year, 0);
  int64_t batch = LastBatch();
  auto rows = core_->journal().journalRows(Ctx(), batch);
  ASSERT_TRUE(rows);
  moveData d;
  ASSERT_TRUE(readPayload(rows->second.at(0).data, d));
  EXPECT_TRUE(d.retitled);
  EXPECT_EQ(d.title, "Film");
  EXPECT_EQ(d.year, 2001);
  ASSERT_EQ(Undo(batch).json["undone"], 1);
  auto t = core_->libraries().Track(Ctx(), id);
  EXPECT_EQ(t->title, "Film");
  EXPECT_EQ(t->year, 2001);
  EXPECT_TRUE(fs::exists(film));
}

TEST_F(OrganizeTest, UndoOfAMoveLeavesWhatChangedSince) {
  std::string a_path = Put("plain.mp3", "A.mp3");
  std::string b_path = Put("plain.mp3", "B.mp3");
  MustScan();
  auto rename = [&](const std::string& path, const char* name) {
    Answer r = Call("POST", "/api/v1/rename",
                    Json{{"items", {{{"id", Row(path).id}, {"name", name}}}}}.dump());
    EXPECT_EQ(r.json["errors"], Json::array()) << r.body;
    return LastBatch();
  };
  int64_t first = rename(a_path, "A2");
  rename(Lib() + "/A2.mp3", "A3");  // moved again since
  Answer u = Undo(first);
  EXPECT_EQ(u.json["errors"], Json({"A2.mp3 a été déplacé depuis, laissé tel quel"}));
  EXPECT_TRUE(fs::exists(Lib() + "/A3.mp3"));

  int64_t second = rename(b_path, "B2");
  Write("B.mp3", "someone else");  // the old place is taken
  u = Undo(second);
  EXPECT_EQ(u.json["errors"], Json({"B.mp3 : un autre fichier occupe l'ancien emplacement"}));
  EXPECT_TRUE(fs::exists(Lib() + "/B2.mp3"));
}

TEST_F(OrganizeTest, Suggestions) {
  std::string film = Put("clip.mkv", "NIGHT.HARBOUR.1999.1080p.mkv");
  std::string song = Put("plain.mp3", "01_-_ARTIST_-_SOME_SONG_NAME_320kbps.mp3");
  std::string intro = Put("plain.mp3", "01-intro.mp3");
  MustScan();
  int64_t part = Insert({.path = Lib() + "/album.flac#1",
                         .title = "Part",
                         .file = Lib() + "/album.flac",
                         .cue = Lib() + "/album.cue"});
  Answer a = Call("GET", "/api/v1/rename/suggestions?ids=" + std::to_string(Row(film).id) + "," +
                             std::to_string(Row(song).id) + "," + std::to_string(part));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json.size(), 2u) << a.body;
  EXPECT_EQ(a.json[0]["proposed"], "Night Harbour (1999)");
  EXPECT_EQ(a.json[0]["extension"], ".mkv");
  EXPECT_EQ(a.json[0]["reasons"], Json({"points ou soulignés à la place des espaces",
                                        "mentions techniques (1080p, x264, langues, groupe…)"}));
  EXPECT_EQ(a.json[1]["proposed"], "01 - Artist - Some Song Name");
  // Messy only: "01-intro" has no reason, though its proposal differs.
  a = Call("GET", "/api/v1/rename/suggestions?messy=1");
  ASSERT_EQ(a.status, 200) << a.body;
  for (const Json& s : a.json) EXPECT_NE(s["path"], intro);
  EXPECT_EQ(a.json.size(), 2u);
  EXPECT_EQ(Call("GET", "/api/v1/rename/suggestions?ids=987654").status, 404);
}

TEST_F(OrganizeTest, ProposalsOfOneFolderNeverCollide) {
  std::string a = Put("plain.mp3", "x/a.mp3");
  std::string b = Put("plain.mp3", "x/b.mp3");
  MustScan();
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET title = 'Intro'"));
  Answer s = Call("GET", "/api/v1/rename/suggestions");
  ASSERT_EQ(s.json.size(), 2u) << s.body;
  EXPECT_EQ(s.json[0]["proposed"], "Intro");
  EXPECT_EQ(s.json[1]["proposed"], "Intro (2)");
  // A film of 1920 × 1080 beside another "film.mkv" is told apart by its quality.
  std::string f = Put("clip.mkv", "v/Film.1080p.mkv");
  Write("v/film.mkv", "other");
  Write("v/Film - 1080p.mkv", "");
  MustScan();
  int64_t id = Row(f).id;
  ASSERT_TRUE(
      core_->Database().Exec("UPDATE tracks SET width = 1920, height = 1080 WHERE id = ?", id));
  fs::remove(Lib() + "/v/Film - 1080p.mkv");
  s = Call("GET", "/api/v1/rename/suggestions?ids=" + std::to_string(id));
  ASSERT_EQ(s.json.size(), 1u) << s.body;
  EXPECT_EQ(s.json[0]["proposed"], "Film - 1080p");
  Write("v/Film - 1080p.mkv", "");
  s = Call("GET", "/api/v1/rename/suggestions?ids=" + std::to_string(id));
  EXPECT_EQ(s.json[0]["proposed"], "Film (2)");
}

TEST_F(OrganizeTest, TrashAndItsUndoBringTheTrackBackAsItself) {
  std::string x = Put("tagged.flac", "A/x.flac");
  Write("A/x.srt", "subtitle");
  std::string y = Put("plain.mp3", "A/y.mp3");
  MustScan();
  int64_t id = Row(x).id;
  // Places in two playlists, and a sidecar of the metadata store.
  int64_t other = Row(y).id;
  auto p1 = core_->playlists().CreatePlaylist(Ctx(), "Un", {other, id, other, id});
  auto p2 = core_->playlists().CreatePlaylist(Ctx(), "Deux", {id});
  ASSERT_TRUE(p1 && p2);
  std::string sub = "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";
  ASSERT_TRUE(core_->metadata().writeMeta(
      x, "fr.x0123abcd.srt", std::span(reinterpret_cast<const uint8_t*>(sub.data()), sub.size())));
  auto before = Tree();

  Answer a = Call("POST", "/api/v1/tracks/remove", Json{{"ids", {id}}, {"files", "trash"}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["removed"], Json({id}));
  std::string trash = Lib() + "/.sumbra/Corbeille/A/";
  EXPECT_TRUE(fs::exists(trash + "x.flac"));
  EXPECT_TRUE(fs::exists(trash + "x.srt"));
  EXPECT_FALSE(fs::exists(x));
  EXPECT_EQ(core_->metadata().metaSuffixes(x), std::vector<std::string>{});
  int64_t batch = LastBatch();
  auto rows = core_->journal().journalRows(Ctx(), batch);
  ASSERT_TRUE(rows);
  trashData d;
  ASSERT_TRUE(readPayload(rows->second.at(0).data, d));
  ASSERT_EQ(d.files.size(), 2u);
  EXPECT_EQ(d.files[0].to, trash + "x.flac");
  EXPECT_EQ(d.files[1].to, trash + "x.srt");

  Answer u = Undo(batch);
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.json["undone"], 1);
  EXPECT_EQ(u.json["errors"], Json::array());
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(Row(x).id, id);
  EXPECT_EQ(Row(x).title, "Un");
  auto l1 = core_->playlists().Get(Ctx(), p1->playlist.id);
  auto l2 = core_->playlists().Get(Ctx(), p2->playlist.id);
  ASSERT_TRUE(l1 && l2);
  std::vector<int64_t> ids1, ids2;
  for (const Track& t : l1->tracks) ids1.push_back(t.id);
  for (const Track& t : l2->tracks) ids2.push_back(t.id);
  EXPECT_EQ(ids1, (std::vector<int64_t>{other, id, other, id}));
  EXPECT_EQ(ids2, (std::vector<int64_t>{id}));

  // A "#recycle" folder at the root takes the next one; a second file of
  // the same name is numbered there.
  fs::create_directories(Lib() + "/#recycle/A");
  Write("#recycle/A/x.flac", "older");
  a = Call("POST", "/api/v1/tracks/remove", Json{{"ids", {id}}, {"files", "trash"}}.dump());
  ASSERT_EQ(a.json["removed"], Json({id})) << a.body;
  EXPECT_TRUE(fs::exists(Lib() + "/#recycle/A/x (2).flac"));
  EXPECT_TRUE(fs::exists(Lib() + "/#recycle/A/x.srt"));
  EXPECT_EQ(fs::file_size(Lib() + "/#recycle/A/x.flac"), 5u);
}

// Changes to one track, then its removal, undone newest first: each undo
// finds the track under the id its entries recorded.
TEST_F(OrganizeTest, EarlierChangesUndoAfterTheRemovalIsUndone) {
  struct Case {
    const char* name;
    std::string change;  // "edit" or "rename"
    std::string files;   // "keep" or "trash"
  };
  const Case cases[] = {
      {"edit then keep", "edit", "keep"},
      {"edit then trash", "edit", "trash"},
      {"rename then trash", "rename", "trash"},
      {"rename then keep", "rename", "keep"},
  };
  for (const Case& c : cases) {
    std::string x = Put("tagged.flac", std::string("A/") + c.name + ".flac");
    Write(std::string("A/") + c.name + ".srt", "sub");
    MustScan();
    int64_t id = Row(x).id;
    Track was = Row(x);
    auto before = Tree();
    Answer a = c.change == "edit"
                   ? Call("PATCH", "/api/v1/tracks",
                          Json{{"ids", {id}}, {"changes", {{"title", "Changé"}}}}.dump())
                   : Call("POST", "/api/v1/rename",
                          Json{{"items", {{{"id", id}, {"name", "Autre"}}}}}.dump());
    ASSERT_EQ(a.status, 200) << c.name << a.body;
    ASSERT_EQ(a.json["errors"], Json::array()) << c.name << a.body;
    int64_t first = LastBatch();
    a = Call("POST", "/api/v1/tracks/remove", Json{{"ids", {id}}, {"files", c.files}}.dump());
    ASSERT_EQ(a.json["removed"], Json({id})) << c.name << a.body;
    int64_t second = LastBatch();
    for (int64_t batch : {second, first}) {
      Answer u = Undo(batch);
      EXPECT_EQ(u.json["undone"], 1) << c.name << u.body;
      EXPECT_EQ(u.json["errors"], Json::array()) << c.name << u.body;
    }
    Track now = Row(x);
    EXPECT_EQ(now.id, id) << c.name;
    EXPECT_EQ(now.title, was.title) << c.name;
    if (c.change == "rename") {
      EXPECT_EQ(Tree(), before) << c.name;
    }
    for (const auto& e : fs::directory_iterator(Lib() + "/A")) fs::remove_all(e.path());
    MustScan();
  }
}

TEST_F(OrganizeTest, KeepExcludesAndItsUndoIndexesAgain) {
  std::string x = Put("tagged.flac", "A/x.flac");
  MustScan();
  int64_t id = Row(x).id;
  Answer bad =
      Call("POST", "/api/v1/tracks/remove", Json{{"ids", {id}}, {"files", "Trash"}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], "valeur inconnue pour files : « Trash »");
  Answer a = Call("POST", "/api/v1/tracks/remove", Json{{"ids", {id}}, {"files", "keep"}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  int64_t batch = LastBatch();
  Answer ex = Call("GET", "/api/v1/excluded");
  ASSERT_EQ(ex.json.size(), 1u) << ex.body;
  EXPECT_EQ(ex.json[0]["path"], x);
  EXPECT_EQ(ex.json[0]["title"], "Un");
  ScanResult r = MustScan();
  EXPECT_EQ(r.added, 0);
  EXPECT_EQ(Row(x).id, 0);
  EXPECT_TRUE(fs::exists(x));
  // Removing a second time keeps the first exclusion as it was.
  Answer u = Undo(batch);
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.json["undone"], 1);
  EXPECT_EQ(u.json["errors"], Json::array());
  EXPECT_EQ(Row(x).id, id);
  EXPECT_EQ(Call("GET", "/api/v1/excluded").json, Json::array());
  // The restore route takes a path out of the list and scans its library.
  ASSERT_EQ(Call("POST", "/api/v1/tracks/remove", Json{{"ids", {id}}}.dump()).status, 200);
  EXPECT_EQ(
      Call("POST", "/api/v1/excluded/restore", Json{{"paths", {x, "/nowhere"}}}.dump()).status,
      204);
  EXPECT_GT(Row(x).id, 0);
}

TEST_F(OrganizeTest, RemovedPartsAndVanishedFilesAreOnlyDeleted) {
  int64_t part = Insert({.path = Lib() + "/album.flac#1",
                         .title = "Part",
                         .file = Lib() + "/album.flac",
                         .cue = Lib() + "/album.cue"});
  int64_t gone = Insert({.path = Lib() + "/gone.mp3", .title = "Gone"});
  Answer a = Call("POST", "/api/v1/tracks/remove",
                  Json{{"ids", {part, gone, 987654}}, {"files", "trash"}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["removed"], Json({part, gone}));
  EXPECT_EQ(a.json["errors"].size(), 1u);
  EXPECT_EQ(LastBatch(), 0);  // nothing journaled
  EXPECT_EQ(Call("GET", "/api/v1/excluded").json, Json::array());
  a = Call("POST", "/api/v1/tracks/remove", Json{{"ids", Json::array()}}.dump());
  EXPECT_EQ(a.json, Json({{"removed", Json::array()}, {"errors", Json::array()}}));
}

TEST_F(OrganizeTest, Relocation) {
  std::string old_root = (dir_ / "Musique été");
  fs::create_directories(old_root + "/Été");
  fs::copy_file(testutil::FixtureDir("scan") + "/tagged.flac", old_root + "/Été/a.flac");
  fs::copy_file(testutil::FixtureDir("scan") + "/plain.mp3", old_root + "/Été/b.mp3");
  auto lib = core_->libraries().AddLibrary(Ctx(), old_root, "");
  ASSERT_TRUE(lib);
  int64_t lid = lib->library.id;
  MustScan(lid);
  int64_t a = Row(old_root + "/Été/a.flac").id;
  int64_t b = Row(old_root + "/Été/b.mp3").id;
  int64_t part = Insert({.library = lid,
                         .path = old_root + "/Été/c.flac#1",
                         .title = "Part",
                         .file = old_root + "/Été/c.flac",
                         .cue = old_root + "/Été/c.cue"});
  ASSERT_EQ(Call("POST", "/api/v1/tracks/remove", Json{{"ids", {b}}}.dump()).status, 200);
  sqlite::DB& db = core_->Database();
  ASSERT_TRUE(
      db.Exec("INSERT INTO content_rules (scope, value, content) VALUES "
              "('folder', ?, 'audiobook'), ('folder', ?, 'audiobook')",
              old_root + "/Été", old_root));
  ASSERT_TRUE(
      db.Exec("INSERT INTO content_dismissed (key) VALUES (?)", "folder:" + old_root + "/Été"));

  std::string new_root = (dir_ / "Musique été 2");
  fs::rename(old_root, new_root);
  std::string route = "/api/v1/libraries/" + std::to_string(lid) + "/relocate";
  Answer r = Call("POST", route, Json{{"path", new_root + "/"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["path"], new_root);
  EXPECT_EQ(Row(new_root + "/Été/a.flac").id, a);
  auto p = core_->libraries().Track(Ctx(), part);
  EXPECT_EQ(p->file, new_root + "/Été/c.flac");
  EXPECT_EQ(p->cue, new_root + "/Été/c.cue");
  EXPECT_TRUE(db.QueryRow("SELECT 1 FROM content_rules WHERE value = ?", new_root + "/Été"));
  EXPECT_TRUE(db.QueryRow("SELECT 1 FROM content_rules WHERE value = ?", old_root));
  EXPECT_TRUE(
      db.QueryRow("SELECT 1 FROM content_dismissed WHERE key = ?", "folder:" + new_root + "/Été"));
  ASSERT_TRUE(db.Exec("DELETE FROM tracks WHERE id = ?", part));
  ScanResult s = MustScan(lid);
  testing::ExpectCounts(s, 0, 0, 0, 0);
  EXPECT_EQ(Row(new_root + "/Été/b.mp3").id, 0);
  ASSERT_EQ(
      Call("POST", "/api/v1/excluded/restore", Json{{"paths", {new_root + "/Été/b.mp3"}}}.dump())
          .status,
      204);
  EXPECT_GT(Row(new_root + "/Été/b.mp3").id, 0);

  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  fs::create_directories(dir_ / "empty");
  const Case cases[] = {
      {"x", 400, "le chemin doit être absolu : « x »"},
      {(dir_ / "missing"), 400, "dossier inaccessible : "},
      {new_root + "/Été/a.flac", 400, "ce n'est pas un dossier : « " + new_root + "/Été/a.flac »"},
      {Lib(), 400, "ce dossier est déjà dans la bibliothèque : « " + Lib() + " »"},
  };
  for (const Case& c : cases) {
    Answer e = Call("POST", route, Json{{"path", c.path}}.dump());
    EXPECT_EQ(e.status, c.status) << c.path;
    EXPECT_TRUE(e.json.value("error", "").starts_with(c.error)) << e.body;
  }
  EXPECT_EQ(
      Call("POST", "/api/v1/libraries/987654/relocate", Json{{"path", (dir_ / "empty")}}.dump())
          .status,
      404);
}

}  // namespace
}  // namespace sumbra

namespace sumbra {
namespace {

// The in-memory tree, with another file appearing at the first name a
// rename without replacing aims at, just before that rename.
class RacingFS final : public io::FileSystem {
 public:
  explicit RacingFS(io::MemoryFileSystem& mem) : mem_(mem) {}
  bool race = false;

  Result<io::FileInfo> Stat(const std::string& p) override { return mem_.Stat(p); }
  Result<io::FileInfo> Lstat(const std::string& p) override { return mem_.Lstat(p); }
  Result<std::vector<io::DirEntry>> List(const std::string& d, const io::ListOptions& o) override {
    return mem_.List(d, o);
  }
  Result<std::unique_ptr<io::WritableFile>> CreateExclusive(const std::string& p,
                                                            mode_t m) override {
    return mem_.CreateExclusive(p, m);
  }
  Result<std::unique_ptr<io::ReadableFile>> Open(const std::string& p) override {
    return mem_.Open(p);
  }
  Result<std::vector<uint8_t>> ReadFile(const std::string& p, size_t limit) override {
    return mem_.ReadFile(p, limit);
  }
  Status Rename(const std::string& f, const std::string& t) override { return mem_.Rename(f, t); }
  Status RenameNoReplace(const std::string& f, const std::string& t) override {
    if (race) {
      race = false;
      mem_.AddFile(t, "intruder");
    }
    Status st = mem_.RenameNoReplace(f, t);
    if (st && after_rename) std::exchange(after_rename, nullptr)();
    return st;
  }
  // Called once, right after the next rename without replacing succeeded.
  std::function<void()> after_rename;
  Status Remove(const std::string& p) override { return mem_.Remove(p); }
  Status RemoveDir(const std::string& p) override { return mem_.RemoveDir(p); }
  Status MakeDir(const std::string& p, mode_t m) override { return mem_.MakeDir(p, m); }
  Result<std::string> RealPath(const std::string& p) override { return mem_.RealPath(p); }

 private:
  io::MemoryFileSystem& mem_;
};

class OrganizeMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_.AddDir("/lib/A");
    auto racing = std::make_unique<RacingFS>(mem_);
    racing_ = racing.get();
    auto c = Core::Open(dir_ / "data", kModeEmbedded, "Salon", "", std::move(racing));
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
    auto lib = core_->libraries().AddLibrary(Ctx(), "/lib", "");
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = lib->library.id;
  }
  void TearDown() override {
    if (core_) (void)core_->Close();
  }
  int64_t Track(const std::string& path) {
    mem_.AddFile(path, path);
    auto r = core_->Database().QueryRow(
        "INSERT INTO tracks (library_id, path, size, mtime, format, title) "
        "VALUES (?, ?, 1, 0, 'flac', 't') RETURNING id",
        lib_, path);
    EXPECT_TRUE(r);
    return r ? r->Int(0) : 0;
  }

  // Snapshots the database right after the next rename without replacing:
  // what a process stopped there leaves on disk.
  std::string StopAfterNextRename() {
    std::string snapshot = dir_ / "stopped.db";
    std::filesystem::remove(snapshot);
    racing_->after_rename = [this, snapshot] {
      ASSERT_TRUE(core_->Database().Exec("VACUUM INTO ?", snapshot));
    };
    return snapshot;
  }
  // Starts again on a database snapshot, over the same files.
  void ReopenOn(const std::string& snapshot) {
    ASSERT_TRUE(std::filesystem::exists(snapshot));
    ASSERT_TRUE(core_->Close());
    core_.reset();
    const std::string db = dir_ / ("data/" + std::string(kDatabaseFile));
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    std::filesystem::copy_file(snapshot, db);
    auto racing = std::make_unique<RacingFS>(mem_);
    racing_ = racing.get();
    auto reopened = Core::Open(dir_ / "data", kModeEmbedded, "Salon", "", std::move(racing));
    ASSERT_TRUE(reopened) << reopened.error().Text();
    core_ = std::move(*reopened);
  }
  // The kinds and payloads of a batch's entries, in order.
  std::vector<std::pair<std::string, Json>> Entries(int64_t batch) {
    std::vector<std::pair<std::string, Json>> out;
    auto rows = core_->journal().journalRows(Ctx(), batch);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return out;
    for (const journalRow& r : rows->second) out.emplace_back(r.kind, *ParseJSON(r.data));
    return out;
  }
  int64_t OpenIntents() {
    return core_->Database().QueryRow("SELECT COUNT(*) FROM file_intents")->Int(0);
  }

  testutil::TempDir dir_;
  io::MemoryFileSystem mem_;
  RacingFS* racing_ = nullptr;
  std::unique_ptr<Core> core_;
  int64_t lib_ = 0;
};

TEST_F(OrganizeMemoryTest, AFileThatAppearsBeforeTheMoveIsNeverReplaced) {
  int64_t x = Track("/lib/A/x.flac");
  racing_->race = true;
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  ASSERT_TRUE(core_->mover().removeTrack(ctx, x, true, false));
  EXPECT_EQ(mem_.Content("/lib/.sumbra/Corbeille/A/x.flac"), "intruder");
  EXPECT_EQ(mem_.Content("/lib/.sumbra/Corbeille/A/x (2).flac"), "/lib/A/x.flac");

  int64_t y = Track("/lib/A/y.flac");
  auto t = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(t);
  racing_->race = true;
  auto moved = core_->mover().moveTrack(ctx, "/lib/A/z.flac", false, *t);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "« z.flac » existe déjà");
  EXPECT_EQ(mem_.Content("/lib/A/z.flac"), "intruder");
  EXPECT_EQ(mem_.Content("/lib/A/y.flac"), "/lib/A/y.flac");
  EXPECT_EQ(core_->libraries().Track(Ctx(), y)->path, "/lib/A/y.flac");
}

// A process stopped between a move's rename and its row: what it leaves on
// disk is the database as it stood right after the rename. The next start
// finishes the move under the track's id, with its gain, and the scan then
// neither removes nor adds the track.
TEST_F(OrganizeMemoryTest, AMoveStoppedAfterItsRenameKeepsTheTrack) {
  int64_t y = Track("/lib/A/y.flac");
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET gain_db = -6.5 WHERE id = ?", y));
  auto t = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(t);
  const std::string snapshot = dir_ / "stopped.db";
  racing_->after_rename = [&] { ASSERT_TRUE(core_->Database().Exec("VACUUM INTO ?", snapshot)); };
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  ASSERT_TRUE(core_->mover().moveTrack(ctx, "/lib/B/z.flac", false, *t));
  ASSERT_TRUE(std::filesystem::exists(snapshot));

  ASSERT_TRUE(core_->Close());
  core_.reset();
  const std::string db = dir_ / ("data/" + std::string(kDatabaseFile));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  std::filesystem::copy_file(snapshot, db);
  auto reopened =
      Core::Open(dir_ / "data", kModeEmbedded, "Salon", "", std::make_unique<RacingFS>(mem_));
  ASSERT_TRUE(reopened) << reopened.error().Text();
  core_ = std::move(*reopened);

  auto back = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "/lib/B/z.flac");
  EXPECT_EQ(back->gainDb.value_or(0), -6.5);
  EXPECT_EQ(core_->Database().QueryRow("SELECT COUNT(*) FROM file_intents")->Int(0), 0);
  auto scanned = core_->scanner().Scan(Ctx(), lib_);
  ASSERT_TRUE(scanned) << scanned.error().Text();
  EXPECT_EQ(scanned->added, 0);
  EXPECT_EQ(scanned->removed, 0);
  EXPECT_EQ(core_->libraries().Track(Ctx(), y)->path, "/lib/B/z.flac");
}

// A move stopped after its rename is journaled by the start that finishes
// it, in its own batch after the entries made before, and undoes like any
// move.
TEST_F(OrganizeMemoryTest, AFinishedMoveIsJournaledInItsBatch) {
  int64_t x = Track("/lib/A/x.flac");
  int64_t y = Track("/lib/A/y.flac");
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("Renommage"), "manual");
  ASSERT_TRUE(
      core_->mover().moveTrack(ctx, "/lib/A/x2.flac", false, *core_->libraries().Track(Ctx(), x)));
  const int64_t batch = (*ctx.Value(batchKey))->ID();
  ASSERT_GT(batch, 0);
  const std::string snapshot = StopAfterNextRename();
  // The title follows the name, as a rename makes it.
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET title = 'y' WHERE id = ?", y));
  ASSERT_TRUE(core_->mover().renameTrack(ctx, y, "y2"));
  ReopenOn(snapshot);

  EXPECT_EQ(OpenIntents(), 0);
  auto back = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "/lib/A/y2.flac");
  EXPECT_EQ(back->title, "y2");
  auto entries = Entries(batch);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].first, "move");
  EXPECT_EQ(entries[1].second["from"], "/lib/A/y.flac");
  EXPECT_EQ(entries[1].second["to"], "/lib/A/y2.flac");
  EXPECT_EQ(entries[1].second["title"], "y");

  auto undone = core_->journal().UndoBatch(Ctx(), batch);
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(undone->undone, 2) << Json(*undone).dump();
  EXPECT_EQ(mem_.Content("/lib/A/y.flac"), "/lib/A/y.flac");
  EXPECT_EQ(core_->libraries().Track(Ctx(), y)->path, "/lib/A/y.flac");
  EXPECT_EQ(core_->libraries().Track(Ctx(), y)->title, "y");
}

// A trash stopped after its media file moved: the start that finishes it
// sends the companion after it, takes the row out and journals the trash
// with the track's playlist place; a move that never happened is dropped.
TEST_F(OrganizeMemoryTest, AFinishedTrashKeepsTheTrackToBringBack) {
  int64_t t = Track("/lib/A/t.flac");
  mem_.AddFile("/lib/A/t.srt", "sub");
  sqlite::DB& db = core_->Database();
  ASSERT_TRUE(
      db.Exec("INSERT INTO playlists (id, name, created, updated) VALUES (7, 'p', '', '')"));
  ASSERT_TRUE(
      db.Exec("INSERT INTO playlist_tracks (playlist_id, position, track_id) VALUES (7, 0, ?)", t));
  const std::string snapshot = StopAfterNextRename();
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("Corbeille"), "manual");
  ASSERT_TRUE(core_->mover().removeTrack(ctx, t, true, false));
  // Stopped there, the companion had not moved yet.
  ASSERT_TRUE(mem_.Rename("/lib/.sumbra/Corbeille/A/t.srt", "/lib/A/t.srt"));
  ReopenOn(snapshot);

  EXPECT_EQ(OpenIntents(), 0);
  EXPECT_FALSE(core_->libraries().Track(Ctx(), t));
  EXPECT_EQ(mem_.Content("/lib/.sumbra/Corbeille/A/t.flac"), "/lib/A/t.flac");
  EXPECT_EQ(mem_.Content("/lib/.sumbra/Corbeille/A/t.srt"), "sub");
  EXPECT_FALSE(mem_.Exists("/lib/A/t.srt"));
  auto batches = core_->journal().List(Ctx(), 0);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].title, "Corbeille");
  auto entries = Entries((*batches)[0].id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "trash");
  trashData d;
  ASSERT_TRUE(readPayload(DumpJSON(entries[0].second), d));
  ASSERT_EQ(d.files.size(), 2u);
  EXPECT_EQ(d.files[0].from, "/lib/A/t.flac");
  EXPECT_EQ(d.files[1].to, "/lib/.sumbra/Corbeille/A/t.srt");
  ASSERT_EQ(d.places.size(), 1u);
  EXPECT_EQ(d.places[0].playlist, 7);

  // An intent whose file never moved leaves the track as it is.
  int64_t u = Track("/lib/A/u.flac");
  ASSERT_TRUE(core_->Database().Exec(
      "INSERT INTO file_intents (kind, track_id, from_path, to_path, created, data) "
      "VALUES ('trash', ?, '/lib/A/u.flac', '/lib/.sumbra/Corbeille/A/u.flac', '', '{}')",
      u));
  ASSERT_TRUE(core_->intents().FinishOpen(Ctx()));
  EXPECT_EQ(OpenIntents(), 0);
  EXPECT_EQ(core_->libraries().Track(Ctx(), u)->path, "/lib/A/u.flac");
  EXPECT_EQ(core_->journal().List(Ctx(), 0)->size(), 1u);
}

// An intent whose rename never happened is dropped before the next scan;
// one whose rename did is finished there.
TEST_F(OrganizeMemoryTest, TheScanEndsOpenIntentsFirst) {
  int64_t moved = Track("/lib/A/moved.flac");
  int64_t stayed = Track("/lib/A/stayed.flac");
  for (auto [id, from, to] : {std::tuple{moved, "/lib/A/moved.flac", "/lib/C/moved.flac"},
                              std::tuple{stayed, "/lib/A/stayed.flac", "/lib/C/stayed.flac"}}) {
    ASSERT_TRUE(core_->Database().Exec(
        "INSERT INTO file_intents (kind, track_id, from_path, to_path, created) "
        "VALUES ('move', ?, ?, ?, '')",
        id, from, to));
  }
  mem_.AddDir("/lib/C");
  ASSERT_TRUE(mem_.Rename("/lib/A/moved.flac", "/lib/C/moved.flac"));
  auto scanned = core_->scanner().Scan(Ctx(), lib_);
  ASSERT_TRUE(scanned) << scanned.error().Text();
  EXPECT_EQ(scanned->removed, 0);
  EXPECT_EQ(scanned->added, 0);
  EXPECT_EQ(core_->libraries().Track(Ctx(), moved)->path, "/lib/C/moved.flac");
  EXPECT_EQ(core_->libraries().Track(Ctx(), stayed)->path, "/lib/A/stayed.flac");
  EXPECT_EQ(core_->Database().QueryRow("SELECT COUNT(*) FROM file_intents")->Int(0), 0);
}

// A target the system could not take is refused before a folder is made:
// nothing would remove the folders again.
TEST_F(OrganizeMemoryTest, APathTooLongMakesNoFolder) {
  int64_t y = Track("/lib/A/y.flac");
  auto t = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(t);
  std::string deep = "/lib";
  while (deep.size() < 4100) deep += "/d";
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  auto moved = core_->mover().moveTrack(ctx, deep + "/y.flac", false, *t);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(msg::Is(moved.error(), "file.pathTooLong")) << moved.error().Text();
  EXPECT_FALSE(mem_.Exists("/lib/d"));
  EXPECT_EQ(mem_.Content("/lib/A/y.flac"), "/lib/A/y.flac");
}

TEST_F(OrganizeMemoryTest, AFailureHalfwayLeavesExactlyWhatTheJournalLists) {
  std::vector<int64_t> ids;
  for (const char* p : {"/lib/A/1.flac", "/lib/A/2.flac", "/lib/A/3.flac"}) ids.push_back(Track(p));
  mem_.AddFile("/lib/A/2.srt", "sub");
  mem_.ClearCalls();
  mem_.FailNth(io::FsOp::kRenameNoReplace, 2);  // the second track's media file
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  auto r = core_->mover().RemoveTracks(ctx, ids, "trash", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed, (std::vector<int64_t>{ids[0], ids[2]}));
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].errorMsg.Code(), "remove.trashFailed");
  std::vector<std::pair<std::string, std::string>> journaled;
  auto rows = core_->journal().journalRows(Ctx(), (*ctx.Value(batchKey))->ID());
  ASSERT_TRUE(rows);
  for (const journalRow& row : rows->second) {
    trashData d;
    ASSERT_TRUE(readPayload(row.data, d));
    for (const trashedFile& f : d.files) journaled.emplace_back(f.from, f.to);
  }
  EXPECT_EQ(mem_.Renamed(), journaled);
  EXPECT_TRUE(mem_.Exists("/lib/A/2.flac"));
  EXPECT_TRUE(mem_.Exists("/lib/A/2.srt"));
  EXPECT_TRUE(core_->libraries().Track(Ctx(), ids[1]));

  // Its undo brings both back.
  auto u = core_->journal().UndoBatch(Ctx(), (*ctx.Value(batchKey))->ID());
  ASSERT_TRUE(u);
  EXPECT_EQ(mem_.Content("/lib/A/1.flac"), "/lib/A/1.flac");
  EXPECT_EQ(mem_.Content("/lib/A/3.flac"), "/lib/A/3.flac");
}

}  // namespace
}  // namespace sumbra
