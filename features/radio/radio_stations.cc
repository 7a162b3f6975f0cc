// Each user's favourite and hidden stations, and the titles heard on each
// station. The database serialises the writes; nothing here keeps a lock.
#include "features/radio/radio_stations.h"

#include <algorithm>
#include <chrono>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/journal/journal.h"
#include "features/model.h"
#include "features/radio/radio.h"

namespace sumbra {
namespace {

// Titles kept for each station key. recordTitle trims to this number and StationHistory reads no
// more than it.
constexpr int kHistoryKept = 50;
// How long recording a heard title waits for the database before it gives up.
constexpr std::chrono::seconds kRecordTitleWait{5};

// scanStation reads these columns by index, from id at 0 to last_played at 13. A column put
// anywhere but at the end shifts the indexes after it, and both must change together.
constexpr const char* kStationColumns =
    "id, uuid, name, url, homepage, favicon, country, country_code, language, tags, codec, "
    "bitrate, hls, last_played";

Station scanStation(const sqlite::Stmt& s) {
  Station st;
  st.id = s.Int(0);
  st.uuid = s.Text(1);
  st.name = s.Text(2);
  st.url = s.Text(3);
  st.homepage = s.Text(4);
  st.favicon = s.Text(5);
  st.country = s.Text(6);
  st.countryCode = s.Text(7);
  st.language = s.Text(8);
  st.tags = s.Text(9);
  st.codec = s.Text(10);
  st.bitrate = s.Int(11);
  st.hls = s.Int(12) == 1;
  st.lastPlayed = s.Text(13);
  // Every row of radio_stations is somebody's favourite, so the flag has no column.
  st.favorite = true;
  return st;
}

// It wraps msg::NotFound() so that callers can test for it with Is, as the undo of an addition
// does.
Error notFavorite() {
  return msg::Wrap(msg::NotFound(), "radio.notFavorite", "radio introuvable dans les favoris");
}

// The name of the payload's station; "" when it has none.
std::string stationName(const radioData& d) {
  std::string name;
  // The payload holds the station as JSON text inside its own JSON, so it is parsed a second time.
  // Text that cannot be read only costs the title its name.
  if (auto station = ParseJSON(d.station); station && station->is_object()) {
    (void)GetString(*station, "name", name);
  }
  return name;
}

}  // namespace

// Registers the two kinds of journal entry, each undone by the opposite operation on the station
// held in its payload. The undo functions capture this, so the object must stay alive, and at the
// same address, for as long as the journal may call them.
RadioStations::RadioStations(sqlite::DB& db, Journal& journal) : db_(db) {
  journal.Register(entryKind<radioData>{
      "radio_add",
      readPayload,
      [](const Ctx&, int64_t, const radioData& d) {
        return msg::Make("journal.radioAdded", "Radio ajoutée aux favoris : %@", stationName(d));
      },
      [this](undoWalk& walk, int64_t, radioData& d) -> Result<undoCount> {
        Station added;
        if (auto j = ParseJSON(d.station); !j || !decodeJSON(*j, added)) {
          return ErrUnreadableEntry();
        }
        // Ids are used again after a removal: the favourite under that id
        // must still be the station added, or it is another one's.
        Status st = removeFavorite(walk.Quiet(), d.user, added.id, &added);
        // A favourite that is already gone leaves nothing to undo and counts as done. Other
        // errors, a different station under the id among them, stop the undo.
        if (!st && !Is(st.error(), msg::NotFound())) return st.error();
        return undoCount::kNow;
      },
  });
  journal.Register(entryKind<radioData>{
      "radio_remove",
      readPayload,
      [](const Ctx&, int64_t, const radioData& d) {
        return msg::Make("journal.radioRemoved", "Radio retirée des favoris : %@", stationName(d));
      },
      [this](undoWalk& walk, int64_t, radioData& d) -> Result<undoCount> {
        // The station comes back as a new favourite, at the end of the list.
        Station station;
        if (auto j = ParseJSON(d.station); !j || !decodeJSON(*j, station)) {
          return ErrUnreadableEntry();
        }
        // The insert gives the station a new id; the old one may belong to another favourite by
        // now.
        station.id = 0;
        // If the user has added the same station again since, AddFavoriteStation returns that
        // favourite and the undo still succeeds, without a duplicate.
        if (auto added = AddFavoriteStation(walk.Quiet(), d.user, std::move(station)); !added) {
          return added.error();
        }
        return undoCount::kNow;
      },
  });
}

// Removals leave gaps in the positions, which do not matter to the order; the id settles equal
// positions.
Result<std::vector<Station>> RadioStations::FavoriteStations(const Ctx&, int64_t user) {
  return sqlite::Collect<Station>(
      db_.Query(std::string("SELECT ") + kStationColumns +
                    " FROM radio_stations WHERE user_id = ? ORDER BY position, id",
                user),
      scanStation);
}

// Both id and user must match, so another user's favourite looks like one that does not exist.
// Only a missing row becomes notFavorite; other database errors keep their own identity.
Result<Station> RadioStations::favoriteStation(const Ctx&, int64_t user, int64_t id) {
  auto row = db_.QueryRow(std::string("SELECT ") + kStationColumns +
                              " FROM radio_stations WHERE id = ? AND user_id = ?",
                          id, user);
  if (!row) return Is(row.error(), sqlite::NoRows()) ? notFavorite() : row.error();
  return scanStation(*row);
}

// Maps the key of each of the user's favourites to its row id. The keys come from Station::key()
// rather than from SQL, so that AddFavoriteStation compares like with like.
Result<std::map<std::string, int64_t>> RadioStations::favoriteKeys(const Ctx&, int64_t user) {
  auto rows = db_.Query("SELECT id, uuid, url FROM radio_stations WHERE user_id = ?", user);
  if (!rows) return rows.error();
  std::map<std::string, int64_t> out;
  while (true) {
    auto next = rows->Next();
    if (!next) return next.error();
    if (!*next) break;
    Station s{.uuid = rows->Text(1), .url = rows->Text(2)};
    // emplace keeps the first id met should two rows share a key.
    out.emplace(s.key(), rows->Int(0));
  }
  return out;
}

// The address is validated and replaced by its accepted form before the key is compared, so the
// comparison sees what would be stored. A new favourite goes one past the user's highest position:
// after 1, 2 and 5 it gets 6, and the very first gets 1.
Result<Station> RadioStations::AddFavoriteStation(const Ctx& ctx, int64_t user, Station station) {
  auto url = validStationURL(station.url);
  if (!url) return url.error();
  station.url = *url;
  station.name = std::string(TrimSpace(station.name));
  // A name of nothing but spaces counts as none and is replaced by the host of the address; if
  // that cannot be read either, the name stays empty.
  if (station.name.empty()) {
    auto host = httpclient::HostPort(station.url);
    if (host) station.name = *host;
  }
  // A logo whose address is refused is dropped; unlike the station's own address, it does not fail
  // the addition.
  if (!station.favicon.empty()) {
    auto logo = validStationURL(station.favicon);
    station.favicon = logo ? *logo : "";
  }
  auto keys = favoriteKeys(ctx, user);
  if (!keys) return keys.error();
  // Adding twice is harmless: the stored favourite is returned as it is, the new details are
  // ignored and no journal entry is made.
  if (auto it = keys->find(station.key()); it != keys->end()) {
    return favoriteStation(ctx, user, it->second);
  }
  station.countryCode = ToUpperASCII(station.countryCode);
  {
    // The statement holds its write until it is done with.
    auto row = db_.QueryRow(
        "INSERT INTO radio_stations (user_id, uuid, name, url, homepage, favicon, country, "
        "country_code, language, tags, codec, bitrate, hls, position, added) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "(SELECT COALESCE(MAX(position), 0) + 1 FROM radio_stations WHERE user_id = ?), ?) "
        "RETURNING id",
        user, station.uuid, station.name, station.url, station.homepage, station.favicon,
        station.country, station.countryCode, station.language, station.tags, station.codec,
        station.bitrate, station.hls ? 1 : 0, user, NowText());
    if (!row) return row.error();
    station.id = row->Int(0);
  }
  station.favorite = true;
  // What the undo reads back: the station as stored, with its new id.
  Station stored = station;
  // Neither value is written by the insert, so the payload leaves them out. The caller still gets
  // its own votes back.
  stored.votes = 0;
  stored.lastPlayed.clear();
  recordEntry(ctx, "radio_add", 0, Json(radioData{user, DumpJSON(Json(stored))}));
  return station;
}

