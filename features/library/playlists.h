// Playlists: named, ordered lists of library tracks shared by every user.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "features/library/library.h"

namespace sumbra {

namespace http {
class Mux;
}

// The most entries one playlist holds; a longer list is refused whole with
// ErrPlaylistTooLong().
inline constexpr size_t kMaxPlaylistEntries = 100000;
// "playlist.tooLong" (400).
const Error& ErrPlaylistTooLong();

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
void to_json(nlohmann::ordered_json& j, const Playlist& p);

// A playlist with the tracks of its entries in order.
struct PlaylistDetail {
  Playlist playlist;
  std::vector<Track> tracks;
};
void to_json(nlohmann::ordered_json& j, const PlaylistDetail& d);
// The compact JSON text of to_json, written track by track: a long playlist's
// answer never exists as one tree.
std::string playlistDetailJSON(const PlaylistDetail& d);

// Playlist id → the distinct ids of its tracks; empty playlists have no key.
using PlaylistMembersMap = std::map<int64_t, std::vector<int64_t>>;
void membersToJSON(nlohmann::ordered_json& j, const PlaylistMembersMap& m);

class Playlists {
 public:
  explicit Playlists(sqlite::DB& db);

  // Every playlist by name, case and accents ignored.
  Result<std::vector<sumbra::Playlist>> List(const Ctx& ctx);
  Result<PlaylistDetail> Get(const Ctx& ctx, int64_t id);
  // The compact JSON text of Get's detail, handed to `write` in parts as it is
  // read, a page of tracks at a time: neither the tracks nor the text are
  // ever held whole, and no database connection is held while `write` runs.
  // An error before the first part is the operation's (not found…); after
  // it, the answer stops short.
  Status WriteDetail(const Ctx& ctx, int64_t id,
                     const std::function<Status(std::string_view)>& write);
  // "playlist.emptyName" for a name of white space only. Ids of tracks that
  // do not exist are left out of every stored list.
  Result<PlaylistDetail> CreatePlaylist(const Ctx& ctx, std::string_view name,
                                        const std::vector<int64_t>& track_ids);
  Result<PlaylistDetail> RenamePlaylist(const Ctx& ctx, int64_t id, std::string_view name);
  Status DeletePlaylist(const Ctx& ctx, int64_t id);
  Result<PlaylistDetail> SetPlaylistTracks(const Ctx& ctx, int64_t id,
                                           const std::vector<int64_t>& track_ids);
  Result<PlaylistDetail> AppendPlaylistTracks(const Ctx& ctx, int64_t id,
                                              const std::vector<int64_t>& track_ids);
  Result<PlaylistMembersMap> PlaylistMembers(const Ctx& ctx);

 private:
  sqlite::DB& db_;
};

// The playlist routes of the management group (their export excepted).
void RegisterPlaylistRoutes(http::Mux& m, Playlists& playlists);

}  // namespace sumbra
