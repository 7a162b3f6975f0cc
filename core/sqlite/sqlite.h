// A thin RAII layer over SQLite: connections that close themselves, move-only
// statements that finalize themselves, transactions that roll back unless
// committed, and a pool of connections (DB) that threads share. Errors are
// values; nothing here throws.
//
// A Stmt made by a Conn or a Tx must not outlive them; one made by DB keeps
// its connection leased until it is destroyed.
//
// The writers of one DB take turns: a write (a statement that writes, from
// its first step to its end outside a transaction; a transaction from BEGIN
// IMMEDIATE or its first write to its end) first waits for its turn, in the
// order the writers came, at most the busy time-out. SQLite's own busy wait
// only polls, so a writer that commits one transaction after another (a
// scan's batches) would otherwise keep a waiting one out past its time-out;
// with turns, a waiting writer gets in after the transaction under way, or
// sooner where that transaction gives way between its writes (Tx::GiveWay,
// once it has had the turn for a slice of time). A thread that has the turn
// already (a second connection of its own) does not wait for itself; readers
// never wait; writers of other processes and of connections outside a pool
// still meet through SQLite's busy wait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sumbra::sqlite {

// "sql: no rows in result set": QueryRow found nothing.
const Error& NoRows();
// "sql: database is closed": the DB was closed.
const Error& Closed();
// Wrapped by errors whose SQLite code is BUSY or LOCKED (SQLite's own text,
// "database is locked"): "db.busy", of the unavailable category, since the
// same request may well succeed a moment later.
const Error& Busy();
// Wrapped by errors whose SQLite code is CONSTRAINT (UNIQUE, FOREIGN KEY, …).
const Error& Constraint();

// A collation: orders two texts as <0, 0 or >0. Registered collations are
// installed on every connection opened afterwards through this layer.
using CollationFn = int (*)(std::string_view a, std::string_view b);
void RegisterCollation(const std::string& name, CollationFn fn);

// A text predicate of SQL, name(pattern, text): 1 when the text matches, 0
// when not, NULL when either is NULL. The factory turns a pattern into its
// matcher once for a statement (SQLite keeps the matcher while the pattern
// stays the same). Registered functions are installed on every connection
// opened afterwards through this layer.
using TextMatcher = std::function<bool(std::string_view text)>;
using MatcherFactory = TextMatcher (*)(std::string_view pattern);
void RegisterMatchFunction(const std::string& name, MatcherFactory make);

// A value bound or read dynamically (argument lists built at run time).
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, std::vector<uint8_t>>;

struct ExecResult {
  int64_t changes = 0;  // rows changed by the statement
  int64_t last_id = 0;  // rowid of the last insertion on the connection
};

class Stmt;
class Tx;

// How long a transaction that gives way (Tx::GiveWay) keeps the writers' turn
// once it took it before it gives it to a writer that waits. Given between
// every two rows, the turn went to each waiting writer in turn and the
// transaction queued behind all of them again for every row: beside writers
// that never pause a scan crawled (32 of them made it 180 times slower). A
// slice lets it write a few hundred rows between two waits in the queue,
// while a waiting writer waits at most one slice and a commit: tens of
// milliseconds, far below the busy time-out and what a person notices.
inline constexpr std::chrono::milliseconds kGiveWaySlice{50};

struct OpenOptions {
  bool read_only = false;
  int busy_timeout_ms = 5000;
  bool wal = false;           // PRAGMA journal_mode=WAL
  bool foreign_keys = false;  // PRAGMA foreign_keys=ON
  // Connections a DB keeps open between leases. Opening one costs a parse
  // of the whole schema, so a server keeps as many as it serves requests
  // at once.
  size_t max_idle = 4;
  // PRAGMA mmap_size, when above 0.
  int64_t mmap_bytes = 0;
  // Tables whose committed row changes DB::Changes counts, all in one count
  // (inserts, updates, deletes, cascades and triggers included) made through
  // this DB's connections.
  std::vector<std::string> watched_tables;
  // The time the slices of Tx::GiveWay are counted in (a test's own clock);
  // nullptr: Clock::Real().
  Clock* clock = nullptr;
};