Status RadioStations::RemoveFavoriteStation(const Ctx& ctx, int64_t user, int64_t id) {
  return removeFavorite(ctx, user, id, nullptr);
}

// Shared by the user's removal, which passes no expected station, and by the undo of an addition,
// which does. The comparison is by key, so other details may differ and it is still the same
// station.
Status RadioStations::removeFavorite(const Ctx& ctx, int64_t user, int64_t id,
                                     const Station* expected) {
  auto station = favoriteStation(ctx, user, id);
  if (!station) return station.error();
  if (expected != nullptr && station->key() != expected->key()) {
    std::string name = expected->name.empty() ? expected->url : expected->name;
    return msg::New("journal.favoriteChangedSince", "%@ : favori modifié depuis, laissé tel quel",
                    name);
  }
  // Only the station read above goes: one put under this id meanwhile stays.
  auto del =
      db_.Exec("DELETE FROM radio_stations WHERE id = ? AND user_id = ? AND uuid = ? AND url = ?",
               id, user, station->uuid, station->url);
  if (!del) return del.error();
  // The row was there a moment ago: no change means it was removed or replaced since it was read.
  // That is reported as not found, and no entry is recorded.
  if (del->changes == 0) return notFavorite();
  // The payload is the row read before the delete, which is all the undo has to bring the station
  // back from.
  recordEntry(ctx, "radio_remove", 0, Json(radioData{user, DumpJSON(Json(*station))}));
  return Ok();
}

