/*
 * Binds the playback decision and HLS segment routes to the same handler, notBuilt.
 */
#include "core/playback.h"

#include "core/http/mux.h"
#include "core/model.h"

namespace sumbra {

void RegisterPlaybackRoutes(http::Mux& m, Playback&) {
  m.Handle("GET /api/v1/tracks/{id}/playback", notBuilt);
  m.Handle("GET /api/v1/hls/{id}/{name}", notBuilt);
}

}  // namespace sumbra
