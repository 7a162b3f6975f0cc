#include "features/remote/renderers.h"

#include "core/http/mux.h"
#include "features/model.h"

namespace sumbra {

namespace {

void RegisterQueueRoutes(http::Mux& m) {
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

}  // namespace

void RegisterRendererRoutes(http::Mux& m, Renderers&) {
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
  RegisterQueueRoutes(m);
}

}  // namespace sumbra
