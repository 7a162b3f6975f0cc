#include "core/base/alloc.h"

#include <malloc.h>

namespace sumbra::alloc {

namespace {
// The largest mmap threshold glibc accepts on 64-bit systems; allocations
// above it still go to their own mappings and return at once when freed.
constexpr int kKeep = 32 << 20;
}  // namespace

void KeepFreedMemory() {
  // Setting either value also stops glibc from moving the thresholds on its
  // own, so the behaviour no longer depends on the first large free.
  mallopt(M_MMAP_THRESHOLD, kKeep);
  mallopt(M_TRIM_THRESHOLD, kKeep);
}

void ReleaseFreedMemory() { (void)malloc_trim(0); }

}  // namespace sumbra::alloc