Status RadioStations::ReorderFavoriteStations(const Ctx& ctx, int64_t user,
                                              const std::vector<int64_t>& ids) {
  auto favorites = FavoriteStations(ctx, user);
  if (!favorites) return favorites.error();
  std::map<int64_t, size_t> index;
  // A repeated id keeps its first place: 7, 3, 7 ranks 7 at 0 and 3 at 1.
  for (size_t i = 0; i < ids.size(); ++i) index.emplace(ids[i], i);
  auto rank = [&](const Station& s) {
    auto it = index.find(s.id);
    return it == index.end() ? ids.size() : it->second;
  };
  // Favourites not named all rank ids.size(), and the stable sort keeps their present order. With
  // favourites 1, 2, 3, 4 and ids 3, 1 the result is 3, 1, 2, 4, stored as positions 1 to 4.
  std::stable_sort(favorites->begin(), favorites->end(),
                   [&](const Station& a, const Station& b) { return rank(a) < rank(b); });
  // One transaction for all the updates, so that a failure half way does not leave old and new
  // positions mixed.
  auto tx = db_.BeginImmediate();
  if (!tx) return tx.error();
  int64_t position = 0;
  for (const Station& s : *favorites) {
    // A favourite removed since the list was read matches no row here, which is no error and
    // leaves a gap.
    auto r = tx->Exec("UPDATE radio_stations SET position = ? WHERE id = ? AND user_id = ?",
                      ++position, s.id, user);
    if (!r) return r.error();  // the transaction rolls back as it goes
  }
  return tx->Commit();
}

// A row with a uuid is matched by uuid alone, even if its address differs; a row without one is
// matched by address. A station that is no favourite matches nothing. The result is dropped, so a
// failure only loses the time.
void RadioStations::markPlayed(const Ctx&, int64_t user, const Station& station) {
  (void)db_.Exec(
      "UPDATE radio_stations SET last_played = ? WHERE user_id = ? AND "
      "((uuid <> '' AND uuid = ?) OR (uuid = '' AND url = ?))",
      NowText(), user, station.uuid, station.url);
}

