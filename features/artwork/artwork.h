// Artwork: the one picture of a track, album-cover candidates and the relay
// of their pictures, artist photos and auto-tagging. The track's picture is
// built; the cover candidates check their track, then answer ErrNotBuilt(),
// and the routes of the other groups answer 501 until they are built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "features/organize/organize.h"

namespace sumbra {

namespace http {
class Mux;
}
namespace io {
class FileSystem;
}
namespace sqlite {
class DB;
}
class Libraries;
class Posters;
struct Track;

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

// The MIME type of a picture from its first bytes ("image/jpeg", "image/png",
// "image/gif", "image/webp", "image/bmp", "image/x-icon"); "" for bytes that
// are no picture, whatever a file name says.
std::string pictureMIME(std::span<const uint8_t> bytes);

// The picture file that belongs to a media file: one named after the file
// (its stem, or the stem and "-poster"), else one named for the folder
// (artworkBaseNames), with any of pictureExtensions in any case. Hidden
// entries and folders never count; the folder is listed on every call.
// Returns the picture's full path, or "" when there is none or the folder
// cannot be listed.
std::string folderArtwork(io::FileSystem& fs, const std::string& path);

// The numbers and title that a media file's name carries.
struct FileTitle {
  int disc = 0;
  int track = 0;
  std::string title;
};
// Reads a file name (without its extension, "_" read as a space):
// "1-03 Title" or "1.03 Title" give a disc and a track; "03 Title" a track,
// "103 Title" disc 1 and track 3; the number is followed by "-", ".", "_" or
// ")" (spaces around allowed) or by spaces. Without such a number the whole
// name is the title. A leading artist name equal to `artist` (case ignored)
// is cut from the title with the " -–_." after it; the title is trimmed.
FileTitle fileTitle(std::string_view path, std::string_view artist);

class Artwork {
 public:
  Artwork(sqlite::DB& db, io::FileSystem& fs, Libraries& libraries, Posters& posters);

  // The one picture of a track, its type taken from its bytes. Sources are
  // tried in order (for a video only its poster): the album gallery's
  // preferred picture, the picture embedded in the file, the picture file
  // beside it, albumArtwork, the stored online cover. A source that cannot
  // be read, or whose bytes are no picture, is passed over; nothing found is
  // msg::NotFound().
  Result<ImageBytes> Picture(const Ctx& ctx, int64_t id);
  // The picture a track borrows from its album: the embedded picture of one
  // other audio track of the same album and sort artist, else the folder
  // picture above a disc folder ("CD 2"). Empty when there is none.
  std::vector<uint8_t> albumArtwork(const Ctx& ctx, const Track& t);

  Result<std::vector<CoverCandidate>> CoverCandidates(const Ctx& ctx, int64_t id,
                                                      std::string_view artist,
                                                      std::string_view album);
  // Downloads a picture from an accepted cover address (ErrCoverBadURL()).
  Result<std::vector<uint8_t>> CoverImage(const Ctx& ctx, const std::string& url);

 private:
  // The first picture of the album's gallery when the user ordered it;
  // empty until galleries are built.
  std::vector<uint8_t> preferredTrackImage(const Ctx& ctx, const Track& t);
  // The album cover kept by the online cover search; empty until that
  // search is built.
  std::vector<uint8_t> cachedAlbumCover(const Ctx& ctx, const Track& t);
  // A picture file's bytes, empty when it cannot be read or is too large.
  std::vector<uint8_t> readPicture(const std::string& path);

  sqlite::DB& db_;
  io::FileSystem& fs_;
  Libraries& libraries_;
  Posters& posters_;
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
