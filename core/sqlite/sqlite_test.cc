#include "core/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::sqlite {
namespace {

using testutil::TempDir;

std::unique_ptr<DB> OpenDB(const TempDir& dir,
                           OpenOptions o = {.wal = true, .foreign_keys = true}) {
  auto db = DB::Open(dir / "t.db", o);
  EXPECT_TRUE(db) << db.error().Text();
  return std::move(*db);
}

TEST(SqliteTest, BindsAndReadsEveryKind) {
  TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
  std::string with_nul("a\0b", 3);
  std::vector<uint8_t> blob{0, 1, 255};
  std::optional<std::string> none;
  auto ins =
      db->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)", int64_t{1} << 40, 2.5, with_nul, blob, none);
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(ins->changes, 1);
  EXPECT_EQ(ins->last_id, 1);

  auto row = db->QueryRow("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Int(0), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(row->Real(1), 2.5);
  EXPECT_EQ(row->Text(2), with_nul);
  EXPECT_EQ(row->Blob(3), blob);
  EXPECT_TRUE(row->IsNull(4));
  EXPECT_EQ(row->Text(4), "");
  EXPECT_FALSE(row->OptText(4).has_value());
}

TEST(SqliteTest, QueryRowWithoutRowIsNoRows) {
  TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  auto row = db->QueryRow("SELECT x FROM t WHERE x = ?", 3);
  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), NoRows()));
}

TEST(SqliteTest, DynamicArgumentListsBindInOrder) {
  TempDir dir;
  auto db = OpenDB(dir);
  std::vector<Value> args{int64_t{2}, std::string("x")};
  auto row = db->QueryRow("SELECT ?, ?, ?, ?", 1, args, nullptr);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Int(0), 1);
  EXPECT_EQ(row->Int(1), 2);
  EXPECT_EQ(row->Text(2), "x");
  EXPECT_TRUE(row->IsNull(3));
}

TEST(SqliteTest, ErrorsCarryTheirFamily) {
  TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE u (name TEXT UNIQUE)"));
  ASSERT_TRUE(db->Exec("INSERT INTO u VALUES ('a')"));
  auto dup = db->Exec("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), Constraint()));
  EXPECT_NE(dup.error().Text().find("UNIQUE"), std::string::npos) << dup.error().Text();

  auto bad = db->Exec("SELEC nonsense");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("syntax error"), std::string::npos) << bad.error().Text();
}

TEST(SqliteTest, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  {
    auto tx = db->BeginImmediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  }  // dropped without Commit
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());  // once only
  }
  auto row = db->QueryRow("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "2");
}

// A statement that changes every row of a big table, in a transaction that
// wrote before it, journals megabytes of pages for itself alone: the journal
// moves from memory to a file on the way, and the statement succeeds (a
// library's relocation is such a statement).
TEST(SqliteTest, AStatementWhoseJournalGrowsPastMemoryCommits) {
  TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(
      db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, n INTEGER)"));
  ASSERT_TRUE(db->Exec(
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50000) "
      "INSERT INTO t (path, n) SELECT '/music/some/folder/' || i || printf('%.*c', 40, 'x'), i "
      "FROM c"));
  auto tx = db->BeginImmediate();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("UPDATE t SET n = n + 1 WHERE id = 1"));
  auto moved = tx->Exec("UPDATE t SET path = '/new' || substr(path, 7)");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->changes, 50000);
  ASSERT_TRUE(tx->Commit());
  auto row = db->QueryRow("SELECT count(*) FROM t WHERE path LIKE '/new/some/folder/%'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 50000);
}

TEST(SqliteTest, ImmediateTransactionWaitsThenReportsBusy) {
  TempDir dir;
  auto db = OpenDB(dir, {.busy_timeout_ms = 50, .wal = true});
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  auto first = db->BeginImmediate();
  ASSERT_TRUE(first);
  auto second = db->BeginImmediate();  // another pooled connection
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), Busy())) << second.error().Text();
  ASSERT_TRUE(first->Commit());
  auto third = db->BeginImmediate();
  EXPECT_TRUE(third);
}

