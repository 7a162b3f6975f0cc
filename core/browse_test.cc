/*
 * Checks how tracks are grouped into albums and artists, how the groups are ordered, and which
 * fields they carry. Each test inserts its own tracks through the fixture, then reads the groups
 * back from core_->browse() or from the HTTP routes. The exact sizes and indexes hold because
 * nothing but those tracks is in the library. Leaving a field out of Insert stands for a track
 * without that tag.
 */
#include "core/browse.h"

#include <gtest/gtest.h>

#include "core/api_testutil.h"
#include "core/collate.h"

namespace sumbra {
namespace {

using testing::LibraryFixture;

class BrowseTest : public LibraryFixture {};

// Five tracks must fold into two albums. The year and the genres are spread over different tracks,
// so the expected values show that a group gathers them from all its members: 1000 + 2000 + 3000
// ms makes 6000.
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
  // The title is compared folded because the group may show any of its spellings.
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

// Of the five tracks by "A", the video, the audiobook and the ignored one must drop out, which
// leaves "l" and "m". Track "n" has no artist: it makes an album but no entry among the artists.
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
  // Artists come first, so "Various" precedes "X"; within "X" the year decides, with a missing one
  // as 0: 0, 1990, 2001. By title alone "Undated" would be last.
  EXPECT_EQ(titles, (std::vector<std::string>{"Mix", "Undated", "Earlier", "Later"}));
  EXPECT_EQ((*albums)[0].artist, "Various");
  // The track with artwork wins although the other one was inserted before it.
  EXPECT_EQ((*albums)[3].artworkTrackId, art);
  EXPECT_NE((*albums)[3].artworkTrackId, first);
  auto j = Call("GET", "/api/v1/albums");
  ASSERT_EQ(j.status, 200);
  EXPECT_FALSE(j.json[1].contains("year"));  // Undated
  EXPECT_FALSE(j.json[1].contains("genre"));
  // The query decodes to " arl " and still finds "Earlier", so the blanks around it are dropped
  // and a match may lie inside the title.
  auto q = Call("GET", "/api/v1/albums?q=%20arl%20");
  ASSERT_EQ(q.status, 200);
  ASSERT_EQ(q.json.size(), 1u);
  EXPECT_EQ(q.json[0]["title"], "Earlier");
  // The album artist, not the track artist "Y", is what the list shows.
  auto artists = Call("GET", "/api/v1/artists?q=vari");
  ASSERT_EQ(artists.status, 200);
  ASSERT_EQ(artists.json.size(), 1u);
  EXPECT_EQ(artists.json[0]["name"], "Various");
  // No match must still give an empty JSON array, not null.
  EXPECT_TRUE(Call("GET", "/api/v1/artists?q=nobody").json.is_array());
}

}  // namespace
}  // namespace sumbra
