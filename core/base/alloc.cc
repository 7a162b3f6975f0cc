#include "core/base/alloc.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace sumbra::alloc {

namespace {
// The largest mmap threshold glibc accepts on 64-bit systems; allocations
// above it still go to their own mappings and return at once when freed.
constexpr int kKeep = 32 << 20;

// Mappings come in quarters of a MiB: a store's small copies share one, and
// a kept mapping fits many needs.
constexpr size_t kUnit = size_t(256) << 10;
// Mappings let go are kept for the next needs, up to this many bytes. Stores
// end all the time (a player moving on lets its oldest segment go) and new
// ones begin as often: a kept mapping is written again at once, where every
// page of a fresh one faults, which costs tens of microseconds a page on a
// virtual machine. Beyond the limit, mappings go back to the system.
constexpr size_t kKeptBytes = size_t(16) << 20;

struct Pool {
  std::mutex mu;
  std::vector<Mapping> kept;
  size_t bytes = 0;
};

Pool& KeptMappings() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

// The smallest kept mapping of at least `n` bytes, else a new one.
Result<Mapping> TakeMapping(size_t n) {
  {
    Pool& pool = KeptMappings();
    std::lock_guard lock(pool.mu);
    auto best = pool.kept.end();
    for (auto it = pool.kept.begin(); it != pool.kept.end(); ++it) {
      if (it->size >= n && (best == pool.kept.end() || it->size < best->size)) best = it;
    }
    if (best != pool.kept.end()) {
      Mapping m = *best;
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
  {
    Pool& pool = KeptMappings();
    std::lock_guard lock(pool.mu);
    if (pool.bytes + m.size <= kKeptBytes) {
      pool.kept.push_back(m);
      pool.bytes += m.size;
      return;
    }
  }
  ::munmap(m.at, m.size);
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
  std::vector<Mapping> kept;
  {
    Pool& pool = KeptMappings();
    std::lock_guard lock(pool.mu);
    kept.swap(pool.kept);
    pool.bytes = 0;
  }
  for (const Mapping& m : kept) ::munmap(m.at, m.size);
}

size_t KeptBytes() {
  Pool& pool = KeptMappings();
  std::lock_guard lock(pool.mu);
  return pool.bytes;
}

PageStore::PageStore(PageStore&& o) noexcept
    : maps_(std::move(o.maps_)),
      next_(std::exchange(o.next_, nullptr)),
      left_(std::exchange(o.left_, 0)) {
  o.maps_.clear();
}

PageStore& PageStore::operator=(PageStore&& o) noexcept {
  if (this != &o) {
    Release();
    maps_ = std::move(o.maps_);
    o.maps_.clear();
    next_ = std::exchange(o.next_, nullptr);
    left_ = std::exchange(o.left_, 0);
  }
  return *this;
}

PageStore::~PageStore() { Release(); }

void PageStore::Release() {
  for (const Mapping& m : maps_) GiveMapping(m);
  maps_.clear();
  next_ = nullptr;
  left_ = 0;
}

void PageStore::Trim() {
  if (next_ == nullptr) return;
  const uintptr_t page = PageSize();
  const uintptr_t from = (reinterpret_cast<uintptr_t>(next_) + page - 1) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(next_) + left_;
  if (from < end) (void)::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
  next_ += left_;
  left_ = 0;
}

Result<std::span<const uint8_t>> PageStore::Keep(std::span<const uint8_t> b) {
  if (b.empty()) return std::span<const uint8_t>();
  if (b.size() > left_) {
    Trim();
    auto m = TakeMapping(b.size());
    if (!m) return m.error();
    maps_.push_back(*m);
    next_ = m->at;
    left_ = m->size;
  }
  uint8_t* at = next_;
  std::memcpy(at, b.data(), b.size());
  next_ += b.size();
  left_ -= b.size();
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
