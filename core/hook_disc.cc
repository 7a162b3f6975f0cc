// The scan's DVD branch until the disc feature lands (it replaces this
// file): every VIDEO_TS folder and .iso is taken as no DVD-Video, which the
// scan passes over without a failure.
#include "core/core.h"
#include "core/dvd/dvd.h"
#include "core/scan.h"

namespace sumbra {

BranchResult Core::scanDisc(const Ctx&, ScanState&, const std::string&) {
  return {.err = dvd::ErrNotDVD()};
}

}  // namespace sumbra
