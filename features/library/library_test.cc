/*
 * Checks adding, listing and removing libraries, reading tracks singly, in bulk and by filter, and
 * the matching of search patterns. Tests reach the code two ways: straight through
 * core_->libraries(), or through Call, which also covers the route's parsing, status codes and
 * JSON. Rows come from the fixture's Insert or from raw SQL on the same database, so the rows and
 * texts kept in memory must notice changes that were not made through Libraries. Most tests lean
 * on the fixture's one library, lib_, whose folder is dir_/music.
 */
#include "features/library/library.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/library/collate.h"
#include "features/model.h"
#include "tests/support/unprivileged.h"

namespace sumbra {
namespace {

using testing::LibraryFixture;
using testing::TrackRow;

class LibraryTest : public LibraryFixture {};

// A library is identified by its path after cleaning, so other spellings of one folder must lead
// back to the first row instead of making a second.
TEST_F(LibraryTest, AddFindsTheSameCleanedPath) {
  ::mkdir((dir_ / "media").c_str(), 0755);
  ::mkdir((dir_ / "media/Music").c_str(), 0755);
  // The slash at the end is there to be dropped: the stored path below has none.
  auto first = core_->libraries().AddLibrary(Ctx(), dir_ / "media/Music/", "music");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->library.path, dir_ / "media/Music");
  EXPECT_EQ(first->library.kind, "music");
  // This test makes no Films folder, so "Films/.." has to be taken out of the text itself; asking
  // the file system to walk it would fail.
  for (std::string again : {dir_ / "media/Music", dir_ / "media/./Films/../Music//"}) {
    auto a = core_->libraries().AddLibrary(Ctx(), again, "video");
    ASSERT_TRUE(a) << again;
    EXPECT_FALSE(a->created) << again;
    EXPECT_EQ(a->library.id, first->library.id);
    EXPECT_EQ(a->library.kind, "music");  // the first kind stays
  }
}

// Pins the order of the checks as well as their codes: the kind, then whether the path is
// absolute, then the folder on disk. The first case breaks two rules at once, and the kind is the
// one reported.
TEST_F(LibraryTest, AddRefusals) {
  testutil::WriteText(dir_ / "file.txt", "x");
  struct Case {
    std::string path, kind, code, arg;
  } cases[] = {
      {"relative/x", "films", "library.unknownKind", "films"},  // the kind first
      {"relative/x", "", "path.notAbsolute", "relative/x"},
      {"", "mixed", "path.notAbsolute", ""},
      {dir_ / "file.txt", "", "folder.notFolder", dir_ / "file.txt"},
      {dir_ / "nothing/", "", "folder.unreachable", ""},
  };
  for (const Case& c : cases) {
    auto r = core_->libraries().AddLibrary(Ctx(), c.path, c.kind);
    ASSERT_FALSE(r) << c.path;
    msg::Msg m = msg::Of(r.error());
    EXPECT_EQ(m.Code(), c.code) << c.path << ": " << r.error().Text();
    // An empty arg means the case says nothing about the wording; searching for it would succeed
    // in any text.
    if (!c.arg.empty()) {
      EXPECT_NE(r.error().Text().find(c.arg), std::string::npos) << r.error().Text();
    }
  }
}

// A refused path (or kind) of any length is named once, cut to a length a
// person can read: its beginning and its end.
TEST_F(LibraryTest, AddNamesALongRefusedPathReadably) {
  std::string many;  // no stretch of it comes twice
  // Numbered pieces, "w0.w1.w2." and so on up to 100000 bytes, keep each 90-byte stretch unique. A
  // repeating filler would make the search for a second naming below find false hits.
  for (int i = 0; many.size() < 100000; ++i) many += "w" + std::to_string(i) + ".";
  struct Case {
    std::string path, kind, code;
  };
  const Case cases[] = {
      {"relative/" + many + "/end", "", "path.notAbsolute"},
      {"/" + many + "/end", "", "folder.unreachable"},  // too long a name
      {dir_ / "x", many + "end", "library.unknownKind"},
  };
  for (const Case& c : cases) {
    // Building the body as Json leaves the quoting to the library.
    Json body = {{"path", c.path}, {"kind", c.kind}};
    testing::Answer a = Call("POST", "/api/v1/libraries", body.dump());
    EXPECT_EQ(a.status, 400) << c.code;
    EXPECT_EQ(Code(a), c.code);
    std::string error = a.json.value("error", "");
    // The bounds are in bytes. Head and tail take 180 of the 400, which leaves room for the
    // sentence around them but not for naming the value twice at length.
    EXPECT_LT(error.size(), 400u) << c.code;
    EXPECT_LT(a.body.size(), 1200u) << c.code;
    // The text names whichever value was refused, so the kind case looks for the kind and the
    // others for the path.
    const std::string named = c.code == "library.unknownKind" ? c.kind : c.path;
    const std::string head = named.substr(0, 90), tail = named.substr(named.size() - 90);
    size_t first = error.find(head);
    ASSERT_NE(first, std::string::npos) << error;
    // The search goes on just past the first hit, so a second naming anywhere later in the text
    // fails here.
    EXPECT_EQ(error.find(head, first + head.size()), std::string::npos) << error;
    EXPECT_NE(error.find(tail), std::string::npos) << error;
    EXPECT_NE(error.find("…"), std::string::npos) << error;
  }
  // A path of a readable length is named whole.
  testing::Answer whole = Call("POST", "/api/v1/libraries", R"({"path":"relative/short"})");
  EXPECT_EQ(whole.json.value("error", ""), "le chemin doit être absolu : « relative/short »");
}

// Mode 0000 stops only a process without the right to override permissions, so the test gives that
// right up for a moment and skips itself where the folder stays readable all the same.
TEST_F(LibraryTest, AddUnreadableFolderIsAccessDenied) {
  std::string locked = dir_ / "locked";
  ::mkdir(locked.c_str(), 0000);
  // Declared outside the block so it outlives it, and begun with a different error: access.denied
  // can then come only from the call itself.
  Result<AddedLibrary> r = msg::NotFound();
  bool locked_out = false;
  {
    // Lasts just for this block; the mode is put back and the results are checked after it ends.
    testutil::WithoutPermissionOverride unprivileged;
    // AT_EACCESS asks with the effective ids, the ones that opening the folder goes by; a plain
    // access() would ask with the real ones.
    locked_out = unprivileged.ok() && ::faccessat(AT_FDCWD, locked.c_str(), R_OK, AT_EACCESS) != 0;
    if (locked_out) r = core_->libraries().AddLibrary(Ctx(), locked, "");
  }
  ::chmod(locked.c_str(), 0755);
  // Stands after the chmod, so a skipped run too leaves a folder that can be read and cleared
  // away.
  if (!locked_out) GTEST_SKIP() << "permission bits do not stop this test's reads";
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error(), "access.denied")) << r.error().Text();
}

