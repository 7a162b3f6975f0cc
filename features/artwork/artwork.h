// Artwork: the one picture of a track, album covers found online (the
// candidates of a track, the relay of their pictures, the search of an
// album's cover and the albums still without one). Artist photos have their
// own class (artistphotos.h); auto-tagging has its own domain
// (features/autotag).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace sumbra {

namespace http {
class Mux;
class ResponseWriter;
struct Request;
}  // namespace http
namespace io {
class FileSystem;
}
namespace sqlite {
class DB;
}
class Browse;
class Libraries;
class Online;
class Posters;
class SettingsStore;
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

// The names of a folder's picture files (any of pictureExtensions in any
// case) in listing order. Hidden entries and folders, links to folders
// included, never count; nothing when the folder cannot be listed.
std::vector<std::string> pictureFiles(io::FileSystem& fs, const std::string& dir);

// The picture file that belongs to a media file: one named after the file
// (its stem, or the stem and "-poster"), else one named for the folder
// (artworkBaseNames), with any of pictureExtensions in any case. Hidden
// entries and folders never count; the folder is listed on every call.
// Returns the picture's full path, or "" when there is none or the folder
// cannot be listed.
std::string folderArtwork(io::FileSystem& fs, const std::string& path);

// An artist's name in the form names are compared and keyed in: "&" read as
// "and", normalizeTitle, a leading "the " dropped, then every blank removed
// ("The Beatles" and "Beatles" give "beatles").
std::string normalizeArtist(std::string_view name);
// Whether downloaded bytes are a usable picture: more than 1000 bytes, a
// picture type by their content, readable by the codecs when a JPEG or a
// PNG (within their pixel budget), and no grey placeholder.
bool isImage(std::span<const uint8_t> bytes);
// Whether a JPEG or PNG is mostly light grey, as services' stand-ins for a
// missing picture are: at least 85 % of a 32 × 32 grid of samples.
bool isPlaceholder(std::span<const uint8_t> bytes);
// False for a JPEG or a PNG that the codecs refuse, or whose size is above
// their pixel budget; other formats are not judged.
bool readablePicture(std::span<const uint8_t> bytes);

// The key of an album's stored cover: the first 12 bytes of the SHA-256 of
// albumRuleKey (artist, album), in lower-case hex.
std::string albumCoverKey(std::string_view artist, std::string_view album);
// Remarks in brackets and a trailing disc number, which do not change which
// album a title names.
inline constexpr std::string_view titleExtrasPattern =
    R"((?i)\s*[\(\[][^\)\]]*[\)\]]|\s*[-–]?\s*\b(cd|disc|disque)\s*\d+\s*$)";
// Whether a candidate's title names the album, also written as
// "<artist> - <album>".
bool sameAlbum(std::string_view candidate, std::string_view album, std::string_view artist);
// Whether two artist names are the same or one holds the other, compared in
// normalizeArtist form.
bool sameArtistLoose(std::string_view a, std::string_view b);
// The year a date text begins with; 0 when its first four bytes are no number.
int yearOf(std::string_view text);
// A text for a quoted Lucene phrase: backslash and double quote escaped.
std::string luceneEscape(std::string_view text);

struct CoverCandidate {
  std::string source;  // "folder", "album", "itunes" or "musicbrainz"
  std::string title;
  std::string artist;
  int year = 0;
  int64_t trackId = 0;
  std::string thumb;
  std::string url;
};
void to_json(Json& j, const CoverCandidate& c);

// A picture and its MIME type.
struct ImageBytes {
  std::vector<uint8_t> bytes;
  std::string mime;
};

// An album of the library that has no picture from any source.
struct MissingCover {
  std::string artist;  // the sort artist
  std::string album;
  int64_t trackId = 0;  // the album's artwork track
  int64_t trackCount = 0;
  bool searched = false;  // searched without result less than 30 days ago
};
void to_json(Json& j, const MissingCover& m);

// How long a search that found no cover stands before the album is searched
// again.
inline constexpr int64_t kCoverRecheckSeconds = 30 * 24 * 3600;

