#include "features/library/playlists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/base/json.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"

namespace sumbra {
namespace {

using testing::LibraryFixture;

class PlaylistTest : public LibraryFixture {};

TEST_F(PlaylistTest, NamesTrimmedAndOrderedWithoutCaseOrAccents) {
  EXPECT_TRUE(
      msg::Is(core_->playlists().CreatePlaylist(Ctx(), "   ", {}).error(), "playlist.emptyName"));
  auto p = core_->playlists().CreatePlaylist(Ctx(), "  ete-2  ", {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->playlist.name, "ete-2");
  ASSERT_TRUE(core_->playlists().CreatePlaylist(Ctx(), "Été", {}));
  ASSERT_TRUE(core_->playlists().CreatePlaylist(Ctx(), "Été", {}));  // names need not be unique
  auto list = core_->playlists().List(Ctx());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Été");
  EXPECT_EQ((*list)[2].name, "ete-2");
  EXPECT_TRUE(msg::Is(core_->playlists().RenamePlaylist(Ctx(), p->playlist.id, " ").error(),
                      "playlist.emptyName"));
  EXPECT_TRUE(Is(core_->playlists().RenamePlaylist(Ctx(), 999, "x").error(), msg::NotFound()));
}

TEST_F(PlaylistTest, SetDropsMissingTracksWithoutGaps) {
  int64_t seven = Insert({.title = "seven", .durationMs = 1500, .artwork = false});
  int64_t art = Insert({.title = "art", .artwork = true});
  auto p = core_->playlists().CreatePlaylist(Ctx(), "p", {});
  ASSERT_TRUE(p);
  int64_t id = p->playlist.id;
  auto set = core_->playlists().SetPlaylistTracks(Ctx(), id, {seven, 999, seven});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->playlist.trackCount, 2);
  EXPECT_EQ(set->playlist.durationMs, 3000);
  EXPECT_EQ(set->playlist.artworkTrackId, seven);
  ASSERT_EQ(set->tracks.size(), 2u);
  EXPECT_EQ(set->tracks[1].id, seven);
  auto rows = core_->Database().Query(
      "SELECT position FROM playlist_tracks WHERE playlist_id = ? ORDER BY position", id);
  ASSERT_TRUE(rows);
  std::vector<int64_t> positions;
  while (*rows->Next()) positions.push_back(rows->Int(0));
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 1}));
  rows = sqlite::Stmt();

  auto withArt = core_->playlists().AppendPlaylistTracks(Ctx(), id, {art});
  ASSERT_TRUE(withArt);
  EXPECT_EQ(withArt->playlist.artworkTrackId, art);  // artwork first, then position

  auto empty = core_->playlists().SetPlaylistTracks(Ctx(), id, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->playlist.trackCount, 0);
  auto j = Call("GET", "/api/v1/playlists/" + std::to_string(id));
  EXPECT_FALSE(j.json.contains("artworkTrackId"));
  EXPECT_TRUE(j.json["tracks"].is_array());
  EXPECT_EQ(j.json["durationMs"], 0);
}

TEST_F(PlaylistTest, AppendRenumbersAndMissingPlaylistsChangeNothing) {
  int64_t a = Insert({.title = "a"});
  int64_t b = Insert({.title = "b"});
  int64_t c = Insert({.title = "c"});
  auto p = core_->playlists().CreatePlaylist(Ctx(), "p", {a, b, c});
  ASSERT_TRUE(p);
  int64_t id = p->playlist.id;
  // A track leaves the index: a gap at position 1.
  ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks WHERE id = ?", b));
  auto app = core_->playlists().AppendPlaylistTracks(Ctx(), id, {a});
  ASSERT_TRUE(app);
  std::vector<int64_t> ids;
  for (const auto& t : app->tracks) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{a, c, a}));
  auto max = core_->Database().QueryRow(
      "SELECT MAX(position), COUNT(*) FROM playlist_tracks WHERE playlist_id = ?", id);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->Int(0), 2);
  max = sqlite::Stmt();

  ASSERT_TRUE(core_->playlists().DeletePlaylist(Ctx(), id));
  EXPECT_TRUE(Is(core_->playlists().DeletePlaylist(Ctx(), id).error(), msg::NotFound()));
  EXPECT_TRUE(Is(core_->playlists().SetPlaylistTracks(Ctx(), id, {a}).error(), msg::NotFound()));
  EXPECT_TRUE(Is(core_->playlists().AppendPlaylistTracks(Ctx(), id, {a}).error(), msg::NotFound()));
  EXPECT_TRUE(Is(core_->playlists().Get(Ctx(), id).error(), msg::NotFound()));
  auto count = core_->Database().QueryRow("SELECT COUNT(*) FROM playlist_tracks");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int(0), 0);
}

