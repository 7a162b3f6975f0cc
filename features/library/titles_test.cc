#include "features/library/titles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sumbra {
namespace {

struct Case {
  const char* path;
  const char* title;
  int year;
};

TEST(TitleFromFileName, Names) {
  const Case cases[] = {
      {"D:\\Films\\Night.Harbour.1999.1080p.BluRay.x264.mkv", "Night Harbour", 1999},
      {"/films/Policier/Night.Harbour.1999.1080p.BluRay.x264.mkv", "Night Harbour", 1999},
      // Both years count; the last one wins.
      {"City 2049 (2017).mkv", "City 2049", 2017},
      {"Title (2004) 2010.mkv", "Title (2004)", 2010},
      // A year opening the name is part of the title.
      {"2001 Nights (1968).mkv", "2001 Nights", 1968},
      {"1917.mkv", "1917", 0},
      // Years glued to letters or digits never count.
      {"Title2019.mkv", "Title2019", 0},
      {"Film 12019.mkv", "Film 12019", 0},
      // A release tag before the year cuts earlier.
      {"Movie.1080p.2019.mkv", "Movie", 2019},
      // A tag opening the name cuts nothing, and no later tag is looked at.
      {"HD Movie.mkv", "HD Movie", 0},
      {"HD Movie 720p.mkv", "HD Movie 720p", 0},
      {"Sea Wars - Episode IV (1977).mkv", "Sea Wars", 1977},
      {"Best of Vol..mkv", "Best of Vol.", 0},
      {"Film....mkv", "Film", 0},
      {"A.B.C..avi", "A B C", 0},
      {"Mr. Smith Goes.mkv", "Mr. Smith Goes", 0},
      // Nothing left after the cut: the whole name, with the year.
      {"(2004).mkv", "(2004)", 2004},
      {"[Group] Title 2010.mkv", "Group] Title", 2010},
      {"Some_Film_2003_FRENCH.avi", "Some Film", 2003},
      {"No extension", "No extension", 0},
      {"Un film - suite.mkv", "Un film", 0},
      {" - Début.mkv", "Début", 0},
      {"Dr. No (1962).mkv", "Dr. No", 1962},
  };
  for (const Case& c : cases) {
    NameTitle got = titleFromFileName(c.path);
    EXPECT_EQ(got.title, c.title) << c.path;
    EXPECT_EQ(got.year, c.year) << c.path;
  }
}

TEST(DiscTitleFromFileName, Names) {
  const Case cases[] = {
      {"/dvd/Le Jardin (2001) [PAL DVD9].iso", "Le Jardin", 2001},
      {"Le Film (par les auteurs) DVD9.iso", "Le Film", 0},
      {"Best of Vol..iso", "Best of Vol", 0},
      // Nothing left: the file-name rule decides, year included.
      {"(2004).iso", "(2004)", 2004},
      {"C:\\Films\\Le Jardin\\Le Jardin.dvd", "Le Jardin", 0},
      {"/films/Movie/Movie.dvd", "Movie", 0},
      {"Film (Director Cut 2004) NTSC.iso", "Film", 2004},
      {"Concert (By The Band) [Bonus].iso", "Concert", 0},
      {"Grand.Bleu.PAL.DVD5.iso", "Grand Bleu", 0},
  };
  for (const Case& c : cases) {
    NameTitle got = discTitleFromFileName(c.path);
    EXPECT_EQ(got.title, c.title) << c.path;
    EXPECT_EQ(got.year, c.year) << c.path;
  }
}

TEST(TrimTitle, FinalDot) {
  EXPECT_EQ(trimTitle("  -Title. . "), "Title");
  EXPECT_EQ(trimTitle("Ocean's Eleven Jr."), "Ocean's Eleven Jr.");
  EXPECT_EQ(trimTitle("S.W.A.T."), "S.W.A.T.");
  EXPECT_EQ(trimTitle("(Title)"), "Title)");
  EXPECT_EQ(trimTitle("..."), "");
  EXPECT_FALSE(keepsFinalDot("Film."));
  EXPECT_TRUE(keepsFinalDot("vs."));
  EXPECT_FALSE(keepsFinalDot("A - ."));
}

TEST(NormalizeTitle, LettersAndDigitsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Amélie (2001)", "amelie 2001"},
      {"Spider-Man: No Way Home", "spider man no way home"},
      {"L'Été", "l ete"},
      {"  Ça   va ?! ", "ca va"},
      {"", ""},
      {"?!...", ""},
      // Letters of any script and decimal digits of any script stay.
      {"Город ٣", "город ٣"},
      {"千と千尋の神隠し", "千と千尋の神隠し"},
      // Other numbers are not decimal digits.
      {"Rocky Ⅳ ²", "rocky"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeTitle(in), want) << in;
}

TEST(SameTitle, StrictAndLoose) {
  struct Case {
    const char* a;
    const char* b;
    bool loose;
    bool want;
  };
  const Case cases[] = {
      {"Amélie", "AMELIE", false, true},
      {"The Lord of the Rings", "The Lord of the Rings: The Two Towers", true, true},
      {"The Lord of the Rings", "The Lord of the Rings: The Two Towers", false, false},
      {"The Matrix", "The Matrix Reloaded", true, true},
      {"Reloaded: The Matrix", "The Matrix", true, true},
      // The shorter one needs two words.
      {"Alien", "Alien Resurrection", true, false},
      {"Alien Resurrection", "Alien", true, false},
      // Only at a word boundary, only at the start or the end.
      {"The Matrix", "The Matrixx", true, false},
      {"The Matrix", "Enter The Matrix Now", true, false},
      {"", "", false, false},
      {"", "Film", true, false},
      {"?!", "?!", false, false},
      {"Spider-Man", "spider man", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameTitle(c.a, c.b, c.loose), c.want) << c.a << " | " << c.b << " " << c.loose;
  }
}

TEST(TitleVariants, Order) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"Blade Runner (Director's Cut) [1982]",
       V{"Blade Runner", "1982", "Blade Runner ( ) [1982]"}},
      {"Nikita (La Femme Nikita aka Nikita)",
       V{"Nikita", "La Femme Nikita", "Nikita (La Femme Nikita aka Nikita)"}},
      {"Mission Impossible - Dead Reckoning",
       V{"Mission Impossible - Dead Reckoning", "Mission Impossible", "Dead Reckoning"}},
      {"Spider-Man: Far From Home", V{"Spider-Man: Far From Home"}},
      {"Léon aka The Professional", V{"Léon aka The Professional"}},
      {"Alien 1", V{"Alien"}},
      {"Title (unclosed", V{"Title", "Title (unclosed"}},
      // A bracket opening the text is not cut.
      {"(Untitled", V{"Untitled"}},
      {"Avatar Extended Collector's Edition 3D", V{"Avatar"}},
      {"", V{}},
      {"X", V{}},
      {"Heat [HD] [IMAX]", V{"Heat", "Heat [ ] [ ]"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(titleVariants(in), want) << in;
}

TEST(AlternateTitles, AfterTheDash) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"/films/Le Fabuleux Destin d'Amélie Poulain - Amélie (2001) 1080p.mkv", V{"Amélie"}},
      {"/films/Night.Harbour.1999.mkv", V{}},
      {"Original - Second [Extra] - Third.x264.mkv", V{"Second", "Third"}},
      // The tag cuts before its delimiter; what is left must hold a letter
      // and more than one character.
      {"A - 1080p - 2001 - B - Good.FRENCH.mkv", V{"Good"}},
      {"C:\\Films\\Un - Deux.avi", V{"Deux"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(alternateTitles(in), want) << in;
}

TEST(ReleasedAround, AYearEitherSide) {
  auto claim = [](const char* time) { return Json{{"time", time}, {"precision", 11}}; };
  for (int year : {2000, 2001, 2002}) {
    std::vector<Json> claims{claim("+2001-04-25T00:00:00Z")};
    EXPECT_TRUE(releasedAround(claims, year)) << year;
  }
  std::vector<Json> claims{claim("+2001-04-25T00:00:00Z")};
  EXPECT_FALSE(releasedAround(claims, 1999));
  EXPECT_FALSE(releasedAround(claims, 2003));
  std::vector<Json> odd{claim("+0001-00-00T00:00:00Z"), claim("+20"), Json("2001"),
                        Json{{"time", 2001}}, claim("x2001")};
  EXPECT_FALSE(releasedAround(odd, 2001));
  EXPECT_TRUE(releasedAround(odd, 2));   // "+0001" is year 1 …
  EXPECT_FALSE(releasedAround(odd, 3));  // … and counts only near it
  odd.push_back(claim("2002-01-01T00:00:00Z"));
  EXPECT_TRUE(releasedAround(odd, 2001));
  EXPECT_FALSE(releasedAround({}, 2001));
}

TEST(ArticleIsFilm, Qualifiers) {
  struct Case {
    const char* article;
    const char* title;
    int year;
    bool want;
  };
  const Case cases[] = {
      {"Heat (1995 film)", "Heat", 1995, true},
      {"Heat (1986 film)", "Heat", 1995, false},
      {"Heat (1986 film)", "Heat", 0, true},
      {"Heat (magazine)", "Heat", 1995, false},
      {"Heat (magazine)", "Heat", 0, false},
      {"Heat", "Heat", 1995, true},
      {"Heat", "Heat", 0, true},
      {"Heat (film)", "Heat", 1995, true},
      {"Heat (American film)", "heat", 1995, true},
      {"Heat Wave (1995 film)", "Heat", 1995, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(articleIsFilm(c.article, c.title, c.year), c.want) << c.article << " " << c.year;
  }
}

}  // namespace
}  // namespace sumbra
