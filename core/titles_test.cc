#include "core/titles.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sumbra