TEST_F(PlaylistTest, ConcurrentAppendsAllLand) {
  int64_t t = Insert({.title = "t"});
  auto p = core_->playlists().CreatePlaylist(Ctx(), "p", {});
  ASSERT_TRUE(p);
  constexpr int kThreads = 4, kEach = 10;
  // A writer waits out the busy time-out and then gives up with "db.busy";
  // on a machine whose disk is slow to sync, four writers in a row can keep
  // one waiting that long. Such an append is refused whole, so what matters
  // is that every append reported as done is in the list.
  std::atomic<int> landed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        auto r = core_->playlists().AppendPlaylistTracks(Ctx(), p->playlist.id, {t});
        if (r) {
          ++landed;
        } else {
          EXPECT_TRUE(Is(r.error(), sqlite::Busy())) << r.error().Text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = core_->playlists().Get(Ctx(), p->playlist.id);
  ASSERT_TRUE(got);
  EXPECT_GT(landed.load(), kEach);
  EXPECT_EQ(got->playlist.trackCount, landed.load());
}

TEST_F(PlaylistTest, Members) {
  int64_t t3 = Insert({.title = "3"});
  int64_t t5 = Insert({.title = "5"});
  auto p = core_->playlists().CreatePlaylist(Ctx(), "p", {t3, t3, t5});
  ASSERT_TRUE(p);
  ASSERT_TRUE(core_->playlists().CreatePlaylist(Ctx(), "empty", {}));
  auto a = Call("GET", "/api/v1/playlists/members");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.json.is_object());
  ASSERT_EQ(a.json.size(), 1u);
  auto list = a.json[std::to_string(p->playlist.id)].get<std::vector<int64_t>>();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<int64_t>{t3, t5}));
}

// A list longer than 100,000 entries is refused whole by creation, set and
// append (the sum of the old and new entries counts), and nothing is stored.
TEST_F(PlaylistTest, AtMostAHundredThousandEntries) {
  int64_t one = Insert({.title = "one"});
  auto ids = [&](size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(one);
    return out + "]";
  };
  auto made = Call("POST", "/api/v1/playlists", R"({"name":"big","trackIds":)" + ids(200000) + "}");
  EXPECT_EQ(made.status, 400);
  EXPECT_EQ(Code(made), "playlist.tooLong");
  EXPECT_EQ(made.json["error"], "une liste de lecture compte au plus 100 000 morceaux");
  EXPECT_EQ(Call("GET", "/api/v1/playlists").json.size(), 0u);  // not even an empty one

  auto full = core_->playlists().CreatePlaylist(Ctx(), "full", std::vector<int64_t>(100000, one));
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->playlist.trackCount, 100000);
  std::string path = "/api/v1/playlists/" + std::to_string(full->playlist.id);
  auto more = Call("POST", path + "/tracks", R"({"trackIds":)" + ids(1) + "}");
  EXPECT_EQ(more.status, 400);
  EXPECT_EQ(Code(more), "playlist.tooLong");
  auto set = Call("PUT", path + "/tracks", R"({"trackIds":)" + ids(100001) + "}");
  EXPECT_EQ(set.status, 400);
  EXPECT_EQ(Code(set), "playlist.tooLong");
  auto list = core_->playlists().List(Ctx());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].trackCount, 100000);
  EXPECT_EQ((*list)[0].updated, full->playlist.updated);
}

TEST_F(PlaylistTest, DetailTextIsTheTreesText) {
  int64_t a = Insert({.title = "a <&> \u2028", .artist = "x", .durationMs = 10, .artwork = true});
  int64_t b = Insert({.title = "b", .gain = 0.0});
  for (std::vector<int64_t> ids : {std::vector<int64_t>{}, {a}, {a, b, a}}) {
    auto p = core_->playlists().CreatePlaylist(Ctx(), "p \"q\"", ids);
    ASSERT_TRUE(p);
    EXPECT_EQ(playlistDetailJSON(*p), DumpJSON(Json(*p)));
    auto got = Call("GET", "/api/v1/playlists/" + std::to_string(p->playlist.id));
    EXPECT_EQ(got.json, Json(*p));
  }
}

