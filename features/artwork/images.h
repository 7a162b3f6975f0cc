// Galleries of albums and artists: every picture the server can show for one
// album (embedded in its files, beside them in its folders, the stored online
// cover) or one artist (the stored photo, its albums' pictures), rebuilt from
// disk and the database on every call, and the background image finder
// (artist photos and album covers found between scans). The user's order and
// hidden pictures make a gallery's first visible picture the album's or the
// artist's picture everywhere. The finder itself lives in imagefinder.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
}
namespace io {
class FileSystem;
}
namespace sqlite {
class DB;
}
class ArtistPhotos;
class Artwork;
class Browse;
class ImageFinder;
struct Track;

// One picture of a gallery as clients see it.
struct ImageInfo {
  std::string id;
  std::string kind;  // "embedded", "folder", "online", "photo" or "album"
  std::string label;
  int64_t width = 0;
  int64_t height = 0;
  int64_t size = 0;
  std::string url;
};
void to_json(Json& j, const ImageInfo& i);

// A gallery as clients see it.
struct ImageList {
  std::string artist;
  std::string album;
  std::vector<ImageInfo> images;
  int64_t hidden = 0;
  bool custom = false;
};
void to_json(Json& j, const ImageList& l);

// A picture of a gallery and how to read its bytes again.
struct ImageSource {
  ImageInfo info;
  std::function<Result<std::vector<uint8_t>>()> read;
};

// The stored preferences of one gallery.
struct ImagePrefs {
  std::vector<std::string> ordered;
  std::vector<std::string> hidden;
  bool found = false;
};

// "images.noName" "artiste ou album manquant": a bad request.
const Error& ErrImagesNoName();
// "images.noAlbum" "album introuvable", "images.noArtist" "artiste
// introuvable" and "images.notFound" "image introuvable": not-found errors.
const Error& ErrImagesNoAlbum();
const Error& ErrImagesNoArtist();
const Error& ErrImagesNotFound();

// The prefix alone for an empty text, else the prefix, "-" and the first 6
// bytes of the SHA-256 of the text in lower-case hex.
std::string imageID(std::string_view prefix, std::string_view text);
// The key of a gallery's preferences: 12 bytes of the SHA-256 of "img",
// U+001F and albumRuleKey of the normalised artist and the album, in hex.
std::string imagePrefsKey(std::string_view artist, std::string_view album);
// The picture files of a folder, best names first (artworkBaseNames), then
// by lower-case name; hidden names, folders and other extensions left out.
std::vector<std::string> folderImages(io::FileSystem& fs, const std::string& dir);
// Sets the size, and the dimensions of a JPEG or PNG from its header.
void describeImage(std::span<const uint8_t> bytes, ImageInfo& info);
// Leaves out the hidden pictures and puts the ordered ones first.
std::vector<ImageSource> arrange(const ImagePrefs& prefs, std::vector<ImageSource> sources);
// "/api/v1/images/file?" and the query of album (when set), artist and id.
std::string imageURL(std::string_view artist, std::string_view album, std::string_view id);

class Galleries {
 public:
  // Stored covers live in `covers` of the data folder.
  Galleries(sqlite::DB& db, io::FileSystem& fs, Browse& browse, Artwork& artwork,
            ArtistPhotos& photos, std::string dataDir);

  // The album's gallery when `album` is not empty, else the artist's.
  Result<std::vector<ImageSource>> imageSources(const Ctx& ctx, std::string_view artist,
                                                std::string_view album);
  Result<std::vector<ImageSource>> albumImageSources(const Ctx& ctx, std::string_view artist,
                                                     std::string_view album);
  // The stored photo first, then at most 24 (25 without a photo) pictures
  // of the artist's music albums.
  Result<std::vector<ImageSource>> artistImageSources(const Ctx& ctx, std::string_view artist);
  // The audio tracks of one album in disc, track and path order.
  Result<std::vector<Track>> albumTracks(const Ctx& ctx, std::string_view artist,
                                         std::string_view album);
  // The album's picture: its gallery's preferred picture, else the artwork
  // of the given track.
  Result<std::vector<uint8_t>> albumImage(const Ctx& ctx, std::string_view artist,
                                          std::string_view album, int64_t trackId);

  // The stored preferences; none on any error.
  ImagePrefs imagePrefs(const Ctx& ctx, std::string_view artist, std::string_view album);
  // Writes both lists of the gallery's row; a row already there keeps the
  // artist and album it was first written with.
  Status saveImagePrefs(const Ctx& ctx, std::string_view artist, std::string_view album,
                        const std::vector<std::string>& ordered,
                        const std::vector<std::string>& hidden);

  // The arranged gallery, each picture with its address.
  Result<ImageList> Images(const Ctx& ctx, std::string_view artist, std::string_view album);
  // The bytes of one picture of the gallery, hidden or not.
  Result<std::vector<uint8_t>> ImageData(const Ctx& ctx, std::string_view artist,
                                         std::string_view album, std::string_view id);
  // Stores the user's order, a repeated id once at its first place; an id
  // that is no picture of the gallery is ErrImagesNotFound() and nothing is
  // written.
  Result<ImageList> SetImageOrder(const Ctx& ctx, std::string_view artist, std::string_view album,
                                  const std::vector<std::string>& ids);
  // Rejects the artist's photo or the album's online cover (their files
  // are removed, so they leave the gallery for good), or hides any other
  // picture.
  Result<ImageList> RemoveImage(const Ctx& ctx, std::string_view artist, std::string_view album,
                                std::string_view id);
  // Forgets the gallery's order and hidden pictures; rejections stay.
  Result<ImageList> ResetImages(const Ctx& ctx, std::string_view artist, std::string_view album);

  // The first readable visible picture of a gallery the user ordered or
  // hid pictures in; empty for any other gallery, and on any error.
  std::vector<uint8_t> preferredImage(const Ctx& ctx, std::string_view artist,
                                      std::string_view album);
  // preferredImage of an audio track's album; tracks of albums without
  // preferences cost two small queries.
  std::vector<uint8_t> preferredTrackImage(const Ctx& ctx, const Track& t);

 private:
  std::string coverFile(std::string_view artist, std::string_view album) const;

  sqlite::DB& db_;
  io::FileSystem& fs_;
  Browse& browse_;
  Artwork& artwork_;
  ArtistPhotos& photos_;
  const std::string dataDir_;
};

// The gallery routes, then the background finder's routes.
void RegisterImageRoutes(http::Mux& m, Galleries& galleries, ImageFinder& finder);

}  // namespace sumbra
