#include "features/artwork/artwork.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "core/tags/tags.h"
#include "features/artwork/posters.h"
#include "features/library/collate.h"
#include "features/library/library.h"
#include "features/model.h"

namespace sumbra {

namespace {

// The largest picture taken by PUT .../artwork; a longer body is refused
// whole rather than stored cut.
constexpr size_t kArtworkLimit = 16 * 1024 * 1024;

// The largest picture served: a larger file or embedded picture is passed
// over rather than held in memory for every request.
constexpr size_t kPictureLimit = 32 * 1024 * 1024;

// A name in lower case, so that "Cover.JPG" and "cover.jpg" meet; names
// that are not plain ASCII are lowered by Unicode.
std::string lowerName(std::string_view s) { return ToLowerUnicode(s); }

}  // namespace

bool isDiscFolder(std::string_view name) {
  static const RE2 re{re2::StringPiece(discFolderPattern.data(), discFolderPattern.size())};
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

std::vector<std::string> pictureFiles(io::FileSystem& fs, const std::string& dir) {
  io::ListOptions opts;
  // Only a link needs a second look: it may lead to a folder.
  opts.info = [](std::string_view, io::FileType type) { return type == io::FileType::kLink; };
  auto entries = fs.List(dir, opts);
  std::vector<std::string> out;
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name[0] == '.') continue;
    if (e.type == io::FileType::kDir) continue;
    if (e.type == io::FileType::kLink && e.has_info && e.info.IsDir()) continue;
    if (std::find(pictureExtensions.begin(), pictureExtensions.end(), LowerPathExt(e.name)) ==
        pictureExtensions.end())
      continue;
    out.push_back(e.name);
  }
  return out;
}

std::string folderArtwork(io::FileSystem& fs, const std::string& path) {
  std::string dir = PathDir(path);
  // By lower-case stem; the listing comes in byte order, so of "Cover.jpg"
  // and "cover.png" the later one stays.
  std::unordered_map<std::string, std::string> index;
  for (const std::string& name : pictureFiles(fs, dir)) {
    index[lowerName(PathStem(name))] = JoinPath(dir, name);
  }
  if (index.empty()) return "";

  std::string stem = lowerName(PathStem(PathBase(path)));
  for (const std::string& name : {stem, stem + "-poster"}) {
    if (auto it = index.find(name); it != index.end()) return it->second;
  }
  for (std::string_view name : artworkBaseNames) {
    if (auto it = index.find(std::string(name)); it != index.end()) return it->second;
  }
  return "";
}

std::string pictureMIME(std::span<const uint8_t> bytes) {
  // Only a picture type is ever answered: a "cover.jpg" that holds HTML
  // must not reach a browser as a page of the server's own origin.
  std::string mime = http::DetectContentType(bytes);
  return mime.starts_with("image/") ? mime : "";
}

namespace {

// The bytes as a picture, or nothing when they are none.
std::optional<ImageBytes> asPicture(std::vector<uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kPictureLimit) return std::nullopt;
  std::string mime = pictureMIME(bytes);
  if (mime.empty()) return std::nullopt;
  return ImageBytes{std::move(bytes), std::move(mime)};
}

// The picture embedded in an audio file; empty when it has none or cannot
// be read.
std::vector<uint8_t> embeddedPicture(const std::string& path) {
  auto bytes = tags::ReadImage(path);
  if (!bytes) return {};
  return std::move(*bytes);
}

}  // namespace

Artwork::Artwork(sqlite::DB& db, io::FileSystem& fs, Libraries& libraries, Browse& browse,
                 Posters& posters, SettingsStore& settings, Online& online, std::string dataDir,
                 PreferredTrackImageFn preferred)
    : db_(db),
      fs_(fs),
      libraries_(libraries),
      browse_(browse),
      posters_(posters),
      settings_(settings),
      online_(online),
      dataDir_(std::move(dataDir)),
      preferred_(std::move(preferred)) {}

Result<ImageBytes> Artwork::Picture(const Ctx& ctx, int64_t id) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  // A film has its own sources, and none of an album's.
  if (t->mediaType == "video") return posters_.videoArtwork(ctx, *t);

  if (auto pic = asPicture(preferredTrackImage(ctx, *t))) return std::move(*pic);
  // The scan noted whether the file holds a picture; a file without one is
  // not opened again.
  if (t->hasArtwork) {
    if (auto pic = asPicture(embeddedPicture(t->FilePath()))) return std::move(*pic);
  }
  if (std::string file = folderArtwork(fs_, t->FilePath()); !file.empty()) {
    if (auto pic = asPicture(readPicture(file))) return std::move(*pic);
  }
  if (auto pic = asPicture(albumArtwork(ctx, *t))) return std::move(*pic);
  if (auto pic = asPicture(cachedAlbumCover(ctx, *t))) return std::move(*pic);
  return msg::NotFound();
}