int ReverseOrder(std::string_view a, std::string_view b) { return b.compare(a); }

TEST(SqliteTest, RegisteredCollationsReachNewConnections) {
  RegisterCollation("REVERSE_TEST", ReverseOrder);
  TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (s TEXT)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES ('a'), ('c'), ('b')"));
  auto row = db->QueryRow(
      "SELECT group_concat(s, '') FROM (SELECT s FROM t ORDER BY s COLLATE REVERSE_TEST)");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Text(0), "cba");
}

TEST(SqliteTest, ClosedPoolRefusesButLetsLeasedStatementsFinish) {
  TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1), (2)"));
  auto rows = db->Query("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(db->Close());
  auto after = db->Exec("INSERT INTO t VALUES (3)");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), Closed()));
  int n = 0;
  while (true) {
    auto r = rows->Next();
    ASSERT_TRUE(r) << r.error().Text();
    if (!*r) break;
    ++n;
  }
  EXPECT_EQ(n, 2);
}

TEST(SqliteTest, ConcurrentWritersThroughThePool) {
  TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE c (n INTEGER)"));
  ASSERT_TRUE(db->Exec("INSERT INTO c VALUES (0)"));
  constexpr int kThreads = 6, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Read, then write: safe only because the write lock is taken first.
        auto tx = db->BeginImmediate();
        if (!tx) {
          ++failures;
          continue;
        }
        auto row = tx->QueryRow("SELECT n FROM c");
        if (!row) {
          ++failures;
          continue;
        }
        int64_t n = row->Int(0);
        row = Stmt();
        if (!tx->Exec("UPDATE c SET n = ?", n + 1) || !tx->Commit()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto row = db->QueryRow("SELECT n FROM c");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), kThreads * kEach);
}

