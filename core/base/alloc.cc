#include "core/base/alloc.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace sumbra::alloc {

namespace {
// The largest mmap threshold glibc accepts on 64-bit systems; allocations
// above it still go to their own mappings and return at once when freed.
constexpr int kKeep = 32 << 20;

// Mappings come in eighths of a MiB: a store's small copies share one, and
// a kept mapping fits many needs.
constexpr size_t kUnit = size_t(128) << 10;

using Clock = std::chrono::steady_clock;

// Mappings let go are kept for the next needs of any thread, and go back to
// the system once none has needed them for a while, or at once beyond a
// limit. Stores end all the time (a player moving on lets its oldest segment
// go, a film leaving the cache lets all of its go) and new ones begin as
// often: a kept mapping is written again at once, where every page of a
// fresh one faults, which costs tens of microseconds a page on a virtual
// machine (bench/hls's players: the server's CPU time 2.5 times that of one
// arena for all threads when mappings beyond 16 MiB went back at once, about
// the same with these limits).
struct Limits {
  size_t bytes = size_t(256) << 20;
  Clock::duration idle = std::chrono::seconds(30);
};

struct Kept {
  Mapping map;
  Clock::time_point since;
};

struct Pool {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Kept> kept;  // oldest first
  size_t bytes = 0;
  Limits limits;
  bool watched = false;  // a thread hands back what waits too long
};

Pool& KeptMappings() {
  static Pool* pool = new Pool;
  return *pool;
}

void Unmap(const std::vector<Mapping>& maps) {
  for (const Mapping& m : maps) ::munmap(m.at, m.size);
}

// Takes out of the pool what has waited `idle` or more (all when `all`).
std::vector<Mapping> TakeIdle(Pool& pool, Clock::time_point now, bool all) {
  auto end = pool.kept.begin();
  while (end != pool.kept.end() && (all || end->since + pool.limits.idle <= now)) ++end;
  std::vector<Mapping> out;
  out.reserve(static_cast<size_t>(end - pool.kept.begin()));  // the one step that may throw
  for (auto it = pool.kept.begin(); it != end; ++it) {
    out.push_back(it->map);
    pool.bytes -= it->map.size;
  }
  pool.kept.erase(pool.kept.begin(), end);
  return out;
}

// The thread that hands back the mappings none has needed for a while.
void Watch() {
  Pool& pool = KeptMappings();
  for (;;) {
    std::vector<Mapping> idle;
    try {
      std::unique_lock lock(pool.mu);
      if (pool.kept.empty()) {
        pool.changed.wait(lock);
      } else {
        pool.changed.wait_until(lock, pool.kept.front().since + pool.limits.idle);
      }
      idle = TakeIdle(pool, Clock::now(), false);
    } catch (const std::exception&) {
      // Out of memory for the list: the mappings wait for the next turn.
    }
    Unmap(idle);
  }
}

}  // namespace

// The smallest kept mapping of at least `n` bytes, else a new one.
Result<Mapping> TakeMapping(size_t n) {
  {
    Pool& pool = KeptMappings();
    std::lock_guard lock(pool.mu);
    auto best = pool.kept.end();
    for (auto it = pool.kept.begin(); it != pool.kept.end(); ++it) {
      if (it->map.size >= n && (best == pool.kept.end() || it->map.size <= best->map.size)) {
        best = it;  // of equal sizes, the last let go
      }
    }
    if (best != pool.kept.end()) {
      Mapping m = best->map;
      pool.kept.erase(best);
      pool.bytes -= m.size;
      return m;
    }
  }
  const size_t size = (n + kUnit - 1) / kUnit * kUnit;
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return Error::Sys("mmap", "", errno);
  return Mapping{static_cast<uint8_t*>(at), size};
}

void GiveMapping(Mapping m) {
  if (m.at == nullptr) return;
  Pool& pool = KeptMappings();
  {
    std::lock_guard lock(pool.mu);
    try {
      pool.kept.push_back({m, Clock::now()});
    } catch (const std::bad_alloc&) {
      // Stores let their mappings go in destructors: one that cannot be
      // listed goes back to the system at once.
      ::munmap(m.at, m.size);
      return;
    }
    pool.bytes += m.size;
    while (pool.bytes > pool.limits.bytes) {
      const Mapping oldest = pool.kept.front().map;
      pool.kept.erase(pool.kept.begin());
      pool.bytes -= oldest.size;
      ::munmap(oldest.at, oldest.size);
    }
    if (!pool.watched) {
      try {
        std::thread(Watch).detach();
        pool.watched = true;
      } catch (const std::system_error&) {
        // Without the thread, kept mappings wait for the next need or the
        // next ReleaseFreedMemory.
      }
    }
  }
  pool.changed.notify_one();
}