std::vector<uint8_t> Artwork::albumArtwork(const Ctx&, const Track& t) {
  if (!t.album.empty()) {
    const std::string& sortArtist = t.albumArtist.empty() ? t.artist : t.albumArtist;
    // One row, whichever the database finds first; its file is the image
    // file for a CUE part, whose path names no file.
    auto row = db_.QueryRow(
        "SELECT CASE WHEN file_path <> '' THEN file_path ELSE path END FROM tracks "
        "WHERE media_type = 'audio' AND has_artwork <> 0 AND id <> ? "
        "AND album = ? COLLATE UNICASE AND sort_artist = ? COLLATE UNICASE LIMIT 1",
        t.id, t.album, sortArtist);
    if (row) {
      if (auto pic = asPicture(embeddedPicture(row->Text(0)))) return std::move(pic->bytes);
    }
  }
  std::string dir = PathDir(t.FilePath());
  if (isDiscFolder(PathBase(dir))) {
    // "_" matches no picture named after a file: only the folder's own
    // names count above a disc folder.
    std::string file = folderArtwork(fs_, JoinPath(PathDir(dir), "_"));
    if (!file.empty()) {
      if (auto pic = asPicture(readPicture(file))) return std::move(pic->bytes);
    }
  }
  return {};
}

std::vector<uint8_t> Artwork::preferredTrackImage(const Ctx& ctx, const Track& t) {
  if (!preferred_) return {};
  return preferred_(ctx, t);
}

std::vector<uint8_t> Artwork::readPicture(const std::string& path) {
  auto bytes = fs_.ReadFile(path, kPictureLimit);
  if (!bytes) return {};
  return std::move(*bytes);
}

void serveArtwork(http::ResponseWriter& w, const http::Request& r, const ImageBytes& pic) {
  auto sum = Sha256(std::span<const uint8_t>(pic.bytes));
  std::string tag = HexEncode(std::span<const uint8_t>(sum.data(), 8));
  tag.insert(tag.begin(), '"');
  tag.push_back('"');
  w.Header().Set("ETag", tag);
  w.Header().Set("Cache-Control", "no-cache");
  // The type was taken from the bytes; a browser must not guess another.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The first value whole: a weak tag never matches.
  if (r.header.Get("If-None-Match") == tag) {
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Type", pic.mime);
  w.WriteHeader(200);
  (void)w.Write(pic.bytes);
}

void RegisterTrackArtworkRoutes(http::Mux& m, Artwork& artwork, Posters& posters) {
  m.Handle("GET /api/v1/tracks/{id}/artwork",
           [&artwork](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             auto pic = artwork.Picture(r.ctx, *id);
             if (!pic) return replyError(w, pic.error());
             serveArtwork(w, r, *pic);
           });
  m.Handle("PUT /api/v1/tracks/{id}/artwork",
           [&posters](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             auto body = http::ReadBody(r, kArtworkLimit);
             // A body that cannot be read is refused, a too large one included.
             if (!body) return replyError(w, everyFailureAs(body.error(), ErrorCategory::kInvalid));
             Reply(w, posters.SetFramePoster(r.ctx, *id, AsBytes(*body)));
           });
}

void RegisterCoverRoutes(http::Mux& m, Artwork& artwork) {
  m.Handle("GET /api/v1/tracks/{id}/covers", [&artwork](http::ResponseWriter& w, http::Request& r) {
    auto id = pathID(r);
    if (!id) return replyError(w, id.error());
    Reply(w, artwork.CoverCandidates(r.ctx, *id, r.QueryValue("artist"), r.QueryValue("album")));
  });
  m.Handle("GET /api/v1/covers/image", [&artwork](http::ResponseWriter& w, http::Request& r) {
    auto bytes = artwork.CoverImage(r.ctx, r.QueryValue("url"));
    if (!bytes) {
      // The relay's own statuses: 400 for an address it does not accept, 502
      // when the download fails.
      const Error& err = bytes.error();
      ErrorCategory c = msg::Is(err, "cover.badURL")                 ? ErrorCategory::kInvalid
                        : err.Category() == ErrorCategory::kNotBuilt ? ErrorCategory::kNotBuilt
                                                                     : ErrorCategory::kUpstream;
      return replyError(w, everyFailureAs(err, c));
    }
    // Only a picture is relayed, under the type its bytes show: whatever
    // else the archive answered must not reach a browser as a page of this
    // server's origin.
    std::string mime = pictureMIME(*bytes);
    if (mime.empty()) {
      return replyError(
          w, msg::New("image.notImage", "ce n'est pas une image").As(ErrorCategory::kUpstream));
    }
    w.Header().Set("Content-Type", mime);
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    (void)w.Write(*bytes);
  });
}

}  // namespace sumbra