TEST(SqliteTest, FinishedStatementsAreReusedResetAndUnbound) {
  TempDir dir;
  auto c = Conn::Open(dir / "t.db");
  ASSERT_TRUE(c) << c.error().Text();
  Conn& conn = **c;
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (1), (2), (3)"));
  size_t before = conn.CachedStatements();
  {
    // Two statements of one text at once: each its own.
    auto a = conn.Query("SELECT x FROM t WHERE x >= ? ORDER BY x", 2);
    auto b = conn.Query("SELECT x FROM t WHERE x >= ? ORDER BY x", 1);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(*a->Next() && *b->Next());
    EXPECT_EQ(a->Int(0), 2);
    EXPECT_EQ(b->Int(0), 1);
  }  // both left before their last row: they come back reset
  EXPECT_EQ(conn.CachedStatements(), before + 2);
  // Unbound, the parameter is NULL and matches nothing.
  auto again = conn.Query("SELECT x FROM t WHERE x >= ? ORDER BY x");
  ASSERT_TRUE(again);
  EXPECT_EQ(conn.CachedStatements(), before + 1);
  EXPECT_FALSE(*again->Next()) << "a binding survived its statement";
  again = Stmt();
  // A statement that failed is reset too and runs again.
  ASSERT_TRUE(conn.Exec("CREATE TABLE u (x UNIQUE)"));
  ASSERT_TRUE(conn.Exec("INSERT INTO u VALUES (?)", 1));
  EXPECT_TRUE(Is(conn.Exec("INSERT INTO u VALUES (?)", 1).error(), Constraint()));
  EXPECT_TRUE(conn.Exec("INSERT INTO u VALUES (?)", 2));
  // A transaction keeps the cache.
  size_t cached = conn.CachedStatements();
  {
    auto tx = conn.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(conn.CachedStatements(), cached);
}

TEST(SqliteTest, NoStatementOutlivesASchemaChange) {
  TempDir dir;
  auto db = OpenDB(dir, {.wal = true, .max_idle = 1});
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)"));
  auto columns = [&] {
    auto row = db->QueryRow("SELECT * FROM t");
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->ColumnCount() : -1;
  };
  EXPECT_EQ(columns(), 1);
  {
    // A migration on the pooled connection, while a statement of the old
    // schema is still out: it must not come back into the cache.
    auto l = db->Acquire();
    ASSERT_TRUE(l);
    auto held = (*l)->Query("SELECT * FROM t");
    ASSERT_TRUE(held);
    ASSERT_TRUE((*l)->ExecScript("ALTER TABLE t ADD COLUMN b"));
    held = Stmt();
    EXPECT_EQ((*l)->CachedStatements(), 0u);
  }
  EXPECT_EQ(columns(), 2);
  // A change made by another connection: SQLite prepares the cached
  // statement again.
  auto other = Conn::Open(dir / "t.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->ExecScript("ALTER TABLE t ADD COLUMN c"));
  EXPECT_EQ(columns(), 3);
}

TEST(SqliteTest, ThePoolKeepsItsConnections) {
  TempDir dir;
  auto db = OpenDB(dir, {.wal = true, .max_idle = 8});
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  std::vector<Lease> held;
  std::set<Conn*> first;
  for (int i = 0; i < 8; ++i) {
    auto l = db->Acquire();
    ASSERT_TRUE(l);
    first.insert(&**l);
    held.push_back(std::move(*l));
  }
  held.clear();
  for (int i = 0; i < 8; ++i) {
    auto l = db->Acquire();
    ASSERT_TRUE(l);
    EXPECT_TRUE(first.count(&**l)) << "a connection was opened again";
    held.push_back(std::move(*l));
  }
}

TEST(SqliteTest, ASmallCacheHoldsLittleForItsPassAndGivesTheSizeBack) {
  TempDir dir;
  auto db = OpenDB(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)"));
  ASSERT_TRUE(
      db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
               "WHERE i < 2000) INSERT INTO t SELECT randomblob(1000) FROM n"));
  auto l = db->Acquire();
  ASSERT_TRUE(l);
  Conn& c = **l;
  ASSERT_TRUE(c.ExecScript("PRAGMA cache_size=-3000"));
  auto size = [&] { return c.QueryRow("PRAGMA cache_size")->Int(0); };
  auto used = [&] {
    int now = 0, high = 0;
    sqlite3_db_status(c.Handle(), SQLITE_DBSTATUS_CACHE_USED, &now, &high, 0);
    return now;
  };
  {
    SmallCache small(c, 256);
    EXPECT_EQ(size(), -256);
    // Two megabytes of rows read through it.
    EXPECT_EQ(c.QueryRow("SELECT sum(length(x)) FROM t")->Int(0), 2'000'000);
    EXPECT_LT(used(), 400 << 10);
  }
  EXPECT_EQ(size(), -3000);
  EXPECT_LT(used(), 64 << 10);
}

// The count of committed changes of the watched table moves only once a
// change is visible to other connections.
TEST(SqliteTest, ChangesCountOnlyCommittedChangesOfTheWatchedTable) {
  TempDir dir;
  auto db = OpenDB(dir, {.wal = true, .foreign_keys = true, .watched_tables = {"t"}});
  ASSERT_TRUE(db->Exec("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id) ON DELETE CASCADE, x)"));
  ASSERT_TRUE(db->Exec("CREATE TABLE other (x)"));
  ASSERT_TRUE(db->Exec("INSERT INTO p VALUES (1)"));
  int64_t n = db->Changes();
  auto moved = [&] {
    int64_t now = db->Changes();
    bool m = now != n;
    n = now;
    return m;
  };
  ASSERT_TRUE(db->Exec("INSERT INTO other VALUES (1)"));
  EXPECT_FALSE(moved()) << "another table";
  ASSERT_TRUE(db->Exec("INSERT INTO t (p, x) VALUES (1, 1)"));
  EXPECT_TRUE(moved()) << "an insert";
  ASSERT_TRUE(db->Exec("UPDATE t SET x = 2 WHERE x = 99"));
  EXPECT_FALSE(moved()) << "an update of no row";
  {
    auto tx = db->BeginImmediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("UPDATE t SET x = 3"));
    EXPECT_FALSE(moved()) << "not committed yet";
    ASSERT_TRUE(tx->Commit());
    EXPECT_TRUE(moved()) << "committed";
  }
  {
    // A RETURNING statement has made its change at its first row, but
    // commits only when it ends.
    auto row = db->QueryRow("INSERT INTO t (p, x) VALUES (1, 4) RETURNING id");
    ASSERT_TRUE(row);
    EXPECT_FALSE(moved()) << "the statement has not ended";
  }
  EXPECT_TRUE(moved()) << "ended";
  ASSERT_TRUE(db->Exec("DELETE FROM p"));
  EXPECT_TRUE(moved()) << "a cascade";
  auto left = db->QueryRow("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Int(0), 0);
}

