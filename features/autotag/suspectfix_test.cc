// Retagging from typed values and file names, and its route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "features/api_testutil.h"
#include "features/autotag/albumsuspects.h"
#include "features/autotag/autotag.h"

namespace sumbra {
namespace {

// Checks what is read from file names, then the retaggings proposed from names and typed values,
// both by direct call and over HTTP. The first test is a plain table for nameNumber and needs no
// library. The others insert tracks through the fixture and compare the proposals exactly, so an
// unexpected extra field fails them as surely as a missing one.
TEST(NameNumberTest, ReadsNumbersAndTitles) {
  struct Case {
    const char* path;
    const char* artist;
    const char* album;
    int number, total;
    const char* title;
  } cases[] = {
      {"/m/Mon livre 3 sur 12.mp3", "", "Mon livre", 3, 12, ""},
      {"/m/Mon livre - 03 - Le départ.flac", "", "Mon livre", 3, 0, "Le départ"},
      {"/m/Chapitre (3 of 12).mp3", "", "", 3, 12, "Chapitre"},
      {"/m/Livre_07 von 10.ogg", "", "", 7, 10, "Livre"},
      {"/m/Livre [2 de 5].m4b", "", "", 2, 5, "Livre"},
      {"/m/Livre – 8 of 3.mp3", "", "", 0, 0, "Livre"},
      {"/m/Livre 03-de-12.mp3", "", "", 0, 0, "Livre 03-de-12"},
      {"/m/ALBUM_04_Titre.mp3", "", "Album", 4, 0, "Titre"},
      {"/m/Autrice - Livre - 2 sur 9.mp3", "autrice", "Livre", 2, 9, "Livre"},
      {"C:\\m\\Livre - 05 - Fin.mp3", "", "Livre", 5, 0, "Fin"},
      {"/m/Song.mp3", "", "", 0, 0, "Song"},
  };
  for (const Case& c : cases) {
    // The rows cover both slash styles, underscores, prefixes in another case, and near misses:
    // "03-de-12" is not taken as a number of a total, and "8 of 3" gives no number but keeps its
    // title.
    NameNumber n = nameNumber(c.path, c.artist, c.album);
    EXPECT_EQ(n.number, c.number) << c.path;
    EXPECT_EQ(n.total, c.total) << c.path;
    EXPECT_EQ(n.title, c.title) << c.path;
  }
}

// Reaches the Suspects object through the core's auto-tagger, so direct calls and the route work
// on the same library.
class RetagTest : public testing::LibraryFixture {
 protected:
  Suspects& suspects() { return core_->autoTagger().suspects(); }
  std::string Music(const std::string& rel) { return dir_ / ("music/" + rel); }
};

TEST_F(RetagTest, ProposesChangesPerTrack) {
  using Table = std::map<std::string, std::string>;
  // One inserted track, the typed tags, and the exact old and new values expected. A field the
  // track lacked is listed in before with an empty string. Typed tags can yield more than was
  // typed: the artist "Queen" also fills an empty album artist, and " Jazz " comes out trimmed.
  struct Case {
    const char* name;
    testing::TrackRow row;
    ImportTags tags;
    bool fromNames;
    Table before, changes;  // empty changes: no item
  } cases[] = {
      {"a chapter numbered n of N",
       {.path = "Mon livre 3 sur 12.mp3", .title = "Piste 3", .album = "Mon livre", .disc = 1},
       {},
       true,
       {{"title", "Piste 3"}, {"trackNumber", ""}, {"discNumber", "1"}},
       {{"title", "Mon livre (3/12)"}, {"trackNumber", "3"}, {"discNumber", ""}}},
      {"a numbered title",
       {.path = "Mon livre - 03 - Le départ.flac",
        .title = "Piste 3",
        .album = "Mon livre",
        .disc = 1},
       {},
       true,
       {{"title", "Piste 3"}, {"trackNumber", ""}},
       {{"title", "Le départ"}, {"trackNumber", "3"}}},
      {"a title that is the file's name",
       {.path = "05 - Piste.mp3", .title = "05 - Piste", .album = "Contes"},
       {},
       true,
       {{"title", "05 - Piste"}, {"trackNumber", ""}},
       {{"title", "Contes – 5"}, {"trackNumber", "5"}}},
      {"a title set by hand",
       {.path = "Mon livre - 04 - Autre.flac", .title = "Mon titre", .album = "Mon livre"},
       {},
       true,
       {{"trackNumber", ""}},
       {{"trackNumber", "4"}}},
      {"a placeholder artist takes the album artist",
       {.title = "Allegro", .artist = "Track 7", .albumArtist = "Orchestre", .album = "Old"},
       {.album = "Best Of"},
       false,
       {{"artist", "Track 7"}, {"album", "Old"}},
       {{"artist", "Orchestre"}, {"album", "Best Of"}}},
      {"a placeholder artist without album artist is cleared",
       {.title = "Allegro", .artist = "piste", .album = "Old"},
       {.genre = " Jazz "},
       false,
       {{"artist", "piste"}, {"genre", ""}},
       {{"artist", ""}, {"genre", "Jazz"}}},
      {"the album artist follows the typed artist",
       {.title = "Bohemian", .artist = "queen", .album = "Opera"},
       {.artist = "Queen", .year = 1975},
       false,
       {{"artist", "queen"}, {"albumArtist", ""}, {"year", ""}},
       {{"artist", "Queen"}, {"albumArtist", "Queen"}, {"year", "1975"}}},
      {"nothing to change",
       {.title = "Bohemian", .artist = "Queen", .albumArtist = "Queen", .album = "Opera"},
       {.artist = "Queen"},
       false,
       {},
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a path are named after their case, which gives each track in the shared library
    // a path of its own. This write is why the loop takes the case by non-const reference.
    c.row.path = Music(c.row.path.empty() ? std::string(c.name) + ".mp3" : c.row.path);
    int64_t id = Insert(c.row);
    auto r = suspects().Retag(Ctx(), {id}, c.tags, c.fromNames);
    ASSERT_TRUE(r) << r.error().Text();
    // A track that already has all the wanted values must leave both lists empty, not give an item
    // without changes.
    if (c.changes.empty()) {
      EXPECT_TRUE(r->items.empty());
      EXPECT_TRUE(r->actions.empty());
      continue;
    }
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].id, id);
    EXPECT_EQ(r->items[0].before, c.before);
    EXPECT_EQ(r->items[0].changes, c.changes);
    ASSERT_EQ(r->actions.size(), 1u);
    EXPECT_EQ(r->actions[0].type, "tags");
    EXPECT_EQ(r->actions[0].ids, std::vector<int64_t>{id});
    EXPECT_EQ(r->actions[0].reason, "corrigé à la main");
    Table set;
    // The action's set is an ordered JSON object; copying it into a map lets it be compared with
    // the changes whatever the order. A value that is not a string would throw here.
    for (const auto& [k, v] : r->actions[0].set.items()) set[k] = v.get<std::string>();
    EXPECT_EQ(set, c.changes);
  }
}

// The ids go in as b, film, a and must come back as a, b. The video's name, "0.mkv", sorts before
// both, so it would be the first item if it were not skipped.
TEST_F(RetagTest, TracksInPathOrderVideosSkipped) {
  int64_t b = Insert({.path = Music("b.mp3"), .artist = "X"});
  int64_t film = Insert({.path = Music("0.mkv"), .artist = "X", .mediaType = "video"});
  int64_t a = Insert({.path = Music("a.mp3"), .artist = "X"});
  auto r = suspects().Retag(Ctx(), {b, film, a}, {.artist = "Y"}, false);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].id, a);
  EXPECT_EQ(r->items[0].file, "a.mp3");
  EXPECT_EQ(r->items[1].id, b);
}