// Removing a library takes its row and its tracks' rows out of the database, while the media file
// on disk must survive.
TEST_F(LibraryTest, RemoveEmptiesTheIndexAndKeepsFiles) {
  testutil::WriteText(dir_ / "music/a.mp3", "x");
  int64_t t = Insert({.path = dir_ / "music/a.mp3"});
  auto libs = core_->libraries().List(Ctx());
  ASSERT_TRUE(libs);
  ASSERT_EQ(libs->size(), 1u);
  EXPECT_EQ((*libs)[0].trackCount, 1);
  EXPECT_TRUE(core_->libraries().RemoveLibrary(Ctx(), lib_));
  EXPECT_TRUE(Is(core_->libraries().Track(Ctx(), t).error(), msg::NotFound()));
  EXPECT_EQ(::access((dir_ / "music/a.mp3").c_str(), F_OK), 0);
  // A second removal is an error, not a quiet success; the DELETE route turns it into 404.
  EXPECT_TRUE(Is(core_->libraries().RemoveLibrary(Ctx(), lib_).error(), msg::NotFound()));
  EXPECT_TRUE(Is(core_->libraries().Get(Ctx(), lib_).error(), msg::NotFound()));
  libs = core_->libraries().List(Ctx());
  ASSERT_TRUE(libs);
  EXPECT_TRUE(libs->empty());
}

