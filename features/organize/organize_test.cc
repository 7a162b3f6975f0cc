// Removal, trash, renames and relocation on real folders, each change read
// back from the journal and undone, and the tree compared with the one
// before.
#include "features/organize/organize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "core/base/memfs.h"
#include "features/db.h"
#include "features/journal/intents.h"
#include "features/journal/journal.h"
#include "features/library/browse.h"
#include "features/library/metadata.h"
#include "features/library/playlists.h"
#include "features/organize/move.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

// Runs requests against a library folder on disk and checks three views of the outcome: the
// answer, the database rows and the files. A test places files with Put or Write, indexes them
// with MustScan, then sends a change and reads its batch with LastBatch before another change can
// open a newer one. That batch number is what Undo takes, and a Tree kept from before the change
// shows whether the bytes came back. Rows are looked up by path but followed by id, since a rename
// or an undo must keep the id. States that no file provides are put in the database directly, and
// are used before the next scan or deleted ahead of it.
class OrganizeTest : public testing::ScanFixture {
 protected:
  // Returns the full path, which is also the key Row looks tracks up by. Overwriting lets a test
  // call it again for the same name.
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
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned.
    std::ofstream(to, std::ios::binary) << text;
    return to.string();
  }
  // Every file under the library with its bytes.
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Lib())) {
      // Folders are skipped, so an empty folder left behind, such as the trash after an undo, does
      // not make two trees differ.
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[fs::relative(e.path(), Lib()).string()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  int64_t LastBatch() {
    // MAX over an empty table still gives one row, holding NULL, which reads as 0. A result of 0
    // therefore means that nothing has been journaled yet.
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
  // The first three belong to Film.mkv: its name followed by "." or "-" and a known kind of
  // companion. Filmographie.srt only shares its first letters and Film.txt is not a companion
  // type, so both have to stay where they are.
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
  // The order is part of the expectation: "-" sorts before ".", and ".es.srt" before ".srt".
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
  // The count is of journal entries, not files: the film and its three companions moved under one
  // entry, so undoing all four gives 1.
  EXPECT_EQ(u.json["undone"], 1);
  EXPECT_EQ(u.json["errors"], Json::array());
  EXPECT_EQ(Tree(), before);
  auto t = core_->libraries().Track(Ctx(), id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, film);
  EXPECT_EQ(t->title, "Film");

  // Refusals, one item each.
  int64_t song_id = Row(song).id;
  // A part of a cue sheet has a path ending in "#1" that is no file; file and cue name the real
  // ones. The row is inserted directly and no scan follows, so it does not matter that album.flac
  // is not on disk.
  int64_t part = Insert({.path = Lib() + "/album.flac#1",
                         .title = "Part",
                         .file = Lib() + "/album.flac",
                         .cue = Lib() + "/album.cue"});
  // Each item succeeds or fails by itself. "..." leaves no usable name, "Taken" meets Taken.flac,
  // and a part has no file of its own to rename. The fourth is accepted after cleaning, "Sub/Dir?"
  // becoming "Sub-Dir", which is why four items give three errors. It reuses the id of the first,
  // whose refusal changed nothing.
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
  // The bytes differ from those of Song.mp3, so a target that was overwritten would show in the
  // tree and not only a missing source.
  Put("tagged.flac", "Taken.mp3");
  // Nothing occupies Taken.srt, so this companion could move even though its media file cannot.
  // The unchanged tree shows that the refusal leaves it in place too.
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
  // The title and year are both taken from the new name. "Autre" carries no year, so the 2001 read
  // from "Film (2001)" is cleared and not kept.
  EXPECT_EQ(moved->year, 0);
  int64_t batch = LastBatch();
  auto rows = core_->journal().journalRows(Ctx(), batch);
  ASSERT_TRUE(rows);
  moveData d;
  ASSERT_TRUE(readPayload(rows->second.at(0).data, d));
  // The flag records that the move also changed the title. The old title and year have to be in
  // the payload, because after the rename neither the row nor the file name holds them.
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
  // Looks the track up by the path it has now, so a second rename has to be given the path the
  // first one made. The batch is read at once, while it is still the newest.
  auto rename = [&](const std::string& path, const char* name) {
    Answer r = Call("POST", "/api/v1/rename",
                    Json{{"items", {{{"id", Row(path).id}, {"name", name}}}}}.dump());
    EXPECT_EQ(r.json["errors"], Json::array()) << r.body;
    return LastBatch();
  };
  int64_t first = rename(a_path, "A2");
  // Undoing the first batch expects the file at A2.mp3, but the track is now at A3.mp3. Moving it
  // back from there would discard the later rename, so the undo reports it and touches nothing.
  rename(Lib() + "/A2.mp3", "A3");  // moved again since
  Answer u = Undo(first);
  EXPECT_EQ(u.json["errors"], Json({"A2.mp3 a été déplacé depuis, laissé tel quel"}));
  EXPECT_TRUE(fs::exists(Lib() + "/A3.mp3"));

  int64_t second = rename(b_path, "B2");
  // This file is never scanned, so the database knows nothing of it. The undo can only find the
  // place taken by looking at the disk.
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
  // Three ids are asked for and two suggestions come back: the part is left out without an error,
  // while an unknown id, at the end of this test, fails the whole request with 404.
  Answer a = Call("GET", "/api/v1/rename/suggestions?ids=" + std::to_string(Row(film).id) + "," +
                             std::to_string(Row(song).id) + "," + std::to_string(part));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json.size(), 2u) << a.body;
  EXPECT_EQ(a.json[0]["proposed"], "Night Harbour (1999)");
  EXPECT_EQ(a.json[0]["extension"], ".mkv");
  EXPECT_EQ(a.json[0]["reasons"], Json({"points ou soulignés à la place des espaces",
                                        "mentions techniques (1080p, x264, langues, groupe…)"}));
  // The leading track number stays, the bit rate goes, the underscores become spaces and the
  // capitals are softened.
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
  // There is no WHERE, so both tracks get the same title and would both be proposed as "Intro".
  // The second is numbered against the first proposal, since no Intro.mp3 exists on disk.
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
  // The quality in the name comes from these columns, so the size is set by hand to give "1080p".
  ASSERT_TRUE(
      core_->Database().Exec("UPDATE tracks SET width = 1920, height = 1080 WHERE id = ?", id));
  // With this file gone, "Film" is still taken by film.mkv, which counts as the same name despite
  // its case, but "Film - 1080p" is free. Writing it again below takes that too and leaves "Film
  // (2)". No scan runs between the two requests, so the answer follows the files on disk and not
  // the index.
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
  // The track stands twice in the first list, at positions 1 and 3 between two others. The undo
  // has to restore each place, not merely membership, for the order compared below to match.
  auto p1 = core_->playlists().CreatePlaylist(Ctx(), "Un", {other, id, other, id});
  auto p2 = core_->playlists().CreatePlaylist(Ctx(), "Deux", {id});
  ASSERT_TRUE(p1 && p2);
  std::string sub = "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";
  ASSERT_TRUE(core_->metadata().writeMeta(
      x, "fr.x0123abcd.srt", std::span(reinterpret_cast<const uint8_t*>(sub.data()), sub.size())));
  // Taken after the subtitle is stored, so anything the metadata store keeps under the library
  // must come back as well.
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
  // The media file comes first and its companion second. The stored subtitle is not listed here,
  // although it too has left the track's old path by now.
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
  // Names are numbered file by file: x.flac was taken and became "x (2).flac", while x.srt was
  // free and keeps its name. The five bytes checked next are the word "older", so the earlier file
  // was not replaced.
  EXPECT_TRUE(fs::exists(Lib() + "/#recycle/A/x.srt"));
  EXPECT_EQ(fs::file_size(Lib() + "/#recycle/A/x.flac"), 5u);
}

// Each library's track count, kept with its row, is the number of its
// tracks, and the whole album and artist listings, summed up from the
// groups kept in memory, are what the grouping queries make of every track,
// after every kind of change: scans that add, read changed tags and drop,
// tag edits and their undo, a rename and its undo, removals and the trash
// and their undo, a library inside another taking its rows, and libraries
// removed with their index.
TEST_F(OrganizeTest, CountsAndListingsFollowTheTracks) {
  std::string x = Put("tagged.flac", "A/x.flac");
  std::string y = Put("plain.mp3", "A/y.mp3");
  std::string z = Put("plain.mp3", "B/z.mp3");
  std::string w = Put("gain.flac", "B/w.flac");
  // Filled by the step that adds the inner library and read by the steps that scan and remove it,
  // so the steps depend on their order.
  int64_t inner = 0;
  auto patch = [&](const std::vector<std::string>& paths, const Json& changes) {
    std::vector<int64_t> ids;
    for (const std::string& p : paths) ids.push_back(Row(p).id);
    Answer a = Call("PATCH", "/api/v1/tracks", Json{{"ids", ids}, {"changes", changes}}.dump());
    EXPECT_EQ(a.json["errors"], Json::array()) << a.body;
  };
  auto remove = [&](const std::string& path, const char* files) {
    Answer a = Call("POST", "/api/v1/tracks/remove",
                    Json{{"ids", {Row(path).id}}, {"files", files}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
  };
  // Reverts only the newest batch, so a step using it has to stand right after the change it is
  // meant to undo. The count of 1 also limits it to changes that made a single entry.
  auto undo = [&] { EXPECT_EQ(Undo(LastBatch()).json["undone"], 1); };
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"a scan adds", [&] { MustScan(); }},
      {"tag edits make albums and artists alike but for case and accents",
       [&] {
         // "Été" and "ete" have to fall into one album, and the three spellings of Élodie into one
         // artist. These are three requests, and the undo step that follows takes back only the
         // last, on w.
         patch({x, y}, {{"album", "Été"}, {"albumArtist", "Élodie"}, {"year", 1999}});
         patch({z}, {{"album", "ete"}, {"artist", "ELODIE"}});
         patch({w}, {{"album", "Autre"}, {"artist", "élodie"}, {"genre", "Jazz"}});
       }},
      {"the last edit undone", undo},
      {"a rename",
       [&] {
         Answer a = Call("POST", "/api/v1/rename",
                         Json{{"items", {{{"id", Row(x).id}, {"name", "Nouveau"}}}}}.dump());
         EXPECT_EQ(a.json["errors"], Json::array()) << a.body;
       }},
      {"its undo", undo},
      {"a file's tags changed on disk, scanned again",
       [&] {
         fs::copy_file(testutil::FixtureDir("scan") + "/tagged.flac", y,
                       fs::copy_options::overwrite_existing);
         MustScan();
       }},
      {"a rescan drops a vanished file",
       [&] {
         fs::remove(z);
         MustScan();
       }},
      {"a removal that keeps the file", [&] { remove(x, "keep"); }},
      {"its undo", undo},
      {"the trash", [&] { remove(w, "trash"); }},
      {"its undo", undo},
      {"a library inside takes its rows",
       [&] {
         // The rows under A change library here without their files moving, so the counts of both
         // libraries have to change together. The next outer scan must then leave those rows with
         // the inner library.
         auto added = core_->libraries().AddLibrary(Ctx(), Lib() + "/A", "music");
         ASSERT_TRUE(added) << added.error().Text();
         inner = added->library.id;
         MustScan(inner);
       }},
      {"the outer library scanned again", [&] { MustScan(); }},
      {"the inner library removed",
       [&] { EXPECT_TRUE(core_->libraries().RemoveLibrary(Ctx(), inner)); }},
      {"the outer library removed",
       [&] { EXPECT_TRUE(core_->libraries().RemoveLibrary(Ctx(), lib_)); }},
  };
  Browse& browse = core_->browse();
  size_t listed = 0;
  for (const Step& step : steps) {
    step.run();
    auto libs = core_->libraries().List(Ctx());
    ASSERT_TRUE(libs) << step.name;
    // The count is read through both List and Get, and each has to agree with the rows counted
    // now. After the last step there is no library left and this loop is empty, but the listings
    // below are still compared.
    for (const Library& l : *libs) {
      auto n = core_->Database().QueryRow("SELECT COUNT(*) FROM tracks WHERE library_id = ?", l.id);
      ASSERT_TRUE(n) << step.name;
      EXPECT_EQ(l.trackCount, n->Int(0)) << step.name << ": " << l.path;
      EXPECT_EQ(core_->libraries().Get(Ctx(), l.id)->trackCount, n->Int(0)) << step.name;
    }
    auto albums = browse.AlbumsJSON(Ctx());
    auto artists = browse.ArtistsJSON(Ctx());
    auto grouped_albums = browse.GroupedAlbums(Ctx());
    auto grouped_artists = browse.GroupedArtists(Ctx());
    ASSERT_TRUE(albums && artists && grouped_albums && grouped_artists) << step.name;
    // Compared as text, so the order of the groups and the form of every field have to match too,
    // not just the set of albums.
    EXPECT_EQ(**albums, DumpJSON(Json(*grouped_albums))) << step.name;
    EXPECT_EQ(**artists, DumpJSON(Json(*grouped_artists))) << step.name;
    // Two empty listings are equal as well, so the largest one seen is kept to prove that the
    // comparison had something to work on.
    listed = std::max(listed, grouped_albums->size());
  }
  EXPECT_GE(listed, 2u);  // the steps changed listings that held something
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
    // For a rename then a removal, the first undo brings the row back at A/Autre.flac under its
    // old id, and the second finds that id and moves it to its first path. Had the removal's undo
    // made a new id, the earlier entry would point at no track.
    for (int64_t batch : {second, first}) {
      Answer u = Undo(batch);
      EXPECT_EQ(u.json["undone"], 1) << c.name << u.body;
      EXPECT_EQ(u.json["errors"], Json::array()) << c.name << u.body;
    }
    Track now = Row(x);
    EXPECT_EQ(now.id, id) << c.name;
    EXPECT_EQ(now.title, was.title) << c.name;
    // The edit cases are held to the id and title alone; only a rename is required to give back
    // the same tree of bytes.
    if (c.change == "rename") {
      EXPECT_EQ(Tree(), before) << c.name;
    }
    // Empties the folder and the index, so that the next case starts without this one's files or
    // tracks.
    for (const auto& e : fs::directory_iterator(Lib() + "/A")) fs::remove_all(e.path());
    MustScan();
  }
}

