// Artwork: the one picture of a track, album-cover candidates and the relay
// of their pictures, artist photos and auto-tagging. Not built yet: the
// operations check their track, then answer ErrNotBuilt(), and the routes of
// the unbuilt groups answer 501 until the artwork feature fills this class.
#pragma once

#include <array>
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
namespace io {
class FileSystem;
}
class Libraries;
class Posters;

// The names of picture files that stand for a whole folder, without their
// extension, best first.
inline constexpr std::array<std::string_view, 6> artworkBaseNames = {"cover", "folder",   "front",
                                                                     "album", "albumart", "poster"};
// The extensions of picture files, in lower case.
inline constexpr std::array<std::string_view, 4> pictureExtensions = {".jpg", ".jpeg", ".png",
                                                                      ".webp"};
// A disc's own folder within an album's folder ("CD1", "cd 2", "Disc-3").
inline constexpr std::string_view discFolderPattern = R"((?i)^(cd|dis[ck]|disque)\s*[-_]?\s*\d+$)";
bool isDiscFolder(std::string_view name);

// The picture file that belongs to a media file: one named after the file
// (its stem, or the stem and "-poster"), else one named for the folder
// (artworkBaseNames), with any of pictureExtensions in any case. Hidden
// entries and folders never count; the folder is listed on every call.
// Returns the picture's full path, or "" when there is none or the folder
// cannot be listed.
std::string folderArtwork(io::FileSystem& fs, const std::string& path);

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