TEST_F(LibraryTest, LibraryRoutes) {
  ::mkdir((dir_ / "films").c_str(), 0755);
  // The body names no kind, which must be accepted and come back as "mixed".
  auto made = Call("POST", "/api/v1/libraries", R"({"path":")" + dir_ / "films" + R"("})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json["kind"], "mixed");
  EXPECT_EQ(made.json["trackCount"], 0);
  // A library that was never scanned leaves the field out instead of sending an empty one.
  EXPECT_FALSE(made.json.contains("lastScan"));
  auto again = Call("POST", "/api/v1/libraries", R"({"path":")" + dir_ / "films/" + R"("})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json["id"], made.json["id"]);
  auto rel = Call("POST", "/api/v1/libraries", R"({"path":"films"})");
  EXPECT_EQ(rel.status, 400);
  EXPECT_EQ(Code(rel), "path.notAbsolute");
  // Unfinished JSON is refused while decoding, before any path is looked at.
  EXPECT_EQ(Call("POST", "/api/v1/libraries", "[").status, 400);
  auto list = Call("GET", "/api/v1/libraries");
  ASSERT_EQ(list.status, 200);
  // Two, because the fixture's own library is listed as well; "films" comes before "music".
  ASSERT_EQ(list.json.size(), 2u);
  EXPECT_EQ(list.json[0]["path"], dir_ / "films");  // byte order of paths
  std::string id = std::to_string(made.json["id"].get<int64_t>());
  EXPECT_EQ(Call("DELETE", "/api/v1/libraries/" + id).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/v1/libraries/" + id).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/libraries/x").status, 400);
}

// The stream route's row is kept between requests: every change of the
// track or its library shows in the next read, and an unchanged row is read
// once.
TEST_F(LibraryTest, ServedRowFollowsEveryChange) {
  Libraries& libs = core_->libraries();
  int64_t track = Insert({.title = "a"});
  auto first = libs.TrackToServe(Ctx(), track);
  ASSERT_TRUE(first) << first.error().Message();
  auto again = libs.TrackToServe(Ctx(), track);
  ASSERT_TRUE(again);
  // Compares addresses, not contents: the same object shows that the row was not built a second
  // time.
  EXPECT_EQ(first->get(), again->get()) << "an unchanged row is kept";
  EXPECT_EQ((*first)->folder, dir_ / "music");

  // Written by plain SQL, past the methods of Libraries, so nothing tells it to drop the kept row;
  // it has to find out from the database.
  ASSERT_TRUE(core_->Database().Exec(
      "UPDATE tracks SET path = 'moved.flac', mtime = 7 WHERE id = ?", track));
  auto moved = libs.TrackToServe(Ctx(), track);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->track.path, "moved.flac");
  EXPECT_EQ((*moved)->stored.mtime, 7);
  // The track's own row is untouched here. The folder comes from the library's row, so a change
  // there must renew the kept row too.
  ASSERT_TRUE(
      core_->Database().Exec("UPDATE libraries SET path = '/elsewhere' WHERE id = ?", lib_));
  auto relocated = libs.TrackToServe(Ctx(), track);
  ASSERT_TRUE(relocated);
  EXPECT_EQ((*relocated)->folder, "/elsewhere");
  ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks WHERE id = ?", track));
  // A kept row must not outlive its track: after the delete the answer is not found, although the
  // row was served a moment ago.
  EXPECT_TRUE(Is(libs.TrackToServe(Ctx(), track).error(), msg::NotFound()));
}

// A row is kept under the change count read before it: a commit that lands
// between the count and the row shows in that read, and the row is read
// again next time rather than kept under a count older than what it shows
// (a row read before the commit must never be kept under the newer count).
TEST_F(LibraryTest, ServedRowReadAcrossACommitIsReadAgain) {
  Libraries& libs = core_->libraries();
  int64_t track = Insert({.title = "a"});
  bool committed = false;
  // The hook runs inside TrackToServe, between the reading of the count and that of the row, which
  // makes the race happen on every run instead of by chance.
  libs.SetServedReadHookForTests([&] {
    // exchange returns the old value, so the update is made on the first run only. Without this,
    // each later read would be overtaken by a commit of its own and the count would never come to
    // rest.
    if (std::exchange(committed, true)) return;
    ASSERT_TRUE(core_->Database().Exec(
        "UPDATE tracks SET path = 'between.flac', mtime = 9 WHERE id = ?", track));
  });
  // With a count of N read first, the commit moves it to N+1 and the row read afterwards already
  // shows the new path. That row is kept under N.
  auto during = libs.TrackToServe(Ctx(), track);
  ASSERT_TRUE(during) << during.error().Message();
  // Proves that the hook ran; without it the checks below would pass with no commit in between.
  ASSERT_TRUE(committed);
  EXPECT_EQ((*during)->track.path, "between.flac");
  // Now the count reads N+1 while the kept row stands under N, so the row is read afresh and kept
  // under N+1, where the third call finds it.
  auto next = libs.TrackToServe(Ctx(), track);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->track.path, "between.flac");
  EXPECT_EQ((*next)->stored.mtime, 9);
  EXPECT_NE(next->get(), during->get()) << "a row kept under a count older than it is read again";
  auto kept = libs.TrackToServe(Ctx(), track);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), next->get()) << "once the count is still, the row is kept";
}

