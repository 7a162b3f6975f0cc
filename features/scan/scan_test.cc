#include "features/scan/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/msg/error.h"
#include "features/library/content.h"
#include "features/library/library.h"
#include "features/scan/scan_testutil.h"
#include "tests/support/unprivileged.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testing::ExpectCounts;

class ScanTest : public testing::ScanFixture {
 protected:
  // Copies a fixture of the scan set to a path under the library.
  std::string Put(const std::string& fixture, const std::string& rel) {
    std::string to = Lib() + "/" + rel;
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(testutil::FixtureDir("scan") + "/" + fixture, to,
                  fs::copy_options::overwrite_existing);
    return to;
  }
  std::string Write(const std::string& rel, const std::string& bytes) {
    std::string to = Lib() + "/" + rel;
    fs::create_directories(fs::path(to).parent_path());
    testutil::WriteText(to, bytes);
    return to;
  }

  // Sets a file's modification time to `seconds` from now (and `nanos`).
  static void SetMtime(const std::string& path, int64_t seconds, long nanos = 0) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[1].tv_sec = t[0].tv_sec + seconds;
    t[1].tv_nsec = nanos;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static int64_t Mtime(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mtim.tv_sec;
  }

  std::string LastScan(int64_t lib) {
    auto l = core_->libraries().Get(Ctx(), lib);
    return l ? l->lastScan : "?";
  }
};

TEST_F(ScanTest, AddsRescansTouchesAndRemovesThroughTheRoute) {
  Put("tagged.flac", "A/01.flac");
  std::string b = Put("plain.mp3", "b.mp3");
  Put("tagged.flac", "@eaDir/x.flac");
  Put("tagged.flac", ".x/y.flac");
  std::string leftover = Put("plain.mp3", ".sumbra-part-z.mp3");
  SetMtime(leftover, -2 * 3600);
  std::string route = "/api/v1/libraries/" + std::to_string(lib_) + "/scan";

  auto a = Call("POST", route);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["added"], 2);
  EXPECT_EQ(a.json["updated"], 0);
  EXPECT_EQ(a.json["removed"], 0);
  EXPECT_EQ(a.json["failed"], 0);
  EXPECT_TRUE(a.json.contains("durationMs"));
  EXPECT_FALSE(a.json.contains("errors"));
  EXPECT_FALSE(testutil::Exists(leftover));
  EXPECT_EQ(Count(), 2);
  EXPECT_FALSE(LastScan(lib_).empty());

  a = Call("POST", route);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["added"], 0);
  EXPECT_EQ(a.json["updated"], 0);
  EXPECT_EQ(a.json["removed"], 0);

  SetMtime(b, 10);
  a = Call("POST", route);
  EXPECT_EQ(a.json["updated"], 1) << a.body;
  EXPECT_EQ(a.json["added"], 0);

  ASSERT_EQ(::unlink(b.c_str()), 0);
  a = Call("POST", route);
  EXPECT_EQ(a.json["removed"], 1) << a.body;
  EXPECT_EQ(Count(), 1);

  EXPECT_EQ(Call("POST", "/api/v1/libraries/999/scan").status, 404);
  a = Call("POST", "/api/v1/libraries/x/scan");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Code(a), "api.badID");
}

