// The writers' turns against what a writer waits for: a transaction that
// gives way keeps the turn for its slice only, and no writer waits for the
// log's checkpoint.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/clock.h"
#include "core/sqlite/sqlite.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::sqlite {
namespace {

using testutil::TempDir;

bool Has(DB& db, int n) {
  auto row = db.QueryRow("SELECT COUNT(*) FROM t WHERE n = ?", n);
  return row && row->Int(0) == 1;
}

// A database on a manual clock, and a transaction that holds the turn.
class SliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        DB::Open(dir_ / "t.db", {.busy_timeout_ms = 60'000, .wal = true, .clock = &clock});
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (n INTEGER)"));
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_.emplace(std::move(*conn));
    auto tx = (*conn_)->BeginImmediate();
    ASSERT_TRUE(tx) << tx.error().Text();
    tx_.emplace(std::move(*tx));
  }

  TempDir dir_;
  ManualClock clock;
  std::unique_ptr<DB> db_;
  std::optional<Lease> conn_;
  std::optional<Tx> tx_;
};

// A writer that waits for its turn gets it at the first give once the
// transaction has had the turn for a slice, counted from when it last took
// it, and not before, however many rows come first.
TEST_F(SliceTest, ATransactionGivesWayOnlyOnceItsSliceIsUsed) {
  DB& db = *db_;
  Tx* tx = &*tx_;

  int row = 100;
  // Rows written and given way after, with `step` of time between two.
  auto rows = [&](int n, Clock::Duration step) {
    int gave = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", row++));
      clock.Advance(step);
      bool g = false;
      EXPECT_TRUE(tx->GiveWay(&g));
      gave += g ? 1 : 0;
    }
    return gave;
  };
  for (int round = 1; round <= 2; ++round) {
    std::atomic<bool> wrote{false};
    std::thread other([&] {
      auto r = db.Exec("INSERT INTO t VALUES (?)", round);
      EXPECT_TRUE(r) << r.error().Text();
      wrote = true;
    });
    ASSERT_TRUE(testutil::WaitUntil([&] { return db.WaitingWriters() == 1; }));
    // Round 1 has had the turn since it began, round 2 since it took it
    // back from round 1's writer.
    const auto step = kGiveWaySlice / 10;
    EXPECT_EQ(rows(9, step), 0) << "round " << round << ": gave before its slice was used";
    EXPECT_FALSE(wrote) << round;
    EXPECT_FALSE(Has(db, round)) << round;
    EXPECT_EQ(rows(1, step), 1) << "round " << round << ": kept the turn past its slice";
    // The give commits and begins again behind the writer, which is in.
    EXPECT_TRUE(Has(db, round)) << round;
    other.join();
  }
  // With no one waiting, a slice long over gives nothing.
  EXPECT_EQ(rows(3, 10 * kGiveWaySlice), 0);
  ASSERT_TRUE(tx->Commit());
}

// The slice's length itself, which the test above takes as given: a writer
// waits tens of milliseconds at most behind a transaction that gives way,
// far below what a person notices, while the transaction writes rows for a
// good part of that time before it lets it in (a give at every row made a
// scan crawl beside busy writers).
TEST_F(SliceTest, AWaitingWriterGetsTheTurnWithinTensOfMilliseconds) {
  DB& db = *db_;
  Tx* tx = &*tx_;
  std::thread other([&] {
    auto r = db.Exec("INSERT INTO t VALUES (0)");
    EXPECT_TRUE(r) << r.error().Text();
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return db.WaitingWriters() == 1; }));
  // A row each millisecond until the writer is let in, a second at most.
  constexpr auto kStep = std::chrono::milliseconds(1);
  constexpr int kRows = 1000;
  int rows = 0;
  bool gave = false;
  while (!gave && rows < kRows) {
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", ++rows));
    clock.Advance(kStep);
    ASSERT_TRUE(tx->GiveWay(&gave));
  }
  ASSERT_TRUE(tx->Commit());
  other.join();
  EXPECT_TRUE(gave) << "the writer waited a whole second";
  EXPECT_LE(rows * kStep, std::chrono::milliseconds(100));
  EXPECT_GE(rows * kStep, std::chrono::milliseconds(10));
}

// ---- A file system that holds back the writes of the database file ----

// In write-ahead mode only a checkpoint writes the main database file: the
// commits go to the log. This VFS passes everything to the default one, and
// holds every write of a main database file while it is closed.
class Gate {
 public:
  static Gate& Get() {
    static Gate gate;
    return gate;
  }

  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.wait(lock, [&] { return open_; });
    --held_;
  }

  // Makes the gated VFS the default while it lives.
  class Installed {
   public:
    Installed() {
      Gate& g = Get();
      g.real_ = sqlite3_vfs_find(nullptr);
      std::memcpy(&g.vfs_, g.real_, sizeof g.vfs_);
      g.vfs_.zName = "gated";
      g.vfs_.szOsFile = static_cast<int>(sizeof(File)) + g.real_->szOsFile;
      g.vfs_.xOpen = &Gate::OpenFile;
      g.vfs_.pNext = nullptr;
      EXPECT_EQ(sqlite3_vfs_register(&g.vfs_, 1), SQLITE_OK);
    }
    ~Installed() {
      Gate& g = Get();
      g.Open();
      sqlite3_vfs_unregister(&g.vfs_);
      sqlite3_vfs_register(g.real_, 1);
    }
  };

 private:
  struct File {
    sqlite3_file base;
    bool main;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int OpenFile(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out) {
    Gate& g = Get();
    File* file = Of(f);
    file->main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    int rc = g.real_->xOpen(g.real_, name, file->real(), flags, out);
    file->base.pMethods = file->real()->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }

  static int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (Of(f)->main) Get().Pass();
    return Of(f)->real()->pMethods->xWrite(Of(f)->real(), p, n, at);
  }

  // Every other method as the default VFS's file has it.