TEST_F(OrganizeTest, KeepExcludesAndItsUndoIndexesAgain) {
  std::string x = Put("tagged.flac", "A/x.flac");
  MustScan();
  int64_t id = Row(x).id;
  // The value is matched by exact case. Refusing "Trash" outright matters because falling back to
  // another mode would remove the track in a way the caller did not ask for.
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
  // The file is still on disk, so without the exclusion this scan would index it again and undo
  // the removal.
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
  // Only a positive id is expected, not the old one: the restore indexes the file by a scan,
  // whereas the undo above brought the same row back.
  EXPECT_GT(Row(x).id, 0);
}

TEST_F(OrganizeTest, RemovedPartsAndVanishedFilesAreOnlyDeleted) {
  int64_t part = Insert({.path = Lib() + "/album.flac#1",
                         .title = "Part",
                         .file = Lib() + "/album.flac",
                         .cue = Lib() + "/album.cue"});
  int64_t gone = Insert({.path = Lib() + "/gone.mp3", .title = "Gone"});
  // The part shares its file with other parts and gone.mp3 has no file, so there is nothing to
  // move to the trash or to exclude, and both rows are simply deleted. The unknown id gives the
  // one error without stopping the others.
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
  // Three columns of this row hold paths under the root, and each has to be rewritten by the
  // relocation.
  int64_t part = Insert({.library = lid,
                         .path = old_root + "/Été/c.flac#1",
                         .title = "Part",
                         .file = old_root + "/Été/c.flac",
                         .cue = old_root + "/Été/c.cue"});
  // Excludes b.mp3 under the old root, so that the scan after the move can show whether the
  // exclusion moved with the library.
  ASSERT_EQ(Call("POST", "/api/v1/tracks/remove", Json{{"ids", {b}}}.dump()).status, 200);
  sqlite::DB& db = core_->Database();
  ASSERT_TRUE(
      db.Exec("INSERT INTO content_rules (scope, value, content) VALUES "
              "('folder', ?, 'audiobook'), ('folder', ?, 'audiobook')",
              old_root + "/Été", old_root));
  ASSERT_TRUE(
      db.Exec("INSERT INTO content_dismissed (key) VALUES (?)", "folder:" + old_root + "/Été"));

  // The new root begins with the text of the old one, so a moved path still starts with "Musique
  // été". Only a comparison that includes the following slash tells the two roots apart.
  std::string new_root = (dir_ / "Musique été 2");
  fs::rename(old_root, new_root);
  std::string route = "/api/v1/libraries/" + std::to_string(lid) + "/relocate";
  // The slash at the end has to be dropped before the path is stored, or joined paths would hold
  // two.
  Answer r = Call("POST", route, Json{{"path", new_root + "/"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["path"], new_root);
  EXPECT_EQ(Row(new_root + "/Été/a.flac").id, a);
  auto p = core_->libraries().Track(Ctx(), part);
  EXPECT_EQ(p->file, new_root + "/Été/c.flac");
  EXPECT_EQ(p->cue, new_root + "/Été/c.cue");
  EXPECT_TRUE(db.QueryRow("SELECT 1 FROM content_rules WHERE value = ?", new_root + "/Été"));
  // Of the two rules, the one on the folder inside is rewritten, while the one on the root itself
  // is expected to keep its old value.
  EXPECT_TRUE(db.QueryRow("SELECT 1 FROM content_rules WHERE value = ?", old_root));
  EXPECT_TRUE(
      db.QueryRow("SELECT 1 FROM content_dismissed WHERE key = ?", "folder:" + new_root + "/Été"));
  // No c.flac was ever written, so the scan would count this row as removed and spoil the four
  // zeros, which show that the moved files are recognised as unchanged.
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
    // Compared by its beginning, because the message for an inaccessible folder goes on with a
    // detail that is not fixed here.
    EXPECT_TRUE(e.json.value("error", "").starts_with(c.error)) << e.body;
  }
  // The folder exists, so the unknown library is the only reason left for a refusal.
  EXPECT_EQ(
      Call("POST", "/api/v1/libraries/987654/relocate", Json{{"path", (dir_ / "empty")}}.dump())
          .status,
      404);
}

// A real library's relocation changes every row in one statement each: its
// statement journal grows far past what is kept in memory.
TEST_F(OrganizeTest, RelocationOfABigLibrary) {
  constexpr int kTracks = 20000;
  std::string old_root = (dir_ / "Grande");
  fs::create_directories(old_root);
  auto lib = core_->libraries().AddLibrary(Ctx(), old_root, "");
  ASSERT_TRUE(lib);
  const int64_t lid = lib->library.id;
  sqlite::DB& db = core_->Database();
  // The rows are made in SQL, with no files behind them. The divisions are of integers: i = 1234
  // gives "/Artiste 12/Album 123/1234.flac".
  ASSERT_TRUE(db.Exec(
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
      "INSERT INTO tracks (library_id, path, size, mtime, format, title, artist, album) "
      "SELECT ?, ? || '/Artiste ' || (i / 100) || '/Album ' || (i / 10) || '/' || i || '.flac', "
      "1000, 1, 'flac', 'Titre ' || i, 'Artiste ' || (i / 100), 'Album ' || (i / 10) FROM c",
      kTracks, lid, old_root));
  std::string new_root = (dir_ / "Grande déplacée");
  fs::rename(old_root, new_root);
  Answer r = Call("POST", "/api/v1/libraries/" + std::to_string(lid) + "/relocate",
                  Json{{"path", new_root}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // instr(...) = 1 means the path begins with the new root taken literally, where LIKE would read
  // "%" and "_" as wildcards. The slash keeps the match to paths inside that folder.
  auto moved =
      db.QueryRow("SELECT count(*) FROM tracks WHERE library_id = ? AND instr(path, ?) = 1", lid,
                  new_root + "/");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Int(0), kTracks);
}

}  // namespace
}  // namespace sumbra