TEST_F(ScanTest, ReadsAudioTagsAndProperties) {
  std::string mp3 = Put("tagged.mp3", "Artiste/Album/03 - Premier.mp3");
  std::string flac = Put("tagged.flac", "Artiste/Album/07.flac");
  std::string blank = Put("blank_title.flac", "01 Intro.flac");
  std::string plain = Put("plain.mp3", "Sans.Titre.mp3");
  ExpectCounts(MustScan(), 4, 0, 0, 0);

  Track t = Row(mp3);
  EXPECT_EQ(t.libraryId, lib_);
  EXPECT_EQ(t.mediaType, "audio");
  EXPECT_EQ(t.format, "mp3");
  EXPECT_EQ(t.title, "Premier titre");  // trimmed
  EXPECT_EQ(t.artist, "Artiste");
  EXPECT_EQ(t.albumArtist, "Groupe");
  EXPECT_EQ(t.album, "Album");
  EXPECT_EQ(t.genre, "Jazz");
  EXPECT_EQ(t.composer, "Compositeur");
  EXPECT_EQ(t.year, 2001);
  EXPECT_EQ(t.trackNumber, 3);
  EXPECT_EQ(t.discNumber, 2);
  EXPECT_NEAR(t.durationMs, 550, 60);
  EXPECT_NEAR(t.bitrate, 64, 5);
  EXPECT_EQ(t.sampleRate, 44100);
  EXPECT_EQ(t.channels, 2);
  EXPECT_TRUE(t.hasArtwork);
  EXPECT_EQ(t.size, static_cast<int64_t>(fs::file_size(mp3)));
  EXPECT_EQ(t.content, "music");
  EXPECT_TRUE(t.file.empty());

  t = Row(flac);
  EXPECT_EQ(t.title, "Un");  // the first of several values
  EXPECT_EQ(t.artist, "A");
  EXPECT_EQ(t.trackNumber, 7);  // "07"
  EXPECT_EQ(t.year, 0);         // "c. 1972"
  EXPECT_EQ(t.discNumber, 0);   // "A1"
  EXPECT_FALSE(t.hasArtwork);
  EXPECT_EQ(t.format, "flac");

  EXPECT_EQ(Row(blank).title, "01 Intro");  // a title of spaces only
  EXPECT_EQ(Row(plain).title, "Sans.Titre");
}

TEST_F(ScanTest, VideoTitleYearGenreAndProbe) {
  std::string film = Put("clip.mkv", "Policier/Night.Harbour.1999.1080p.BluRay.x264.mkv");
  std::string corrupt = Put("corrupt.mkv", "Corrupt Film (2004).mkv");
  ExpectCounts(MustScan(), 2, 0, 0, 0);

  Track t = Row(film);
  EXPECT_EQ(t.mediaType, "video");
  EXPECT_EQ(t.format, "mkv");
  EXPECT_EQ(t.title, "Night Harbour");
  EXPECT_EQ(t.year, 1999);
  EXPECT_EQ(t.genre, "Policier");
  EXPECT_EQ(t.width, 64);
  EXPECT_EQ(t.height, 48);
  EXPECT_EQ(t.videoCodec, "h264");
  EXPECT_EQ(t.audioCodec, "aac");
  EXPECT_NEAR(t.durationMs, 1000, 100);

  // A container that cannot be probed is still indexed, from its name; a
  // file in the library's own folder has no genre.
  t = Row(corrupt);
  EXPECT_EQ(t.title, "Corrupt Film");
  EXPECT_EQ(t.year, 2004);
  EXPECT_EQ(t.genre, "");
  EXPECT_EQ(t.durationMs, 0);
  EXPECT_EQ(t.videoCodec, "");
}

TEST_F(ScanTest, LibraryKindDecidesWhatIsIndexed) {
  std::string mp3 = Put("plain.mp3", "a.mp3");
  std::string mkv = Put("clip.mkv", "b.mkv");
  Put("plain.mp3", "VIDEO_TS/c.mp3");  // a plain folder for a music library
  fs::copy_file(testutil::FixtureDir("dvd") + "/not_dvd.iso", Lib() + "/d.iso");  // no DVD-Video

  ::mkdir((dir_ / "films").c_str(), 0755);
  ::mkdir((dir_ / "songs").c_str(), 0755);
  auto video = core_->libraries().AddLibrary(Ctx(), dir_ / "films", "video");
  auto songs = core_->libraries().AddLibrary(Ctx(), dir_ / "songs", "music");
  ASSERT_TRUE(video && songs);
  for (std::string d : {dir_ / "films", dir_ / "songs"}) {
    fs::copy(Lib(), d, fs::copy_options::recursive);
  }

  // mixed: both, and the VIDEO_TS folder is a disc (no DVD-Video here: no row).
  ExpectCounts(MustScan(), 2, 0, 0, 0);
  EXPECT_NE(Row(mp3).id, 0);
  EXPECT_NE(Row(mkv).id, 0);

  ExpectCounts(MustScan(video->library.id), 1, 0, 0, 0);
  EXPECT_NE(Row(dir_ / "films/b.mkv").id, 0);
  EXPECT_EQ(Row(dir_ / "films/a.mp3").id, 0);

  ExpectCounts(MustScan(songs->library.id), 2, 0, 0, 0);
  EXPECT_NE(Row(dir_ / "songs/VIDEO_TS/c.mp3").id, 0);
  EXPECT_EQ(Row(dir_ / "songs/b.mkv").id, 0);

  // An audio row of a library that has become a video library goes.
  ASSERT_TRUE(core_->Database().Exec("UPDATE libraries SET kind = 'video' WHERE id = ?",
                                     songs->library.id));
  ExpectCounts(MustScan(songs->library.id), 1, 0, 2, 0);
}