// The list is answered from a kept text: every kind of change shows in the
// next answer, a track's (its library's count) included.
TEST_F(LibraryTest, ListFollowsEveryChange) {
  // Asks over HTTP each time, so it is the text sent to clients that gets checked. The -1 for a
  // missing field cannot be mistaken for a real count.
  auto count = [&] {
    auto a = Call("GET", "/api/v1/libraries");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json.size(), 1u) << a.body;
    return a.json[0].value("trackCount", -1);
  };
  ASSERT_EQ(count(), 0);
  // Only the tracks table changes here, yet the libraries' text has to be made anew because it
  // carries trackCount.
  int64_t track = Insert({.title = "a"});
  EXPECT_EQ(count(), 1) << "a track added";
  ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks WHERE id = ?", track));
  EXPECT_EQ(count(), 0) << "a track removed";
  // The stored text is sent back as it stands, so any word will do to show that the change
  // arrived.
  ASSERT_TRUE(core_->Database().Exec("UPDATE libraries SET last_scan = 'then' WHERE id = ?", lib_));
  auto scanned = Call("GET", "/api/v1/libraries");
  EXPECT_EQ(scanned.json[0].value("lastScan", ""), "then") << scanned.body;
  ::mkdir((dir_ / "more").c_str(), 0755);
  ASSERT_EQ(Call("POST", "/api/v1/libraries", R"({"path":")" + dir_ / "more" + R"("})").status,
            201);
  EXPECT_EQ(Call("GET", "/api/v1/libraries").json.size(), 2u) << "a library added";
  // Removes the fixture's library, so the one left must be the folder added just above.
  EXPECT_EQ(Call("DELETE", "/api/v1/libraries/" + std::to_string(lib_)).status, 204);
  auto left = Call("GET", "/api/v1/libraries");
  ASSERT_EQ(left.json.size(), 1u) << "a library removed";
  EXPECT_EQ(left.json[0]["path"], dir_ / "more");
}

// A refused folder is named once in the answer's text.
TEST_F(LibraryTest, AddFailuresNameTheFolderOnce) {
  testutil::WriteText(dir_ / "file.txt", "x");
  // Three ways to fail: nothing there, a file instead of a folder, and a path that runs through a
  // file. The system reports them differently, and each must end in 400 with the path given once.
  for (std::string path : {dir_ / "nothing", dir_ / "file.txt", dir_ / "file.txt/below"}) {
    auto a = Call("POST", "/api/v1/libraries", R"({"path":")" + path + R"("})");
    EXPECT_EQ(a.status, 400);
    std::string text = a.json["error"];
    size_t count = 0;
    // Moves on by one byte after each hit, so overlapping hits would be counted too.
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << text;
  }
}

// A search text longer than the database can match is the caller's error.
TEST_F(LibraryTest, SearchTextTooLong) {
  Insert({.title = "abc"});
  // One text exactly at the bound and one a single byte over it, so a shift of the bound by one
  // shows at once.
  std::string fits(kMaxSearchBytes, 'a'), longer(kMaxSearchBytes + 1, 'a');
  // The three list routes share the bound, and each has to apply it before its query runs.
  for (std::string route : {"/api/v1/tracks", "/api/v1/albums", "/api/v1/artists"}) {
    EXPECT_EQ(Call("GET", route + "?q=" + fits).status, 200) << route;
    // Blanks around the text do not count.
    EXPECT_EQ(Call("GET", route + "?q=%20%20" + fits + "%20").status, 200) << route;
    auto a = Call("GET", route + "?q=" + longer);
    EXPECT_EQ(a.status, 400) << route;
    EXPECT_EQ(Code(a), "search.tooLong") << route;
    EXPECT_EQ(Call("GET", route + "?q=" + std::string(100000, 'a')).status, 400) << route;
  }
}

