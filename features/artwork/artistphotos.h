// Artist photos: the photo of an artist (the gallery's preferred picture, the
// stored photo, a photo searched on Deezer and then on Wikidata with its
// pictures on Wikimedia Commons, else one of the artist's album pictures),
// the outcome of every search kept in `artist_images`, and the choice of a
// photo by hand among candidates of both services or by upload.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"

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
class Artwork;
class Online;
struct ServicePlaces;

// The key of an artist's photo: the first 12 bytes of the SHA-256 of
// normalizeArtist (name), in lower-case hex.
std::string artistKey(std::string_view name);
// The names to search an artist by, the full name first: without a guest
// tail ("feat. …") and cut before a second artist ("/", ";", " & ", " + ",
// " - "), "Beatles, The" turned round, and the part before a comma. A name
// whose normal form is already listed is left out.
std::vector<std::string> artistNames(std::string_view name);
// Whether a name stands for no one in particular ("Various Artists",
// "Unknown", "Soundtrack"…): such names are never searched online.
bool isCompilationArtist(std::string_view name);

// A guest-artist tail, and a name written as two parts around one comma.
inline constexpr std::string_view featuringPattern =
    R"((?i)\s+(feat\.?|featuring|ft\.?|with|avec|vs\.?|x)\s+.*$)";
inline constexpr std::string_view invertedNamePattern = R"(^([^,]+),\s*([^,]+)$)";

// Whether the claims of a Wikidata entity (property to its list of claims,
// as the service writes them) make it a musical group or a musician.
bool wikidataIsArtist(const Json& claims);

// A photo a user may choose for an artist.
struct ArtistCandidate {
  std::string source;  // "deezer" or "wikidata"
  std::string name;    // the artist's name at the source
  std::string detail;  // fans and albums, or the item's description; omitted when empty
  std::string thumb;
  std::string url;  // sent back to choose it
};
void to_json(Json& j, const ArtistCandidate& c);

// "artist.unnamed" "artiste sans nom" and "artist.noImage" "aucune image pour
// cet artiste", both a not-found error.
const Error& ErrArtistUnnamed();
const Error& ErrArtistNoImage();
// "artist.badPhotoURL" "adresse de photo non reconnue": a chosen address
// outside the services' picture servers.
const Error& ErrArtistBadPhotoURL();

// How long a search without result stands before the artist is searched
// again.
inline constexpr int64_t kArtistRecheckSeconds = 30 * 24 * 3600;
// How many photo searches run at once, all artists together.
inline constexpr int kArtistSearchSlots = 4;
// The largest picture taken by an upload.
inline constexpr size_t kArtistUploadLimit = size_t(20) << 20;

// The picture the user chose in a gallery (an artist's when the album is
// empty); empty when none. The galleries are built after ArtistPhotos, which
// they use.
using PreferredImageFn = std::function<std::vector<uint8_t>(const Ctx&, std::string_view artist,
                                                            std::string_view album)>;

class ArtistPhotos {
 public:
  // Photos live in `artists` of the data folder. The waits between Deezer's
  // retries run on `clock`.
  ArtistPhotos(sqlite::DB& db, io::FileSystem& fs, Artwork& artwork, Online& online,
               std::string dataDir, PreferredImageFn preferred, Clock& clock = Clock::Real());

  // The photo of an artist: the gallery's preferred picture, else the stored
  // photo, else (when `online`, for an artist that is no compilation name
  // and is due for a search) a photo searched online, else the picture of
  // one of its albums. A blank name is ErrArtistUnnamed(); nothing at all is
  // ErrArtistNoImage().
  Result<std::vector<uint8_t>> ArtistImage(const Ctx& ctx, std::string_view name, bool online);
  // Whether an artist is due for a search: never searched, or its photo
  // file gone, or its last search without result more than 30 days ago. An
  // unreadable row is not due.
  bool shouldSearchArtist(const Ctx& ctx, const std::string& key);
  // Searches the artist's photo on Deezer and then Wikidata, for each name
  // of artistNames, skipping the addresses the user rejected, and stores the
  // first usable picture. One search per artist at a time, and at most
  // kArtistSearchSlots in all. Empty when nothing was found; a search in
  // which a service failed, or whose context ended, records nothing.
  std::vector<uint8_t> searchArtistImage(const Ctx& ctx, std::string_view name,
                                         const std::string& key);
  // Forgets the artist's photo and adds its address to the rejected ones, so
  // that the next search skips it; the artist is due for a search at once.
  Status RejectArtistImage(const Ctx& ctx, std::string_view name);
  // The first picture of up to 12 of the artist's albums, those with an
  // embedded picture first, then the latest; ErrArtistNoImage() when none.
  Result<std::vector<uint8_t>> artistAlbumArtwork(const Ctx& ctx, std::string_view name);

  // The two photo sources: the address of the artist's photo, "" when the
  // source knows none (or is not configured).
  Result<std::string> deezerArtist(const Ctx& ctx, std::string_view name);
  Result<std::string> wikidataArtist(const Ctx& ctx, std::string_view name);

  // Photos offered for an artist by both services, the exact name first. A
  // failing service only removes its candidates, unless none is left.
  Result<std::vector<ArtistCandidate>> ArtistImageCandidates(const Ctx& ctx, std::string_view name);
  Result<std::vector<ArtistCandidate>> wikidataArtistCandidates(const Ctx& ctx,
                                                                std::string_view name);
  // Stores a chosen or uploaded photo as the artist's, once it passes isImage.
  Status SetArtistImage(const Ctx& ctx, std::string_view name, std::span<const uint8_t> bytes,
                        const std::string& source, const std::string& url);
  // Whether a chosen address lies on the services' picture servers: https, on
  // a host of Deezer's picture domain, the Commons host or its file host.
  bool artistPhotoAllowed(std::string_view url) const;
  // Where the photo services' answers lead without the outbound guard.
  ServicePlaces photoPlaces() const;
  // Downloads a chosen photo; ErrArtistBadPhotoURL() before any request for
  // an address artistPhotoAllowed refuses.
  Result<std::vector<uint8_t>> DownloadPhoto(const Ctx& ctx, const std::string& url);

  std::string artistFile(const std::string& key) const;

 private:
  // The first picture of the artist's gallery when the user ordered it.
  std::vector<uint8_t> preferredImage(const Ctx& ctx, std::string_view artist,
                                      std::string_view album);
  std::mutex& artistLock(const std::string& key);
  // A search slot, or false when ctx ended first.
  bool takeSlot(const Ctx& ctx);
  void giveSlot();
  std::vector<uint8_t> readPhoto(const std::string& key);
  // The Commons address of a file: its name with "_" for blanks, as one
  // path segment.
  std::string commonsFile(std::string_view fileName) const;
  Status writePhoto(const std::string& key, std::span<const uint8_t> bytes);

  sqlite::DB& db_;
  io::FileSystem& fs_;
  Artwork& artwork_;
  Online& online_;
  const std::string dataDir_;
  const PreferredImageFn preferred_;
  Clock& clock_;

  std::mutex locksMu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> artistLocks_;
  std::mutex slotsMu_;
  std::condition_variable slotsCv_;
  int slotsInUse_ = 0;
};

// GET /api/v1/artists/image and POST …/reject, then the candidates, the
// choice and the upload of a photo.
void RegisterArtistPhotoRoutes(http::Mux& m, ArtistPhotos& photos);

}  // namespace sumbra