// One connection. Safe to share between threads, but a transaction belongs
// to the connection, so threads that need their own use a DB (pool).
class Conn {
 public:
  // Opens a database file (a plain path, never a URI).
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, const OpenOptions& o = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A statement of the given text, taken from the connection's cache of
  // statements that finished when one is there: preparing costs more than
  // running most of our queries.
  Result<Stmt> Prepare(std::string_view sql);
  // Runs one or more statements without arguments. The cached statements
  // are dropped first: scripts are how the schema changes (migrations), and
  // nothing prepared before such a change is run after it.
  Status ExecScript(const std::string& sql);

  template <typename... A>
  Result<ExecResult> Exec(std::string_view sql, const A&... args);
  // A prepared and bound statement; step it with Next().
  template <typename... A>
  Result<Stmt> Query(std::string_view sql, const A&... args);
  // As Query, stepped to its first row; NoRows() when there is none.
  template <typename... A>
  Result<Stmt> QueryRow(std::string_view sql, const A&... args);

  // BEGIN (deferred) and BEGIN IMMEDIATE. Read-then-write transactions use
  // the latter: the write lock is taken at once, waiting out the busy
  // time-out, instead of failing when the read is upgraded. On a pooled
  // connection BEGIN IMMEDIATE waits for the writers' turn first.
  Result<Tx> Begin();
  Result<Tx> BeginImmediate();

  ExecResult Counts() const;
  bool InTransaction() const;
  Status Close();
  sqlite3* Handle() const { return db_; }
  // Frees what the connection's page cache holds beyond what its statements
  // use: after a large write, which would otherwise keep it for the life of
  // the pooled connection.
  void ReleaseMemory();
  // Statements waiting in the cache (for tests).
  size_t CachedStatements();

 private:
  friend class Stmt;
  friend class Tx;
  friend class Lease;
  friend class DB;
  friend class SmallCache;
  struct Cache;
  struct Turns;
  explicit Conn(sqlite3* db);
  Status Exec0(const char* sql);  // BEGIN, COMMIT, …: keeps the cache
  void Watch(const std::vector<std::string>& tables, std::shared_ptr<std::atomic<int64_t>> changes);
  // Makes the connection one of the writers that take turns on `turns`,
  // each waiting at most `wait` for its turn.
  void TakeTurnsOn(std::shared_ptr<Turns> turns, std::chrono::milliseconds wait);
  // BEGIN IMMEDIATE once the connection has its turn, waiting `wait` at most
  // for it.
  Status BeginWriting(std::chrono::milliseconds wait);
  // Gives the turn back when the connection's write is over.
  void EndWrite();

  sqlite3* db_;
  // Shared with the statements it lent, so that one outliving the
  // connection finds it closed instead of freed.
  std::shared_ptr<Cache> cache_;
};

// Shrinks a connection's page cache to `kib` while it lives, then sets the
// size back and frees what the cache held: for a pass that touches each
// page about once (a whole table read in order, a long run of appends),
// which the usual cache would serve no faster and leave full behind it.
class SmallCache {
 public:
  SmallCache(Conn& c, int64_t kib);
  ~SmallCache();
  SmallCache(const SmallCache&) = delete;
  SmallCache& operator=(const SmallCache&) = delete;

 private:
  Conn& c_;
  std::string restore_;  // the pragma that sets the size back; empty: none
};

