#include "features/radio/radio.h"

#include "core/http/mux.h"
#include "features/model.h"

namespace sumbra {

Status Radio::AddFavoriteStation(const Ctx&, int64_t, const std::string&) { return ErrNotBuilt(); }

Status Radio::RemoveFavoriteStation(const Ctx&, int64_t, int64_t) { return ErrNotBuilt(); }

void RegisterRadioRoutes(http::Mux& m, Radio&) {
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

}  // namespace sumbra
