#include "core/artwork.h"

#include "core/base/encoding.h"
#include "core/base/json.h"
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

}  // namespace

Artwork::Artwork(Libraries& libraries) : libraries_(libraries) {}

Result<ImageBytes> Artwork::Picture(const Ctx& ctx, int64_t id) {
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
             if (!body) return writeError(w, 400, body.error());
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

void RegisterAutoTagRoutes(http::Mux& m, Artwork&) {
  m.Handle("POST /api/v1/albums/autotag", notBuilt);
  m.Handle("GET /api/v1/albums/suspects", notBuilt);
  m.Handle("POST /api/v1/albums/suspects/dismiss", notBuilt);
  m.Handle("POST /api/v1/albums/retag", notBuilt);
}

}  // namespace sumbra