TEST_F(ScanTest, UploadLeftoversAndHiddenAndSkippedFolders) {
  std::string young = Put("plain.mp3", "Importés/.sumbra-part-young.mp3");
  std::string old = Put("plain.mp3", "Importés/.sumbra-part-old.mp3");
  std::string root_fresh = Put("plain.mp3", ".sumbra-part-fresh");
  // The work copies of tag edits that a crash left behind, and names that
  // only look like them.
  std::string work_old = Put("plain.mp3", ".sumbra-1a2b3c4d-05.m4a");
  std::string work_young = Put("plain.mp3", ".sumbra-0badcafe-06.m4a");
  std::string not_work[] = {
      Put("plain.mp3", ".sumbra-1a2b3c4-05.m4a"), Put("plain.mp3", ".sumbra-1A2B3C4D-05.m4a"),
      Put("plain.mp3", ".sumbra-1a2b3c4d-"), Put("plain.mp3", ".sumbra-1a2b3c4dx05.m4a")};
  SetMtime(young, -59 * 60);
  SetMtime(old, -61 * 60);
  SetMtime(work_old, -61 * 60);
  SetMtime(work_young, -59 * 60);
  for (const std::string& p : not_work) SetMtime(p, -61 * 60);
  Put("plain.mp3", ".private/a.mp3");
  Put("plain.mp3", "@eaDir/b.mp3");
  Put("plain.mp3", "#snapshot/c.mp3");
  Put("plain.mp3", "#recycle/d.mp3");
  std::string recycle = Put("plain.mp3", "#Recycle/e.mp3");  // names match exactly
  Put("plain.mp3", ".hidden.mp3");

  ScanResult r = MustScan();
  ExpectCounts(r, 1, 0, 0, 0);
  EXPECT_NE(Row(recycle).id, 0);
  EXPECT_TRUE(testutil::Exists(young));
  EXPECT_FALSE(testutil::Exists(old));
  EXPECT_TRUE(testutil::Exists(root_fresh));
  EXPECT_FALSE(testutil::Exists(work_old));
  EXPECT_TRUE(testutil::Exists(work_young));
  for (const std::string& p : not_work) EXPECT_TRUE(testutil::Exists(p)) << p;
  EXPECT_TRUE(r.errors.empty());

  // A library whose own folder's name begins with a dot is walked.
  std::string hidden = dir_ / ".cache";
  fs::create_directories(hidden);
  fs::copy_file(testutil::FixtureDir("scan") + "/plain.mp3", hidden + "/x.mp3");
  auto lib = core_->libraries().AddLibrary(Ctx(), hidden, "");
  ASSERT_TRUE(lib);
  ExpectCounts(MustScan(lib->library.id), 1, 0, 0, 0);
}

TEST_F(ScanTest, FailuresKeepTheFirstTwentyInWalkOrder) {
  for (int i = 0; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bad%02d.flac", i);
    Write(name, "");
  }
  ScanResult r = MustScan();
  ExpectCounts(r, 0, 0, 0, 25);
  ASSERT_EQ(r.errors.size(), 20u);
  ASSERT_EQ(r.errorsMsg.size(), 20u);
  EXPECT_EQ(r.errors[0], Lib() + "/bad00.flac : fichier audio non reconnu");
  EXPECT_EQ(r.errors[19].rfind(Lib() + "/bad19.flac : ", 0), 0u) << r.errors[19];
  EXPECT_EQ(r.errorsMsg[0].Code(), "colon");
}

TEST_F(ScanTest, UnreadableKnownFileKeepsItsRow) {
  std::string f = Put("tagged.flac", "a.flac");
  MustScan();
  int64_t id = Row(f).id;
  testutil::WriteText(f, "no longer audio");
  ScanResult r = MustScan();
  ExpectCounts(r, 0, 0, 0, 1);
  Track t = Row(f);
  EXPECT_EQ(t.id, id);
  EXPECT_EQ(t.title, "Un");
  // Still failing, still kept.
  ExpectCounts(MustScan(), 0, 0, 0, 1);
  EXPECT_EQ(Count(), 1);
}

