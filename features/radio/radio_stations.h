// Each user's favourite and hidden stations, and the titles heard on each
// station, kept in the database. The journal kinds of favourites
// ("radio_add", "radio_remove") are registered and undone here.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "features/radio/radio.h"

namespace sumbra {

// No lock of its own: the database serialises the writes.
class RadioStations {
 public:
  // Registers the journal kinds "radio_add" and "radio_remove" with
  // `journal`, which it keeps no hold of: entries go to the batch of the
  // caller's context.
  RadioStations(sqlite::DB& db, Journal& journal);

  // ---- Favourites

  Result<std::vector<Station>> FavoriteStations(const Ctx& ctx, int64_t user);
  // "radio.notFavorite" (not found) when the favourite is not the user's.
  Result<Station> favoriteStation(const Ctx& ctx, int64_t user, int64_t id);
  // The key of each favourite of the user, with its id.
  Result<std::map<std::string, int64_t>> favoriteKeys(const Ctx& ctx, int64_t user);
  // The stored favourite; an address already among the favourites answers
  // the stored one and records nothing.
  Result<Station> AddFavoriteStation(const Ctx& ctx, int64_t user, Station station);
  Status RemoveFavoriteStation(const Ctx& ctx, int64_t user, int64_t id);
  Status ReorderFavoriteStations(const Ctx& ctx, int64_t user, const std::vector<int64_t>& ids);
  // Dates the user's favourites that are this station; failures are ignored.
  void markPlayed(const Ctx& ctx, int64_t user, const Station& station);

  // ---- Hidden stations

  Status HideStation(const Ctx& ctx, int64_t user, bool hidden, const Station& station);
  Result<std::set<std::string>> hiddenStations(const Ctx& ctx, int64_t user);
  Result<std::vector<Station>> HiddenStations(const Ctx& ctx, int64_t user);

  // ---- Heard titles

  // Appends a title heard on the station unless it is the newest already;
  // keeps the 50 newest. Gives up when the database keeps it waiting 5 s;
  // failures are ignored.
  void recordTitle(const std::string& title, const Station& station);
  // The station's titles, newest first, at most 50.
  Result<std::vector<RadioTitle>> StationHistory(const Ctx& ctx, const Station& station);

 private:
  // Removes the user's favourite of that id, when it still is `expected`
  // (by key) if given; "journal.favoriteChangedSince" when another station
  // holds the id.
  Status removeFavorite(const Ctx& ctx, int64_t user, int64_t id, const Station* expected);

  sqlite::DB& db_;
};

}  // namespace sumbra
