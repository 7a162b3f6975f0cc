// The route table of the JSON API: the one place where routes are
// registered. It registers some routes itself, among them routes whose
// handlers belong to other features, and calls one registration per feature
// group. A route whose feature is not built yet answers 501 (notBuilt), so
// matching, 404, 405 and Allow are right from the start.
#include "core/core.h"
#include "core/http/mux.h"
#include "core/model.h"

namespace sumbra {

http::Handler Core::routes() {
  http::Mux m;
  m.Handle("GET /api/v1/health", bind(&Core::getHealth));
  m.Handle("GET /api/v1/libraries", notBuilt);
  m.Handle("POST /api/v1/libraries", notBuilt);
  m.Handle("DELETE /api/v1/libraries/{id}", notBuilt);
  m.Handle("POST /api/v1/libraries/{id}/scan", notBuilt);
  m.Handle("POST /api/v1/libraries/{id}/relocate", notBuilt);
  m.Handle("GET /api/v1/tracks", notBuilt);
  m.Handle("PATCH /api/v1/tracks", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/artwork", notBuilt);
  m.Handle("PUT /api/v1/tracks/{id}/artwork", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/subtitles", notBuilt);
  m.Handle("POST /api/v1/tracks/{id}/subtitles", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/subtitles/search", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/subtitles/{sid}", notBuilt);
  m.Handle("DELETE /api/v1/tracks/{id}/subtitles/{sid}", notBuilt);
  m.Handle("GET /api/v1/settings", bind(&Core::getSettings));
  m.Handle("PATCH /api/v1/settings", bind(&Core::patchSettings));
  m.Handle("GET /api/v1/albums", notBuilt);
  m.Handle("GET /api/v1/artists", notBuilt);
  m.Handle("GET /api/v1/artists/image", notBuilt);
  m.Handle("POST /api/v1/artists/image/reject", notBuilt);
  artistPhotoRoutes(m);
  albumCoverRoutes(m);
  loudnessRoutes(m);
  m.Handle("PUT /api/v1/libraries/{id}/import", notBuilt);
  m.Handle("POST /api/v1/tracks/path-from-tags", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/playback", notBuilt);
  m.Handle("GET /api/v1/stream/{id}", notBuilt);
  m.Handle("GET /api/v1/hls/{id}/{name}", notBuilt);
  m.Handle("GET /api/v1/fs", notBuilt);
  manageRoutes(m);
  rendererRoutes(m);
  planRoutes(m);
  authRoutes(m);
  contentRoutes(m);
  radioRoutes(m);
  podcastRoutes(m);
  taskRoutes(m);
  autoTagRoutes(m);
  imageRoutes(m);
  m.Handle("POST /api/v1/import/arrange", notBuilt);
  return m;
}

}  // namespace sumbra
