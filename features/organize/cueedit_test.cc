/*
 * Tests edits of CUE sheets at two levels. The RewriteCueTest cases call rewriteCue directly, with
 * the sheet in an in-memory file system or, for the concurrent edits, in a real folder, and
 * compare what the sheet then holds. The CueEditTest cases copy an image and a sheet into a
 * library, scan it, send PATCH requests through the route and look at the answer, the sheet, the
 * database rows and the journal. There Album() has to run first: its scan creates the parts whose
 * ids the requests name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/base/encoding.h"
#include "core/base/memfs.h"
#include "core/cue/sheet.h"
#include "core/cue/text.h"
#include "features/journal/journal.h"
#include "features/organize/edit.h"
#include "features/organize/organize.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testutil::RunCommand;
using testutil::ShellQuote;

// Reads raw bytes rather than text, so that a byte order mark, CRLF line ends and encodings other
// than UTF-8 reach the test unchanged.
std::string Fixture(const std::string& name) {
  auto b = testutil::ReadBytes(testutil::FixtureDir("cueedit") + "/" + name);
  return std::string(b.begin(), b.end());
}

// The folder counts too: MemoryFileSystem::Paths() lists "/m" beside the sheet, so a clean result
// is exactly these two entries.
const std::string kSheet = "/m/album.cue";
const std::string kBOM = "\xEF\xBB\xBF";

// A small ASCII sheet: the album without REM DATE, part 1 with an indented
// TITLE and a PERFORMER, part 2 without TITLE, part 3 the last block.
const std::string kAscii =
    "REM GENRE Rock\n"
    "PERFORMER \"Groupe\"\n"
    "TITLE \"Album\"\n"
    "FILE \"album.flac\" WAVE\n"
    "  TRACK 01 AUDIO\n"
    "  TITLE \"Un\"\n"
    "  PERFORMER \"P1\"\n"
    "    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n"
    "\tINDEX 01 00:00:20\n"
    "  TRACK 3 AUDIO\n"
    "    INDEX 01 00:00:50\n";

// Changes the first occurrence only, so `from` must be long enough to hit the right line: the two
// leading spaces in "  TITLE \"Un\"" keep it off the album's TITLE. A `from` that is not found
// fails the test instead of quietly giving back the input as the expected sheet.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Expects bare LF line ends: a sheet that already had CRLF would come out with two carriage
// returns a line.
std::string Crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What the rewrite makes of a sheet, byte for byte; the result always reads
// back as a sheet with the same parts.
TEST(RewriteCueTest, SheetBytes) {
  // `track` is the number on the TRACK line, compared as a number: 2 finds both "TRACK 02" and
  // "TRACK 2". Album fields such as DATE go to the lines above FILE whichever track is given.
  // `want` is the whole sheet, so a change to any other line fails the case.
  struct Case {
    const char* name;
    std::string sheet;
    int64_t track;
    tags::TagMap edit;
    std::string want;
  };
  // The common text behind several fixtures: the marked, Windows-1252 and UTF-16 sheets are all
  // expected to come back as this text plus the edit, so these fixtures must be changed together.
  // The Shift JIS sheet has a text of its own.
  const std::string utf8 = Fixture("album.utf8.cue");
  // In the line break case the carriage return and the line feed each become one space, hence the
  // two spaces between Nouveau and FILE, and the quotes inside turn into apostrophes so that they
  // cannot close the value early. A mark is expected only where the resulting sheet has a
  // character outside ASCII; the pure ASCII results stay without one.
  const Case cases[] = {
      {"a title line keeps its indentation",
       kAscii,
       1,
       {{"TITLE", {"Nouveau"}}},
       Replace(kAscii, "  TITLE \"Un\"", "  TITLE \"Nouveau\"")},
      {"a new title line goes after TRACK, indented like the next line",
       kAscii,
       2,
       {{"TITLE", {"Deux"}}},
       Replace(kAscii, "  TRACK 02 AUDIO\n", "  TRACK 02 AUDIO\n\tTITLE \"Deux\"\n")},
      {"the last block, its number without a zero, four spaces by default",
       "FILE \"a.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 2 AUDIO\n",
       2,
       {{"TITLE", {"Deux"}}},
       "FILE \"a.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 2 AUDIO\n    TITLE "
       "\"Deux\"\n"},
      {"double quotes become apostrophes, the value is trimmed",
       kAscii,
       1,
       {{"TITLE", {"  Dit \"oui\" "}}},
       Replace(kAscii, "  TITLE \"Un\"", "  TITLE \"Dit 'oui'\"")},
      {"line breaks cannot add a command",
       kAscii,
       1,
       {{"TITLE", {"Nouveau\r\nFILE \"x.wav\" WAVE"}}},
       Replace(kAscii, "  TITLE \"Un\"", "  TITLE \"Nouveau  FILE 'x.wav' WAVE\"")},
      {"an empty artist removes the line",
       kAscii,
       1,
       {{"ARTIST", {""}}},
       Replace(kAscii, "  PERFORMER \"P1\"\n", "")},
      {"an empty artist where there is none changes nothing", kAscii, 2, {{"ARTIST", {}}}, kAscii},
      {"new track lines: the last handled comes first",
       kAscii,
       2,
       {{"TITLE", {"T"}}, {"ARTIST", {"A"}}, {"COMPOSER", {"C"}}},
       Replace(kAscii, "  TRACK 02 AUDIO\n",
               "  TRACK 02 AUDIO\n\tSONGWRITER \"C\"\n\tPERFORMER \"A\"\n\tTITLE \"T\"\n")},
      {"a year goes before FILE, unquoted",
       kAscii,
       1,
       {{"DATE", {"1999"}}},
       Replace(kAscii, "FILE", "REM DATE 1999\nFILE")},
      {"an existing date line in any case is replaced",
       "rem date 1998\n" + kAscii,
       1,
       {{"DATE", {"1999"}}},
       "REM DATE 1999\n" + kAscii},
      {"album lines replaced and added in the table's order",
       kAscii,
       3,
       {{"ALBUM", {"Autre"}},
        {"ALBUMARTIST", {"Eux"}},
        {"GENRE", {"Jazz"}},
        {"DISCNUMBER", {"2"}},
        {"COMMENT", {"Note"}}},
       "REM GENRE \"Jazz\"\nPERFORMER \"Eux\"\nTITLE \"Autre\"\nREM DISCNUMBER 2\nREM COMMENT "
       "\"Note\"\n" +
           kAscii.substr(kAscii.find("FILE"))},
      {"the album's title is not a track's",
       kAscii,
       2,
       {{"ALBUM", {""}}},
       Replace(kAscii, "TITLE \"Album\"\n", "")},
      {"keys of no sheet line change nothing",
       kAscii,
       1,
       {{"TRACKNUMBER", {"1"}}, {"MOOD", {"x"}}},
       kAscii},
      {"ASCII values keep an ASCII sheet without a mark", kAscii, 1, {{"TITLE", {"Un"}}}, kAscii},
      {"an accent brings the mark",
       kAscii,
       1,
       {{"TITLE", {"Été"}}},
       kBOM + Replace(kAscii, "  TITLE \"Un\"", "  TITLE \"Été\"")},
      {"a UTF-8 sheet with a mark keeps it",
       Fixture("album.bom.cue"),
       2,
       {{"TITLE", {"Deux"}}},
       kBOM + Replace(utf8, "  TRACK 02 AUDIO\n", "  TRACK 02 AUDIO\n    TITLE \"Deux\"\n")},
      {"a UTF-8 sheet with accents gets the mark",
       Fixture("album.utf8.cue"),
       3,
       {{"TITLE", {"Trois"}}},
       kBOM + Replace(utf8, "TITLE \"Fin\"", "TITLE \"Trois\"")},
      {"Windows-1252 with CRLF comes back as UTF-8 with CRLF",
       Fixture("album.1252.cue"),
       2,
       {{"TITLE", {"Nouveau"}}},
       kBOM +
           Crlf(Replace(utf8, "  TRACK 02 AUDIO\n", "  TRACK 02 AUDIO\n    TITLE \"Nouveau\"\n"))},
      {"UTF-16 comes back as UTF-8",
       Fixture("album.utf16.cue"),
       1,
       {{"TITLE", {"Un"}}},
       kBOM + Replace(utf8, "TITLE \"Été\"", "TITLE \"Un\"")},
      {"Shift JIS comes back as UTF-8",
       Fixture("album.sjis.cue"),
       2,
       {{"ARTIST", {"鈴木"}}},
       kBOM + "PERFORMER \"山田花子\"\nTITLE \"春の歌\"\nFILE \"album.flac\" WAVE\n  TRACK 01 "
              "AUDIO\n    TITLE \"さくら\"\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    PERFORMER "
              "\"鈴木\"\n    TITLE \"つばめ\"\n    INDEX 01 00:00:20\n  TRACK 03 AUDIO\n    TITLE "
              "\"ひばり\"\n    INDEX 01 00:00:50\n"},
  };
  for (const Case& c : cases) {
    // A new file system for each case: a file left over by one case cannot show up in the path
    // list of the next.
    io::MemoryFileSystem mem;
    // Owner-only permissions, so that a replacement file created with wider default bits would be
    // noticed.
    mem.AddFile(kSheet, c.sheet, 0600);
    Status st = rewriteCue(mem, kSheet, c.track, c.edit);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(mem.Content(kSheet), c.want) << c.name;
    // The mask drops the file type bits, leaving the permission bits and the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(mem.Stat(kSheet)->mode & 07777, 0600u) << c.name;
    EXPECT_EQ(mem.Paths(), (std::vector<std::string>{"/m", kSheet})) << c.name;
    // Parsed from the bytes just written, through the same decoding a reader uses: a wrong mark or
    // a mixed encoding would show here.
    auto parsed = cue::parseCue(kSheet, cue::decodeCueText(*mem.Content(kSheet)));
    ASSERT_TRUE(parsed) << c.name;
    ASSERT_EQ(parsed->Files.size(), 1u) << c.name;
    auto before = cue::parseCue(kSheet, cue::decodeCueText(c.sheet));
    ASSERT_TRUE(before) << c.name;
    // Counting tracks against the original sheet shows that no edit added or swallowed a TRACK
    // line: kAscii has three before and must have three after.
    EXPECT_EQ(parsed->Files[0].Tracks.size(), before->Files[0].Tracks.size()) << c.name;
  }
}

TEST(RewriteCueTest, Refusals) {
  struct Case {
    const char* name;
    std::string sheet;
    int64_t track;
    // The message's code, not its text, so that rewording an error does not break the test.
    std::string code;
  };
  // Asking for track 0 shows that a TRACK line without a number is not taken for number zero. In
  // the last case the track exists, so the refusal comes from the check of the resulting sheet.
  const Case cases[] = {
      {"no such track", kAscii, 7, "cue.trackMissing"},
      {"a TRACK line without a number", "FILE \"a\" WAVE\n  TRACK\n", 0, "cue.trackMissing"},
      {"a sheet that would have no FILE line", "  TRACK 01 AUDIO\n", 1, "cue.unreadableAfter"},
  };
  for (const Case& c : cases) {
    io::MemoryFileSystem mem;
    mem.AddFile(kSheet, c.sheet);
    // The title itself is acceptable, so that the track or the sheet is the only reason to refuse.
    Status st = rewriteCue(mem, kSheet, c.track, {{"TITLE", {"X"}}});
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(msg::Is(st.error(), c.code)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(mem.Content(kSheet), c.sheet) << c.name;
    EXPECT_EQ(mem.Paths(), (std::vector<std::string>{"/m", kSheet})) << c.name;
  }
  // The new sheet goes through "<sheet>.sumbra-tmp", synced before the
  // rename; a failing rename leaves the sheet and no temporary file.
  io::MemoryFileSystem mem;
  mem.AddFile(kSheet, kAscii);
  // Only the first rename fails; the second call below gets through, which also shows that the
  // failed attempt left nothing in its way.
  mem.FailNth(io::FsOp::kRename, 1);
  EXPECT_FALSE(rewriteCue(mem, kSheet, 1, {{"TITLE", {"X"}}}));
  EXPECT_EQ(mem.Content(kSheet), kAscii);
  EXPECT_EQ(mem.Paths(), (std::vector<std::string>{"/m", kSheet}));
  ASSERT_TRUE(rewriteCue(mem, kSheet, 1, {{"TITLE", {"X"}}}));
  auto calls = mem.Calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const io::FsCall& c) {
    return c.op == io::FsOp::kSync && c.path == kSheet + ".sumbra-tmp";
  }));
}

// Edits of two parts of one sheet at the same time both end up in it.
TEST(RewriteCueTest, TwoEditsOfOneSheetAtOnce) {
  testutil::TempDir dir;
  std::string sheet = dir / "album.cue";
  testutil::WriteText(sheet, kAscii);
  // Both threads share this one file system object and the same path, as two requests in one
  // process would.
  auto files = io::PosixFileSystem();
  constexpr int kRounds = 20;
  // Each thread touches only its own track, yet each call rewrites the whole sheet. If two calls
  // read the same old sheet, the later rename would undo the other's title, so reading and
  // replacing must happen as one step per sheet.
  auto edit = [&](int64_t track) {
    for (int i = 0; i < kRounds; ++i) {
      Status st = rewriteCue(*files, sheet, track,
                             {{"TITLE", {"T" + std::to_string(track) + "-" + std::to_string(i)}}});
      EXPECT_TRUE(st) << st.error().Text();
    }
  };
  // The lambda holds `sheet` and `files` by reference: both threads must be joined before these go
  // out of scope, and before the sheet is read back.
  std::thread one(edit, 1), two(edit, 2);
  one.join();
  two.join();
  auto parsed = cue::readCue(sheet);
  ASSERT_TRUE(parsed);
  // With 20 rounds the last value of i is 19. A lost edit at the end would leave an older title
  // such as T1-18. Part 2 starts without a TITLE line, so its first round inserts one and the
  // later ones replace it.
  EXPECT_EQ(parsed->Files[0].Tracks[0].Title, "T1-19");
  EXPECT_EQ(parsed->Files[0].Tracks[1].Title, "T2-19");
}

// ---- Edits of CUE parts through the route

class CueEditTest : public testing::ScanFixture {
 protected:
  // The image and a sheet (a fixture's) in the library, scanned; the part
  // ids in track order.
  std::vector<int64_t> Album(const std::string& sheet, const std::string& image = "album.flac") {
    std::string dir = testutil::FixtureDir("cueedit");
    // The image keeps its own name because the sheet's FILE line refers to it by that name, while
    // the sheet is stored as album.cue whatever the fixture is called.
    fs::copy_file(dir + "/" + image, Lib() + "/" + image, fs::copy_options::overwrite_existing);
    fs::copy_file(dir + "/" + sheet, Sheet(), fs::copy_options::overwrite_existing);
    MustScan();
    return Parts();
  }
  // Plain files have no cue_path and are left out. The order by track number is what lets the
  // tests take parts[1] for track 2. A failed query gives an empty list, which the size check
  // after Album() reports.
  std::vector<int64_t> Parts() {
    auto rows = core_->Database().Query(
        "SELECT id FROM tracks WHERE cue_path IS NOT NULL AND cue_path <> '' ORDER BY "
        "track_number");
    auto ids =
        sqlite::Collect<int64_t>(std::move(rows), [](const sqlite::Stmt& r) { return r.Int(0); });
    return ids ? *ids : std::vector<int64_t>{};
  }
  std::string Sheet() const { return Lib() + "/album.cue"; }
  std::string SheetText() { return testutil::ReadText(Sheet()); }
  // Reads the database row, not the sheet, and requires that the row exists: the result is
  // dereferenced unchecked.
  Track Part(int64_t id) { return *core_->libraries().Track(Ctx(), id); }
  // A track that cannot be edited is reported in the answer's "errors" while the request as a
  // whole still succeeds, so the tests look at that list and not only at the status.
  Answer Patch(const std::vector<int64_t>& ids, const Json& changes) {
    return Call("PATCH", "/api/v1/tracks", DumpJSON(Json{{"ids", ids}, {"changes", changes}}));
  }
  int64_t Batches() {
    auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM journal_batches");
    // -1 rather than 0 on failure, so that a test expecting no batch cannot pass because the query
    // failed.
    return r ? r->Int(0) : -1;
  }
};

TEST_F(CueEditTest, TitleOfAPartAndItsUndo) {
  auto parts = Album("album.1252.cue");
  ASSERT_EQ(parts.size(), 3u);
  // This part has no TITLE line; its title is made from its number. The edit therefore has to
  // insert a line, not replace one.
  EXPECT_EQ(Part(parts[1]).title, "Piste 2");
  Answer a = Patch({parts[1]}, {{"title", "Nouveau"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json["errors"], Json::array()) << a.body;
  EXPECT_EQ(a.json["tracks"][0]["title"], "Nouveau");
  EXPECT_EQ(a.json["tracks"][0]["id"], parts[1]);

  std::string text = SheetText();
  EXPECT_TRUE(text.starts_with(kBOM));
  EXPECT_NE(text.find("  TRACK 02 AUDIO\r\n    TITLE \"Nouveau\"\r\n"), std::string::npos) << text;
  // Every line ends with CRLF.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    // A line feed at the very start would have nothing before it, and the index below would wrap
    // around.
    ASSERT_GT(at, 0u);
    EXPECT_EQ(text[at - 1], '\r');
  }
  // A part that was not edited keeps its accents although the sheet's encoding changed under it.
  EXPECT_EQ(Part(parts[0]).title, "Été");
  EXPECT_EQ(Parts(), parts);  // ids kept

  Json batch = Call("GET", "/api/v1/journal").json[0];
  Answer detail = Call("GET", "/api/v1/journal/" + std::to_string(batch["id"].get<int64_t>()));
  ASSERT_EQ(detail.json["entries"].size(), 1u);
  // The entry opens with the title the part has when the journal is read, which is already the new
  // one.
  EXPECT_EQ(detail.json["entries"][0]["description"],
            "Nouveau — Titre : « Piste 2 » → « Nouveau »");

  Answer undo =
      Call("POST", "/api/v1/journal/" + std::to_string(batch["id"].get<int64_t>()) + "/undo");
  ASSERT_EQ(undo.status, 200) << undo.body;
  EXPECT_EQ(undo.json["undone"], 1) << undo.body;
  EXPECT_EQ(Part(parts[1]).title, "Piste 2");
}

TEST_F(CueEditTest, NumbersYearsAndTheAlbumArtist) {
  auto parts = Album("album.utf8.cue");
  ASSERT_EQ(parts.size(), 3u);
  Answer five = Patch({parts[1]}, {{"trackNumber", 5}});
  ASSERT_EQ(five.json["errors"].size(), 1u) << five.body;
  EXPECT_EQ(five.json["errors"][0]["error"],
            "le numéro de piste d'un morceau de feuille .cue est fixé par la feuille");
  // The number the part already has is no change, so a form that sends back every field is
  // accepted.
  Answer two = Patch({parts[1]}, {{"trackNumber", 2}});
  EXPECT_EQ(two.json["errors"], Json::array()) << two.body;

  // The year is asked for one part but belongs to the album: it becomes a REM DATE line above
  // FILE, and the rows of all three parts must follow without another scan.
  Answer year = Patch({parts[0]}, {{"year", 1999}});
  ASSERT_EQ(year.json["errors"], Json::array()) << year.body;
  EXPECT_NE(SheetText().find("TITLE \"Album d'été\"\nREM DATE 1999\nFILE \"album.flac\" WAVE"),
            std::string::npos)
      << SheetText();
  for (int64_t id : parts) EXPECT_EQ(Part(id).year, 1999);

  Answer artist = Patch({parts[0]}, {{"albumArtist", "Autre"}});
  ASSERT_EQ(artist.json["errors"], Json::array()) << artist.body;
  // The line feed right before PERFORMER limits the match to a line without indentation, the
  // album's, not a track's.
  EXPECT_NE(SheetText().find("\nPERFORMER \"Autre\"\n"), std::string::npos);
  // Part 3 has no PERFORMER of its own and takes the album's; part 1 has one and keeps it.
  EXPECT_EQ(Part(parts[2]).artist, "Autre");
  EXPECT_EQ(Part(parts[0]).artist, "Zoé Bérard");
}

// The sheet reader keeps no comment for a part: a comment change on a part is
// that track's failure and leaves the sheet alone, while the plain file of
// the same request is edited.
TEST_F(CueEditTest, NoCommentOnAPart) {
  auto parts = Album("album.utf8.cue");
  ASSERT_EQ(parts.size(), 3u);
  fs::create_directories(Lib() + "/other");
  fs::copy_file(testutil::FixtureDir("edit") + "/song.flac", Lib() + "/other/plain.flac");
  MustScan();
  auto plain = core_->Database().QueryRow("SELECT id FROM tracks WHERE path LIKE '%/plain.flac'");
  ASSERT_TRUE(plain);
  const int64_t file = plain->Int(0);
  // Taken once, before the loop: the refused cases must come first in the table, since the last
  // case does change the sheet.
  const std::string sheet = SheetText();
  struct Case {
    const char* name;
    Json changes;
    bool refused;  // the part's failure, else both edited
  };
  const Case cases[] = {
      {"a comment", {{"comment", "Note"}}, true},
      {"a comment with a title", {{"comment", "Note"}, {"title", "Nouveau"}}, true},
      {"the empty comment it has is no change", {{"comment", ""}, {"title", "Nouveau"}}, false},
  };
  for (const Case& c : cases) {
    // One request for both tracks, so that the part's failure is seen not to stop the plain file's
    // edit.
    Answer a = Patch({parts[1], file}, c.changes);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    if (c.refused) {
      ASSERT_EQ(a.json["errors"].size(), 1u) << c.name << ": " << a.body;
      EXPECT_EQ(a.json["errors"][0]["id"], parts[1]) << c.name;
      EXPECT_EQ(a.json["errors"][0]["error"],
                "un morceau de feuille .cue ne peut pas porter de commentaire : la feuille n'en "
                "garde pas")
          << c.name;
      EXPECT_EQ(SheetText(), sheet) << c.name;
      // The title sent along with the refused comment is not applied either: a part's changes go
      // in together or not at all.
      EXPECT_EQ(Part(parts[1]).title, "Piste 2") << c.name;
      ASSERT_EQ(a.json["tracks"].size(), 1u) << c.name;
      EXPECT_EQ(a.json["tracks"][0]["id"], file) << c.name;
    } else {
      EXPECT_EQ(a.json["errors"], Json::array()) << c.name << ": " << a.body;
      EXPECT_EQ(Part(parts[1]).title, "Nouveau") << c.name;
      EXPECT_EQ(SheetText().find("COMMENT"), std::string::npos) << c.name;
    }
  }
  // The plain file took "Note" in the first two cases and lost it to the empty comment of the last
  // one.
  EXPECT_EQ(Part(file).comment, "");
  EXPECT_EQ(Part(file).title, "Nouveau");
}

TEST_F(CueEditTest, ALineBreakCannotAddAFile) {
  auto parts = Album("album.utf8.cue");
  ASSERT_EQ(parts.size(), 3u);
  Answer a = Patch({parts[0]}, {{"title", "Nouveau\r\nFILE \"x.wav\" WAVE"}});
  ASSERT_EQ(a.json["errors"], Json::array()) << a.body;
  auto sheet = cue::readCue(Sheet());
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->Files.size(), 1u);
  // A fresh scan reads the sheet from scratch: an extra FILE line would change the parts, and
  // their ids would no longer match.
  MustScan();
  EXPECT_EQ(Parts(), parts);
}

TEST_F(CueEditTest, Artwork) {
  auto parts = Album("album.utf8.cue");
  ASSERT_EQ(parts.size(), 3u);
  std::string sheet = SheetText();
  auto cover = testutil::ReadBytes(testutil::FixtureDir("edit") + "/cover.jpg");
  Answer a = Patch({parts[1]}, {{"artwork", Base64Encode(cover)}});
  ASSERT_EQ(a.json["errors"], Json::array()) << a.body;
  EXPECT_EQ(a.json["tracks"][0]["hasArtwork"], true);
  // An outside tool reads the picture back, so the check does not depend on the tag code that
  // wrote it.
  std::string list =
      RunCommand("metaflac --list --block-type=PICTURE " + ShellQuote(Lib() + "/album.flac")).out;
  EXPECT_NE(list.find("type: 3 (Cover (front))"), std::string::npos) << list;
  // Decodes the whole stream, to show that adding the picture left the audio intact.
  EXPECT_EQ(RunCommand("flac -s -t " + ShellQuote(Lib() + "/album.flac")).exit_code, 0);
  EXPECT_EQ(SheetText(), sheet);
  EXPECT_EQ(Batches(), 0);
  // The picture is stored in the image that the parts share, so a request for one part gives it to
  // all of them.
  for (int64_t id : parts) EXPECT_TRUE(Part(id).hasArtwork);
}

TEST_F(CueEditTest, NoArtworkForARawImage) {
  auto parts = Album("album.bin.cue", "album.bin");
  ASSERT_EQ(parts.size(), 3u);
  auto image = testutil::ReadBytes(Lib() + "/album.bin");
  auto cover = testutil::ReadBytes(testutil::FixtureDir("edit") + "/cover.jpg");
  // The title alone would be accepted; sent with a picture that the image cannot hold, it must not
  // be written either.
  Answer a = Patch({parts[0]}, {{"artwork", Base64Encode(cover)}, {"title", "X"}});
  ASSERT_EQ(a.json["errors"].size(), 1u) << a.body;
  EXPECT_EQ(
      a.json["errors"][0]["error"],
      "une image brute de CD ne peut pas porter de pochette : mets une image dans le dossier");
  EXPECT_EQ(testutil::ReadBytes(Lib() + "/album.bin"), image);
  EXPECT_EQ(Part(parts[0]).title, "Été");
}

TEST_F(CueEditTest, AnAlbumThatIsNoLongerOne) {
  auto parts = Album("album.utf8.cue");
  ASSERT_EQ(parts.size(), 3u);
  // As many files as the sheet has parts, added without a scan: the rows still describe the old
  // album when the edit arrives.
  for (const char* name : {"01.flac", "02.flac", "03.flac"}) {
    fs::copy_file(testutil::FixtureDir("edit") + "/song.flac", Lib() + "/" + name);
  }
  Answer a = Patch({parts[0]}, {{"title", "Nouveau"}});
  ASSERT_EQ(a.json["errors"].size(), 1u) << a.body;
  EXPECT_EQ(a.json["errors"][0]["error"], "la feuille .cue ne décrit plus cet album");
  // The sheet stays rewritten; the rows wait for the next scan.
  EXPECT_NE(SheetText().find("TITLE \"Nouveau\""), std::string::npos);
  EXPECT_EQ(Part(parts[0]).title, "Été");
  // Nothing is journaled, as no row changed: an entry would offer to undo a change that the
  // library does not show.
  EXPECT_EQ(Batches(), 0);
}

}  // namespace
}  // namespace sumbra