Status RadioStations::HideStation(const Ctx&, int64_t user, bool hidden, const Station& station) {
  if (!hidden) {
    auto r = db_.Exec("DELETE FROM radio_hidden WHERE user_id = ? AND station_key = ?", user,
                      station.key());
    return r ? Ok() : Status(r.error());
  }
  // The hidden column holds the time of hiding, not a flag: the row's existence is what hides the
  // station. Name and url are stored for HiddenStations to show.
  auto r = db_.Exec(
      "INSERT OR REPLACE INTO radio_hidden (user_id, station_key, name, url, hidden) "
      "VALUES (?, ?, ?, ?, ?)",
      user, station.key(), station.name, station.url, NowText());
  return r ? Ok() : Status(r.error());
}

// The bare keys, to be looked up with Station::key(); HiddenStations gives the same rows as
// stations for display.
Result<std::set<std::string>> RadioStations::hiddenStations(const Ctx&, int64_t user) {
  auto keys = sqlite::Collect<std::string>(
      db_.Query("SELECT station_key FROM radio_hidden WHERE user_id = ?", user),
      [](const sqlite::Stmt& s) { return s.Text(0); });
  if (!keys) return keys.error();
  return std::set<std::string>(keys->begin(), keys->end());
}

Result<std::vector<Station>> RadioStations::HiddenStations(const Ctx&, int64_t user) {
  return sqlite::Collect<Station>(
      db_.Query("SELECT station_key, name, url FROM radio_hidden WHERE user_id = ? "
                "ORDER BY name COLLATE NOCASE",
                user),
      [](const sqlite::Stmt& s) {
        Station st{.name = s.Text(1), .url = s.Text(2)};
        std::string key = s.Text(0);
        // The stored key is either "url:" with an address or the uuid itself. Only the second goes
        // back into uuid; for the first, the url column identifies the station.
        if (!key.starts_with("url:")) st.uuid = std::move(key);
        return st;
      });
}

void RadioStations::recordTitle(const std::string& title, const Station& station) {
  // Its own deadline: the relay that calls this serves a listener and waits
  // for no request's context. Everything, the newest title's read included,
  // happens within the one wait for the write lock.
  std::string key = station.key();
  // Taking the write lock before the read keeps two relays of one station from both seeing the old
  // title and both inserting the new one. Every early return below drops the transaction
  // uncommitted, so the title is simply not recorded.
  auto tx = db_.BeginImmediateWithin(kRecordTitleWait);
  if (!tx) return;
  std::string last;
  {
    auto newest = tx->QueryRow(
        "SELECT title FROM radio_history WHERE station_key = ? ORDER BY id DESC LIMIT 1", key);
    // No row is the normal case for a station's first title; last then stays empty.
    if (!newest && !Is(newest.error(), sqlite::NoRows())) return;
    if (newest) last = newest->Text(0);
  }
  // Only the newest title is compared, so A, A, B, A is kept as A, B, A. An empty title is not
  // recorded for a station without history, as it equals the empty last.
  if (last == title) return;
  if (!tx->Exec("INSERT INTO radio_history (station_key, title, at) VALUES (?, ?, ?)", key, title,
                NowText())) {
    return;
  }
  // Trimmed in the same transaction as the insert: with 50 titles kept, a 51st pushes out the one
  // with the lowest id.
  if (!tx->Exec("DELETE FROM radio_history WHERE station_key = ? AND id NOT IN "
                "(SELECT id FROM radio_history WHERE station_key = ? ORDER BY id DESC LIMIT ?)",
                key, key, kHistoryKept)) {
    return;
  }
  (void)tx->Commit();
}

// Newest first. The rows carry no user, so everyone sees the same history for a station.
Result<std::vector<RadioTitle>> RadioStations::StationHistory(const Ctx&, const Station& station) {
  return sqlite::Collect<RadioTitle>(
      db_.Query("SELECT title, at FROM radio_history WHERE station_key = ? "
                "ORDER BY id DESC LIMIT ?",
                station.key(), kHistoryKept),
      [](const sqlite::Stmt& s) {
        return RadioTitle{s.Text(0), s.Text(1)};
      });
}

}  // namespace sumbra
