/*
 * Binds the subtitle paths of a track to one shared handler, notBuilt.
 */
#include "core/subtitles.h"

#include "core/http/mux.h"
#include "core/model.h"

namespace sumbra {

void RegisterSubtitleRoutes(http::Mux& m, Subtitles&) {
  m.Handle("GET /api/v1/tracks/{id}/subtitles", notBuilt);
  m.Handle("POST /api/v1/tracks/{id}/subtitles", notBuilt);
  // No clash with {sid} below: ids are "x" plus 8 hex digits, never "search".
  m.Handle("GET /api/v1/tracks/{id}/subtitles/search", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/subtitles/{sid}", notBuilt);
  m.Handle("DELETE /api/v1/tracks/{id}/subtitles/{sid}", notBuilt);
}

}  // namespace sumbra
