/*
 * Checks the naming functions with tables of inputs and expected results, plus a few direct
 * assertions. Audio and Video build bare tracks in memory, so the paths need not exist on disk.
 * The tables feed messyReasons, proposeName and sanitizeFileName, while the smaller text tools are
 * called one by one. Many rows sit just at or beside a limit, so a changed threshold or step order
 * shows up here.
 */
#include "features/organize/naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/library/library.h"

namespace sumbra {
namespace {

// The empty default title makes proposeName fall back on the file name, and keeps messyReasons
// from reporting a generic name.
Track Audio(std::string path, std::string title = "") {
  Track t;
  t.path = std::move(path);
  t.mediaType = "audio";
  t.title = std::move(title);
  return t;
}

Track Video(std::string path) {
  Track t;
  t.path = std::move(path);
  t.mediaType = "video";
  return t;
}

// Cuts the shared prefix off each code so that the tables stay short. The order is kept, so the
// tests also fix the order in which reasons are reported.
std::vector<std::string> Codes(const std::vector<msg::Msg>& reasons) {
  std::vector<std::string> out;
  for (const msg::Msg& m : reasons)
    out.push_back(m.Code().substr(std::string("rename.reason.").size()));
  return out;
}

TEST(NamingTest, MessyReasons) {
  struct Case {
    std::string name;
    Track track;
    std::vector<std::string> reasons;
  };
  // Rows pair up around the limits: "Artist_-_Song" has 13 bytes, one over the 12 allowed, while
  // "A_B" gets the milder reason. "ABC DEFG" has seven letters, one too few to count as shouting.
  // A leading dash is reported, a trailing one is not.
  const Case cases[] = {
      {"Artist_-_Song", Audio("/m/Artist_-_Song.mp3"), {"dotsUnderscores"}},
      {"A_B", Audio("/m/A_B.mp3"), {"underscores"}},
      {"My.Song", Audio("/m/My.Song.mp3"), {}},
      {"Track 01", Audio("/m/Track 01.mp3", "Real Song"), {"generic"}},
      {"Track 01", Audio("/m/Track 01.mp3"), {}},
      {"Track 01", Audio("/m/Track 01.mp3", "Piste 3"), {}},
      {"THE SONG TITLE", Audio("/m/x.mp3"), {"upper"}},
      {"ABC DEFG", Audio("/m/x.mp3"), {}},
      {"Song-", Audio("/m/x.mp3"), {}},
      {"-Song", Audio("/m/x.mp3"), {"spaces"}},
      {" Song", Audio("/m/x.mp3"), {"spaces"}},
      {"Song  Title", Audio("/m/x.mp3"), {"spaces"}},
      {"Night.Harbour.1999.1080p", Video("/m/x.mkv"), {"dotsUnderscores", "videoTags"}},
      {"Song%20Name", Audio("/m/x.mp3"), {"encoded"}},
      {"Song (www.example.com)", Audio("/m/x.mp3"), {"site"}},
      {"Song 320kbps", Audio("/m/x.mp3"), {"audioTags"}},
      {"Film 1080p", Audio("/m/x.mp3"), {}},  // video mentions are for videos
      {"Song FLAC", Video("/m/x.mkv"), {}},   // and audio mentions for the rest
      {"01_-_ARTIST_-_SOME_SONG_NAME_320kbps", Audio("/m/x.mp3"), {"dotsUnderscores", "audioTags"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Codes(messyReasons(c.name, c.track)), c.reasons) << c.name;
  }
  // The message source writes "%%20"; the text shown must hold a single percent sign.
  EXPECT_EQ(messyReasons("a%20b", Audio("/m/x.mp3")).front().French(), "caractères codés (%20…)");
}

TEST(NamingTest, ProposeAudioName) {
  // Gives a track full tags, so that the name is built from them and "file.flac" plays no part.
  auto tagged = [](std::string title, int number, int disc, std::string artist,
                   std::string album_artist) {
    Track t = Audio("/m/A/file.flac", std::move(title));
    t.trackNumber = number;
    t.discNumber = disc;
    t.artist = std::move(artist);
    t.albumArtist = std::move(album_artist);
    return t;
  };
  struct Case {
    int discs;
    Track track;
    std::string want;
  };
  // The first row shows the disc prefix, which needs an album of more than one disc. "A" against
  // "a" shows that the artist comparison ignores case, and "What? Now: yes" that the finished name
  // is sanitized.
  const Case cases[] = {
      {2, tagged("Song", 3, 2, "A", "A"), "2-03 - Song"},
      {1, tagged("Song", 3, 1, "A", "A"), "03 - Song"},
      {1, tagged("Song", 3, 1, "A", "Various"), "03 - A - Song"},
      {1, tagged("Song", 3, 1, "A", "a"), "03 - Song"},
      {1, tagged("Song", 0, 0, "A", "A"), "A - Song"},
      {1, tagged("What? Now: yes", 7, 1, "A", "A"), "07 - What Now - yes"},
      {1, Audio("/m/01_-_ARTIST_-_SOME_SONG_NAME_320kbps.mp3"), "01 - Artist - Some Song Name"},
      {1, Audio("/m/artist-song.mp3"), "Artist - Song"},
      {1, Audio("/m/some.name.here.mp3"), "Some Name Here"},
      {1, Audio("/m/01 - ARTIST NAME - THE SONG.mp3"), "01 - Artist Name - The Song"},
      // A title equal to the name, or generic, is no better than the name.
      {1, Audio("/m/some.name.here.mp3", "some.name.here"), "Some Name Here"},
      {1, Audio("/m/01-intro.mp3", "Track 1"), "01 - Intro"},
  };
  for (const Case& c : cases) EXPECT_EQ(proposeName(c.discs, c.track), c.want) << c.track.path;
}

TEST(NamingTest, ProposeVideoName) {
  struct Case {
    std::string path;
    std::string title;
    int year;
    std::string want;
  };
  // Each row exercises one step: capitals and a release tag, the double dot as a dash, a year
  // found only in brackets, a group name dropped, the stored year as fallback, and an unclosed
  // bracket cut off.
  const Case cases[] = {
      {"/v/NIGHT.HARBOUR.1999.1080p.mkv", "", 0, "Night Harbour (1999)"},
      {"/v/The.Night.Harbour..Part.Two.2010.mkv", "", 0, "The Night Harbour - Part Two (2010)"},
      {"/v/Night Harbour [2010].mkv", "", 0, "Night Harbour (2010)"},
      {"/v/Night Harbour [Group].mkv", "", 0, "Night Harbour"},
      {"/v/Film.mkv", "", 2004, "Film (2004)"},
      {"/v/Film (Director.mkv", "", 0, "Film"},
  };
  for (const Case& c : cases) {
    Track t = Video(c.path);
    t.title = c.title;
    t.year = c.year;
    EXPECT_EQ(proposeName(1, t), c.want) << c.path;
  }
}

TEST(NamingTest, SanitizeFileName) {
  struct Case {
    std::string in, want;
  };
  // The 179-letter row is 182 bytes long: dropping "b" leaves 181, and trimming the space and dot
  // then gives 179, below the limit. "CON" passes unchanged.
  const Case cases[] = {
      {"Live/Best: Night?", "Live-Best - Night"},
      {"a*b<c>", "abc"},
      {"a:b\\c|d\"e\"", "a-b-c-d'e'"},
      {"  .tab\there\n  ", "tabhere"},
      {"x\xC2\x85y", "xy"},  // U+0085, a C1 control
      {std::string(200, 'a'), std::string(180, 'a')},
      {std::string(179, 'a') + " .b", std::string(179, 'a')},
      {"...", ""},
      {"CON", "CON"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeFileName(c.in), c.want) << c.in;
  // Each "é" takes two bytes, so 100 of them make 200 bytes and exactly 90 fit in 180.
  std::string e;
  for (int i = 0; i < 100; ++i) e += "é";
  std::string want;
  for (int i = 0; i < 90; ++i) want += "é";
  EXPECT_EQ(sanitizeFileName(e), want);
  // An odd byte count: the cut never splits a character.
  std::string odd = "a" + e;
  // Here 201 bytes shrink two at a time past 180 to 179: the "a" and 89 whole characters.
  std::string got = sanitizeFileName(odd);
  EXPECT_EQ(got, "a" + want.substr(0, 178));
}

TEST(NamingTest, TextTools) {
  EXPECT_EQ(titleCase("  hello   wORLD  élan"), "Hello World Élan");
  EXPECT_EQ(titleCase(""), "");
  EXPECT_TRUE(isShouting("ÉCOUTE MOI"));
  EXPECT_FALSE(isShouting("ABC DEFG"));
  EXPECT_FALSE(isShouting("ABCDEFGh"));
  // Needs all the steps in turn: empty brackets become spaces, the dashes they separated merge,
  // and the separators at both ends are trimmed.
  EXPECT_EQ(tidySeparators("-- Song () -- - Name  [ ] ._"), "Song - Name");
  EXPECT_EQ(tidyTitle("THE LONG SONG"), "The Long Song");
  EXPECT_EQ(tidyTitle("Short SONG"), "Short SONG");
  EXPECT_EQ(cutUnclosed("Film [x] (Dir"), "Film [x] ");
  // The unclosed "[" is handled first and takes the closed "(y)" after it along.
  EXPECT_EQ(cutUnclosed("Film [x (y)"), "Film ");
  // The first year is skipped for standing at the start; the second occupies bytes 10 to 13, the
  // end being exclusive.
  EXPECT_EQ(lastYear("1999 Film 2001 x"), (std::pair<size_t, size_t>{10, 14}));
  EXPECT_FALSE(lastYear("1999"));
  EXPECT_FALSE(lastYear("Film2001"));
}

}  // namespace
}  // namespace sumbra