TEST_F(RetagTest, Route) {
  int64_t id = Insert({.path = Music("Livre/Mon livre 3 sur 12.mp3"),
                       .title = "Piste 3",
                       .album = "Mon livre",
                       .disc = 1});
  // An empty object decodes well, so this error comes from Retag itself, which finds neither typed
  // tags nor fromNames.
  testing::Answer a = Call("POST", "/api/v1/albums/retag", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(Code(a), "retag.nothing");
  EXPECT_EQ(a.json["error"], "aucun tag à changer");
  // The tags are needed to get past the check for an empty request; only then is the unknown id
  // looked up and answered with 404.
  a = Call("POST", "/api/v1/albums/retag", R"({"ids":[999999],"tags":{"artist":"X"}})");
  EXPECT_EQ(a.status, 404) << a.body;
  // Wrong types are refused while decoding, with 400: a string for the ids, then an array for the
  // tags.
  EXPECT_EQ(Call("POST", "/api/v1/albums/retag", R"({"ids":"1"})").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/albums/retag", R"({"tags":[]})").status, 400);

  a = Call("POST", "/api/v1/albums/retag",
           R"({"ids":[)" + std::to_string(id) + R"(],"fromNames":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Parsed into nlohmann::json, which sorts its keys, so the comparisons below do not depend on
  // the order of the fields.
  nlohmann::json got = nlohmann::json::parse(a.body);
  ASSERT_EQ(got["items"].size(), 1u);
  EXPECT_EQ(got["items"][0]["file"], "Mon livre 3 sur 12.mp3");
  EXPECT_EQ(
      got["items"][0]["changes"],
      nlohmann::json::parse(R"j({"trackNumber":"3","discNumber":"","title":"Mon livre (3/12)"})j"));
  ASSERT_EQ(got["actions"].size(), 1u);
  EXPECT_EQ(got["actions"][0]["reason"], "corrigé à la main");
  // What is shown to the user and what would be applied must be the same fields.
  EXPECT_EQ(got["actions"][0]["set"], got["items"][0]["changes"]);

  // The typed album equals the tagged one, so nothing is proposed. The exact body shows that empty
  // results are written as arrays, not as null or left out.
  a = Call("POST", "/api/v1/albums/retag",
           R"({"ids":[)" + std::to_string(id) + R"(],"tags":{"album":"Mon livre"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"items\":[],\"actions\":[]}\n");
}

}  // namespace
}  // namespace sumbra