// A connection taken from a DB's pool; it goes back when the lease ends (or
// is closed when the DB was closed meanwhile).
class Lease {
 public:
  struct Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> c);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();
  Conn* operator->() const { return c_.get(); }
  Conn& operator*() const { return *c_; }

 private:
  void Release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> c_;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  Status Bind(int i, std::nullptr_t);
  Status Bind(int i, int64_t v);
  Status Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Status Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Status Bind(int i, double v);
  Status Bind(int i, std::string_view v);  // TEXT
  // TEXT that SQLite reads in place rather than copying: the caller keeps
  // the bytes unchanged until the statement's run is over and binds the
  // parameter again (or clears it) before another run.
  Status BindStatic(int i, std::string_view v);
  // Unbinds every parameter (each becomes NULL).
  Status ClearBindings();
  Status Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Status Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Status Bind(int i, std::span<const uint8_t> v);  // BLOB
  Status Bind(int i, const std::vector<uint8_t>& v) { return Bind(i, std::span<const uint8_t>(v)); }
  Status Bind(int i, const Value& v);
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int> &&
           !std::is_same_v<T, int64_t>) Status Bind(int i, T v) {
    return Bind(i, static_cast<int64_t>(v));
  }
  template <typename T>
  Status Bind(int i, const std::optional<T>& v) {
    return v ? Bind(i, *v) : Bind(i, nullptr);
  }

  // Binds the arguments in order from parameter 1; a std::vector<Value>
  // argument binds each of its elements.
  template <typename... A>
  Status BindAll(const A&... args) {
    [[maybe_unused]] int i = 1;
    Status st;
    ((st = st ? BindNext(i, args) : st), ...);
    return st;
  }

  // Steps: true when a row is ready, false when the statement is done.
  Result<bool> Next();
  // Steps until done (statements that return no rows, or whose rows are unwanted).
  Status Run();
  Status Reset();

  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;  // "" for NULL
  // The text in the statement's own buffer: valid until the next step.
  std::string_view TextView(int col) const;
  std::vector<uint8_t> Blob(int col) const;
  std::optional<double> OptReal(int col) const;
  std::optional<std::string> OptText(int col) const;

  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class Conn;
  friend class DB;
  Stmt(sqlite3_stmt* s, sqlite3* db, std::shared_ptr<Conn::Cache> home, bool reuse, uint64_t epoch);

  template <typename T>
  Status BindNext(int& i, const T& v) {
    if constexpr (std::is_same_v<T, std::vector<Value>>) {
      for (const Value& x : v) {
        if (Status st = Bind(i++, x); !st) return st;
      }
      return Ok();
    } else {
      return Bind(i++, v);
    }
  }
  void Finalize();
  // Gives back the turn this statement's run took, if it did, or the one
  // its connection's transaction held when the statement ended it.
  void EndTurn();

  sqlite3_stmt* s_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<Conn::Cache> home_;  // its connection's cache and change count
  bool reuse_ = false;                 // whether the cache takes it back
  uint64_t epoch_ = 0;
  bool writes_ = false;          // the statement may write
  bool turn_ = false;            // its run, outside a transaction, holds the connection's turn
  std::unique_ptr<Lease> keep_;  // the pooled connection this statement runs on, if owned
};

// A transaction: rolled back when destroyed unless Commit succeeded.
class Tx {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  template <typename... A>
  Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    return c_->Exec(sql, args...);
  }
  template <typename... A>
  Result<Stmt> Query(std::string_view sql, const A&... args) {
    return c_->Query(sql, args...);
  }
  template <typename... A>
  Result<Stmt> QueryRow(std::string_view sql, const A&... args) {
    return c_->QueryRow(sql, args...);
  }
  Status ExecScript(const std::string& sql) { return c_->ExecScript(sql); }

  Status Commit();
  Status Rollback();
  // For a transaction of independent writes (a scan's rows), between two of
  // them: when another writer waits for the turn and the transaction has
  // held it for kGiveWaySlice since it last took it, commits what was
  // written and begins again behind the writers that waited, so that none
  // of them waits for the whole run. Otherwise does nothing. `gave`, when
  // given, tells which: after a give, what the transaction read before may
  // have been changed by those writers. When it fails the transaction is
  // over; what was committed stays.
  Status GiveWay(bool* gave = nullptr);
  Conn& Connection() { return *c_; }

 private:
  friend class Conn;
  friend class DB;
  explicit Tx(Conn* c) : c_(c) {}
  std::unique_ptr<Lease> lease_;
  Conn* c_;
  bool done_ = false;
};