TEST_F(ScanTest, FreshnessIsSizeAndWholeSeconds) {
  std::string f = Put("plain.mp3", "a.mp3");
  SetMtime(f, -100, 100);
  MustScan();
  // The same second, another fraction: not read again.
  timespec t[2] = {{0, UTIME_OMIT}, {Mtime(f), 900'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
  ExpectCounts(MustScan(), 0, 0, 0, 0);
  // Another size with the same time: read again.
  int64_t m = Mtime(f);
  std::filesystem::resize_file(f, fs::file_size(f) + 1);
  timespec back[2] = {{0, UTIME_OMIT}, {m, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), back, 0), 0);
  ExpectCounts(MustScan(), 0, 1, 0, 0);
}

TEST_F(ScanTest, ExcludedFilesAreNotIndexedAndStaleExclusionsGo) {
  std::string a = Put("plain.mp3", "a.mp3");
  std::string b = Put("plain.mp3", "b.mp3");
  MustScan();
  for (const std::string& p : {a, dir_ / "music/gone.mp3"}) {
    ASSERT_TRUE(core_->Database().Exec(
        "INSERT INTO excluded (path, library_id, removed) VALUES (?, ?, '2024-01-01T00:00:00Z')", p,
        lib_));
  }
  ExpectCounts(MustScan(), 0, 0, 1, 0);
  EXPECT_EQ(Row(a).id, 0);
  EXPECT_NE(Row(b).id, 0);
  auto excluded = [&] {
    std::vector<std::string> out;
    auto rows = core_->Database().Query("SELECT path FROM excluded ORDER BY path");
    while (rows && *rows->Next()) out.push_back(rows->Text(0));
    return out;
  };
  // The exclusion of a file met stays; the one of a missing file goes.
  EXPECT_EQ(excluded(), std::vector<std::string>{a});
  ExpectCounts(MustScan(), 0, 0, 0, 0);
  EXPECT_EQ(Row(a).id, 0);
  ASSERT_EQ(::unlink(a.c_str()), 0);
  MustScan();
  EXPECT_TRUE(excluded().empty());
}

TEST_F(ScanTest, RescanKeepsIdContentAndProblemUntilTheFileChanges) {
  std::string f = Put("plain.mp3", "a.mp3");
  MustScan();
  int64_t id = Row(f).id;
  // The class comes from a rule, which the scan applies again.
  ASSERT_TRUE(core_->content().SetContent(Ctx(), "track", {id}, "", "", "", "audiobook"));
  ASSERT_TRUE(core_->Database().Exec(
      "UPDATE tracks SET problem = 'saute', gain_db = -3, gain_source = 'analysis' WHERE id = ?",
      id));
  // Re-read with the same size and time (a forced read): the note stays.
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET title = 'x' WHERE id = ?", id));
  Track t = Row(f);
  ASSERT_TRUE(core_->scanner().upsertTrack(Ctx(), Mtime(f), Row(f)));
  EXPECT_EQ(Row(f).problem, "saute");

  SetMtime(f, 5);
  ExpectCounts(MustScan(), 0, 1, 0, 0);
  t = Row(f);
  EXPECT_EQ(t.id, id);
  EXPECT_EQ(t.title, "a");
  EXPECT_EQ(t.content, "audiobook");
  EXPECT_EQ(t.problem, "");
  ASSERT_TRUE(t.gainDb);
  EXPECT_EQ(*t.gainDb, -3);
}

TEST_F(ScanTest, UpsertStoresTagGainsAndMovesLibraries) {
  ::mkdir((dir_ / "other").c_str(), 0755);
  auto other = core_->libraries().AddLibrary(Ctx(), dir_ / "other", "");
  ASSERT_TRUE(other);
  Track t;
  t.path = dir_ / "music/x.flac";
  t.libraryId = lib_;
  t.mediaType = "audio";
  t.title = "x";
  t.format = "flac";
  t.size = 10;
  t.gainDb = -6.5;
  ASSERT_TRUE(core_->scanner().upsertTrack(Ctx(), 100, t));
  int64_t id = Row(t.path).id;
  auto source = [&] {
    auto r = core_->Database().QueryRow("SELECT gain_source FROM tracks WHERE id = ?", id);
    return r ? r->Text(0) : "?";
  };
  EXPECT_EQ(source(), "tag");
  // Without a gain the stored one stays; the row moves to the library that
  // wrote it last and keeps its id.
  t.gainDb.reset();
  t.libraryId = other->library.id;
  ASSERT_TRUE(core_->scanner().upsertTrack(Ctx(), 100, t));
  Track back = Row(t.path);
  EXPECT_EQ(back.id, id);
  EXPECT_EQ(back.libraryId, other->library.id);
  ASSERT_TRUE(back.gainDb);
  EXPECT_EQ(*back.gainDb, -6.5);
  EXPECT_EQ(source(), "tag");
}

// The upsert, the row read and the JSON walk one table of columns: a track
// whose every value differs from the others comes back as it was written,
// each in its place, and its JSON keeps the order clients have received.
TEST_F(ScanTest, TrackColumnsKeepTheirPlaces) {
  const Track t{.libraryId = lib_,
                .path = dir_ / "music/every.flac",
                .mediaType = "audio",
                .title = "Title",
                .artist = "Artist",
                .albumArtist = "Album artist",
                .album = "Album",
                .genre = "Genre",
                .composer = "Composer",
                .comment = "Comment",
                .year = 1971,
                .trackNumber = 3,
                .discNumber = 2,
                .durationMs = 61001,
                .format = "flac",
                .bitrate = 902,
                .sampleRate = 44100,
                .channels = 6,
                .width = 7,
                .height = 8,
                .videoCodec = "vc",
                .audioCodec = "ac",
                .hasArtwork = true,
                .size = 4242,
                .file = "/m/image.flac",
                .cue = "/m/image.cue",
                .startFrame = 150,
                .endFrame = 300,
                .gainDb = -2.5,
                .identity = {.dev = 11, .ino = 12, .link = true}};
  ASSERT_TRUE(core_->scanner().upsertTrack(Ctx(), 77, t));
  const int64_t id = Row(t.path).id;
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET problem = 'note' WHERE id = ?", id));
  Track back = Row(t.path);

  auto written = core_->Database().QueryRow(
      "SELECT mtime, file_dev, file_ino, file_link FROM tracks "
      "WHERE id = ?",
      id);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Int(0), 77);
  EXPECT_EQ(written->Int(1), 11);
  EXPECT_EQ(written->Int(2), 12);
  EXPECT_EQ(written->Int(3), 1);
  EXPECT_EQ(back.startFrame, 150);
  EXPECT_EQ(back.endFrame, 300);

  Track want = t;
  want.id = id;
  want.content = back.content;
  want.startMs = 2000;
  want.endMs = 4000;
  want.problem = "note";
  const Json sent = back;
  EXPECT_EQ(sent.dump(), Json(want).dump());
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id",          "libraryId",  "path",       "mediaType",  "title",      "artist",
                "albumArtist", "album",      "genre",      "composer",   "comment",    "year",
                "trackNumber", "discNumber", "durationMs", "format",     "bitrate",    "sampleRate",
                "channels",    "width",      "height",     "videoCodec", "audioCodec", "hasArtwork",
                "size",        "content",    "file",       "cue",        "startMs",    "endMs",
                "gainDb",      "problem"}));
}

