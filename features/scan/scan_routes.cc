// The scan route.
#include "core/base/json.h"
#include "core/http/mux.h"
#include "features/model.h"
#include "features/scan/scan.h"
#include "features/tasks.h"

namespace sumbra {

void RegisterScanRoutes(http::Mux& m, Scanner& scanner) {
  HandleQueueable(m, "POST /api/v1/libraries/{id}/scan", {"scan", "task.scan", "Scan d'une source"},
                  [&scanner](http::ResponseWriter& w, http::Request& r) {
                    auto id = pathID(r);
                    if (!id) return replyError(w, id.error());
                    // A replayed task's scan stops with its task; a client that goes away
                    // does not stop a scan it started, the server's stop does.
                    Ctx ctx = r.ctx.Value(taskKey) != nullptr ? r.ctx : r.ctx.UntilStop();
                    Reply(w, scanner.Scan(ctx, *id));
                  });
}

}  // namespace sumbra
