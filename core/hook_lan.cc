// The LAN server's stop, and the move of the older metadata layout into the
// metadata store, until those land (they replace this file).
#include "core/core.h"

namespace sumbra {

void Core::StopLAN() {}
void Core::migrateLegacyMetadata(const Ctx&) {}

}  // namespace sumbra