TEST_F(LibraryTest, ScanRouteAnswersForUnknownLibraries) {
  EXPECT_EQ(Call("POST", "/api/v1/libraries/999/scan").status, 404);
}

TEST_F(LibraryTest, TrackRecord) {
  // A cue part is a stretch of a larger file, given in CD frames of 1/75 second: 150 / 75 = 2 s
  // and 300 / 75 = 4 s, hence 2000 and 4000 ms below.
  int64_t part = Insert({.title = "Part",
                         .file = "/m/image.flac",
                         .cue = "/m/image.cue",
                         .startFrame = 150,
                         .endFrame = 300});
  // A disc title also has a path that differs from its file, but no frames. It must not pass for a
  // cue part, and its JSON carries neither startMs nor endMs.
  int64_t dvd = Insert({.path = "/m/DISC#2",
                        .title = "Title 2",
                        .mediaType = "video",
                        .file = "/m/DISC",
                        .number = 2});
  // A gain of 0.0 is a measured value and differs from no gain at all: this track must send
  // gainDb, the next one must leave it out.
  int64_t plain = Insert({.title = "Plain", .gain = 0.0});
  int64_t nogain = Insert({.title = "NoGain"});
  auto p = core_->libraries().Track(Ctx(), part);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->startMs, 2000);
  EXPECT_EQ(p->endMs, 4000);
  EXPECT_TRUE(p->IsCuePart());
  EXPECT_EQ(p->FilePath(), "/m/image.flac");
  auto d = core_->libraries().Track(Ctx(), dvd);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsDiscTitle());
  EXPECT_FALSE(d->IsCuePart());
  auto dj = Call("GET", "/api/v1/tracks/" + std::to_string(dvd)).json;
  EXPECT_FALSE(dj.contains("startMs"));
  EXPECT_FALSE(dj.contains("endMs"));
  EXPECT_EQ(dj["trackNumber"], 2);
  auto pj = Call("GET", "/api/v1/tracks/" + std::to_string(plain)).json;
  ASSERT_TRUE(pj.contains("gainDb"));
  EXPECT_EQ(pj["gainDb"], 0.0);
  // An empty text is left out of the JSON, while a false flag such as hasArtwork is still written.
  EXPECT_FALSE(pj.contains("artist"));
  EXPECT_EQ(pj["hasArtwork"], false);
  EXPECT_FALSE(Call("GET", "/api/v1/tracks/" + std::to_string(nogain)).json.contains("gainDb"));
  EXPECT_EQ(Call("GET", "/api/v1/tracks/424242").status, 404);
  // Digits followed by letters are refused as a whole, not read as 12.
  EXPECT_EQ(Call("GET", "/api/v1/tracks/12abc").status, 400);
}

