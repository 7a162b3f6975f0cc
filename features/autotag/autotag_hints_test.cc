// The guesses of auto-tagging from file names, folders and tags, and the
// scoring of files against a release's tracks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/autotag/autotag.h"
#include "features/autotag/musicbrainz.h"
#include "features/library/library.h"
#include "features/library/titles.h"

namespace sumbra {
namespace {

// Both separators of a path, so that every folder case runs twice.
std::string withSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Three digits split into disc and track, so 215 is disc 2, track 15, but 007 starts with a zero
// and is track 7. Four digits, as in 1999, stay in the title, and a name that is nothing but a
// number keeps it as its title, with track 0. The dot of Album.d belongs to a folder and must not
// be taken for an extension.
TEST(AutoTagHintsTest, FileTitle) {
  struct Case {
    const char* name;
    int disc, number;
    const char* title;
  } cases[] = {
      {"01 - Intro.flac", 0, 1, "Intro"},
      {"1-05 Song.mp3", 1, 5, "Song"},
      {"2.03. Song.mp3", 2, 3, "Song"},
      {"105 Title.ogg", 1, 5, "Title"},
      {"215 Title.ogg", 2, 15, "Title"},
      {"99 Luftballons.mp3", 0, 99, "Luftballons"},
      {"01_Intro.wav", 0, 1, "Intro"},
      {"07) Coda.m4a", 0, 7, "Coda"},
      {"07.flac", 0, 0, "07"},
      {"1999 - Song.mp3", 0, 0, "1999 - Song"},
      {"Mr. Jones.mp3", 0, 0, "Mr. Jones"},
      {"  007 Bond.mp3", 0, 7, "Bond"},
      {"Music\\Album\\03 - Song.flac", 0, 3, "Song"},
      {"/music/Album.d/03 - Song.flac", 0, 3, "Song"},
      {"Album.d\\Notes", 0, 0, "Notes"},
  };
  for (const auto& c : cases) {
    FileTitle got = fileTitle(c.name, "");
    EXPECT_EQ(got.disc, c.disc) << c.name;
    EXPECT_EQ(got.track, c.number) << c.name;
    EXPECT_EQ(got.title, c.title) << c.name;
  }
}

// Numbers are read at the start of the name, then the prefix is cut from what is left. "Artist -
// 03 - Song" starts with the prefix, so the track stays 0 and 03 remains in the title. Letter case
// does not matter to the prefix, and an en dash may follow it.
TEST(AutoTagHintsTest, FileTitlePrefixIsCutAfterTheNumbers) {
  struct Case {
    const char* name;
    const char* prefix;
    int number;
    const char* title;
  } cases[] = {
      {"abba - Waterloo.mp3", "ABBA", 0, "Waterloo"},
      {"03 - Artist - Song.mp3", "Artist", 3, "Song"},
      {"Artist - 03 - Song.mp3", "Artist", 0, "03 - Song"},
      {"03 Élodie – Été.mp3", "ÉLODIE", 3, "Été"},
      {"01 AB.mp3", "ABBA", 1, "AB"},  // a prefix longer than the title cuts nothing
  };
  for (const auto& c : cases) {
    FileTitle got = fileTitle(c.name, c.prefix);
    EXPECT_EQ(got.track, c.number) << c.name;
    EXPECT_EQ(got.title, c.title) << c.name;
  }
}

// folderHints goes up one level from a disc folder, takes a year off the name, then splits it at
// the first " - ". "Artist - Album (2003 Remaster)\CD2" thus gives 2003, then Artist and Album.
// "Artist - 1999 - Album" has no year at either end; after the split the album part is "1999 -
// Album", and a second match takes the year off it. Without a dash the artist is the parent
// folder's name, as with Films.
TEST(AutoTagHintsTest, FolderHints) {
  struct Case {
    const char* folder;
    const char* artist;
    const char* album;
    int year;
  } cases[] = {
      {"Music\\Artist\\1999 - Album", "Artist", "Album", 1999},
      {"Music\\Artist - Album (2003 Remaster)\\CD2", "Artist", "Album", 2003},
      {"Music\\Artist - 1999 - Album", "Artist", "Album", 1999},
      {"Music\\Importés\\Album", "", "Album", 0},
      {"Music\\Films\\2001 A Space Odyssey", "Films", "A Space Odyssey", 2001},
      {"Music\\Artist\\[1984] Album", "Artist", "Album", 1984},
      {"Music\\Artist\\1984 – Album", "Artist", "Album", 1984},
      {"Music\\Artist\\Album [2010]", "Artist", "Album", 2010},
      {"Album", "", "Album", 0},
  };
  for (const auto& c : cases) {
    for (const std::string& folder : {std::string(c.folder), withSlashes(c.folder)}) {
      FolderHints got = folderHints(folder);
      EXPECT_EQ(got.artist, c.artist) << folder;
      EXPECT_EQ(got.album, c.album) << folder;
      EXPECT_EQ(got.year, c.year) << folder;
    }
  }
  // A drive's root and this platform's root name no artist.
  for (const char* folder : {"D:\\Album", "/Album"}) {
    // pathParent gives "D:\" and "/" here, and the last element of either is "/", which
    // folderHints clears as an artist.
    FolderHints got = folderHints(folder);
    EXPECT_EQ(got.artist, "") << folder;
    EXPECT_EQ(got.album, "Album") << folder;
  }
}

TEST(AutoTagHintsTest, Majority) {
  EXPECT_EQ(majority({"Abba", "ABBA ", "Queen", "abba"}), "Abba");
  EXPECT_EQ(majority({"Queen", "Abba"}), "Queen");
  EXPECT_EQ(majority({"", " "}), "");
  EXPECT_EQ(majority({"Élodie", "Queen", "ELODIE", "Queen", "elodie"}), "Élodie");
  EXPECT_EQ(majority({}), "");
}

Track At(std::string path, int year = 0) {
  Track t;
  t.path = std::move(path);
  t.year = year;
  t.mediaType = "audio";
  return t;
}

TEST(AutoTagHintsTest, YearVotesTieToTheSmallerYear) {
  std::vector<Track> tracks;
  for (int i = 0; i < 10; ++i) {
    // Four votes for 1991, four for 1990, and the two untagged tracks vote for their folder's
    // 1992. The votes are walked from the smallest year and a later one needs strictly more, so
    // 1990 wins though 1991 was met first.
    int year = i < 4 ? 1991 : i < 8 ? 1990 : 0;
    Track t = At("/m/Artist/1992 - Album/" + std::to_string(i) + ".flac", year);
    t.artist = "Artist";
    t.album = "Album";
    tracks.push_back(t);
  }
  AutoTagHints h = autoTagHints(tracks);
  EXPECT_EQ(h.year, 1990);
  EXPECT_EQ(h.artist, "Artist");
  EXPECT_EQ(h.album, "Album");
}

TEST(AutoTagHintsTest, HintsFromTheFolderWithoutTags) {
  std::vector<Track> tracks = {At("/m/Artist - Album/01.flac"), At("/m/Artist - Album/02.flac")};
  AutoTagHints h = autoTagHints(tracks);
  EXPECT_EQ(h.artist, "Artist");
  EXPECT_EQ(h.album, "Album");
  EXPECT_EQ(h.year, 0);

  // The album artist before the artist, a CUE part by its image's folder.
  Track part = At("/m/Other/x.flac/1");
  // Read from path, the folder would be x.flac, with Other as the artist and x.flac as the album.
  part.file = "/m/Vento Sul - Mar Aberto (1999)/image.flac";
  part.artist = "Convidado";
  part.albumArtist = "Vento Sul";
  h = autoTagHints({part});
  EXPECT_EQ(h.artist, "Vento Sul");
  EXPECT_EQ(h.album, "Mar Aberto");
  EXPECT_EQ(h.year, 1999);
}

// Titles equal once a bracketed or disc suffix is dropped score 0.95, even when the disc numbers
// differ. A title that begins the other scores 0.6 plus 0.3 times the share it covers, 9 of 19
// characters for Yesterday. One edit over 9 characters costs 1/9.
TEST(AutoTagScoreTest, TitleSimilarity) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {"Help", "Help!", 1},
      {"Abbey Road (Remastered)", "Abbey Road", 0.95},
      {"Yesterday", "Yesterday Once More", 0.6 + 0.3 * 9 / 19},
      {"Something", "Somthing", 1 - 1.0 / 9},
      {"", "Something", 0},
      {"Something", "!!", 0},
      {"Album - CD 2", "Album disc 1", 0.95},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(titleSimilarity(c.a, c.b), c.want, 1e-9) << c.a << " / " << c.b;
  }
}

