#include "core/plan.h"

#include "core/http/mux.h"
#include "core/model.h"

namespace sumbra {

void RegisterPlanRoutes(http::Mux& m, Plans&) {
  m.Handle("POST /api/v1/plans/preview", notBuilt);
  m.Handle("POST /api/v1/plans/apply", notBuilt);
}

}  // namespace sumbra
