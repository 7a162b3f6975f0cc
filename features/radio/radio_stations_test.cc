// The stations a user keeps: favourites in their order, hidden stations, the
// titles heard, through the routes and the undo journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/httpclient/guard.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/api_testutil.h"
#include "features/db_testutil.h"
#include "features/journal/journal.h"
#include "features/radio/radio.h"
#include "features/radio/radio_routes_testutil.h"
#include "features/radio/radio_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/tls_fake.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using testutil::TLSFake;

// ---- Favourites

TEST_F(RadioTest, AddingFavourites) {
  // No mirror is configured. Favourites need only the database, so a case that fails does so
  // because of the address given, not of the directory.
  Open({});
  // `error` works in three ways: "" expects success, the bare key "radio.badURL" checks the key
  // alone, and any other text must also equal the whole message. Rows that expect an error leave
  // the last three fields empty, as the loop never reads them.
  struct Case {
    const char* name;
    Station in;
    std::string error;  // "" for success
    std::string url, stored_name, favicon;
  } cases[] = {
      {"trimmed",
       {.name = " FIP ", .url = " http://10.77.0.9:8001/live "},
       "",
       "http://10.77.0.9:8001/live",
       "FIP",
       ""},
      {"blank name",
       {.name = " ", .url = "http://radio.test:8001/a", .favicon = "pas une adresse"},
       "",
       "http://radio.test:8001/a",
       "radio.test:8001",
       ""},
      {"no port",
       {.url = "HTTPS://radio.test/b", .favicon = " https://radio.test/logo.png "},
       "",
       "https://radio.test/b",
       "radio.test",
       "https://radio.test/logo.png"},
      {"ftp",
       {.url = "ftp://x"},
       "adresse de radio invalide : « ftp://x » (http ou https attendu)"},
      {"no host", {.url = "http://"}, "radio.badURL"},
      {"no scheme", {.url = "radio.test/live"}, "radio.badURL"},
      {"blank", {.url = "  "}, "adresse de radio invalide : «  » (http ou https attendu)"},
  };
  // The cases share user 1 and one database, so the favourites that succeed add up for the count
  // after the loop.
  for (Case& c : cases) {
    auto r = radio_->stations.AddFavoriteStation(Ctx(), 1, c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(msg::Is(r.error(), "radio.badURL")) << c.name;
      if (c.error != "radio.badURL") {
        EXPECT_EQ(r.error().Text(), c.error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->url, c.url) << c.name;
    EXPECT_EQ(r->name, c.stored_name) << c.name;
    EXPECT_EQ(r->favicon, c.favicon) << c.name;
    EXPECT_TRUE(r->favorite) << c.name;
    // Read again by id: the address must be cleaned in the database too, not just in the answer of
    // the addition.
    auto stored = radio_->stations.favoriteStation(Ctx(), 1, r->id);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->url, c.url) << c.name;
  }
  // Three of the seven rows succeed, each with its own address. A fourth favourite would mean that
  // a refused address had been stored all the same.
  EXPECT_EQ(FavoriteIDs(1).size(), 3u);
}

TEST_F(RadioTest, AnExistingFavouriteIsAnsweredAsStored) {
  Open({});
  // One favourite has a uuid and the other only an address, so that both ways of recognising a
  // station are tried below.
  Station first = Added(1, Station{.uuid = "u1", .name = "One", .url = "http://a/1"});
  Station byURL = Added(1, Station{.name = "Two", .url = "http://a/2"});
  // Counts the rows of the journal table itself. A query that fails gives -1, which cannot pass
  // for the 0 expected.
  auto batches = [&] {
    auto r = db_->QueryRow("SELECT COUNT(*) FROM journal_entries");
    return r ? r->Int(0) : -1;
  };
  // Entries go to the batch of the context, so the calls need one here: without it nothing could
  // be recorded and the count of 0 would prove nothing.
  Ctx ctx = withBatch(Ctx(), *journal_, msg::Raw("lot"), "manual");
  struct Case {
    Station in;
    int64_t want;
  } cases[] = {
      {{.uuid = "u1", .name = "Renamed", .url = "http://elsewhere/"}, first.id},
      {{.name = "Again", .url = " http://a/2 "}, byURL.id},
  };
  for (const Case& c : cases) {
    auto r = radio_->stations.AddFavoriteStation(ctx, 1, c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, c.want);
    // The answer bears the stored name, so adding a station again does not rename it.
    EXPECT_NE(r->name, c.in.name);
  }
  EXPECT_EQ(batches(), 0);
  EXPECT_EQ(FavoriteIDs(1), (std::vector<int64_t>{first.id, byURL.id}));
  // The same station is another user's own favourite.
  Station theirs = Added(2, Station{.uuid = "u1", .name = "One", .url = "http://a/1"});
  // Stations are matched within one user's favourites only: the same uuid and address under user 2
  // make a new row.
  EXPECT_NE(theirs.id, first.id);
}

TEST_F(RadioTest, PositionsAndReordering) {
  Open({});
  std::vector<int64_t> ids;
  for (const char* u : {"http://a/1", "http://a/2", "http://a/3"}) {
    ids.push_back(Added(0, Station{.url = u}).id);
  }
  // A real favourite of another user, used below as an id that exists but that user 0 has no right
  // to move or remove.
  Station elsewhere = Added(2, Station{.url = "http://b/1"});
  // Reads the stored positions, since the order of the ids alone would not show a gap or a
  // duplicate. A failed query leaves the list empty, which fails the comparisons.
  auto positions = [&] {
    std::vector<int64_t> out;
    auto rows = sqlite::Collect<int64_t>(
        db_->Query("SELECT position FROM radio_stations WHERE user_id = 0 ORDER BY position"),
        [](const sqlite::Stmt& s) { return s.Int(0); });
    if (rows) out = *rows;
    return out;
  };
  EXPECT_EQ(positions(), (std::vector<int64_t>{1, 2, 3}));

  // The route acts for user 0. The list names the third favourite, the first, one of user 2 and
  // the third again: the foreign id and the repeat are skipped, and the second, not named, follows
  // the named ones. The order becomes 3, 1, 2.
  Answer a = Call("PUT", "/api/v1/radio/favorites/order",
                  Json{{"ids", {ids[2], ids[0], elsewhere.id, ids[2]}}}.dump());
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(FavoriteIDs(0), (std::vector<int64_t>{ids[2], ids[0], ids[1]}));
  // The ids skipped used up no position: three favourites are still numbered 1 to 3.
  EXPECT_EQ(positions(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(FavoriteIDs(2), std::vector<int64_t>{elsewhere.id});

  // Another user's ids change nothing; the next one added goes last.
  ASSERT_TRUE(radio_->stations.ReorderFavoriteStations(Ctx(), 2, {ids[1], ids[0]}));
  // A list in which no id belongs to the user is not an error; the call succeeds and the order
  // stays.
  ASSERT_TRUE(radio_->stations.ReorderFavoriteStations(Ctx(), 0, {elsewhere.id}));
  EXPECT_EQ(FavoriteIDs(0), (std::vector<int64_t>{ids[2], ids[0], ids[1]}));
  // This favourite is the last, at position 3. The one added next takes that position, so the
  // numbers run from 1 to 3 again.
  ASSERT_TRUE(radio_->stations.RemoveFavoriteStation(Ctx(), 0, ids[1]));
  int64_t added = Added(0, Station{.url = "http://a/4"}).id;
  EXPECT_EQ(FavoriteIDs(0), (std::vector<int64_t>{ids[2], ids[0], added}));
  EXPECT_EQ(positions(), (std::vector<int64_t>{1, 2, 3}));

  // The id exists, but for user 2. The answer is the same "not found" as for an id that nobody
  // has.
  auto gone = radio_->stations.RemoveFavoriteStation(Ctx(), 0, elsewhere.id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(msg::Is(gone.error(), "radio.notFavorite"));
  EXPECT_TRUE(Is(gone.error(), msg::NotFound()));
  EXPECT_EQ(Call("PUT", "/api/v1/radio/favorites/order", R"({"ids":"x"})").status, 400);
}

TEST_F(RadioTest, FavouriteRoutes) {
  Open({});
  Answer a = Call("POST", "/api/v1/radio/favorites", R"({"url":"ftp://x"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json.value("error", ""),
            "adresse de radio invalide : « ftp://x » (http ou https attendu)");
  const std::string body =
      R"({"name":" ","url":" http://10.77.0.9:8001/live ","favicon":"pas une adresse"})";
  a = Call("POST", "/api/v1/radio/favorites", body);
  ASSERT_EQ(a.status, 200) << a.body;
  int64_t id = a.json.value("id", int64_t{0});
  EXPECT_GT(id, 0);
  // The whole object is compared, so a field too many fails as well. The favicon that is no
  // address is left out, and the blank name has become the host with its port.
  EXPECT_EQ(a.json, (Json{{"id", id},
                          {"name", "10.77.0.9:8001"},
                          {"url", "http://10.77.0.9:8001/live"},
                          {"favorite", true}}));
  // The same body again answers the stored id, which also keeps the journal at one batch below.
  EXPECT_EQ(Call("POST", "/api/v1/radio/favorites", body).json.value("id", int64_t{0}), id);

  auto batches = journal_->List(Ctx(), 10);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ(batches->front().title, "Radio ajoutée aux favoris");
  EXPECT_EQ(batches->front().source, "manual");
  // The title of the batch is general; the name of the station is in the description of its entry.
  auto detail = journal_->JournalDetail(Ctx(), batches->front().id);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->entries.size(), 1u);
  EXPECT_EQ(detail->entries[0].description, "Radio ajoutée aux favoris : 10.77.0.9:8001");

  a = Call("GET", "/api/v1/radio/favorites");
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(a.json.size(), 1u);
  EXPECT_EQ(a.json[0]["id"], id);

  // Undoing the addition removes the favourite.
  auto undone = journal_->UndoBatch(Ctx(), batches->front().id);
  ASSERT_TRUE(undone) << undone.error().Text();
  // `undone` counts the entries reversed, while `errors` lists those that could not be. One entry
  // was recorded, so 1 and an empty list mean a complete undo.
  EXPECT_EQ(undone->undone, 1);
  EXPECT_TRUE(undone->errors.empty());
  EXPECT_EQ(Call("GET", "/api/v1/radio/favorites").json, Json::array());

  // An id that is not a number gets its own message, apart from the 404 of a well-formed id that
  // is no favourite.
  EXPECT_EQ(Call("DELETE", "/api/v1/radio/favorites/abc").json.value("error", ""),
            "identifiant invalide");
  a = Call("DELETE", "/api/v1/radio/favorites/" + std::to_string(id));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json.value("error", ""), "radio introuvable dans les favoris");
  EXPECT_EQ(Call("POST", "/api/v1/radio/favorites", "{").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/radio/favorites", R"({"url":3})").status, 400);
}

// Ids are used again after a removal: undoing an old addition removes the
// favourite only while it is still the station added.
TEST_F(RadioTest, UndoingAnAdditionWhoseIdWasUsedAgain) {
  Open({});
  // Only the addition of X runs in this batch. The removal and the addition of Y use a plain
  // context and record nothing, so the journal holds the one batch to undo.
  Ctx ctx = withBatch(Ctx(), *journal_, msg::Raw("lot"), "manual");
  auto x = radio_->stations.AddFavoriteStation(
      ctx, 0, Station{.uuid = "ux", .name = "X", .url = "http://a/x"});
  ASSERT_TRUE(x) << x.error().Text();
  ASSERT_TRUE(radio_->stations.RemoveFavoriteStation(Ctx(), 0, x->id));
  Station y = Added(0, Station{.name = "Y", .url = "http://a/y"});
  // The rest depends on this: with another id for Y, the undo would find no favourite at all and
  // the comparison of the stations would not be tried.
  ASSERT_EQ(y.id, x->id);
  auto batches = journal_->List(Ctx(), 10);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);

  auto undone = journal_->UndoBatch(Ctx(), batches->front().id);
  ASSERT_TRUE(undone) << undone.error().Text();
  // The undo as a whole succeeds. The refusal of one entry is reported in `errors`, with the name
  // of the station that was added.
  EXPECT_EQ(undone->errors, std::vector<std::string>{"X : favori modifié depuis, laissé tel quel"});
  EXPECT_EQ(FavoriteIDs(0), std::vector<int64_t>{y.id});
}

// A title is recorded on a relay's thread: a database that another writer
// holds keeps it 5 s at most, whatever the pool's own busy time-out, and the
// title is lost rather than the listener held.
TEST_F(RadioTest, RecordingATitleGivesUpAfterFiveSeconds) {
  // A second handle on the same file, ready to wait 60 s. That is longer than the 20 s allowed
  // below, so only the recording's own limit can make it return in time.
  auto patient = sqlite::DB::Open(dir_ / "db.sqlite", {.busy_timeout_ms = 60000, .wal = true});
  ASSERT_TRUE(patient) << patient.error().Text();
  RadioStations stations(**patient, *journal_);
  const Station station{.uuid = "u1", .name = "One", .url = "http://a/1"};
  // An immediate transaction takes SQLite's write lock at once, before any write, so the lock is
  // held when the thread starts.
  auto holder = db_->BeginImmediate();
  ASSERT_TRUE(holder) << holder.error().Text();
  // Atomic because the relay thread sets it while this one polls it.
  std::atomic<bool> returned{false};
  std::thread relay([&] {
    stations.recordTitle("A - B", station);
    returned = true;
  });
  // The write lock is held until the recording gives up, 20 s at most.
  bool gaveUp = testutil::WaitUntil([&] { return returned.load(); }, 20s);
  // The lock is released before the join: a recording still waiting can then finish, and the join
  // does not wait out the 60 s.
  ASSERT_TRUE(holder->Rollback());
  relay.join();
  EXPECT_TRUE(gaveUp);
  auto history = stations.StationHistory(Ctx(), station);
  ASSERT_TRUE(history) << history.error().Text();
  EXPECT_TRUE(history->empty());
  // The same title is recorded once the lock is free, which shows that the lock alone had kept it
  // out.
  stations.recordTitle("A - B", station);
  history = stations.StationHistory(Ctx(), station);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
}

TEST_F(RadioTest, UndoingARemovalAddsTheStationAgainLast) {
  Open({});
  Station kept = Added(0, Station{.uuid = "u0", .name = "Kept", .url = "http://a/0"});
  // The codec is there to be found again after the undo: the journal must keep the details of the
  // station, not just its name and address.
  Station s = Added(0, Station{.uuid = "u1", .name = "Gone", .url = "http://a/1", .codec = "MP3"});
  Station after = Added(0, Station{.name = "After", .url = "http://a/2"});
  Answer a = Call("DELETE", "/api/v1/radio/favorites/" + std::to_string(s.id));
  EXPECT_EQ(a.status, 204);
  auto batches = journal_->List(Ctx(), 10);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ(batches->front().title, "Radio retirée des favoris");
  auto detail = journal_->JournalDetail(Ctx(), batches->front().id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->entries.at(0).description, "Radio retirée des favoris : Gone");

  auto undone = journal_->UndoBatch(Ctx(), batches->front().id);
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->undone, 1);
  auto list = radio_->stations.FavoriteStations(Ctx(), 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, kept.id);
  EXPECT_EQ((*list)[1].id, after.id);
  EXPECT_EQ((*list)[2].uuid, "u1");
  EXPECT_EQ((*list)[2].codec, "MP3");
  // The station removed was not the newest, so a higher id is still in use and the old one is not
  // given out again.
  EXPECT_NE((*list)[2].id, s.id);
  // The undo recorded nothing.
  auto again = journal_->List(Ctx(), 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(RadioTest, HiddenStations) {
  OpenOnMirror();
  // One station has a uuid and the other only an address, so hiding is tried with both kinds of
  // key.
  Mirror().Route("/json/stations/search", 200,
                 R"([{"stationuuid":"u1","name":"One","url":"http://a/1"},
                     {"stationuuid":"","name":"by address","url":"http://a/2"}])");
  auto names = [&] {
    std::vector<std::string> out;
    for (const Json& s : Call("GET", "/api/v1/radio/search").json) out.push_back(s["name"]);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"One", "by address"}));
  // A station needs a uuid or an address to be hidden, as these identify it. The next request
  // shows that a name is not enough.
  EXPECT_EQ(Call("POST", "/api/v1/radio/hidden", "{}").json.value("error", ""),
            "station sans identifiant ni adresse");
  EXPECT_EQ(
      Call("POST", "/api/v1/radio/hidden", R"({"station":{"name":"x"},"hidden":true})").status,
      400);
  EXPECT_EQ(Call("POST", "/api/v1/radio/hidden",
                 R"({"station":{"uuid":"u1","name":"One","url":"http://a/1"},"hidden":true})")
                .status,
            204);
  EXPECT_EQ(Call("POST", "/api/v1/radio/hidden",
                 R"({"station":{"name":"by address","url":"http://a/2"},"hidden":true})")
                .status,
            204);
  EXPECT_EQ(names(), std::vector<std::string>{});
  // Hidden stations are taken out after the cache is read, so hiding takes effect at once without
  // asking the mirror again.
  EXPECT_EQ(Mirror().Paths().size(), 1u);  // served from the cache
  EXPECT_EQ(Call("GET", "/api/v1/radio/hidden").json,
            Json::parse(R"([{"name":"by address","url":"http://a/2","favorite":false},
                            {"uuid":"u1","name":"One","url":"http://a/1","favorite":false}])"));
  // The uuid alone finds the hidden station; its name and address need not be repeated.
  EXPECT_EQ(
      Call("POST", "/api/v1/radio/hidden", R"({"station":{"uuid":"u1"},"hidden":false})").status,
      204);
  EXPECT_EQ(names(), std::vector<std::string>{"One"});
}

TEST_F(RadioTest, BodiesAreLimited) {
  Open({});
  auto named = [](size_t n) {
    return R"({"url":"http://a/1","name":")" + std::string(n, 'x') + "\"}";
  };
  // The cases run in order on one database, and `favorites` is the total after each. The two
  // refused bodies must leave it at 0 before the last one makes it 1.
  struct Case {
    std::string body;
    int status;
    size_t favorites;  // afterwards
  } cases[] = {
      {named(2 << 20), 400, 0},
      // The body is one value, nothing after it.
      {named(1) + " {}", 400, 0},
      // Past the usual limit of an API body, within the radio's.
      {named(100000), 200, 1},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/v1/radio/favorites", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40) << ": " << a.body.substr(0, 200);
    // A body that is too long and one with a second value after it get the same message.
    if (c.status == 400) {
      EXPECT_EQ(a.json.value("error", ""), "corps JSON invalide");
    }
    EXPECT_EQ(FavoriteIDs(0).size(), c.favorites);
  }
}

// ---- Titles heard

TEST_F(RadioTest, TitleHistory) {
  Open({});
  // One station is known by uuid, the other by address, and each must have a history of its own.
  Station one{.uuid = "u1"};
  Station other{.url = "http://a/1"};
  // The second "A" equals the newest title and is dropped. The last one follows "B", so it is
  // kept, which leaves A, B, A.
  for (const char* t : {"A", "A", "B", "A"}) radio_->stations.recordTitle(t, one);
  radio_->stations.recordTitle("A", other);
  auto titles = [&](const Station& s) {
    std::vector<std::string> out;
    auto h = radio_->stations.StationHistory(Ctx(), s);
    EXPECT_TRUE(h);
    if (h) {
      for (const RadioTitle& t : *h) out.push_back(t.title);
    }
    return out;
  };
  EXPECT_EQ(titles(one), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(titles(other), std::vector<std::string>{"A"});
  // With the three titles above this makes 53. The three oldest go, so the list runs from "t50"
  // down to "t1".
  for (int i = 1; i <= 50; ++i) radio_->stations.recordTitle("t" + std::to_string(i), one);
  auto h = titles(one);
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.front(), "t50");
  EXPECT_EQ(h.back(), "t1");
  // The limit of 50 counts for each station apart: trimming one history leaves the other whole.
  EXPECT_EQ(titles(other), std::vector<std::string>{"A"});
}

TEST_F(RadioTest, PlayedFavourites) {
  Open({});
  Station byUUID = Added(1, Station{.uuid = "u1", .url = "http://a/1"});
  Station byURL = Added(1, Station{.url = "http://a/2"});
  Station theirs = Added(2, Station{.uuid = "u1", .url = "http://a/1"});
  // The uuid is enough to match, although the address differs from the stored one. User 2 has the
  // same station and must stay undated.
  radio_->stations.markPlayed(Ctx(), 1, Station{.uuid = "u1", .url = "http://other/"});
  // Neither the uuid nor the address is among the favourites, so this call dates nothing.
  radio_->stations.markPlayed(Ctx(), 1, Station{.uuid = "u9", .url = "http://a/3"});
  auto played = [&](int64_t user, int64_t id) {
    auto s = radio_->stations.favoriteStation(Ctx(), user, id);
    return s ? s->lastPlayed : "?";
  };
  EXPECT_NE(played(1, byUUID.id), "");
  EXPECT_EQ(played(1, byURL.id), "");
  EXPECT_EQ(played(2, theirs.id), "");
  // Without a uuid the address decides, which reaches the favourite left undated until now.
  radio_->stations.markPlayed(Ctx(), 1, Station{.url = "http://a/2"});
  EXPECT_NE(played(1, byURL.id), "");
}

}  // namespace
}  // namespace sumbra
