#include "features/library/browse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "core/base/json.h"
#include "core/sqlite/sqlite.h"
#include "features/api_testutil.h"
#include "features/library/collate.h"
#include "features/library/content.h"
#include "features/library/library.h"
#include "features/scan/scan.h"

namespace sumbra {
namespace {

using testing::LibraryFixture;

class BrowseTest : public LibraryFixture {
 protected:
  // The grouping queries' answer, as JSON text.
  template <typename T>
  std::string Text(const Result<std::vector<T>>& rows) {
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? DumpJSON(Json(*rows)) : "";
  }
  // The kept listings, as text and as records, against the grouping queries.
  void ExpectGrouped(const std::string& step) {
    auto albums = core_->browse().AlbumsJSON(Ctx());
    auto artists = core_->browse().ArtistsJSON(Ctx());
    auto album_list = core_->browse().Albums(Ctx(), "", "");
    auto artist_list = core_->browse().Artists(Ctx(), " ");
    ASSERT_TRUE(albums && artists && album_list && artist_list) << step;
    const std::string want_albums = Text(core_->browse().GroupedAlbums(Ctx()));
    const std::string want_artists = Text(core_->browse().GroupedArtists(Ctx()));
    EXPECT_EQ(**albums, want_albums) << step;
    EXPECT_EQ(**artists, want_artists) << step;
    EXPECT_EQ(DumpJSON(Json(*album_list)), want_albums) << step;
    EXPECT_EQ(DumpJSON(Json(*artist_list)), want_artists) << step;
  }
};

TEST_F(BrowseTest, AlbumsGroupWithoutCaseOrAccents) {
  Insert({.title = "1",
          .artist = "The Beatles",
          .album = "Abbey Road",
          .year = 1969,
          .durationMs = 1000});
  Insert({.title = "2",
          .artist = "THE BEATLES",
          .album = "Abbey Road",
          .genre = "Rock",
          .durationMs = 2000,
          .artwork = true});
  Insert({.title = "3",
          .artist = "the beatles",
          .album = "abbey road",
          .genre = "Pop",
          .durationMs = 3000});
  Insert({.title = "4", .artist = "Éric", .album = "Café"});
  Insert({.title = "5", .artist = "eric", .album = "CAFE"});
  auto albums = core_->browse().Albums(Ctx(), "", "");
  ASSERT_TRUE(albums) << albums.error().Text();
  ASSERT_EQ(albums->size(), 2u);
  const Album& cafe = (*albums)[0];  // "eric" before "the beatles"
  EXPECT_EQ(cafe.trackCount, 2);
  const Album& abbey = (*albums)[1];
  EXPECT_EQ(fold(abbey.title), "abbey road");
  EXPECT_EQ(abbey.trackCount, 3);
  EXPECT_EQ(abbey.durationMs, 6000);
  EXPECT_EQ(abbey.year, 1969);
  EXPECT_EQ(abbey.genre, "Rock");  // greatest in byte order
  auto artists = core_->browse().Artists(Ctx(), "");
  ASSERT_TRUE(artists);
  ASSERT_EQ(artists->size(), 2u);
  EXPECT_EQ((*artists)[1].albumCount, 1);
  EXPECT_EQ((*artists)[1].trackCount, 3);
  // An artist that differs only in case or accents finds the albums.
  auto by = core_->browse().Albums(Ctx(), "", "ERIC");
  ASSERT_TRUE(by);
  ASSERT_EQ(by->size(), 1u);
  EXPECT_EQ(by->front().trackCount, 2);
}

TEST_F(BrowseTest, OnlyMusicCounts) {
  Insert({.title = "v", .artist = "A", .album = "Film", .mediaType = "video"});
  Insert({.title = "b", .artist = "A", .album = "Livre", .content = "audiobook"});
  Insert({.title = "i", .artist = "A", .album = "Bruit", .content = "ignored"});
  int64_t loose = Insert({.title = "l", .artist = "A"});
  Insert({.title = "m", .artist = "A", .album = "Disque"});
  Insert({.title = "n", .album = "Sans artiste"});
  auto albums = core_->browse().Albums(Ctx(), "", "");
  ASSERT_TRUE(albums);
  ASSERT_EQ(albums->size(), 2u);
  EXPECT_EQ((*albums)[0].title, "Disque");
  EXPECT_EQ((*albums)[1].title, "Sans artiste");  // no artist: last
  EXPECT_EQ((*albums)[1].artist, "");
  auto artists = core_->browse().Artists(Ctx(), "");
  ASSERT_TRUE(artists);
  ASSERT_EQ(artists->size(), 1u);
  EXPECT_EQ((*artists)[0].name, "A");
  EXPECT_EQ((*artists)[0].trackCount, 2);          // the album-less track counts
  EXPECT_EQ((*artists)[0].albumCount, 1);          // but not as an album
  EXPECT_EQ((*artists)[0].artworkTrackId, loose);  // none has artwork: smallest id
}

TEST_F(BrowseTest, AlbumOrderArtworkAndQuery) {
  int64_t first = Insert({.title = "a", .artist = "X", .album = "Later", .year = 2001});
  int64_t art =
      Insert({.title = "b", .artist = "X", .album = "Later", .year = 2000, .artwork = true});
  Insert({.title = "c", .artist = "X", .album = "Undated"});
  Insert({.title = "d", .artist = "X", .album = "Earlier", .year = 1990});
  Insert({.title = "e", .artist = "Y", .albumArtist = "Various", .album = "Mix"});
  auto albums = core_->browse().Albums(Ctx(), "", "");
  ASSERT_TRUE(albums);
  std::vector<std::string> titles;
  for (const Album& a : *albums) titles.push_back(a.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Mix", "Undated", "Earlier", "Later"}));
  EXPECT_EQ((*albums)[0].artist, "Various");
  EXPECT_EQ((*albums)[3].artworkTrackId, art);
  EXPECT_NE((*albums)[3].artworkTrackId, first);
  auto j = Call("GET", "/api/v1/albums");
  ASSERT_EQ(j.status, 200);
  EXPECT_FALSE(j.json[1].contains("year"));  // Undated
  EXPECT_FALSE(j.json[1].contains("genre"));
  auto q = Call("GET", "/api/v1/albums?q=%20arl%20");
  ASSERT_EQ(q.status, 200);
  ASSERT_EQ(q.json.size(), 1u);
  EXPECT_EQ(q.json[0]["title"], "Earlier");
  auto artists = Call("GET", "/api/v1/artists?q=vari");
  ASSERT_EQ(artists.status, 200);
  ASSERT_EQ(artists.json.size(), 1u);
  EXPECT_EQ(artists.json[0]["name"], "Various");
  EXPECT_TRUE(Call("GET", "/api/v1/artists?q=nobody").json.is_array());
}

// The searches of both lists ignore case for every letter, as the track
// search does, and keep the accents: "ete" is not "été".
TEST_F(BrowseTest, SearchIgnoresCaseKeepsAccents) {
  Insert({.title = "1", .artist = "Léa Roux", .album = "Été indien"});
  Insert({.title = "2", .artist = "Marc Rive", .album = "Nuit d'été"});
  Insert({.title = "3", .artist = "Ÿsé Marchand", .album = "Œuvres pour piano"});
  Insert({.title = "4", .artist = "Ÿsé Marchand", .album = "Crépuscule"});
  Insert({.title = "5", .artist = "Marc Rive", .album = "Ete sans accent"});
  struct Case {
    const char* list;
    const char* q;
    const char* artist;
    std::vector<std::string> want;  // in the list's order
  } cases[] = {
      {"albums", "été", "", {"Été indien", "Nuit d'été"}},
      {"albums", "ÉTÉ", "", {"Été indien", "Nuit d'été"}},
      {"albums", "ete", "", {"Ete sans accent"}},
      {"albums", "œuvres", "", {"Œuvres pour piano"}},
      {"albums", "CRÉPUSCULE", "", {"Crépuscule"}},
      {"albums", "ŸSÉ", "", {"Crépuscule", "Œuvres pour piano"}},  // by the artist
      {"albums", "ysé", "", {}},
      {"albums", "nuit_d", "", {"Nuit d'été"}},  // "_" is one character
      {"albums", "i%dien", "", {"Été indien"}},  // "%" any run
      {"albums", "CRÉ", "ysé marchand", {"Crépuscule"}},
      {"albums", "été", "YSÉ MARCHAND", {}},
      {"artists", "ÿsé", "", {"Ÿsé Marchand"}},
      {"artists", "Ÿsé", "", {"Ÿsé Marchand"}},
      {"artists", "LÉA", "", {"Léa Roux"}},
      {"artists", "ete", "", {}},
      {"artists", "ysé", "", {}},
  };
  auto escaped = [](std::string_view text) {
    std::string out;
    for (unsigned char b : text) out += fmt::format("%{:02X}", b);
    return out;
  };
  for (const Case& c : cases) {
    std::string target = std::string("/api/v1/") + c.list + "?q=" + escaped(c.q);
    if (*c.artist) target += "&artist=" + escaped(c.artist);
    auto a = Call("GET", target);
    ASSERT_EQ(a.status, 200) << target;
    std::vector<std::string> got;
    const char* key = std::string_view(c.list) == "albums" ? "title" : "name";
    for (const Json& row : a.json) got.push_back(row.value(key, ""));
    EXPECT_EQ(got, c.want) << c.list << " " << c.q << " " << c.artist;
  }
}

// The kept listings and track pages against the same made afresh, after
// each kind of change a library sees.
TEST_F(BrowseTest, KeptListingsFollowEveryChange) {
  int64_t a = Insert({.title = "a", .artist = "X", .album = "Un", .year = 2001});
  int64_t b = Insert({.title = "b", .artist = "Y", .album = "Deux"});
  auto expectFresh = [&](const std::string& step) {
    ExpectGrouped(step);
    TrackFilter one;
    one.album = "un";
    for (const TrackFilter& f : {TrackFilter{}, one}) {
      auto page = core_->libraries().TracksJSON(Ctx(), 50, 0, f);
      auto fresh_page = core_->libraries().Tracks(Ctx(), 50, 0, f);
      ASSERT_TRUE(page && fresh_page) << step;
      EXPECT_EQ(**page, DumpJSON(Json(*fresh_page))) << step << " " << f.album;
    }
  };
  auto sql = [&](const std::string& text, int64_t id) {
    auto r = core_->Database().Exec(text, id);
    ASSERT_TRUE(r) << r.error().Text();
  };
  expectFresh("first listing");
  auto same = core_->browse().AlbumsJSON(Ctx());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), core_->browse().AlbumsJSON(Ctx())->get()) << "not kept";

