#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cue/sheet.h"
#include "core/cue/text.h"
#include "tests/support/testutil.h"

namespace sumbra::cue {
namespace {

using testutil::FixtureDir;

TEST(DecodeCueText, Encodings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ascii", "TITLE \"x\"", "TITLE \"x\""},
      {"utf8", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"utf8 bom",
       "\xEF\xBB\xBF"
       "Caf\xC3\xA9",
       "Caf\xC3\xA9"},
      {"utf16le bom",
       std::string("\xFF\xFE"
                   "A\0\xE9\0",
                   6),
       "A\xC3\xA9"},
      {"utf16be bom", std::string("\xFE\xFF\0A\0\xE9", 6), "A\xC3\xA9"},
      {"utf16 odd byte dropped",
       std::string("\xFF\xFE"
                   "A\0B",
                   5),
       "A"},
      {"utf16 pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"utf16 lone high",
       std::string("\xFF\xFE\x3D\xD8"
                   "A\0",
                   6),
       "\xEF\xBF\xBD"
       "A"},
      {"utf16 lone low", std::string("\xFE\xFF\xDE\x00", 4), "\xEF\xBF\xBD"},
      {"windows-1252", "Caf\xE9 \x80", "Caf\xC3\xA9 \xE2\x82\xAC"},
      // An apostrophe before a letter is a valid Shift JIS kanji: still Windows-1252.
      {"windows-1252 apostrophe",
       "l\x92"
       "amour",
       "l\xE2\x80\x99"
       "amour"},
      {"windows-1252 apostrophe and capitals", "L\x92\xC9T\xC9 \xD3",
       "L\xE2\x80\x99\xC3\x89T\xC3\x89 \xC3\x93"},
      {"shift jis kana", "\x82\xB3\x82\xAD\x82\xE7", "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89"},
      // A BOM-less UTF-16 text is not recognised as such: its zero bytes
      // are plain characters to the legacy decoders.
      {"utf16 without bom", std::string("A\0\xE9\0", 4), std::string("A\0\xC3\xA9\0", 5)},
      {"gbk", "\xD4\xC2\xC1\xC1\xB4\xFA\xB1\xED",
       "\xE6\x9C\x88\xE4\xBA\xAE\xE4\xBB\xA3\xE8\xA1\xA8"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeCueText(c.bytes), c.want) << c.name;
}

// Each fixture is an iconv conversion of the UTF-8 sheet of the same text.
TEST(DecodeCueText, ConvertedSheetsGiveTheirTitles) {
  struct Case {
    const char* file;
    const char* reference;
  };
  const std::vector<Case> cases = {
      {"french.utf8-bom.cue", "french.utf8.cue"},
      {"french.cp1252.cue", "french.utf8.cue"},
      {"french.utf16le-bom.cue", "french.utf8.cue"},
      {"japanese.sjis.cue", "japanese.utf8.cue"},
      {"japanese.utf16be-bom.cue", "japanese.utf8.cue"},
      {"chinese.gbk.cue", "chinese.utf8.cue"},
      {"traditional.gbk.cue", "traditional.utf8.cue"},
      {"kana.sjis.cue", "kana.utf8.cue"},
      {"mixed.sjis.cue", "mixed.utf8.cue"},
  };
  std::string dir = FixtureDir("cue");
  for (const Case& c : cases) {
    auto want = readCue(dir + "/" + c.reference);
    auto got = readCue(dir + "/" + c.file);
    ASSERT_TRUE(want && got) << c.file;
    want->Path = got->Path;
    EXPECT_EQ(*got, *want) << c.file;
  }
  auto fr = readCue(dir + "/french.cp1252.cue");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->Title, "Été indien");
  EXPECT_EQ(fr->Performer, "Zoé Bérard");
  ASSERT_EQ(fr->Files.size(), 1u);
  EXPECT_EQ(fr->Files[0].Tracks[2].Title, "Noël à Cœur");
  auto jp = readCue(dir + "/japanese.sjis.cue");
  ASSERT_TRUE(jp);
  EXPECT_EQ(jp->Files[0].Tracks[0].Title, "桜坂");
}

TEST(CueFields, Split) {
  struct Case {
    std::string line, command, rest;
  };
  const std::vector<Case> cases = {
      {"  title  \"A b\"  ", "TITLE", "\"A b\""},
      {"\xEF\xBB\xBFREM GENRE Rock", "REM", "GENRE Rock"},
      {"TRACK", "TRACK", ""},
      {"TITLE\t\"x\"", "TITLE\t\"X\"", ""},  // a tab does not cut
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Fields f = cueFields(c.line);
    EXPECT_EQ(f.command, c.command) << c.line;
    EXPECT_EQ(f.rest, c.rest) << c.line;
  }
}

TEST(CueFileFields, NameAndType) {
  struct Case {
    std::string rest, name, type;
  };
  const std::vector<Case> cases = {
      {"\"Album \"live\".flac\" wave", "Album \"live\".flac", "WAVE"},
      {"\"a.bin\"", "a.bin", ""},
      {"\"a.bin", "\"a.bin", ""},
      {"My Album.wav WAVE", "My Album.wav", "WAVE"},
      {"album.wav", "album.wav", ""},
      {" album.wav", " album.wav", ""},
  };
  for (const Case& c : cases) {
    FileFields f = cueFileFields(c.rest);
    EXPECT_EQ(f.name, c.name) << c.rest;
    EXPECT_EQ(f.type, c.type) << c.rest;
  }
}