// Many ids at once, more than one query takes: each existing track once, as
// Track reads it; an id without a track and a repeated one add nothing.
TEST_F(LibraryTest, TracksByID) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 503; ++i) ids.push_back(Insert({.title = "T" + std::to_string(i)}));
  // Well past the last id handed out, so no track of this test can have it.
  const int64_t gone = ids.back() + 1000;
  std::vector<int64_t> asked = ids;
  // Put among real ids, so that a missing track in the middle must not disturb those around it.
  // From here on each id stands one place later.
  asked.insert(asked.begin() + 250, gone);
  // The first id comes again as the 505th and last one asked, far from its first place, so the two
  // may well fall into different queries.
  asked.push_back(ids[0]);
  auto got = core_->libraries().TracksByID(Ctx(), asked);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), ids.size());
  EXPECT_FALSE(got->contains(gone));
  // After the shift, ids[498], ids[499] and ids[500] are the 500th to 502nd asked. Together with
  // both ends they would show a track lost where one query stops and the next begins.
  for (int64_t id : {ids[0], ids[498], ids[499], ids[500], ids.back()}) {
    auto one = core_->libraries().Track(Ctx(), id);
    ASSERT_TRUE(one);
    ASSERT_TRUE(got->contains(id)) << id;
    EXPECT_EQ(got->at(id).title, one->title);
    EXPECT_EQ(got->at(id).path, one->path);
  }
  // An empty list of ids is a plain success with nothing in it, not an error.
  auto none = core_->libraries().TracksByID(Ctx(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Frames that do not divide evenly: 1 * 1000 / 75 = 13.33 becomes 13, and 3 * 1000 / 75 is exactly
// 40.
TEST_F(LibraryTest, FramesToMilliseconds) {
  int64_t id = Insert({.file = "/m/i.wav", .startFrame = 1, .endFrame = 3});
  auto t = core_->libraries().Track(Ctx(), id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->startMs, 13);
  EXPECT_EQ(t->endMs, 40);
}

TEST_F(LibraryTest, InvalidUTF8IsSentWithReplacements) {
  // Neither 0xFF nor 0xFE can occur in UTF-8, and 0xC3 opens a two-byte letter that never ends.
  // Tags in files can hold such bytes, and they must not make the answer fail.
  int64_t id = Insert({.title = "Bad \xFF\xFE title", .artist = "A\xC3"});
  auto a = Call("GET", "/api/v1/tracks/" + std::to_string(id));
  ASSERT_EQ(a.status, 200) << a.body;
  // Each bad byte gets its own U+FFFD, written EF BF BD, so two of them stand here.
  EXPECT_EQ(a.json["title"], "Bad \xEF\xBF\xBD\xEF\xBF\xBD title");
  auto list = Call("GET", "/api/v1/tracks?q=Bad");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json["total"], 1);
}

TEST_F(LibraryTest, TrackOrderAndFilters) {
  // sort_artist (album artist, else artist), album, disc, number, title.
  int64_t b2 = Insert({.title = "b2", .artist = "beta", .album = "X", .disc = 1, .number = 2});
  int64_t b1 = Insert({.title = "b1", .artist = "Beta", .album = "x", .disc = 1, .number = 1});
  int64_t a1 = Insert({.title = "a1", .artist = "Zed", .albumArtist = "Alpha", .album = "Y"});
  int64_t v = Insert({.title = "film", .genre = "Drame", .mediaType = "video"});
  int64_t loose = Insert({.title = "loose", .artist = "Élodie", .genre = "drame"});
  auto all = core_->libraries().Tracks(Ctx(), 500, 0, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 5);
  std::vector<int64_t> ids;
  for (const auto& t : all->items) ids.push_back(t.id);
  // The film has no artist and comes first; a1 sorts as "Alpha", not "Zed". "beta" and "Beta" are
  // equal, as are "X" and "x", so the track number puts b1 before b2. "Élodie" sorts as an e,
  // after them.
  EXPECT_EQ(ids, (std::vector<int64_t>{v, a1, b1, b2, loose}));

  struct Case {
    // want is in list order, since the ids are compared unsorted: each filter must keep the order
    // checked above.
    TrackFilter f;
    std::vector<int64_t> want;
  } cases[] = {
      {{.q = "   "}, {v, a1, b1, b2, loose}},
      {{.q = "BET"}, {b1, b2}},
      {{.q = "b_"}, {b1, b2}},  // "_" stays a wildcard
      {{.media = "video"}, {v}},
      {{.album = "X"}, {b1, b2}},
      {{.albumArtist = "alpha"}, {a1}},
      {{.albumArtist = "BETA"}, {b1, b2}},  // empty album artist: by artist
      {{.artist = "alpha"}, {}},            // artist column only
      {{.artist = "elodie"}, {loose}},      // accents ignored
      {{.genre = "DRAME"}, {v, loose}},
      {{.libraryId = lib_ + 1}, {}},
      {{.noAlbum = true}, {v, loose}},
      {{.album = "X", .noAlbum = true}, {}},
  };
  for (const Case& c : cases) {
    auto page = core_->libraries().Tracks(Ctx(), 500, 0, c.f);
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<int64_t> got;
    for (const auto& t : page->items) got.push_back(t.id);
    EXPECT_EQ(got, c.want) << c.f.where().sql;
    // The limit of 500 is far above the five tracks, so total and the number of items agree here.
    EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size()));
  }
}

