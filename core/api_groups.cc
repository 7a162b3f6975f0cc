// Feature groups of the route table whose features are not built yet: every
// route is registered and answers 501. A feature that is built defines its
// group in its own unit and takes it out of this file.
#include "core/core.h"
#include "core/http/mux.h"
#include "core/model.h"

namespace sumbra {

void Core::artistPhotoRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/artists/image/candidates", notBuilt);
  m.Handle("POST /api/v1/artists/image", notBuilt);
  m.Handle("PUT /api/v1/artists/image", notBuilt);
}

// Both patterns also appear in RegisterAlbumCoverRoutes in core/artwork.cc, so one mux takes
// either that function or this one.
void Core::albumCoverRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/albums/missing-covers", notBuilt);
  m.Handle("POST /api/v1/albums/cover/find", notBuilt);
}

// Registers playback control for one renderer, named by {rid}, and then pulls in the queue group.
// A caller that wants both groups calls this function alone.
void Core::rendererRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/renderers", notBuilt);
  m.Handle("PUT /api/v1/renderers/hints", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/play", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/pause", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/resume", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/stop", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/seek", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/volume", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/group", notBuilt);
  m.Handle("GET /api/v1/renderers/{rid}/status", notBuilt);
  // The queue routes are reached through this call. Calling queueRoutes again on the same mux
  // would repeat every pair in it, and the route table test requires each pair to be there once.
  queueRoutes(m);
}

// Called from rendererRoutes, so it needs no call of its own. "GET /api/v1/renderers/queues" has
// no {rid} and one segment fewer than the queue paths of a single renderer, so no request path
// fits both.
void Core::queueRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/renderers/queues", notBuilt);
  m.Handle("GET /api/v1/renderers/{rid}/queue", notBuilt);
  m.Handle("PUT /api/v1/renderers/{rid}/queue", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/jump", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/remove", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/move", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/next", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/previous", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/insert", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/mode", notBuilt);
}

// Two groups of paths share this function, plans and the journal. When only one of them gets
// built, only its lines may leave, or the other's paths would fall through to the router's own
// 404.
void Core::planRoutes(http::Mux& m) {
  m.Handle("POST /api/v1/plans/preview", notBuilt);
  m.Handle("POST /api/v1/plans/apply", notBuilt);
  m.Handle("GET /api/v1/journal", notBuilt);
  m.Handle("GET /api/v1/journal/{id}", notBuilt);
  m.Handle("POST /api/v1/journal/{id}/undo", notBuilt);
}

// The pairs "PUT .../favorites/order" and "DELETE .../favorites/{id}" overlap in path but not in
// method: "order" also fits {id}, so adding a PUT on {id} would make two patterns match the same
// request.
void Core::radioRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/radio/search", notBuilt);
  m.Handle("GET /api/v1/radio/facets/{kind}", notBuilt);
  m.Handle("GET /api/v1/radio/favorites", notBuilt);
  m.Handle("POST /api/v1/radio/favorites", notBuilt);
  m.Handle("PUT /api/v1/radio/favorites/order", notBuilt);
  m.Handle("DELETE /api/v1/radio/favorites/{id}", notBuilt);
  m.Handle("GET /api/v1/radio/hidden", notBuilt);
  m.Handle("POST /api/v1/radio/hidden", notBuilt);
  m.Handle("POST /api/v1/radio/tune", notBuilt);
  m.Handle("GET /api/v1/radio/tunings/{id}", notBuilt);
  m.Handle("GET /api/v1/radio/stream/{id}", notBuilt);
  m.Handle("GET /api/v1/radio/logo", notBuilt);
}

// Fixed words and {id} share a position here. GET /api/v1/podcasts/search fits both
// "podcasts/search" and "podcasts/{id}", and so does "podcasts/episodes", so these routes rely on
// the mux to prefer the literal pattern. The last two paths lie under tracks and not under
// podcasts, so a search by prefix misses them.
void Core::podcastRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/podcasts", notBuilt);
  m.Handle("POST /api/v1/podcasts", notBuilt);
  m.Handle("GET /api/v1/podcasts/search", notBuilt);
  m.Handle("GET /api/v1/podcasts/episodes", notBuilt);
  m.Handle("GET /api/v1/podcasts/episodes/{id}", notBuilt);
  m.Handle("PUT /api/v1/podcasts/episodes/{id}/progress", notBuilt);
  m.Handle("GET /api/v1/podcasts/episodes/{id}/chapters", notBuilt);
  m.Handle("GET /api/v1/podcasts/episodes/{id}/stream", notBuilt);
  m.Handle("GET /api/v1/podcasts/{id}", notBuilt);
  m.Handle("POST /api/v1/podcasts/{id}/refresh", notBuilt);
  m.Handle("POST /api/v1/podcasts/{id}/played", notBuilt);
  m.Handle("DELETE /api/v1/podcasts/{id}", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/position", notBuilt);
  m.Handle("PUT /api/v1/tracks/{id}/position", notBuilt);
}

void Core::taskRoutes(http::Mux& m) {
  m.Handle("POST /api/v1/tasks", notBuilt);
  m.Handle("GET /api/v1/tasks", notBuilt);
  m.Handle("GET /api/v1/tasks/{id}", notBuilt);
  m.Handle("DELETE /api/v1/tasks/{id}", notBuilt);
}

// Registers its own route and then the suspects group, which gives four routes in all.
// RegisterAutoTagRoutes in core/artwork.cc holds the same four in one function.
void Core::autoTagRoutes(http::Mux& m) {
  m.Handle("POST /api/v1/albums/autotag", notBuilt);
  suspectRoutes(m);
}

void Core::suspectRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/albums/suspects", notBuilt);
  m.Handle("POST /api/v1/albums/suspects/dismiss", notBuilt);
  m.Handle("POST /api/v1/albums/retag", notBuilt);
}

// Registers five routes and then the three background ones through imageFinderRoutes, eight in
// all. Whoever calls this must not call imageFinderRoutes as well.
void Core::imageRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/images", notBuilt);
  m.Handle("GET /api/v1/images/file", notBuilt);
  m.Handle("PUT /api/v1/images/order", notBuilt);
  m.Handle("POST /api/v1/images/remove", notBuilt);
  m.Handle("DELETE /api/v1/images/prefs", notBuilt);
  imageFinderRoutes(m);
}

void Core::imageFinderRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/images/background", notBuilt);
  m.Handle("PUT /api/v1/images/background", notBuilt);
  m.Handle("POST /api/v1/images/background/run", notBuilt);
}

}  // namespace sumbra
