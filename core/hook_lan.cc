// The move of the older metadata layout into the metadata store needs the
// track lookup, which lands with the library feature: until then it does
// nothing (moveLegacyMetadata of metadata.h is the move itself).
#include "core/core.h"

namespace sumbra {

void Core::migrateLegacyMetadata(const Ctx&) {}

}  // namespace sumbra
