// Memory allocator settings of the long-running programs, and memory apart
// from the allocator for large data that threads make and let go in turns.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/base/result.h"

namespace sumbra::alloc {

// Keeps freed memory in the process up to a few tens of MiB instead of handing
// it back to the system after every request. Each API request builds and drops
// a few MiB of rows and JSON on its own thread; with the allocator's defaults
// the next request faults the same pages back in, which costs more than the
// queries. A setting that the environment gives the allocator (glibc's
// GLIBC_TUNABLES, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) is left as
// the administrator chose it, and the number of arenas is left to glibc
// (MALLOC_ARENA_MAX): one arena for all threads makes them queue for its
// lock. Call once at start, before threads are made.
void KeepFreedMemory();

// One allocator setting: a mallopt parameter and its value.
struct Setting {
  int param = 0;
  int value = 0;
  bool operator==(const Setting&) const = default;
};
// The settings KeepFreedMemory makes in an environment (`env` reads one of
// its variables, null when unset): those the environment does not give.
std::vector<Setting> SettingsToMake(const std::function<const char*(const char*)>& env);

// Hands the memory freed so far, in every thread's arena and in the kept
// mappings below, back to the system. For the end of work far larger than a
// request (a library scan): what it freed would otherwise stay with the
// thread that ran it, and the next such work, run by another thread, would
// add its own on top.
void ReleaseFreedMemory();

// Anonymous mappings shared by every thread, for large data that threads
// make and let go in turns (a film's segments in the HLS cache, a cluster
// read whole). From the allocator, such data goes back to the arena of the
// thread that made it, where only the threads of that arena find it again,
// and glibc never hands back the free top of a thread's arena below the
// trim threshold, not even in malloc_trim: every arena ends up keeping some.
// A mapping let go serves the next need of any thread; one that none has
// needed for 30 s goes back to the system, as do those beyond 256 MiB kept.
struct Mapping {
  uint8_t* at = nullptr;
  size_t size = 0;  // whole pages
};
// The smallest kept mapping of at least `n` bytes, or a new one; an error
// when none can be made.
Result<Mapping> TakeMapping(size_t n);
// Keeps `m` for the next TakeMapping, or unmaps it when enough are kept.
void GiveMapping(Mapping m);
// The bytes of the mappings kept.
size_t KeptBytes();
// Other limits than 256 MiB and 30 s.
void SetKeptLimitsForTests(size_t bytes, std::chrono::milliseconds idle);

// Bytes copied into mappings of the store's own, all let go when the store
// is destroyed, whichever thread destroys it.
class PageStore {
 public:
  PageStore() = default;
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;
  PageStore(PageStore&& o) noexcept;
  PageStore& operator=(PageStore&& o) noexcept;
  ~PageStore();

  // A copy of `b`, kept as long as the store; an error when no memory could
  // be mapped.
  Result<std::span<const uint8_t>> Keep(std::span<const uint8_t> b);
  // Hands the whole pages that no copy uses at the end of its mappings back
  // to the system, for a store that is complete: a kept mapping has been
  // written before, and what a store leaves of it would count as memory for
  // as long as the store lives. Later copies go to new mappings.
  void Trim();
  // The bytes mapped so far (pages never written take no memory).
  size_t Mapped() const;

 private:
  void Release();

  // Where copies go in a mapping, and the bytes left there.
  struct Room {
    uint8_t* next = nullptr;
    size_t left = 0;
  };

  std::vector<Mapping> maps_;
  // The last mapping taken, then the one of those before with the most left:
  // a copy too large for the one goes to the other when it fits.
  std::array<Room, 2> open_{};
};

// Scratch space for large transient data (a cluster of a film read whole),
// from the same mappings as the stores': kept in the allocator's arena of
// the thread that used it, it would stay there, one for each thread.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Scratch(Scratch&& o) noexcept;
  Scratch& operator=(Scratch&& o) noexcept;
  ~Scratch();

  // `n` bytes, valid until the next call; what they hold is undefined. An
  // error when no memory could be mapped.
  Result<std::span<uint8_t>> Room(size_t n);

 private:
  Mapping map_;
};

}  // namespace sumbra::alloc