#define SUMBRA_FORWARD(method, ...) \
  return Of(f)->real()->pMethods->method(Of(f)->real(), __VA_ARGS__)
  static int CloseFile(sqlite3_file* f) { return Of(f)->real()->pMethods->xClose(Of(f)->real()); }
  static int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    SUMBRA_FORWARD(xRead, p, n, at);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 n) { SUMBRA_FORWARD(xTruncate, n); }
  static int Sync(sqlite3_file* f, int flags) { SUMBRA_FORWARD(xSync, flags); }
  static int Size(sqlite3_file* f, sqlite3_int64* n) { SUMBRA_FORWARD(xFileSize, n); }
  static int Lock(sqlite3_file* f, int l) { SUMBRA_FORWARD(xLock, l); }
  static int Unlock(sqlite3_file* f, int l) { SUMBRA_FORWARD(xUnlock, l); }
  static int Reserved(sqlite3_file* f, int* out) { SUMBRA_FORWARD(xCheckReservedLock, out); }
  static int Control(sqlite3_file* f, int op, void* arg) { SUMBRA_FORWARD(xFileControl, op, arg); }
  static int Sector(sqlite3_file* f) { return Of(f)->real()->pMethods->xSectorSize(Of(f)->real()); }
  static int Traits(sqlite3_file* f) {
    return Of(f)->real()->pMethods->xDeviceCharacteristics(Of(f)->real());
  }
  static int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    SUMBRA_FORWARD(xShmMap, page, size, extend, out);
  }
  static int ShmLock(sqlite3_file* f, int at, int n, int flags) {
    SUMBRA_FORWARD(xShmLock, at, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { Of(f)->real()->pMethods->xShmBarrier(Of(f)->real()); }
  static int ShmUnmap(sqlite3_file* f, int drop) { SUMBRA_FORWARD(xShmUnmap, drop); }
  static int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    SUMBRA_FORWARD(xFetch, at, n, out);
  }
  static int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    SUMBRA_FORWARD(xUnfetch, at, p);
  }
#undef SUMBRA_FORWARD

  static constexpr sqlite3_io_methods kMethods = {
      3,        &CloseFile,  &Read,     &Write,   &Truncate, &Sync,   &Size,
      &Lock,    &Unlock,     &Reserved, &Control, &Sector,   &Traits, &ShmMap,
      &ShmLock, &ShmBarrier, &ShmUnmap, &Fetch,   &Unfetch,
  };

  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int held_ = 0;
};

// A commit that makes the log long enough for a checkpoint gives the turn
// before the checkpoint runs: a writer waiting for the turn writes while the
// checkpoint is still under way (held here at its first write of the
// database file), never after it. SQLite's own checkpoint inside the commit
// would keep the turn, and the writer, until the checkpoint ends.
TEST(TurnsTest, AWriterDoesNotWaitForTheCheckpointOfTheCommitBeforeIt) {
  TempDir dir;
  Gate::Installed gated;
  Gate& gate = Gate::Get();
  auto opened = DB::Open(dir / "t.db", {.busy_timeout_ms = 120'000, .wal = true});
  ASSERT_TRUE(opened) << opened.error().Text();
  DB& db = **opened;
  ASSERT_TRUE(db.Exec("CREATE TABLE t (n INTEGER, b BLOB)"));

  gate.Close();
  // Far more pages of log than a checkpoint waits for, in one commit
  // (each row takes a page or two).
  std::thread big([&] {
    auto tx = db.BeginImmediate();
    ASSERT_TRUE(tx) << tx.error().Text();
    const std::vector<uint8_t> blob(4096, 7);
    for (int i = 0; i < 1200; ++i) ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (0, ?)", blob));
    ASSERT_TRUE(tx->Commit());
  });
  if (!testutil::WaitUntil([&] { return gate.Held() > 0; })) {
    gate.Open();
    big.join();
    FAIL() << "no checkpoint after a commit of 1200 pages";
  }
  std::atomic<bool> wrote{false};
  std::thread other([&] {
    auto r = db.Exec("INSERT INTO t VALUES (1, NULL)");
    EXPECT_TRUE(r) << r.error().Text();
    wrote = true;
  });
  const bool in = testutil::WaitUntil([&] { return wrote.load(); });
  EXPECT_TRUE(in) << "the writer waited for the checkpoint";
  EXPECT_GT(gate.Held(), 0) << "the checkpoint ended before the writer could tell";
  gate.Open();
  other.join();
  big.join();
  EXPECT_TRUE(Has(db, 1));
}

}  // namespace
}  // namespace sumbra::sqlite