TEST_F(ScanTest, TagGainStaysAfterTheTagIsRemoved) {
  std::string f = Put("gain.flac", "g.flac");
  MustScan();
  auto gain = [&] {
    auto r =
        core_->Database().QueryRow("SELECT gain_db, gain_source FROM tracks WHERE path = ?", f);
    return r ? std::pair{r->Real(0), r->Text(1)} : std::pair{0.0, std::string("?")};
  };
  EXPECT_EQ(gain(), (std::pair{-6.48, std::string("tag")}));
  Put("blank_title.flac", "g.flac");
  SetMtime(f, 5);
  ExpectCounts(MustScan(), 0, 1, 0, 0);
  EXPECT_EQ(gain(), (std::pair{-6.48, std::string("tag")}));
}

TEST_F(ScanTest, CancelledScanChangesNothingAfterTheWalk) {
  std::string a = Put("plain.mp3", "a.mp3");
  MustScan();
  std::string stamp = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(core_->Database().Exec("UPDATE libraries SET last_scan = ?", stamp));
  ASSERT_EQ(::unlink(a.c_str()), 0);
  Put("plain.mp3", "b.mp3");
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel.Cancel();
  auto r = core_->scanner().Scan(ctx, lib_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error(), "scan.walk")) << r.error().Text();
  EXPECT_TRUE(Is(r.error(), Ctx::Canceled()));
  EXPECT_NE(Row(a).id, 0);  // not removed
  EXPECT_EQ(LastScan(lib_), stamp);
}