// A swap of two neighbours costs 1, but a swapped pair is not edited again: "ca" to "abc" is 3,
// where a swap and an insertion between would give 2. Characters are counted, not bytes, so été is
// 2 away from ete.
TEST(AutoTagScoreTest, EditDistance) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"abcd", "acbd", 1}, {"ca", "abc", 3},         {"", "abc", 3},
      {"été", "ete", 2},   {"kitten", "sitting", 3}, {"same", "same", 0},
      {"abc", "", 3},      {"badcfe", "abcdef", 3},  {"xabcdy", "xbacdy", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(editDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
}

MBRelease Release(int tracks, int discs = 1) {
  MBRelease r;
  r.info.id = "rel";
  for (int d = 1; d <= discs; ++d) {
    for (int n = 1; n <= tracks; ++n) {
      r.tracks.push_back({.disc = d,
                          .number = n,
                          .title = "Song " + std::to_string(d) + "-" + std::to_string(n),
                          .artist = "A",
                          .lengthMs = 200000 + 10000 * n});
    }
  }
  return r;
}

TEST(AutoTagScoreTest, PairScore) {
  MBTrack t{.disc = 1, .number = 3, .title = "Cais", .artist = "A", .lengthMs = 200000};
  FileFacts same{.titles = {"Cais"}, .disc = 1, .number = 3, .durationMs = 198000};
  EXPECT_NEAR(pairScore(same, 1, t), 1, 1e-9);
  // Without a duration the title weighs 0.7 and the number 0.3; number 4 against 3 loses the 0.3.
  FileFacts noDuration{.titles = {"Cais"}, .disc = 1, .number = 4};
  EXPECT_NEAR(pairScore(noDuration, 1, t), 0.7, 1e-9);
  // No disc on the file: the number counts on a single-disc release, or on
  // the first disc of several.
  FileFacts noDisc{.titles = {"Cais"}, .number = 3};
  EXPECT_NEAR(pairScore(noDisc, 2, t), 1, 1e-9);
  MBTrack second = t;
  second.disc = 2;
  EXPECT_NEAR(pairScore(noDisc, 2, second), 0.7, 1e-9);
  // The better of the file's two titles; durations far apart count nothing.
  FileFacts twoTitles{.titles = {"Track 3", "Cais"}, .disc = 1, .number = 3, .durationMs = 230000};
  // With durations known the title weighs 0.4 and the number 0.15, which leaves 0.45 for the
  // duration, lost at 30 seconds apart.
  EXPECT_NEAR(pairScore(twoTitles, 1, t), 0.4 + 0.15, 1e-9);
  FileFacts untitled{.number = 3};
  EXPECT_NEAR(pairScore(untitled, 1, t), 0.3, 1e-9);
}

TEST(AutoTagScoreTest, MatchReleasePairsEachTrackOnce) {
  MBRelease rel = Release(12);
  std::vector<FileFacts> files;
  for (int n = 1; n <= 10; ++n) {
    files.push_back({.titles = {"Song 1-" + std::to_string(n)},
                     .disc = 1,
                     .number = n,
                     .durationMs = 200000 + 10000 * n});
  }
  // Ten perfect pairs over the larger of the two counts, here the 12 tracks, give 10/12. For each
  // file, track holds an index into the release's tracks, or -1 when unpaired.
  ReleaseMatch m = matchRelease(files, rel);
  EXPECT_NEAR(m.score, 10.0 / 12, 1e-9);
  for (int f = 0; f < 10; ++f) {
    EXPECT_EQ(m.track[f], f);
    EXPECT_NEAR(m.scores[f], 1, 1e-9);
  }

  // A file under 0.35 against every track stays unpaired; two files that
  // want the same track: the better one takes it.
  MBRelease one;
  // Neither side has a length, so the weights without a duration apply. "Cai" covers 3 of the 4
  // characters of "Cais": 0.6 + 0.3 × 3/4 = 0.825, and 0.5775 with the wrong number, enough to
  // pair if the track were free.
  one.tracks.push_back({.disc = 1, .number = 1, .title = "Cais", .lengthMs = 0});
  std::vector<FileFacts> two = {
      {.titles = {"Cai"}, .number = 2},   // 0.7 × 0.825: paired only if free
      {.titles = {"Cais"}, .number = 1},  // 1
      {.titles = {"Zzzz"}, .number = 5},  // 0
  };
  m = matchRelease(two, one);
  EXPECT_EQ(m.track, (std::vector<int>{-1, 0, -1}));
  EXPECT_NEAR(m.score, 1.0 / 3, 1e-9);

  FileFacts weak{.titles = {"abcdefghij"}, .number = 9};
  MBRelease far;
  // 0.7 × (1 − 6/10) = 0.28 with a wrong number: below 0.35.
  far.tracks.push_back({.disc = 1, .number = 1, .title = "abcdwxyzuv"});
  m = matchRelease({weak}, far);
  EXPECT_EQ(m.track, (std::vector<int>{-1}));
  EXPECT_EQ(m.scores, (std::vector<double>{0}));
  EXPECT_EQ(matchRelease({}, MBRelease{}).score, 0);
}

TEST(AutoTagScoreTest, FactsOfATrack) {
  Track t = At("/m/Vento Sul/Mar Aberto/1-04 Vento Sul - Cais.flac");
  FileFacts f = factsOf("Vento Sul", t);
  EXPECT_EQ(f.titles, (std::vector<std::string>{"Cais"}));
  EXPECT_EQ(f.disc, 1);
  EXPECT_EQ(f.number, 4);

  // Tags come before the name: 7 replaces 4, and the tag's title goes first with the name's kept
  // as a second candidate. No disc is tagged, so the name's 1 stays.
  t.title = "Cais (ao vivo)";
  t.trackNumber = 7;
  t.durationMs = 1234;
  f = factsOf("Vento Sul", t);
  EXPECT_EQ(f.titles, (std::vector<std::string>{"Cais (ao vivo)", "Cais"}));
  EXPECT_EQ(f.number, 7);
  EXPECT_EQ(f.disc, 1);
  EXPECT_EQ(f.durationMs, 1234);

  // A name title equal but for letter case is not a second title.
  t.title = "CAIS";
  EXPECT_EQ(factsOf("Vento Sul", t).titles, (std::vector<std::string>{"CAIS"}));
}

}  // namespace
}  // namespace sumbra
