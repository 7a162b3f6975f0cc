/*
 * Stops and destroys the finder's worker here, where Worker's full type is included.
 */
#include "core/audioprints.h"

#include "core/worker.h"

namespace sumbra {

PrintFinder::PrintFinder() = default;
PrintFinder::~PrintFinder() = default;

void PrintFinder::Start() {}

void PrintFinder::Stop() {
  if (worker_) worker_->Stop();
}

}  // namespace sumbra