TEST_F(ScanTest, MissingLibraryFolderStopsTheWalk) {
  Put("plain.mp3", "a.mp3");
  MustScan();
  fs::remove_all(Lib());
  auto r = core_->scanner().Scan(Ctx(), lib_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error(), "scan.walk"));
  EXPECT_NE(r.error().Text().find("parcours de " + Lib() + " : "), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(Count(), 1);
  EXPECT_TRUE(msg::Is(core_->scanner().Scan(Ctx(), 999).error(), "notFound"));
}

TEST_F(ScanTest, LinksAndSpecialFiles) {
  std::string real = dir_ / "elsewhere";
  fs::create_directories(real);
  fs::copy_file(testutil::FixtureDir("scan") + "/plain.mp3", real + "/linked.mp3");
  fs::create_directories(Lib() + "/sub");
  // A link to a folder is not entered (here it would loop); a link to a
  // file is indexed with its target's information.
  fs::create_directory_symlink(Lib(), Lib() + "/sub/loop");
  fs::create_symlink(real + "/linked.mp3", Lib() + "/sub/song.mp3");
  fs::create_symlink(real + "/missing.mp3", Lib() + "/dangling.mp3");
  ASSERT_EQ(::mkfifo((Lib() + "/pipe.mp3").c_str(), 0644), 0);

  ScanResult r = MustScan();
  ExpectCounts(r, 1, 0, 0, 1);
  Track t = Row(Lib() + "/sub/song.mp3");
  EXPECT_EQ(t.size, static_cast<int64_t>(fs::file_size(real + "/linked.mp3")));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind(Lib() + "/dangling.mp3 : ", 0), 0u) << r.errors[0];

  // A library folder that is itself a link is walked.
  fs::create_directory_symlink(real, dir_ / "via-link");
  auto lib = core_->libraries().AddLibrary(Ctx(), dir_ / "via-link", "");
  ASSERT_TRUE(lib);
  ExpectCounts(MustScan(lib->library.id), 1, 0, 0, 0);
}

TEST_F(ScanTest, UnlistableFolderKeepsItsRows) {
  std::string f = Put("plain.mp3", "Locked/a.mp3");
  Put("plain.mp3", "b.mp3");
  MustScan();
  std::string locked = Lib() + "/Locked";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  ScanResult r;
  bool locked_out = false;
  {
    testutil::WithoutPermissionOverride unprivileged;
    locked_out = unprivileged.ok() && ::faccessat(AT_FDCWD, locked.c_str(), R_OK, AT_EACCESS) != 0;
    if (locked_out) r = MustScan();
  }
  ::chmod(locked.c_str(), 0755);
  if (!locked_out) GTEST_SKIP() << "permission bits do not stop this test's reads";
  ExpectCounts(r, 0, 0, 0, 0);
  EXPECT_NE(Row(f).id, 0);
}

TEST(ScanHelpers, LeadingIntAndExtensions) {
  struct IntCase {
    const char* in;
    int64_t want;
  } ints[] = {{"2001-05-03", 2001},
              {"3/12", 3},
              {"07", 7},
              {"A1", 0},
              {" 3", 0},
              {"", 0},
              {"-4", 0},
              {"99999999999999999999", INT64_MAX},
              {"9223372036854775807", INT64_MAX},
              {"9223372036854775806x", INT64_MAX - 1}};
  for (const IntCase& c : ints) EXPECT_EQ(leadingInt(c.in), c.want) << c.in;

  struct ExtCase {
    const char* in;
    const char* want;
  } exts[] = {{"a.MP3", "mp3"},    {"a.b.Flac", "flac"}, {"noext", ""},
              {"dir.d\\file", ""}, {"a.", ""},           {".hidden", "hidden"}};
  for (const ExtCase& c : exts) EXPECT_EQ(fileExtension(c.in), c.want) << c.in;

  for (std::string_view e : audioExtensions) EXPECT_FALSE(isVideoExtension(e)) << e;
  EXPECT_TRUE(isAudioExtension("dsf"));
  EXPECT_TRUE(isVideoExtension("m2ts"));
  EXPECT_FALSE(isAudioExtension("iso"));
  EXPECT_FALSE(isVideoExtension("iso"));
}

}  // namespace
}  // namespace sumbra
