#include "core/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/testutil.h"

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

}  // namespace
}  // namespace sumbra::sqlite