// The detail goes out a page of tracks at a time, each part no larger than
// its page, and the parts make the whole text; the route answers that text.
TEST_F(PlaylistTest, DetailWrittenInParts) {
  int64_t a = Insert({.title = "a <&>"});
  int64_t b = Insert({.title = "b"});
  std::vector<int64_t> ids;
  for (int i = 0; i < 1203; ++i) ids.push_back(i % 3 == 2 ? b : a);
  auto p = core_->playlists().CreatePlaylist(Ctx(), "long", ids);
  ASSERT_TRUE(p);
  std::vector<std::string> parts;
  auto keep = [&](std::string_view part) {
    parts.emplace_back(part);
    return Status(Ok());
  };
  ASSERT_TRUE(core_->playlists().WriteDetail(Ctx(), p->playlist.id, keep));
  ASSERT_EQ(parts.size(), 4u);  // three pages, then the end
  std::string whole;
  for (const std::string& part : parts) whole += part;
  EXPECT_EQ(whole, playlistDetailJSON(*p));
  size_t track_text = DumpJSON(Json(p->tracks[0])).size() + 1;
  EXPECT_LE(parts[1].size(), 500 * track_text);

  auto got = Call("GET", "/api/v1/playlists/" + std::to_string(p->playlist.id));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json, Json(*p));
  EXPECT_EQ(got.body.find('<'), std::string::npos);

  parts.clear();
  Status missing = core_->playlists().WriteDetail(Ctx(), 999999, keep);
  EXPECT_TRUE(Is(missing.error(), msg::NotFound()));
  EXPECT_TRUE(parts.empty());
  int calls = 0;
  Status cut = core_->playlists().WriteDetail(Ctx(), p->playlist.id, [&](std::string_view) {
    ++calls;
    return Status(Error::Plain("gone"));
  });
  EXPECT_FALSE(cut);
  EXPECT_EQ(calls, 1);
}

// However many pages a detail has, reading it leaves no more prepared
// statements on the connection than a one-page detail does: a statement per
// page stayed in the cache of every pooled connection, about 11 MB each for
// the longest playlist.
TEST_F(PlaylistTest, DetailPagesShareOneStatement) {
  int64_t a = Insert({.title = "a"});
  int64_t b = Insert({.title = "b"});
  auto short_list = core_->playlists().CreatePlaylist(Ctx(), "short", {a, b});
  ASSERT_TRUE(short_list);
  // Each page holds b at a place of its own, and the last page is short.
  std::vector<int64_t> ids(500 * 7 + 3, a);
  for (size_t page = 0; page < 7; ++page) ids[page * 500 + page] = b;
  auto long_list = core_->playlists().CreatePlaylist(Ctx(), "long", ids);
  ASSERT_TRUE(long_list);

  auto read = [&](const Result<PlaylistDetail>& p) {
    std::string whole;
    ASSERT_TRUE(core_->playlists().WriteDetail(Ctx(), p->playlist.id, [&](std::string_view part) {
      whole += part;
      return Status(Ok());
    }));
    EXPECT_EQ(whole, playlistDetailJSON(*p));
  };
  auto cached = [&] {
    auto l = core_->Database().Acquire();
    EXPECT_TRUE(l) << l.error().Text();
    return l ? (*l)->CachedStatements() : size_t(0);
  };
  read(short_list);
  size_t one_page = cached();
  read(long_list);
  EXPECT_EQ(cached(), one_page);
}

TEST_F(PlaylistTest, Routes) {
  int64_t seven = Insert({.title = "seven"});
  auto made = Call("POST", "/api/v1/playlists",
                   R"({"name":"Road","trackIds":[)" + std::to_string(seven) + "]}");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json["trackCount"], 1);
  std::string path = "/api/v1/playlists/" + std::to_string(made.json["id"].get<int64_t>());
  EXPECT_EQ(Call("POST", "/api/v1/playlists", R"({"name":" "})").status, 400);
  auto renamed = Call("PATCH", path, R"({"name":"Trip"})");
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json["name"], "Trip");
  EXPECT_EQ(Call("PATCH", "/api/v1/playlists/999", R"({"name":"x"})").status, 404);
  EXPECT_EQ(Call("PATCH", path, R"({"name":""})").status, 400);
  // The id is read before the body.
  auto bad = Call("PATCH", "/api/v1/playlists/abc", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Code(bad), "api.badID");
  EXPECT_EQ(bad.json["error"], "identifiant invalide");
  std::string s = std::to_string(seven);
  auto put = Call("PUT", path + "/tracks", "{\"trackIds\":[" + s + ",999," + s + "]}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json["trackCount"], 2);
  auto post = Call("POST", path + "/tracks", "{\"trackIds\":[" + s + "]}");
  ASSERT_EQ(post.status, 200);
  EXPECT_EQ(post.json["tracks"].size(), 3u);
  EXPECT_EQ(Call("PUT", "/api/v1/playlists/999/tracks", R"({"trackIds":[]})").status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/playlists").json.size(), 1u);
  EXPECT_EQ(Call("DELETE", path).status, 204);
  EXPECT_EQ(Call("DELETE", path).status, 404);
  EXPECT_EQ(Call("GET", path).status, 404);
}

}  // namespace
}  // namespace sumbra
