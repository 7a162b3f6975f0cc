/*
 * Finds the picture that belongs to a media file among the files beside it, and connects the
 * artwork routes to the objects that answer them. The folder search lists the directory once,
 * indexes its pictures by lower-case name and then tries names in order of preference. Artwork's
 * lookups by track id first ask Libraries for the track and then report that the feature is not
 * built. The Register functions either wrap calls to Artwork and Posters in handlers or register
 * notBuilt directly.
 */
#include "core/artwork.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>

#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/library.h"
#include "core/model.h"
#include "core/msg/error.h"
#include "core/posters.h"
#include "core/stream.h"

namespace sumbra {

namespace {

// The largest picture taken by PUT .../artwork; a longer body is refused
// whole rather than stored cut.
constexpr size_t kArtworkLimit = 16 * 1024 * 1024;

// A name in lower case, so that "Cover.JPG" and "cover.jpg" meet; names
// that are not plain ASCII are lowered by Unicode.
std::string lowerName(std::string_view s) {
  // The cast is needed because char may be signed: a byte such as 0xC3 would then be negative and
  // pass as below 0x80, and the name would skip the Unicode path.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ToLowerASCII(s);
  std::string out;
  // The root locale keeps the result the same on every machine. Under a Turkish locale, for one,
  // "I" would not become "i" and "FRONT.I" would miss its match.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The name up to its last "." (the whole name when it has none).
std::string_view stemOf(std::string_view name) {
  // Only the last dot counts: "live.2.flac" gives "live.2", and a name whose only dot comes first
  // gives an empty stem.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace

bool isDiscFolder(std::string_view name) {
  // Compiled once, on the first call, and shared by all later ones. FullMatch requires the whole
  // name to fit, so a folder that merely contains a disc name does not count.
  static const RE2 re{re2::StringPiece(discFolderPattern.data(), discFolderPattern.size())};
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

// Returns the path of the picture for the file at path, or an empty string when there is none. For
// "/m/Song.mp3" it tries the stems "song" and "song-poster", then the general names. The path
// returned keeps the spelling found on disk.
std::string folderArtwork(io::FileSystem& fs, const std::string& path) {
  std::string dir = PathDir(path);
  io::ListOptions opts;
  // Only a link needs a second look: it may lead to a folder.
  opts.info = [](std::string_view, io::FileType type) { return type == io::FileType::kLink; };
  auto entries = fs.List(dir, opts);
  // A folder that can't be listed gives the same answer as one without pictures, so callers can't
  // tell the two apart.
  if (!entries) return "";

  // By lower-case stem; the listing comes in byte order, so of "Cover.jpg"
  // and "cover.png" the later one stays.
  std::unordered_map<std::string, std::string> index;
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name[0] == '.') continue;
    if (e.type == io::FileType::kDir) continue;
    // A link is dropped only when its information was obtained and shows a folder. One without
    // information stays in and is judged by its name alone.
    if (e.type == io::FileType::kLink && e.has_info && e.info.IsDir()) continue;
    size_t dot = e.name.rfind('.');
    if (dot == std::string::npos) continue;
    // The extension keeps its dot, so ".JPG" is looked up as ".jpg". Entries of pictureExtensions
    // have to be in lower case with the dot, or they never match.
    std::string ext = ToLowerASCII(std::string_view(e.name).substr(dot));
    if (std::find(pictureExtensions.begin(), pictureExtensions.end(), ext) ==
        pictureExtensions.end())
      continue;
    // The key leaves out the extension while the value keeps the full name, so pictures that
    // differ only in extension or case share one entry.
    index[lowerName(std::string_view(e.name).substr(0, dot))] = JoinPath(dir, e.name);
  }
  if (index.empty()) return "";

  std::string stem = lowerName(stemOf(PathBase(path)));
  // A picture named after the file itself wins over any general one, and the plain stem wins over
  // the "-poster" form.
  for (const std::string& name : {stem, stem + "-poster"}) {
    if (auto it = index.find(name); it != index.end()) return it->second;
  }
  // The order of artworkBaseNames is the order of preference. Its names are compared with lowered
  // keys, so an entry with a capital letter would never be found.
  for (std::string_view name : artworkBaseNames) {
    if (auto it = index.find(std::string(name)); it != index.end()) return it->second;
  }
  return "";
}

Artwork::Artwork(Libraries& libraries) : libraries_(libraries) {}

Result<ImageBytes> Artwork::Picture(const Ctx& ctx, int64_t id) {
  // The track is looked up first, so an unknown id reports the error of Libraries and not the one
  // for a feature that is not built.
  if (auto t = libraries_.Track(ctx, id); !t) return t.error();
  return ErrNotBuilt();
}

Result<std::vector<CoverCandidate>> Artwork::CoverCandidates(const Ctx& ctx, int64_t id,
                                                             std::string_view, std::string_view) {
  if (auto t = libraries_.Track(ctx, id); !t) return t.error();
  return ErrNotBuilt();
}

Result<std::vector<uint8_t>> Artwork::CoverImage(const Ctx&, const std::string&) {
  return ErrNotBuilt();
}

// The handlers hold references to artwork and posters, so both objects must live as long as the
// mux can serve requests. GET reads through Artwork while PUT writes through Posters.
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
             // The limit is 16 * 1024 * 1024 = 16777216 bytes. Any failure to read answers 400
             // here, before SetFramePoster is called, so nothing is stored from a partial body.
             auto body = http::ReadBody(r, kArtworkLimit);
             if (!body) return writeError(w, 400, body.error());
             Reply(w, posters.SetFramePoster(r.ctx, *id, AsBytes(*body)));
           });
}

// Offers the same two patterns as Core::manageRoutes but calls Artwork directly. The handlers keep
// a reference to it, so it must outlive their use.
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
      int status = msg::Is(bytes.error(), "cover.badURL")                 ? 400
                   : bytes.error().Category() == ErrorCategory::kNotBuilt ? 501
                                                                          : 502;
      return writeError(w, status, bytes.error());
    }
    w.Header().Set("Content-Type", http::DetectContentType(*bytes));
    w.WriteHeader(200);
    (void)w.Write(*bytes);
  });
}

// The Artwork parameter has no name because no handler uses it yet, and it keeps the signature in
// line with RegisterCoverRoutes.
void RegisterArtistPhotoRoutes(http::Mux& m, Artwork&) {
  m.Handle("GET /api/v1/artists/image", notBuilt);
  m.Handle("POST /api/v1/artists/image/reject", notBuilt);
  m.Handle("GET /api/v1/artists/image/candidates", notBuilt);
  m.Handle("POST /api/v1/artists/image", notBuilt);
  m.Handle("PUT /api/v1/artists/image", notBuilt);
}

void RegisterAlbumCoverRoutes(http::Mux& m, Artwork&) {
  m.Handle("GET /api/v1/albums/missing-covers", notBuilt);
  m.Handle("POST /api/v1/albums/cover/find", notBuilt);
}

// Covers in one function what Core::autoTagRoutes and Core::suspectRoutes register between them.
void RegisterAutoTagRoutes(http::Mux& m, Artwork&) {
  m.Handle("POST /api/v1/albums/autotag", notBuilt);
  m.Handle("GET /api/v1/albums/suspects", notBuilt);
  m.Handle("POST /api/v1/albums/suspects/dismiss", notBuilt);
  m.Handle("POST /api/v1/albums/retag", notBuilt);
}

}  // namespace sumbra
