#include "core/base/alloc.h"

#include <malloc.h>

namespace sumbra::alloc {

namespace {
// The largest mmap threshold glibc accepts on 64-bit systems; allocations
// above it still go to their own mappings and return at once when freed.
constexpr int kKeep = 32 << 20;
// Every thread allocates from one arena, so that a block freed by one thread
// serves the next allocation of any other. With an arena per thread (glibc
// makes up to eight per CPU), the segments of films that had left the HLS
// cache stayed in the arenas of the workers that had read them while other
// workers read the next films into arenas of their own, and the process grew
// by a fifth with every 8 films; with two, by up to a fifth now and then.
// Small blocks still come from each thread's own cache, without the arena's
// lock.
constexpr int kArenas = 1;
}  // namespace

void KeepFreedMemory() {
  // Setting either value also stops glibc from moving the thresholds on its
  // own, so the behaviour no longer depends on the first large free.
  mallopt(M_MMAP_THRESHOLD, kKeep);
  mallopt(M_TRIM_THRESHOLD, kKeep);
  mallopt(M_ARENA_MAX, kArenas);
}

void ReleaseFreedMemory() { (void)malloc_trim(0); }

}  // namespace sumbra::alloc