void SetKeptLimitsForTests(size_t bytes, std::chrono::milliseconds idle) {
  Pool& pool = KeptMappings();
  {
    std::lock_guard lock(pool.mu);
    pool.limits = {bytes, idle};
  }
  pool.changed.notify_one();
}

namespace {

size_t PageSize() {
  static const size_t page = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t(4096);
  }();
  return page;
}

// Whether GLIBC_TUNABLES ("name=value:name=value") sets `name`.
bool Tuned(const char* tunables, std::string_view name) {
  if (tunables == nullptr) return false;
  std::string_view rest = tunables;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=') {
      return true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

std::vector<Setting> SettingsToMake(const std::function<const char*(const char*)>& env) {
  const char* tunables = env("GLIBC_TUNABLES");
  struct Known {
    int param;
    const char* tunable;
    const char* variable;  // glibc's older name for it
  };
  // Setting either threshold also stops glibc from moving both on its own,
  // so the behaviour no longer depends on the first large free.
  const Known known[] = {
      {M_MMAP_THRESHOLD, "glibc.malloc.mmap_threshold", "MALLOC_MMAP_THRESHOLD_"},
      {M_TRIM_THRESHOLD, "glibc.malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_"},
  };
  std::vector<Setting> out;
  for (const Known& k : known) {
    if (Tuned(tunables, k.tunable) || env(k.variable) != nullptr) continue;
    out.push_back({k.param, kKeep});
  }
  return out;
}

void KeepFreedMemory() {
  for (const Setting& s : SettingsToMake([](const char* name) { return std::getenv(name); })) {
    mallopt(s.param, s.value);
  }
}

void ReleaseFreedMemory() {
  (void)malloc_trim(0);
  Pool& pool = KeptMappings();
  std::vector<Mapping> kept;
  {
    std::lock_guard lock(pool.mu);
    kept = TakeIdle(pool, Clock::now(), true);
  }
  Unmap(kept);
}

size_t KeptBytes() {
  Pool& pool = KeptMappings();
  std::lock_guard lock(pool.mu);
  return pool.bytes;
}

PageStore::PageStore(PageStore&& o) noexcept
    : maps_(std::move(o.maps_)), open_(std::exchange(o.open_, {})) {
  o.maps_.clear();
}

PageStore& PageStore::operator=(PageStore&& o) noexcept {
  if (this != &o) {
    Release();
    maps_ = std::move(o.maps_);
    o.maps_.clear();
    open_ = std::exchange(o.open_, {});
  }
  return *this;
}

PageStore::~PageStore() { Release(); }

void PageStore::Release() {
  for (const Mapping& m : maps_) GiveMapping(m);
  maps_.clear();
  open_ = {};
}

void PageStore::Trim() {
  const uintptr_t page = PageSize();
  for (Room& r : open_) {
    if (r.next == nullptr) continue;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(r.next) + page - 1) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(r.next) + r.left;
    if (from < end) (void)::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
  }
  open_ = {};
}

Result<std::span<const uint8_t>> PageStore::Keep(std::span<const uint8_t> b) {
  if (b.empty()) return std::span<const uint8_t>();
  Room* room = nullptr;
  for (Room& r : open_) {
    if (b.size() <= r.left) {
      room = &r;
      break;
    }
  }
  if (room == nullptr) {
    auto m = TakeMapping(b.size());
    if (!m) return m.error();
    maps_.push_back(*m);
    // The new mapping is written next; the other open one keeps taking the
    // copies that fit in what it has left.
    open_[1] = open_[0].left >= open_[1].left ? open_[0] : open_[1];
    open_[0] = {m->at, m->size};
    room = &open_[0];
  }
  uint8_t* at = room->next;
  std::memcpy(at, b.data(), b.size());
  room->next += b.size();
  room->left -= b.size();
  return std::span<const uint8_t>(at, b.size());
}

size_t PageStore::Mapped() const {
  size_t n = 0;
  for (const Mapping& m : maps_) n += m.size;
  return n;
}

Scratch::Scratch(Scratch&& o) noexcept : map_(std::exchange(o.map_, Mapping{})) {}

Scratch& Scratch::operator=(Scratch&& o) noexcept {
  if (this != &o) {
    GiveMapping(std::exchange(map_, Mapping{}));
    map_ = std::exchange(o.map_, Mapping{});
  }
  return *this;
}

Scratch::~Scratch() { GiveMapping(map_); }

Result<std::span<uint8_t>> Scratch::Room(size_t n) {
  if (map_.size < n) {
    GiveMapping(std::exchange(map_, Mapping{}));
    auto m = TakeMapping(n);
    if (!m) return m.error();
    map_ = *m;
  }
  return std::span<uint8_t>(map_.at, n);
}

}  // namespace sumbra::alloc