// The picture the user chose in a track's album gallery; empty when none.
// The galleries are built after Artwork, which they use.
using PreferredTrackImageFn = std::function<std::vector<uint8_t>(const Ctx&, const Track&)>;

class Artwork {
 public:
  // Stored covers live in `covers` of the data folder.
  Artwork(sqlite::DB& db, io::FileSystem& fs, Libraries& libraries, Browse& browse,
          Posters& posters, SettingsStore& settings, Online& online, std::string dataDir,
          PreferredTrackImageFn preferred = {});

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

  // The covers a user may choose for a track's album: its local picture
  // (unless the file carries one), then what iTunes and MusicBrainz offer,
  // both asked at once as urgent lookups. A failing service only removes its
  // candidates. A blank artist or album is the track's own.
  Result<std::vector<CoverCandidate>> CoverCandidates(const Ctx& ctx, int64_t id,
                                                      std::string_view artist,
                                                      std::string_view album);
  // Downloads a picture from an accepted cover address: https on a host of
  // the iTunes artwork domain, or the Cover Art Archive's release groups;
  // ErrCoverBadURL() for any other, before any request.
  Result<std::vector<uint8_t>> CoverImage(const Ctx& ctx, const std::string& url);
  // Whether CoverImage accepts the address.
  bool coverURLAllowed(std::string_view url) const;

  // Searches an album's cover online and stores the first that names the
  // album and its artist and downloads to a usable picture. A stored file is
  // found without a search; a recent search without result, or a cover the
  // user removed, is not repeated unless forced. A service's error comes
  // back only when nothing was taken, and then nothing is recorded. The
  // track id is not used.
  Result<bool> FindAlbumCover(const Ctx& ctx, std::string_view artist, std::string_view album,
                              int64_t trackId, bool force);
  // The music albums without any picture, in the album listing's order.
  Result<std::vector<MissingCover>> MissingCovers(const Ctx& ctx);

  // One service each, through its pacer; the song title is searched when
  // the album is blank.
  Result<std::vector<CoverCandidate>> itunesCoversErr(const Ctx& ctx, std::string_view artist,
                                                      std::string_view album,
                                                      std::string_view song);
  Result<std::vector<CoverCandidate>> musicBrainzCoversErr(const Ctx& ctx, std::string_view artist,
                                                           std::string_view album);
  // The base address of the MusicBrainz mirror of the settings (ending in
  // "/ws/2/"), or nothing when none is set.
  std::optional<std::string> musicBrainzAPI(const Ctx& ctx);
  // The pacer's slot at the default address; a mirror is not paced.
  Status musicBrainzWait(const Ctx& ctx);

 private:
  // The first picture of the album's gallery when the user ordered it.
  std::vector<uint8_t> preferredTrackImage(const Ctx& ctx, const Track& t);
  // The album cover kept by the online cover search; empty when none.
  std::vector<uint8_t> cachedAlbumCover(const Ctx& ctx, const Track& t);
  std::string coverFile(const std::string& key) const;
  // The Cover Art Archive's address of release groups, "" when it has none.
  std::string releaseGroupURL() const;
  // A picture file's bytes, empty when it cannot be read or is too large.
  std::vector<uint8_t> readPicture(const std::string& path);

  sqlite::DB& db_;
  io::FileSystem& fs_;
  Libraries& libraries_;
  Browse& browse_;
  Posters& posters_;
  SettingsStore& settings_;
  Online& online_;
  const std::string dataDir_;
  const PreferredTrackImageFn preferred_;
};

// Answers a track's picture with its entity tag (the first 8 bytes of its
// SHA-256 in hex, quoted) and "no-cache"; 304 without a body when
// If-None-Match is exactly that tag.
void serveArtwork(http::ResponseWriter& w, const http::Request& r, const ImageBytes& pic);

// GET and PUT /api/v1/tracks/{id}/artwork: a track's picture, and an upload
// stored as a film's poster.
void RegisterTrackArtworkRoutes(http::Mux& m, Artwork& artwork, Posters& posters);
// The cover candidates of a track and the relay of their pictures.
void RegisterCoverRoutes(http::Mux& m, Artwork& artwork);
void RegisterAlbumCoverRoutes(http::Mux& m, Artwork& artwork);

}  // namespace sumbra
