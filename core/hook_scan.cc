// The library scan until its feature lands (it replaces this file).
#include "core/core.h"

namespace sumbra {

Result<ScanResult> Core::Scan(const Ctx& ctx, int64_t library_id) {
  if (auto lib = library(ctx, library_id); !lib) return lib.error();
  return ErrNotBuilt();
}

}  // namespace sumbra
