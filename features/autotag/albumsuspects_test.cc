// Album suspects on rows inserted straight into the database, their
// dismissal and the three routes.
#include "features/autotag/albumsuspects.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "features/api_testutil.h"
#include "features/autotag/autotag.h"

namespace sumbra {
namespace {

// Each test builds its library from groups of rows given to Add, which returns the ids of the
// tracks it put in. A test can therefore name the tracks a fix must change without reading them
// back.
class AlbumSuspectsTest : public testing::LibraryFixture {
 protected:
  Suspects& suspects() { return core_->autoTagger().suspects(); }
  std::string Music(const std::string& rel) { return dir_ / ("music/" + rel); }

  // n tracks of one album in a folder under the library; their ids.
  struct Rows {
    // The tables below fill these fields by position, so their order matters: folder, artist,
    // album, count, then albumArtist, which is last because few groups give it.
    std::string folder, artist, album;
    int count = 1;
    std::string albumArtist;
  };
  // The file name is the running number seq_, raised before each insert, and Clear does not reset
  // it. Two groups in one folder, such as the two in "Abbey", therefore get different paths.
  std::vector<int64_t> Add(const Rows& rows) {
    std::vector<int64_t> ids;
    for (int i = 0; i < rows.count; ++i) {
      ids.push_back(Insert({.path = Music(rows.folder + "/" + std::to_string(++seq_) + ".mp3"),
                            .artist = rows.artist,
                            .albumArtist = rows.albumArtist,
                            .album = rows.album}));
    }
    return ids;
  }
  // This empties the tracks table and nothing else, so dismissed keys would stay. A failed ASSERT
  // leaves this function but not the test that called it.
  void Clear() {
    auto r = core_->Database().Exec("DELETE FROM tracks");
    ASSERT_TRUE(r) << r.error().Text();
  }
};

// Runs a table of small libraries through the suspects one after the other. The wanted list
// follows the answer's order: folder and split suspects come first, then the spelling ones, so the
// rows of a case cannot be swapped freely.
TEST_F(AlbumSuspectsTest, FindsTheThreeKinds) {
  // The last two fields have defaults, so a case names them just when it is about placeholder
  // names or audiobooks.
  struct Expect {
    const char* kind;
    const char* folder;  // under the library; "" for none
    const char* artist;
    const char* album;
    std::vector<size_t> ids;  // the row groups whose tracks the fix changes
    bool junk = false;
    const char* audiobook = "";
  };
  // The place of a group in rows is the number used in Expect::ids. In the first case {1} stands
  // for the two remastered tracks and {2} for the single "Abbey Roadd".
  struct Case {
    const char* name;
    std::vector<Rows> rows;
    std::vector<Expect> want;
  } cases[] = {
      {"a remaster beside its album, and a typo elsewhere of what stays",
       {{"Abbey", "The Beatles", "Abbey Road", 10},
        {"Abbey", "The Beatles", "Abbey Road (Remastered)", 2},
        {"Other", "The Beatles", "Abbey Roadd", 1}},
       {{"folder", "Abbey", "The Beatles", "Abbey Road", {1}},
        {"spelling", "", "The Beatles", "Abbey Road", {2}}}},
      {"unrelated albums in one folder",
       {{"Mix", "Vento Sul", "Mar Aberto", 3}, {"Mix", "Vento Sul", "Noites de Inverno", 2}},
       {}},
      {"four variants go on to the artist pass",
       {{"Four", "Vento Sul", "Mar Aberto Ao Vivo", 4},
        {"Four", "Vento Sul", "Mar Aberto Ao Vivo (Remastered)", 1},
        {"Four", "Vento Sul", "Mar Aberto Ao Vivo (Deluxe)", 1},
        {"Four", "Vento Sul", "Mar Aberto Ao Vivi", 1}},
       {{"spelling", "", "Vento Sul", "Mar Aberto Ao Vivo", {3}}}},
      {"one album under two artists",
       {{"Hits", "Queen", "Hits", 6}, {"Hits", "David Bowie", "Hits", 4}},
       {{"split", "Hits", "Queen", "Hits", {0, 1}}}},
      {"a third artist gives Various Artists",
       {{"Hits", "Queen", "Hits", 6},
        {"Hits", "David Bowie", "Hits", 4},
        {"Hits", "Queen", "Hits", 1, "Various Artists"}},
       {{"split", "Hits", "Various Artists", "Hits", {0, 1}}}},
      {"artists equal once folded", {{"Gold", "ABBA", "Gold", 3}, {"Gold", "Abba", "Gold", 2}}, {}},
      {"placeholder artists",
       {{"Junk", "Track 1", "Songs", 1},
        {"Junk", "Track 2", "Songs", 1},
        {"Junk", "Piste 3", "Songs", 1},
        {"Junk", "Queen", "Songs", 1}},
       {{"split", "Junk", "Various Artists", "Songs", {0, 1, 2, 3}, true}}},
      {"disc folders count as their album's folder",
       {{"Best/CD1", "Queen", "Best", 2}, {"Best/CD2", "David Bowie", "Best", 2}},
       {{"split", "Best", "Queen", "Best", {0, 1}}}},
      {"the discs of one album",
       {{"Best/CD1", "Queen", "Best", 2}, {"Best/Disc 2", "Queen", "Best", 2}},
       {}},
      {"a single track and the upload folder",
       {{"Solo", "Queen", "Solo", 1},
        {"Importés", "Queen", "Hits", 1},
        {"Importés", "David Bowie", "Hits", 1}},
       {}},
      {"a typo in another folder",
       {{"GH", "Vento Sul", "Greatest Hits", 12}, {"GZ", "Vento Sul", "Greatest Hitz", 1}},
       {{"spelling", "", "Vento Sul", "Greatest Hits", {1}}}},
      {"titles that never match",
       {{"V1", "Vento Sul", "Nocturnes Vol. 1", 2},
        {"V2", "Vento Sul", "Nocturnes Vol. 2", 1},
        {"H1", "Vento Sul", "Help", 2},
        {"H2", "Vento Sul", "Hepl", 1},
        {"G1", "Vento Sul", "Greatest Hits", 2},
        {"G2", "Vento Sul", "Greatest Hats Live", 1}},
       {}},
      {"case and punctuation alone, whatever the length",
       {{"A1", "Vento Sul", "Mar", 2}, {"A2", "Vento Sul", "MAR!", 1}},
       {{"spelling", "", "Vento Sul", "Mar", {1}}}},
      {"an audiobook collection",
       {{"Livres audio/Autrice/Livre", "Autrice", "Le Livre", 10},
        {"Livres audio/Autrice/Livre", "Autrice", "Le Livre (Remastered)", 2}},
       {{"folder",
         "Livres audio/Autrice/Livre",
         "Autrice",
         "Le Livre",
         {1},
         false,
         "Livres audio"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, and tracks left from the previous case would form suspects
    // with those of this one.
    Clear();
    std::vector<std::vector<int64_t>> groups;
    // Keeps the ids of group g at groups[g], which is how the expected ids are looked up below.
    for (const Rows& r : c.rows) groups.push_back(Add(r));
    auto got = suspects().AlbumSuspects(Ctx(), false);
    ASSERT_TRUE(got) << got.error().Text();
    // Has to stop the test on a difference, because the loop reads c.want at the same index as the
    // answer. The whole answer is printed to show which suspect is extra or absent.
    ASSERT_EQ(got->size(), c.want.size()) << Json(*got).dump();
    for (size_t i = 0; i < got->size(); ++i) {
      const AlbumSuspect& s = (*got)[i];
      const Expect& e = c.want[i];
      EXPECT_EQ(s.kind, e.kind);
      // An empty expected folder stays empty. Passing it through Music would give the path of the
      // music folder instead.
      EXPECT_EQ(s.folder, *e.folder ? Music(e.folder) : "");
      EXPECT_EQ(s.proposed.artist, e.artist);
      EXPECT_EQ(s.proposed.album, e.album);
      std::vector<int64_t> ids;
      for (size_t g : e.ids) ids.insert(ids.end(), groups[g].begin(), groups[g].end());
      // Compared as sets, since the groups are joined in table order while the suspect may list
      // its tracks in another order.
      EXPECT_EQ(std::set<int64_t>(s.ids.begin(), s.ids.end()),
                std::set<int64_t>(ids.begin(), ids.end()));
      EXPECT_EQ(s.junkTags, e.junk);
      EXPECT_EQ(s.audiobookFolder, *e.audiobook ? Music(e.audiobook) : "");
      ASSERT_EQ(s.actions.size(), 1u);
      // Here the order counts too: the action must carry the very list that the suspect shows.
      EXPECT_EQ(s.actions[0].ids, s.ids);
    }
  }
}

// Checks the JSON that clients see, with one folder suspect (Abbey, 3 tracks against 2) and one
// spelling suspect (Hits, 3 tracks against 1), and then that a key survives a change of majority.
TEST_F(AlbumSuspectsTest, AnswerShapesAndKeys) {
  std::vector<int64_t> remastered;
  Add({"Abbey", "The Beatles", "Abbey Road", 3});
  remastered = Add({"Abbey", "The Beatles", "Abbey Road (Remastered)", 2});
  Add({"GH", "Vento Sul", "Greatest Hits", 3});
  std::vector<int64_t> hitz = Add({"GZ", "Vento Sul", "Greatest Hitz", 1});

  testing::Answer a = Call("GET", "/api/v1/albums/suspects");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json.size(), 2u) << a.body;
  const Json& folder = a.json[0];
  // The string is split right after \x1f because a hex escape takes in all the hex digits that
  // follow it.
  EXPECT_EQ(folder["key"], "folder\x1f" + Music("Abbey"));
  EXPECT_EQ(folder["ids"], Json(remastered));
  EXPECT_EQ(folder["reason"], "un même dossier, plusieurs titres d'album");
  EXPECT_EQ(folder["reasonMsg"]["code"], "suspect.folder");
  // The proposed variant is a target and not a count of tracks, so its count is 0 and its ids,
  // being empty, are left out.
  EXPECT_EQ(folder["proposed"],
            (Json{{"artist", "The Beatles"}, {"album", "Abbey Road"}, {"count", 0}}));
  EXPECT_EQ(folder["variants"][1], (Json{{"artist", "The Beatles"},
                                         {"album", "Abbey Road (Remastered)"},
                                         {"count", 2},
                                         {"ids", remastered}}));
  // The action sets the album alone: both variants already have the same artist.
  EXPECT_EQ(
      folder["actions"],
      Json::parse(
          R"([{"type":"tags","ids":)" + Json(remastered).dump() +
          R"(,"set":{"album":"Abbey Road"},"reason":"un même dossier, plusieurs titres d'album"}])"));
  // These members are written when they say something, so a client must read their absence as
  // false or empty.
  for (const char* absent : {"dismissed", "junkTags", "audiobookFolder"}) {
    EXPECT_FALSE(folder.contains(absent)) << absent;
  }

  // This is a copy because a is assigned again below. The reference folder points into the old
  // answer and must not be used after that.
  const Json spelling = a.json[1];
  EXPECT_EQ(spelling["kind"], "spelling");
  EXPECT_FALSE(spelling.contains("folder"));
  // The artist and the albums appear folded, with \x1f between the parts and \x1e between the
  // albums. The escapes end where they should because v and g are not hex digits; a name starting
  // with a digit or a to f would need a split literal.
  EXPECT_EQ(spelling["key"], "spelling\x1fvento sul\x1fgreatest hits\x1egreatest hitz");
  EXPECT_EQ(spelling["ids"], Json(hitz));

  // The key does not follow which variant is the most common.
  Add({"GZ", "Vento Sul", "Greatest Hitz", 4});
  // There are now 5 tracks of "Greatest Hitz" against 3 of "Greatest Hits", so the proposal turns
  // round. The key holds the albums in byte order, "hits" before "hitz", and stays the same, which
  // keeps a dismissal valid as the library grows.
  a = Call("GET", "/api/v1/albums/suspects");
  ASSERT_EQ(a.json.size(), 2u) << a.body;
  EXPECT_EQ(a.json[1]["proposed"]["album"], "Greatest Hitz");
  EXPECT_EQ(a.json[1]["key"], spelling["key"]);
}

// Clients walk the answer as a list, so no suspects must give an empty array and not null.
TEST_F(AlbumSuspectsTest, EmptyLibraryAnswersAnEmptyList) {
  testing::Answer a = Call("GET", "/api/v1/albums/suspects");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json, Json::array());
}

// Follows a single suspect through dismissal, a second dismissal and its return, checking both the
// answers and the stored rows.
TEST_F(AlbumSuspectsTest, DismissAndRestore) {
  Add({"GH", "Vento Sul", "Greatest Hits", 3});
  Add({"GZ", "Vento Sul", "Greatest Hitz", 1});
  // Uses EXPECT because the lambda returns a value, and ASSERT works only in functions that return
  // void.
  auto list = [&](const std::string& query) {
    testing::Answer a = Call("GET", "/api/v1/albums/suspects" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json;
  };
  auto dismiss = [&](const Json& body) {
    return Call("POST", "/api/v1/albums/suspects/dismiss", body.dump()).status;
  };
  // A failed query gives -1, which matches neither of the counts expected below.
  auto rows = [&] {
    auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM content_dismissed");
    return r ? r->Int(0) : -1;
  };
  Json shown = list("");
  ASSERT_EQ(shown.size(), 1u);
  const std::string key = shown[0]["key"];

  EXPECT_EQ(dismiss({{"keys", {key}}}), 204);
  // Dismissing the same key twice succeeds and must leave a single row.
  EXPECT_EQ(dismiss({{"keys", {key}}}), 204);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(list(""), Json::array());
  // The value "true" does not ask for dismissed suspects; "1" does, as the next call shows.
  EXPECT_EQ(list("?dismissed=true"), Json::array());
  Json all = list("?dismissed=1");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["dismissed"], true);

  EXPECT_EQ(dismiss({{"keys", {key}}, {"restore", true}}), 204);
  EXPECT_EQ(rows(), 0);
  // The restored suspect must equal the first answer as a whole, so no "dismissed" member may
  // remain.
  EXPECT_EQ(list(""), shown);
  // Restoring a key that was not dismissed is no error, so a client may repeat the call.
  EXPECT_EQ(dismiss({{"keys", {"never dismissed"}}, {"restore", true}}), 204);

  EXPECT_EQ(Call("POST", "/api/v1/albums/suspects/dismiss", "{").status, 400);
}

// A member may read the suspects, but the two routes that lead to changes answer 403.
TEST_F(AlbumSuspectsTest, MembersListButDoNotChange) {
  OpenCore(kModeServer);
  Accounts a = AdminAndMember();
  // Without a member's session the refusals below would say nothing about the member's rights.
  ASSERT_FALSE(a.member.empty());
  EXPECT_EQ(Call("GET", "/api/v1/albums/suspects", "", a.member).status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/albums/suspects/dismiss", R"({"keys":["x"]})", a.member).status,
            403);
  EXPECT_EQ(Call("POST", "/api/v1/albums/retag", R"({"fromNames":true})", a.member).status, 403);
  // The same body as the member's refused call succeeds for the admin, so that 403 came from the
  // role and not from the request.
  EXPECT_EQ(Call("POST", "/api/v1/albums/suspects/dismiss", R"({"keys":["x"]})", a.admin).status,
            204);
}

// The pairs mark the limits of the rule. "Help" and "Hepl" are too short for a typing error to be
// forgiven, "Vol. 1" and "Vol. 2" differ by one character but in their digits, and "..." and "!!!"
// have nothing left to compare.
TEST(SuspectRulesTest, NearlySameAlbum) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Greatest Hits", "Greatest Hits", false},
      {"Greatest Hits", "greatest hits!", true},
      {"Écoute", "ecoute", true},
      {"...", "!!!", false},
      {"Greatest Hits", "Greatest Hitz", true},
      {"Greatest Hits", "Greatest Hats Live", false},
      {"Help", "Hepl", false},
      {"Nocturnes Vol. 1", "Nocturnes Vol. 2", false},
      {"Abbey Road", "Abbey Roda", true},            // a transposition
      {"Abbey Road", "Abbey Rodd", true},            // 10 code points, distance 1
      {"Abbey Road", "Abbey Raod!", true},           // punctuation does not count
      {"Abbey Road", "Abby Rood", false},            // distance 2 under 12 code points
      {"Mar Aberto Vivo", "Mar Aberta Viva", true},  // distance 2 from 12
      {"Mar Aberto Vivo", "Mar Aberta Vivaa", false},
      {"Chansons d'été", "Chansons d'ete!", true},
      {"Große Freiheit", "Grosse Freiheit", true},
      {"Москва ночью", "Москва ночю", true},
      {"Москва ночью", "Москва днём", false},
  };
  // Each pair is tried both ways round, since the result must not depend on which title comes
  // first.
  for (const Case& c : cases) {
    EXPECT_EQ(nearlySameAlbum(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(nearlySameAlbum(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
  // Digits from separate numbers are joined without a gap, so "1" and "2" give "12".
  EXPECT_EQ(digitsOf("Vol. 1 (2 CD)"), "12");
}

// The counts are B 1, A 2 and C 2. A and C tie, and A comes first because track 2 is read before
// track 3; B falls to the end although it was read first.
TEST(SuspectRulesTest, VariantsKeepTheirFirstOrderOnEqualCounts) {
  std::vector<suspectTrack> rows = {{.id = 1, .album = "B", .sortArtist = "x"},
                                    {.id = 2, .album = "A", .sortArtist = "x"},
                                    {.id = 3, .album = "C", .sortArtist = "x"},
                                    {.id = 4, .album = "C", .sortArtist = "x"},
                                    {.id = 5, .album = "A", .sortArtist = "x"}};
  std::vector<const suspectTrack*> tracks;
  // The pointers lead into rows, which must not grow from here on.
  for (const suspectTrack& t : rows) tracks.push_back(&t);
  // The lambda captures nothing, so it converts to the plain function pointer variantKey. The
  // views it returns point into the tracks, which therefore have to outlive the call.
  auto v = variantsOf(tracks, [](const suspectTrack& t) {
    return std::pair<std::string_view, std::string_view>(t.sortArtist, t.album);
  });
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].album, "A");
  EXPECT_EQ(v[0].ids, (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(v[1].album, "C");
  EXPECT_EQ(v[2].album, "B");
}

// Paths are handled as text with either kind of separator, so the Windows cases run on any
// platform.
TEST(SuspectRulesTest, FoldersAndKeys) {
  EXPECT_EQ(albumDir("/m/Best/CD1/01.mp3"), "/m/Best");
  EXPECT_EQ(albumDir("/m/Best/Disque 2/01.mp3"), "/m/Best");
  EXPECT_EQ(albumDir("/m/Best/disc-3/01.mp3"), "/m/Best");
  // "CD" without a number is not a disc folder and stays the album's own.
  EXPECT_EQ(albumDir("/m/Best/CD/01.mp3"), "/m/Best/CD");
  EXPECT_EQ(albumDir("D:\\m\\Best\\CD 2\\01.mp3"), "D:\\m\\Best");

  EXPECT_EQ(audiobookFolder("/m/Livres audio/Autrice/Livre"), "/m/Livres audio");
  EXPECT_EQ(audiobookFolder("/m/Hörbücher/X"), "/m/Hörbücher");
  // The given folder itself counts, not just those above it.
  EXPECT_EQ(audiobookFolder("/m/audiobooks"), "/m/audiobooks");
  EXPECT_EQ(audiobookFolder("E:\\Audiolibri\\Y"), "E:\\Audiolibri");
  // The whole name must match, so a name that merely begins with "Audiobooks" is not taken.
  EXPECT_EQ(audiobookFolder("/m/Audiobooks Collection/Z"), "");
  EXPECT_EQ(audiobookFolder("relative/path"), "");

  AlbumSuspect empty{.kind = "spelling"};
  // With no folder, artist or album, both separators are still written, with nothing after them.
  EXPECT_EQ(suspectKey(empty), "spelling\x1f\x1f");
}

}  // namespace
}  // namespace sumbra
