// Playlists: named, ordered lists of library tracks shared by every user.
// The operations are Core's (playlists.cc).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/library.h"

namespace sumbra {

struct Playlist {
  int64_t id = 0;
  std::string name;
  int64_t trackCount = 0;  // entries: a track present twice counts twice
  int64_t durationMs = 0;
  // The first entry whose track has artwork, else the first entry; 0 when
  // the playlist is empty.
  int64_t artworkTrackId = 0;
  std::string updated;  // RFC 3339, UTC
};
void to_json(nlohmann::json& j, const Playlist& p);

// A playlist with the tracks of its entries in order.
struct PlaylistDetail {
  Playlist playlist;
  std::vector<Track> tracks;
};
void to_json(nlohmann::json& j, const PlaylistDetail& d);

// Playlist id → the distinct ids of its tracks; empty playlists have no key.
using PlaylistMembersMap = std::map<int64_t, std::vector<int64_t>>;
void membersToJSON(nlohmann::json& j, const PlaylistMembersMap& m);

}  // namespace sumbra
