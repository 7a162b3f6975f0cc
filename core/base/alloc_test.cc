#include "core/base/alloc.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace sumbra::alloc {
namespace {

TEST(AllocTest, SettingsTheEnvironmentGivesAreLeftAlone) {
  const Setting mmap{M_MMAP_THRESHOLD, 32 << 20};
  const Setting trim{M_TRIM_THRESHOLD, 32 << 20};
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<Setting> want;
  };
  const Case cases[] = {
      {{}, {mmap, trim}},
      {{{"MALLOC_ARENA_MAX", "2"}}, {mmap, trim}},
      {{{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}}, {mmap, trim}},
      {{{"MALLOC_MMAP_THRESHOLD_", "65536"}}, {trim}},
      {{{"MALLOC_TRIM_THRESHOLD_", "0"}}, {mmap}},
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536"}}, {trim}},
      {{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.trim_threshold=1"}}, {mmap}},
      {{{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1:glibc.malloc.mmap_threshold=2"}}, {}},
      // Only a whole name counts.
      {{{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold_max=1:xglibc.malloc.trim_threshold=1"}},
       {mmap, trim}},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(SettingsToMake(env), c.want) << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

// Whether every page of [at, at + n) is mapped: mincore fails with ENOMEM
// on a range that is not.
bool Mapped(const void* at, size_t n) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(at) / page * page;
  std::vector<unsigned char> pages((reinterpret_cast<uintptr_t>(at) + n - from + page - 1) / page);
  return ::mincore(reinterpret_cast<void*>(from), reinterpret_cast<uintptr_t>(at) + n - from,
                   pages.data()) == 0;
}

TEST(PageStoreTest, CopiesStayWhatTheyWere) {
  PageStore store;
  std::vector<std::vector<uint8_t>> sources;
  std::vector<std::span<const uint8_t>> kept;
  // Small and large copies, one larger than a mapping of many copies.
  for (size_t n : {size_t(1), size_t(300), size_t(200) << 10, size_t(3) << 20, size_t(7)}) {
    sources.emplace_back(n, uint8_t(sources.size() + 1));
    auto k = store.Keep(sources.back());
    ASSERT_TRUE(k) << k.error().Text();
    kept.push_back(*k);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(std::equal(kept[i].begin(), kept[i].end(), sources[i].begin(), sources[i].end()))
        << i;
  }
  EXPECT_GE(store.Mapped(), (size_t(3) << 20) + (size_t(200) << 10));
  auto none = store.Keep({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

constexpr auto kLong = std::chrono::hours(1);

// What one thread's store lets go serves the next store of another thread,
// and what is kept beyond the limit goes back to the system.
TEST(PageStoreTest, MappingsLetGoServeAnyThreadUpToALimit) {
  SetKeptLimitsForTests(size_t(16) << 20, kLong);
  ReleaseFreedMemory();
  ASSERT_EQ(KeptBytes(), 0u);
  const std::vector<uint8_t> frame(size_t(100) << 10, 7);
  const uint8_t* first = nullptr;
  std::vector<std::span<const uint8_t>> all;
  std::thread([&] {
    PageStore store;
    // 40 MiB, beyond what is kept.
    for (int i = 0; i < 400; ++i) {
      auto k = store.Keep(frame);
      ASSERT_TRUE(k);
      all.push_back(*k);
    }
    first = all.front().data();
  }).join();
  const size_t kept = KeptBytes();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, size_t(40) << 20);
  size_t mapped = 0;
  for (std::span<const uint8_t> k : all) mapped += Mapped(k.data(), k.size()) ? 1 : 0;
  EXPECT_GT(mapped, 0u);
  EXPECT_LT(mapped, all.size());

  // Another thread's store writes into mappings kept, not into new ones.
  std::thread([&] {
    PageStore store;
    for (int i = 0; i < 4; ++i) {
      auto k = store.Keep(frame);
      ASSERT_TRUE(k);
      bool reused = false;
      for (std::span<const uint8_t> old : all) reused = reused || old.data() == k->data();
      EXPECT_TRUE(reused) << i;
    }
  }).join();

  ReleaseFreedMemory();
  EXPECT_EQ(KeptBytes(), 0u);
  EXPECT_FALSE(Mapped(first, 1));
}

// A mapping that no store has needed for a while goes back to the system
// without anything else happening.
TEST(PageStoreTest, MappingsNoneNeedsGoBack) {
  SetKeptLimitsForTests(size_t(1) << 30, std::chrono::milliseconds(50));
  ReleaseFreedMemory();
  const uint8_t* at = nullptr;
  {
    PageStore store;
    auto k = store.Keep(std::vector<uint8_t>(1000, 1));
    ASSERT_TRUE(k);
    at = k->data();
  }
  // The watcher lists a mapping as gone before it unmaps it.
  EXPECT_TRUE(testutil::WaitUntil([&] { return KeptBytes() == 0 && !Mapped(at, 1); }));
  EXPECT_EQ(KeptBytes(), 0u);
  EXPECT_FALSE(Mapped(at, 1));
}

// A store done with its copies holds no page past the last one, even in a
// mapping that another store wrote before.
TEST(PageStoreTest, TrimHandsBackThePagesPastTheLastCopy) {
  SetKeptLimitsForTests(size_t(16) << 20, kLong);
  ReleaseFreedMemory();
  const std::vector<uint8_t> full(size_t(256) << 10, 1);
  {
    PageStore before;
    ASSERT_TRUE(before.Keep(full));
  }
  PageStore store;
  const std::vector<uint8_t> small(10000, 2);
  auto k = store.Keep(small);
  ASSERT_TRUE(k);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(k->data());
  ASSERT_EQ(at % page, 0u);  // the start of the mapping written before
  auto resident = [&] {
    std::vector<unsigned char> pages(full.size() / page);
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(at), full.size(), pages.data()), 0);
    size_t n = 0;
    for (unsigned char p : pages) n += p & 1;
    return n;
  };
  EXPECT_EQ(resident(), full.size() / page);
  store.Trim();
  EXPECT_EQ(resident(), (small.size() + page - 1) / page);
  EXPECT_EQ((*k)[9999], 2);
  // A copy after the trim goes to a mapping of its own.
  auto next = store.Keep(small);
  ASSERT_TRUE(next);
  EXPECT_NE(next->data(), k->data() + k->size());
}

TEST(ScratchTest, RoomFromTheKeptMappings) {
  SetKeptLimitsForTests(size_t(16) << 20, kLong);
  ReleaseFreedMemory();
  uint8_t* was = nullptr;
  {
    Scratch s;
    auto room = s.Room(size_t(3) << 20);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->size(), size_t(3) << 20);
    (*room)[room->size() - 1] = 1;
    was = room->data();
    auto smaller = s.Room(10);  // the same mapping
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->data(), was);
  }
  EXPECT_GE(KeptBytes(), size_t(3) << 20);
  std::thread([&] {
    Scratch s;
    auto room = s.Room(size_t(2) << 20);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->data(), was);
  }).join();
}

}  // namespace
}  // namespace sumbra::alloc
