#include "core/subtitles/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/subtitles/parse.h"
#include "tests/support/testutil.h"

namespace sumbra::subtitles {
namespace {

using testutil::FixtureDir;

std::string Read(const std::string& name) {
  auto b = io::ReadFile(FixtureDir("subtitles") + "/" + name);
  EXPECT_TRUE(b) << name << ": " << b.error().Text();
  return b ? std::string(b->begin(), b->end()) : "";
}

TEST(ToUTF8, Encodings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii", "Hi", "Hi"},
      {"utf8 kept", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      // After a UTF-8 mark nothing is checked.
      {"utf8 mark, rest unchecked", "\xEF\xBB\xBF\xFFok", "\xFFok"},
      {"utf16le",
       std::string("\xFF\xFE"
                   "A\0\xE9\0",
                   6),
       "A\xC3\xA9"},
      {"utf16be", std::string("\xFE\xFF\0A\x20\xAC", 6), "A\xE2\x82\xAC"},
      {"utf16 odd byte dropped",
       std::string("\xFF\xFE"
                   "A\0B",
                   5),
       "A"},
      {"utf16 mark alone", "\xFF\xFE", ""},
      // Surrogates are never joined: a pair is two replacement characters.
      {"utf16 pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf16 lone low", std::string("\xFE\xFF\xDE\x00", 4), "\xEF\xBF\xBD"},
      {"windows-1252 euro and apostrophe", "5 \x80 l\x92\xE9t\xE9",
       "5 \xE2\x82\xAC l\xE2\x80\x99\xC3\xA9t\xC3\xA9"},
      // The five bytes Windows-1252 leaves undefined are C1 controls.
      {"windows-1252 undefined bytes", "\x81\x8D\x8F\x90\x9D",
       "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"windows-1252 last of the table", "\x9F\xFF", "\xC5\xB8\xC3\xBF"},
      // A lone surrogate encoded in UTF-8 is not valid UTF-8.
      {"encoded surrogate is no utf8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(toUTF8(c.bytes), c.want) << c.name;
}

// The same text in every encoding an author may have used gives the same cues.
TEST(ToUTF8, ConvertedFilesGiveTheSameCues) {
  std::vector<Cue> want = parseSubtitles(Read("french.utf8.srt"));
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(want[0].Text, "Ça coûte 5 €, l’été.");
  EXPECT_EQ(want[1].Text, "Noël à Cœur\n— « Oui » …");
  for (const char* name : {"french.utf8-bom.srt", "french.cp1252.srt", "french.utf16le-bom.srt",
                           "french.utf16be-bom.srt"}) {
    std::vector<Cue> got = parseSubtitles(Read(name));
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].Start, want[i].Start) << name;
      EXPECT_EQ(got[i].End, want[i].End) << name;
      EXPECT_EQ(got[i].Text, want[i].Text) << name;
    }
  }
}

TEST(ToUTF8, CharacterOutsideThePlaneIsTwoReplacements) {
  std::vector<Cue> got = parseSubtitles(Read("astral.utf16le-bom.srt"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "A \xEF\xBF\xBD\xEF\xBF\xBD B");
}

}  // namespace
}  // namespace sumbra::subtitles
