#include "features/podcast/podcast.h"

#include "core/http/mux.h"
#include "features/model.h"

namespace sumbra {

void RegisterPodcastRoutes(http::Mux& m, Podcasts&) {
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

}  // namespace sumbra