  Track t;
  t.path = dir_ / "music/scanned.flac";
  t.libraryId = lib_;
  t.mediaType = "audio";
  t.title = "c";
  t.artist = "Z";
  t.album = "Trois";
  t.format = "flac";
  t.size = 10;
  ASSERT_TRUE(core_->scanner().upsertTrack(Ctx(), 100, t));
  expectFresh("a scan adds a track");
  t.album = "Quatre";
  ASSERT_TRUE(core_->scanner().upsertTrack(Ctx(), 200, t));
  expectFresh("a scan reads a changed album");
  sql("UPDATE tracks SET album = 'Un bis' WHERE id = ?", a);
  expectFresh("a tag edit renames an album");
  sql("UPDATE tracks SET album_artist = 'W' WHERE id = ?", a);
  expectFresh("a tag edit sets the album artist");
  sql("UPDATE tracks SET has_artwork = 1 WHERE id = ?", b);
  expectFresh("a picture is added");
  ASSERT_TRUE(core_->content().SetContent(Ctx(), "track", {b}, "", "", "", "audiobook"));
  expectFresh("a track becomes an audiobook");
  sql("UPDATE tracks SET title = 'x', size = 11 WHERE id = ?", a);
  expectFresh("a change the listings do not show");
  sql("DELETE FROM tracks WHERE id = ?", a);
  expectFresh("a removal");
  ASSERT_TRUE(core_->libraries().RemoveLibrary(Ctx(), lib_));
  expectFresh("the library goes");
}

// The kept groups against the grouping queries through a long run of
// changes of every kind, on names that UNICASE takes together or apart:
// case, accents, the empty text, and a lone mark that folds to it.
TEST_F(BrowseTest, KeptGroupsAnswerAsTheGroupingQueries) {
  const char* const artists[] = {"", "\xCC\x81", "Éric", "eric", "ERIC", "Zoé", "ZOE", "Ana"};
  const char* const albums[] = {"", "\xCC\x81", "Café", "CAFE", "cafe", "Été", "ete", "Z"};
  const char* const genres[] = {"", "Rock", "rock", "Électro"};
  const char* const media[] = {"audio", "audio", "audio", "video"};
  const char* const contents[] = {"music", "music", "music", "audiobook", "ignored"};
  std::mt19937 rng(97);
  auto pick = [&](const auto& table) { return table[rng() % std::size(table)]; };
  sqlite::DB& db = core_->Database();
  auto exec = [&](const std::string& sql, const std::vector<sqlite::Value>& args) {
    auto r = db.Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  };
  auto someTrack = [&]() -> int64_t {
    auto r = db.QueryRow("SELECT id FROM tracks ORDER BY id LIMIT 1 OFFSET ?",
                         static_cast<int64_t>(rng() % 40));
    return r ? r->Int(0) : 0;
  };
  ExpectGrouped("no track");
  for (int step = 1; step <= 300; ++step) {
    const int64_t id = someTrack();
    switch (rng() % 8) {
      case 0:
      case 1:
        Insert({.title = "t",
                .artist = pick(artists),
                .albumArtist = rng() % 3 == 0 ? pick(artists) : "",
                .album = pick(albums),
                .genre = pick(genres),
                .mediaType = pick(media),
                .content = pick(contents),
                .year = static_cast<int>(rng() % 4) * 10,
                .durationMs = static_cast<int64_t>(rng() % 1000),
                .artwork = rng() % 3 == 0});
        break;
      case 2:
        exec("UPDATE tracks SET artist = ?, album_artist = ? WHERE id = ?",
             {pick(artists), rng() % 2 == 0 ? pick(artists) : "", id});
        break;
      case 3:
        exec("UPDATE tracks SET album = ? WHERE id = ?", {pick(albums), id});
        break;
      case 4:
        // One column at a time, so that each must reach the groups alone.
        switch (rng() % 4) {
          case 0:
            exec("UPDATE tracks SET year = ? WHERE id = ?",
                 {static_cast<int64_t>(rng() % 4) * 10, id});
            break;
          case 1:
            exec("UPDATE tracks SET genre = ? WHERE id = ?", {pick(genres), id});
            break;
          case 2:
            exec("UPDATE tracks SET duration_ms = ? WHERE id = ?",
                 {static_cast<int64_t>(rng() % 1000), id});
            break;
          case 3:
            exec("UPDATE tracks SET has_artwork = ? WHERE id = ?",
                 {static_cast<int64_t>(rng() % 2), id});
            break;
        }
        break;
      case 5:
        exec("UPDATE tracks SET media_type = ?, content = ? WHERE id = ?",
             {pick(media), pick(contents), id});
        break;
      case 6:
        exec("UPDATE tracks SET id = (SELECT MAX(id) + 1 FROM tracks) WHERE id = ?", {id});
        break;
      case 7:
        exec("DELETE FROM tracks WHERE id = ?", {id});
        break;
    }
    if (step % 5 == 0) ExpectGrouped("step " + std::to_string(step));
  }

  // More groups changed than are read apart, then more changes than the
  // log keeps: every group summed up again.
  for (int burst : {5000, 10000}) {
    auto tx = db.BeginImmediate();
    ASSERT_TRUE(tx);
    for (int i = 0; i < burst; ++i) {
      ASSERT_TRUE(
          tx->Exec("INSERT INTO tracks (library_id, path, size, mtime, format, title, "
                   "artist, album) VALUES (?, ?, 1, 0, 'flac', 't', ?, ?)",
                   lib_, dir_ / ("burst/" + std::to_string(burst) + "-" + std::to_string(i)),
                   pick(artists), std::to_string(i)));
    }
    ASSERT_TRUE(tx->Commit());
    ExpectGrouped("a burst of " + std::to_string(burst));
  }
}

}  // namespace
}  // namespace sumbra