// The search ignores case for every letter, accented ones too, and keeps
// the accents: "ete" is not "été".
TEST_F(LibraryTest, SearchIgnoresCaseKeepsAccents) {
  int64_t ete = Insert({.title = "Été indien", .artist = "Joe"});
  int64_t rivieres = Insert({.title = "Intro", .album = "Les Rivières"});
  int64_t brume = Insert({.title = "x", .artist = "Brume"});
  // The unaccented twin of the first title: "ete" finds this one alone and "été" the other alone.
  // "été%ACCENT" finds neither, as each title lacks one half of it.
  int64_t plain = Insert({.title = "Ete sans accent"});
  struct Case {
    const char* q;
    std::vector<int64_t> want;
  } cases[] = {
      {"été", {ete}},     {"ÉTÉ", {ete}}, {"RIVIÈRES", {rivieres}}, {"brume", {brume}},
      {"ete", {plain}},   {"_té", {ete}},  // "_" is one character, an accented one too
      {"i%dien", {ete}},                   // "%" any run
      {"rivieres", {}},                    // accents count
      {"été%ACCENT", {}},
  };
  auto escaped = [](std::string_view q) {
    std::string out;
    // Escapes each byte, so "é" goes out as %C3%A9 and a "%" of the pattern as %25. The byte must
    // be unsigned: as a negative char it would not print as two hex digits.
    for (unsigned char b : q) out += fmt::format("%{:02X}", b);
    return out;
  };
  for (const Case& c : cases) {
    auto a = Call("GET", "/api/v1/tracks?q=" + escaped(c.q));
    ASSERT_EQ(a.status, 200) << c.q;
    std::vector<int64_t> got;
    for (const Json& t : a.json["items"]) got.push_back(t["id"].get<int64_t>());
    // Only which tracks are found matters here, not their order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.q;
  }
}

// The pattern has to cover the whole text, so "a%" misses "ba". "_" takes one character however
// many bytes it has: "É" fits "_" but not "__". Letters fold one to one, so "ß" never equals "SS",
// and a byte that is not UTF-8 matches itself.
TEST(LikeAnyCase, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"%été%", "Été indien", true},
      {"%STRASSE%", "Straße", false},
      {"%ǅ%", "ǆ", true},
      {"%a%b%", "xAyBz", true},
      {"a%", "ba", false},
      {"%", "", true},
      {"_", "É", true},
      {"__", "É", false},
      {"%b_", "abé", true},
      {"%%x", "x", true},
      {"%x\xff%", "X\xff", true},
      {"%TÉ%", "ete", false},        // an ASCII text never holds an accented letter
      {"%\u212a%", "Kelvin", true},  // the Kelvin sign folds to an ASCII k
      {"%ELV%", "Kelvin", true},
      {"%vinx%", "Kelvin", false},
      {"%%", "", true},
  };
  for (const Case& c : cases) {
    // The pattern is given first and yields a matcher, which is then called with the text.
    EXPECT_EQ(likeAnyCase(c.pattern)(c.text), c.match) << c.pattern << " " << c.text;
  }
}

TEST_F(LibraryTest, TrackRouteQuery) {
  for (int i = 0; i < 3; ++i)
    Insert({.title = "t" + std::to_string(i), .artist = "A", .album = "B"});
  // The fourth track and the only one without an album, so noAlbum=1 must find just this one.
  int64_t none = Insert({.title = "z", .artist = "A"});
  // Bad numbers never cause an error: limit=abc falls back to the default and shows all four,
  // limit=0 becomes 1 and offset=-3 becomes 0. When a name is given twice the first one counts, so
  // limit=2&limit=1 shows two.
  struct Case {
    std::string query;
    size_t items;
  } cases[] = {
      {"limit=1", 1},     {"limit=0", 1},         {"limit=abc", 4},    {"offset=-3", 4},
      {"offset=3", 1},    {"offset=99", 0},       {"noAlbum=true", 4}, {"noAlbum=1", 1},
      {"libraryId=x", 4}, {"limit=2&limit=1", 2},
  };
  for (const Case& c : cases) {
    auto a = Call("GET", "/api/v1/tracks?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.json["items"].size(), c.items) << c.query;
    // total counts the tracks that pass the filters, before limit and offset cut the page; that is
    // why offset=99 still reports 4.
    bool filtered = c.query == "noAlbum=1";
    EXPECT_EQ(a.json["total"], filtered ? 1 : 4) << c.query;
  }
  auto only = Call("GET", "/api/v1/tracks?noAlbum=1");
  EXPECT_EQ(only.json["items"][0]["id"], none);
  // A page past the end must still send an empty array, not null, so that clients can loop over
  // it.
  EXPECT_TRUE(Call("GET", "/api/v1/tracks?offset=99").json["items"].is_array());
}

}  // namespace
}  // namespace sumbra
