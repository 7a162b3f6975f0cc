// Albums and artists: computed on each request by grouping the music tracks
// with the UNICASE collation, so names that differ only in case or accents
// form one album or one artist. The operations are Core's (browse.cc).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sumbra {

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
void to_json(nlohmann::json& j, const Album& a);

struct Artist {
  std::string name;
  int64_t albumCount = 0;  // distinct non-empty albums, compared with UNICASE
  int64_t trackCount = 0;
  int64_t artworkTrackId = 0;
};
void to_json(nlohmann::json& j, const Artist& a);

}  // namespace sumbra