// Several watched tables share one count; a trigger's change counts too.
TEST(SqliteTest, ChangesCountEveryWatchedTable) {
  TempDir dir;
  auto db = OpenDB(dir, {.wal = true, .watched_tables = {"a", "b"}});
  EXPECT_TRUE(db->Watches("a"));
  EXPECT_TRUE(db->Watches("b"));
  EXPECT_FALSE(db->Watches("other"));
  ASSERT_TRUE(db->Exec("CREATE TABLE a (x)"));
  ASSERT_TRUE(db->Exec("CREATE TABLE b (n)"));
  ASSERT_TRUE(db->Exec("CREATE TABLE other (x)"));
  ASSERT_TRUE(db->Exec("CREATE TRIGGER o AFTER INSERT ON other BEGIN UPDATE b SET n = n + 1; END"));
  ASSERT_TRUE(db->Exec("INSERT INTO b VALUES (0)"));
  int64_t n = db->Changes();
  struct Case {
    const char* sql;
    bool moves;
  } cases[] = {
      {"INSERT INTO a VALUES (1)", true},
      {"UPDATE b SET n = 5", true},
      {"INSERT INTO other VALUES (1)", true},  // through the trigger
      {"DELETE FROM other", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db->Exec(c.sql)) << c.sql;
    int64_t now = db->Changes();
    EXPECT_EQ(now != n, c.moves) << c.sql;
    n = now;
  }
}

