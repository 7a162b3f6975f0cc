// Albums and artists: computed by grouping the music tracks with the UNICASE
// collation, so names that differ only in case or accents form one album or
// one artist. The whole listings are summed up from groups kept in memory
// and brought up to date by what changed (BrowseGroups), and kept as JSON
// text until the tracks change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "features/library/textcache.h"

namespace sumbra {

namespace sqlite {
class DB;
}
namespace http {
class Mux;
}

struct Album {
  std::string title;
  std::string artist;  // the album artist, else the artist; may be empty
  int year = 0;        // the greatest of the group
  std::string genre;   // the greatest of the group in byte order
  int64_t trackCount = 0;
  int64_t durationMs = 0;
  // The smallest id among the tracks with artwork, else the smallest id.
  int64_t artworkTrackId = 0;
};
void to_json(nlohmann::ordered_json& j, const Album& a);

struct Artist {
  std::string name;
  int64_t albumCount = 0;  // distinct non-empty albums, compared with UNICASE
  int64_t trackCount = 0;
  int64_t artworkTrackId = 0;
};
void to_json(nlohmann::ordered_json& j, const Artist& a);

// Albums and artists: music tracks only, whole listings.
class BrowseGroups;

class Browse {
 public:
  explicit Browse(sqlite::DB& db);
  ~Browse();

  Result<std::vector<Album>> Albums(const Ctx& ctx, std::string_view q, std::string_view artist);
  Result<std::vector<Artist>> Artists(const Ctx& ctx, std::string_view q);

  // The whole listings grouped by the database from every track, as a
  // search is, never from the kept groups: what those must answer, the slow
  // way (for tests and benches).
  Result<std::vector<Album>> GroupedAlbums(const Ctx& ctx);
  Result<std::vector<Artist>> GroupedArtists(const Ctx& ctx);

  // The whole listings (no search, no artist) as compact JSON text, kept
  // and made again only after a change of the tracks was committed
  // (sqlite::DB::Changes).
  Result<std::shared_ptr<const std::string>> AlbumsJSON(const Ctx& ctx);
  Result<std::shared_ptr<const std::string>> ArtistsJSON(const Ctx& ctx);

 private:
  template <typename Make>
  Result<std::shared_ptr<const std::string>> cached(std::string_view key, Make make);
  // A listing of the kept groups, brought up to date first.
  template <typename T>
  Result<T> kept(T (BrowseGroups::*list)() const);

  sqlite::DB& db_;
  std::mutex groups_mu_;
  std::unique_ptr<BrowseGroups> groups_;  // guarded by groups_mu_
  TextCache listings_{2, 64 << 20};
};

// GET /api/v1/albums and GET /api/v1/artists.
void RegisterBrowseRoutes(http::Mux& m, Browse& browse);

}  // namespace sumbra
