// Artwork: the one picture of a track, album-cover candidates and the relay
// of their pictures, artist photos and auto-tagging. Not built yet: the
// operations check their track, then answer ErrNotBuilt(), and the routes of
// the unbuilt groups answer 501 until the artwork feature fills this class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/organize.h"

namespace sumbra {

namespace http {
class Mux;
}
class Libraries;
class Posters;

class Artwork {
 public:
  explicit Artwork(Libraries& libraries);

  // The one picture of a track.
  Result<ImageBytes> Picture(const Ctx& ctx, int64_t id);
  Result<std::vector<CoverCandidate>> CoverCandidates(const Ctx& ctx, int64_t id,
                                                      std::string_view artist,
                                                      std::string_view album);
  // Downloads a picture from an accepted cover address (ErrCoverBadURL()).
  Result<std::vector<uint8_t>> CoverImage(const Ctx& ctx, const std::string& url);

 private:
  Libraries& libraries_;
};

// GET and PUT /api/v1/tracks/{id}/artwork: a track's picture, and an upload
// stored as a film's poster.
void RegisterTrackArtworkRoutes(http::Mux& m, Artwork& artwork, Posters& posters);
// The cover candidates of a track and the relay of their pictures.
void RegisterCoverRoutes(http::Mux& m, Artwork& artwork);
// The artist image and its rejection, then the artist-photo group.
void RegisterArtistPhotoRoutes(http::Mux& m, Artwork& artwork);
void RegisterAlbumCoverRoutes(http::Mux& m, Artwork& artwork);
// Auto-tagging, then the album-suspect group.
void RegisterAutoTagRoutes(http::Mux& m, Artwork& artwork);

}  // namespace sumbra
