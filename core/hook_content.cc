// Content classes until their feature lands (it replaces this file): no rule
// changes a class.
#include "core/core.h"
#include "core/scan.h"

namespace sumbra {

Result<int> Core::applyContentRulesCount(const Ctx&) { return 0; }

}  // namespace sumbra
