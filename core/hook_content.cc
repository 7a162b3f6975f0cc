// Content classes and tag gains until their feature lands (it replaces this
// file): no rule changes a class, and no tag gives a gain.
#include "core/core.h"
#include "core/scan.h"

namespace sumbra {

Result<int> Core::applyContentRulesCount(const Ctx&) { return 0; }

std::optional<double> tagGain(const std::function<std::string(std::string_view)>&) {
  return std::nullopt;
}

}  // namespace sumbra
