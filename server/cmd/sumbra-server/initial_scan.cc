#include "server/cmd/sumbra-server/initial_scan.h"

#include "features/library/library.h"
#include "features/scan/scan.h"

namespace sumbra::server {

void InitialScan(const Ctx& ctx, log::Logger& logger, Core& core, const std::string& folder) {
  auto added = core.libraries().AddLibrary(ctx, folder, "");
  if (!added) {
    logger.Error("ajout de la bibliothèque", {{"path", folder}, {"err", added.error().Text()}});
    return;
  }
  logger.Info("scan de la bibliothèque", {{"path", folder}});
  auto res = core.scanner().Scan(ctx, added->library.id);
  if (!res) {
    logger.Error("scan", {{"path", folder}, {"err", res.error().Text()}});
    return;
  }
  logger.Info("scan terminé", {{"added", res->added},
                               {"updated", res->updated},
                               {"removed", res->removed},
                               {"failed", res->failed},
                               {"ms", res->durationMs}});
}

}  // namespace sumbra::server