// A pool of connections to one database file, safe for concurrent use.
// Each connection gets the options' pragmas, the busy time-out and the
// registered collations. After Close every call fails with Closed().
class DB {
 public:
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const OpenOptions& o = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<Lease> Acquire();

  template <typename... A>
  Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    auto l = Acquire();
    if (!l) return l.error();
    return (*l)->Exec(sql, args...);
  }
  template <typename... A>
  Result<Stmt> Query(std::string_view sql, const A&... args) {
    auto l = Acquire();
    if (!l) return l.error();
    auto st = (*l)->Query(sql, args...);
    if (st) st->keep_ = std::make_unique<Lease>(std::move(*l));
    return st;
  }
  template <typename... A>
  Result<Stmt> QueryRow(std::string_view sql, const A&... args) {
    auto l = Acquire();
    if (!l) return l.error();
    auto st = (*l)->QueryRow(sql, args...);
    if (st) st->keep_ = std::make_unique<Lease>(std::move(*l));
    return st;
  }

  Result<Tx> Begin();
  Result<Tx> BeginImmediate();
  // BEGIN IMMEDIATE that waits at most `wait` for the writers' turn and for
  // the write lock, whatever the busy time-out of the pool: for work that
  // gives up in a time of its own. The statements of the transaction wait as
  // the pool's do.
  Result<Tx> BeginImmediateWithin(std::chrono::milliseconds wait);

  // Gives back the page caches of the connections not leased now: after a
  // burst of reads over a whole table (a scan), what they cache is not what
  // comes next, and each idle connection would hold up to its cache size.
  void ReleaseIdleMemory();

  // Closes the idle connections and refuses new leases; leased connections
  // close when they come back. Returns the first close error.
  Status Close();
  const std::string& Path() const { return path_; }
  // How many times a change of the watched table was committed. Read it
  // before a query: the rows that query sees are at least as new as the
  // count, so a result kept under it is never older than its rows.
  int64_t Changes() const;
  // Whether Changes counts the changes of that table.
  bool Watches(std::string_view table) const;
  // How many writers wait for their turn now (for tests and benchmarks).
  size_t WaitingWriters() const;

 private:
  DB() = default;
  std::string path_;
  std::shared_ptr<Lease::Pool> pool_;
};

// Steps through every row of a query, turning each into a T with
// read(const Stmt&); the first failure (of the query or a step) is returned.
template <typename T, typename F>
Result<std::vector<T>> Collect(Result<Stmt> st, F read);

// ---- Definitions of the templates, now that every class is complete.

template <typename... A>
Result<ExecResult> Conn::Exec(std::string_view sql, const A&... args) {
  auto st = Prepare(sql);
  if (!st) return st.error();
  if (Status b = st->BindAll(args...); !b) return b.error();
  if (Status r = st->Run(); !r) return r.error();
  return Counts();
}

template <typename... A>
Result<Stmt> Conn::Query(std::string_view sql, const A&... args) {
  auto st = Prepare(sql);
  if (!st) return st.error();
  if (Status b = st->BindAll(args...); !b) return b.error();
  return st;
}

template <typename... A>
Result<Stmt> Conn::QueryRow(std::string_view sql, const A&... args) {
  auto st = Query(sql, args...);
  if (!st) return st;
  auto has = st->Next();
  if (!has) return has.error();
  if (!*has) return NoRows();
  return st;
}

template <typename T, typename F>
Result<std::vector<T>> Collect(Result<Stmt> st, F read) {
  if (!st) return st.error();
  std::vector<T> out;
  for (;;) {
    auto has = st->Next();
    if (!has) return has.error();
    if (!*has) return out;
    out.push_back(read(*st));
  }
}

}  // namespace sumbra::sqlite
