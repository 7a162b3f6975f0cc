#include "core/tasks.h"

#include "core/http/mux.h"
#include "core/model.h"
#include "core/worker.h"

namespace sumbra {

Tasks::Tasks() = default;
Tasks::~Tasks() = default;

void Tasks::Start() {}

void Tasks::Stop() {
  if (worker_) worker_->StopWithin(kStopWait);
}

void RegisterTaskRoutes(http::Mux& m, Tasks&) {
  m.Handle("POST /api/v1/tasks", notBuilt);
  m.Handle("GET /api/v1/tasks", notBuilt);
  m.Handle("GET /api/v1/tasks/{id}", notBuilt);
  m.Handle("DELETE /api/v1/tasks/{id}", notBuilt);
}

}  // namespace sumbra