// A writer that commits one slow transaction after another, as a scan's
// batches come, lets the writers that came meanwhile in after the one under
// way: SQLite's busy wait alone polls, and misses every short moment between
// two of its transactions until the time-out. Its own transactions go on.
TEST(SqliteTest, WritersGetInBetweenTransactionsThatFollowEachOther) {
  using namespace std::chrono_literals;
  TempDir dir;
  // A few transactions of the batches last the whole time-out.
  auto db = OpenDB(dir, {.busy_timeout_ms = 1000, .wal = true, .foreign_keys = true});
  ASSERT_TRUE(db->Exec("CREATE TABLE batch (n INTEGER)"));
  ASSERT_TRUE(db->Exec("CREATE TABLE other (n INTEGER)"));
  auto count = [&](const char* table) {
    auto row = db->QueryRow(std::string("SELECT COUNT(*) FROM ") + table);
    return row ? row->Int(0) : -1;
  };
  std::atomic<bool> stop{false};
  std::thread batches([&] {
    // One connection for every batch, as the scan's writer keeps.
    auto conn = db->Acquire();
    ASSERT_TRUE(conn) << conn.error().Text();
    while (!stop) {
      auto tx = (*conn)->BeginImmediate();
      ASSERT_TRUE(tx) << tx.error().Text();
      ASSERT_TRUE(tx->Exec("INSERT INTO batch VALUES (1)"));
      std::this_thread::sleep_for(100ms);  // its slow writes
      ASSERT_TRUE(tx->Commit());
    }
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return count("batch") > 0; }));
  const int64_t before = count("batch");

  constexpr int kEach = 5;
  const std::function<Status()> writes[] = {
      [&]() -> Status {
        auto r = db->Exec("INSERT INTO other VALUES (1)");
        return r ? Ok() : Status(r.error());
      },
      [&]() -> Status {
        auto tx = db->BeginImmediate();
        if (!tx) return tx.error();
        if (auto r = tx->Exec("INSERT INTO other VALUES (2)"); !r) return r.error();
        return tx->Commit();
      },
  };
  std::vector<std::thread> writers;
  for (const auto& write : writes) {
    writers.emplace_back([&write] {
      for (int i = 0; i < kEach; ++i) {
        Status st = write();
        EXPECT_TRUE(st) << st.error().Text();
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  batches.join();
  EXPECT_EQ(count("other"), kEach * static_cast<int64_t>(std::size(writes)));
  EXPECT_GT(count("batch"), before) << "the batches stopped";
}

// A transaction of independent writes gives the turn, between two of them,
// to a writer that waits for it, however long the whole run is: the writes
// so far are committed and the rest go on behind that writer. With no one
// waiting it commits nothing.
TEST(SqliteTest, ATransactionOfIndependentWritesGivesWayBetweenThem) {
  TempDir dir;
  auto db = OpenDB(dir, {.busy_timeout_ms = 2000, .wal = true});
  ASSERT_TRUE(db->Exec("CREATE TABLE t (n INTEGER)"));
  auto has = [&](int n) {
    auto row = db->QueryRow("SELECT COUNT(*) FROM t WHERE n = ?", n);
    return row && row->Int(0) == 1;
  };
  auto conn = db->Acquire();
  ASSERT_TRUE(conn) << conn.error().Text();
  auto tx = (*conn)->BeginImmediate();
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(tx->GiveWay());
  EXPECT_FALSE(has(1)) << "committed with no writer waiting";

  // The run goes on longer than the other writer may wait.
  std::atomic<bool> wrote{false};
  std::thread other([&] {
    auto r = db->Exec("INSERT INTO t VALUES (2)");
    EXPECT_TRUE(r) << r.error().Text();
    wrote = true;
  });
  testutil::WaitsEndWhen gaveUp([&] { return wrote.load(); });
  int n = 10;
  EXPECT_TRUE(testutil::WaitUntil([&] {
    EXPECT_TRUE(tx->GiveWay());
    EXPECT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", n++));
    return has(2);
  }));
  other.join();
  EXPECT_TRUE(has(1));
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (3)"));
  ASSERT_TRUE(tx->Commit());
  auto rows = db->QueryRow("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int(0), 3 + (n - 10)) << "a write of the run was lost";
}

// The log is checkpointed as it grows, whether its writes commit as
// statements or as transactions, though not inside the commit any more
// (where the writers' turn is still held).
TEST(SqliteTest, TheLogIsCheckpointedAsItGrows) {
  TempDir dir;
  auto db = OpenDB(dir, {.wal = true});
  ASSERT_TRUE(db->Exec("CREATE TABLE t (b BLOB)"));
  auto conn = db->Acquire();
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Exec("PRAGMA synchronous=OFF"));  // only the log's size matters here
  const std::vector<uint8_t> blob(2 * 4096, 7);
  // Some 4,000 pages of log without a checkpoint.
  for (int i = 0; i < 1500; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES (?)", blob));
    } else {
      auto tx = (*conn)->BeginImmediate();
      ASSERT_TRUE(tx && tx->Exec("INSERT INTO t VALUES (?)", blob) && tx->Commit());
    }
  }
  const auto log = std::filesystem::file_size(dir / "t.db-wal");
  EXPECT_LT(log, 2000u * 4096) << "the log was never checkpointed";
}

// A write gives the writers' turn back however it ends: a turn kept would
// make every other writer wait out its time-out.
TEST(SqliteTest, EveryEndOfAWriteGivesTheTurnBack) {
  TempDir dir;
  // No wait at all: a writer finds the turn free or fails.
  auto db = OpenDB(dir, {.busy_timeout_ms = 0, .wal = true});
  ASSERT_TRUE(db->Exec("CREATE TABLE t (n INTEGER UNIQUE)"));
  int n = 0;
  auto next = [&] { return ++n; };
  struct Case {
    const char* what;
    // Makes the write on this thread; what it hands back lives on while
    // another thread writes.
    std::function<std::shared_ptr<void>()> write;
  } cases[] = {
      {"a write outside a transaction",
       [&] {
         EXPECT_TRUE(db->Exec("INSERT INTO t VALUES (?)", next()));
         return nullptr;
       }},
      {"a refused write",
       [&] {
         EXPECT_FALSE(db->Exec("INSERT INTO t VALUES (1)"));  // the first case's
         return nullptr;
       }},
      {"a write whose row was read",
       [&] {
         EXPECT_TRUE(db->QueryRow("INSERT INTO t VALUES (?) RETURNING n", next()));
         return nullptr;
       }},
      {"a write reset before its rows were all read",
       [&]() -> std::shared_ptr<void> {
         auto row = db->QueryRow("INSERT INTO t VALUES (?), (?) RETURNING n", next(), next());
         EXPECT_TRUE(row);
         if (!row) return nullptr;
         EXPECT_TRUE(row->Reset());
         return std::make_shared<Stmt>(std::move(*row));
       }},
      {"a committed transaction",
       [&] {
         auto tx = db->BeginImmediate();
         EXPECT_TRUE(tx && tx->Exec("INSERT INTO t VALUES (?)", next()) && tx->Commit());
         return nullptr;
       }},
      {"a transaction dropped",
       [&] {
         auto tx = db->BeginImmediate();
         EXPECT_TRUE(tx && tx->Exec("INSERT INTO t VALUES (?)", next()));
         return nullptr;
       }},
      {"a deferred transaction that wrote",
       [&] {
         auto tx = db->Begin();
         EXPECT_TRUE(tx && tx->Exec("INSERT INTO t VALUES (?)", next()) && tx->Commit());
         return nullptr;
       }},
      {"a transaction committed, its connection kept (as the scan's writer does)",
       [&]() -> std::shared_ptr<void> {
         auto lease = db->Acquire();
         EXPECT_TRUE(lease);
         if (!lease) return nullptr;
         {
           auto tx = (*lease)->BeginImmediate();
           EXPECT_TRUE(tx && tx->Exec("INSERT INTO t VALUES (?)", next()) && tx->Commit());
         }
         return std::make_shared<Lease>(std::move(*lease));
       }},
      {"a transaction committed by statements, its connection kept",
       [&]() -> std::shared_ptr<void> {
         auto lease = db->Acquire();
         EXPECT_TRUE(lease);
         if (!lease) return nullptr;
         EXPECT_TRUE((*lease)->Exec("BEGIN"));
         EXPECT_TRUE((*lease)->Exec("INSERT INTO t VALUES (?)", next()));
         EXPECT_TRUE((*lease)->Exec("COMMIT"));
         return std::make_shared<Lease>(std::move(*lease));
       }},
      {"a transaction left open on a connection given back",
       [&] {
         auto lease = db->Acquire();
         EXPECT_TRUE(lease && (*lease)->Exec("BEGIN") &&
                     (*lease)->Exec("INSERT INTO t VALUES (?)", next()));
         return nullptr;
       }},
  };
  for (const Case& c : cases) {
    std::shared_ptr<void> kept = c.write();
    std::thread other([&] {
      auto r = db->Exec("INSERT INTO t VALUES (?)", -next());
      EXPECT_TRUE(r) << c.what << ": " << r.error().Text();
    });
    other.join();
  }
}

}  // namespace
}  // namespace sumbra::sqlite