TEST(Unquote, Cases) {
  EXPECT_EQ(unquote("  \" a \"  "), "a");
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(unquote("\"a"), "\"a");
  EXPECT_EQ(unquote("\"\""), "");
}

TEST(CueSheetTime, Cases) {
  struct Case {
    const char* text;
    int64_t want;  // -1: not a valid time
  };
  const std::vector<Case> cases = {
      {"03:20:50", 15050},
      {"00:00:00", 0},
      {"99:59:74", 99 * 4500 + 59 * 75 + 74},
      {"00:60:00", -1},
      {"00:00:75", -1},
      {"-1:00:00", -1},
      {"00:00", -1},
      {"00:00:00:00", -1},
      {"a:00:00", -1},
      {"00::00", -1},
      {"", -1},
      {"99999999999999999999:00:00", -1},
      {"9223372036854775807:00:00", -1},
  };
  for (const Case& c : cases) {
    auto got = cueSheetTime(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      EXPECT_EQ(got.value_or(-1), c.want) << c.text;
    }
  }
}

TEST(ParseCue, Commands) {
  const std::string text =
      "REM GENRE \"Jazz\"\r\n"
      "REM DATE 1971\n"
      "REM DISCNUMBER 2/3\n"
      "SONGWRITER \"nobody\"\n"
      "TRACK 01 AUDIO\n"  // no file yet
      "PERFORMER \"Band\"\n"
      "FILE \"CD1\\Album.wav\" wave\n"
      "TITLE \"Album\"\n"  // before the first track: the album's
      "  TRACK 01 audio\n"
      "    TITLE \"One\"\n"
      "    SONGWRITER \"Writer\"\n"
      "    REM GENRE Pop\n"  // inside a track: ignored
      "    INDEX 00 00:00:00\n"
      "    INDEX 01 00:00:32\n"
      "    INDEX 01 00:01:00\n"  // a later INDEX 01 wins
      "  TRACK\n"                // nothing after the command: no track
      "  TRACK x DATA\n"
      "    INDEX 1 00:05:00\n"     // not "01"
      "    INDEX 01 00:05:00 x\n"  // three parts
      "    INDEX 01 00:99:00\n"    // not a time
      "    PERFORMER \"Guest\"\n";
  auto s = parseCue("/m/a.cue", text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Path, "/m/a.cue");
  EXPECT_EQ(s->Genre, "Jazz");
  EXPECT_EQ(s->Date, "1971");
  EXPECT_EQ(s->Disc, 2);
  EXPECT_EQ(s->Title, "Album");
  EXPECT_EQ(s->Performer, "Band");
  ASSERT_EQ(s->Files.size(), 1u);
  EXPECT_EQ(s->Files[0].Name, "CD1\\Album.wav");
  EXPECT_EQ(s->Files[0].Type, "WAVE");
  const std::vector<cueTrack> want = {
      {1, "AUDIO", "One", "", "Writer", 75},
      {0, "DATA", "", "Guest", "", -1},
  };
  EXPECT_EQ(s->Files[0].Tracks, want);
}

TEST(ParseCue, NoFileIsNoSheet) {
  EXPECT_FALSE(parseCue("a.cue", ""));
  EXPECT_FALSE(parseCue("a.cue", "TITLE \"x\"\nTRACK 01 AUDIO\n"));
  auto s = parseCue("a.cue", "FILE a.wav WAVE\nFILE \"b.wav\" WAVE");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Files.size(), 2u);
}

TEST(ParseCue, OverlongLineEndsTheReading) {
  std::string text = "FILE a.wav WAVE\nTRACK 01 AUDIO\nTITLE \"";
  text += std::string(kMaxLineBytes, 'x');
  text += "\"\nTRACK 02 AUDIO\n";
  auto s = parseCue("a.cue", text);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Files[0].Tracks.size(), 1u);
  EXPECT_EQ(s->Files[0].Tracks[0].Title, "");
}

TEST(ReadCue, SizeLimit) {
  testutil::TempDir dir;
  std::string head = "FILE a.wav WAVE\nREM ";
  std::string at_limit = head + std::string(kMaxSheetBytes - head.size(), 'x');
  testutil::WriteText(dir / "limit.cue", at_limit);
  testutil::WriteText(dir / "over.cue", at_limit + "x");
  EXPECT_TRUE(readCue(dir / "limit.cue"));
  EXPECT_FALSE(readCue(dir / "over.cue"));
  EXPECT_FALSE(readCue(dir / "missing.cue"));
  EXPECT_FALSE(readCue(dir.path()));  // a folder
}

// Every prefix of a sheet parses to a sheet with what its lines hold so far,
// or to nothing before the FILE line; never more tracks than the whole.
TEST(ParseCue, TruncatedPrefixes) {
  for (const char* name : {"french.cp1252.cue", "japanese.utf16be-bom.cue", "chinese.gbk.cue"}) {
    std::string bytes = testutil::ReadText(FixtureDir("cue") + "/" + name);
    auto whole = parseCue(name, decodeCueText(bytes));
    ASSERT_TRUE(whole) << name;
    bool seen_sheet = false;
    for (size_t n = 0; n <= bytes.size(); ++n) {
      auto s = parseCue(name, decodeCueText(std::string_view(bytes).substr(0, n)));
      if (!s) {
        EXPECT_FALSE(seen_sheet) << name << " at " << n;
        continue;
      }
      seen_sheet = true;
      ASSERT_EQ(s->Files.size(), 1u);
      EXPECT_LE(s->Files[0].Tracks.size(), whole->Files[0].Tracks.size());
    }
    EXPECT_TRUE(seen_sheet);
  }
}

}  // namespace
}  // namespace sumbra::cue
