#include "core/sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/sqlite/turns.h"

namespace sumbra::sqlite {

const Error& NoRows() {
  static const Error e = Error::Plain("sql: no rows in result set");
  return e;
}
const Error& Closed() {
  static const Error e = Error::Plain("sql: database is closed");
  return e;
}
const Error& Busy() {
  static const Error e = msg::New("db.busy", "base de données occupée, réessaie dans un moment")
                             .As(ErrorCategory::kUnavailable);
  return e;
}
const Error& Constraint() {
  static const Error e = Error::Plain("constraint failed");
  return e;
}

namespace {

// The error of a failed call: SQLite's own text for the connection when it
// has one, with the identity of the busy and constraint families.
Error Fail(sqlite3* db, int rc) {
  std::string text;
  if (db != nullptr && sqlite3_errcode(db) == rc) {
    text = sqlite3_errmsg(db);
  } else {
    text = sqlite3_errstr(rc);
  }
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error::Wrapping(std::move(text), Busy());
    case SQLITE_CONSTRAINT:
      return Error::Wrapping(std::move(text), Constraint());
    default:
      return Error::Plain(std::move(text));
  }
}

struct Collation {
  std::string name;
  CollationFn fn;
};

std::mutex& CollationMu() {
  static std::mutex mu;
  return mu;
}
std::vector<Collation>& Collations() {
  static std::vector<Collation> list;
  return list;
}

int CallCollation(void* arg, int na, const void* a, int nb, const void* b) {
  auto fn = reinterpret_cast<CollationFn>(arg);
  return fn(std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)),
            std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)));
}

struct MatchFunction {
  std::string name;
  MatcherFactory make;
};

std::vector<MatchFunction>& MatchFunctions() {
  static std::vector<MatchFunction> list;
  return list;
}

void DeleteMatcher(void* p) { std::unique_ptr<TextMatcher> owned(static_cast<TextMatcher*>(p)); }

std::string_view TextOf(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

void CallMatch(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // Nothing may be thrown through SQLite's own frames.
  try {
    auto* m = static_cast<TextMatcher*>(sqlite3_get_auxdata(ctx, 0));
    std::unique_ptr<TextMatcher> once;
    if (m == nullptr) {
      auto make = reinterpret_cast<MatcherFactory>(sqlite3_user_data(ctx));
      auto made = std::make_unique<TextMatcher>(make(TextOf(argv[0])));
      m = made.get();
      // SQLite owns it from here, and frees it at once when it cannot keep
      // it: then it is asked again.
      sqlite3_set_auxdata(ctx, 0, made.release(), DeleteMatcher);
      if (sqlite3_get_auxdata(ctx, 0) != m) {
        once = std::make_unique<TextMatcher>(make(TextOf(argv[0])));
        m = once.get();
      }
    }
    sqlite3_result_int(ctx, (*m)(TextOf(argv[1])) ? 1 : 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

void RegisterMatchFunction(const std::string& name, MatcherFactory make) {
  std::lock_guard lock(CollationMu());
  for (MatchFunction& f : MatchFunctions()) {
    if (f.name == name) {
      f.make = make;
      return;
    }
  }
  MatchFunctions().push_back({name, make});
}

void RegisterCollation(const std::string& name, CollationFn fn) {
  std::lock_guard lock(CollationMu());
  for (Collation& c : Collations()) {
    if (c.name == name) {
      c.fn = fn;
      return;
    }
  }
  Collations().push_back({name, fn});
}

// ---- The statement cache of a connection ----

// Finished statements by their text, least recently used at the back. Its
// own lock, as a connection may be shared between threads.
struct Conn::Cache {
  using List = std::list<std::pair<std::string, sqlite3_stmt*>>;
  static constexpr size_t kMax = 128;

  // The watched tables' change count, shared by a DB's connections, and
  // whether this connection changed one since it last committed. The
  // count moves only once the change is committed (outside any
  // transaction, after a statement finished), never before: a reader that
  // saw the new count then sees the new rows.
  std::vector<std::string> watched;
  std::shared_ptr<std::atomic<int64_t>> changes;
  std::atomic<bool> dirty{false};

  void Committed(sqlite3* db) {
    if (dirty.load(std::memory_order_relaxed) && sqlite3_get_autocommit(db) != 0 &&
        dirty.exchange(false)) {
      changes->fetch_add(1);
    }
  }

  static void OnUpdate(void* arg, int, const char*, const char* table, sqlite3_int64) {
    auto* c = static_cast<Cache*>(arg);
    for (const std::string& w : c->watched) {
      if (w == table) c->dirty = true;
    }
  }

  // The connection's place among its DB's writers: none for a connection
  // of its own. It has the turn (`has_turn`, changed under `mu`) from the
  // start of a write to its end: the end of the transaction, or outside one
  // the end of every statement that took it (`turn_runs`); it took it last
  // at `turn_since`.
  std::shared_ptr<Turns> turns;
  std::chrono::milliseconds turn_wait{0};
  std::atomic<bool> has_turn{false};
  int turn_runs = 0;
  Clock::TimePoint turn_since;

  // Takes the turn for a write unless the connection has it; busy when it
  // did not come within `wait`.
  Status TakeTurn(std::chrono::milliseconds wait) {
    if (turns == nullptr) return Ok();
    {
      std::lock_guard lock(mu);
      if (has_turn) return Ok();
    }
    if (!turns->Take(std::chrono::steady_clock::now() + wait)) return Fail(nullptr, SQLITE_BUSY);
    bool twice = false;
    const Clock::TimePoint now = turns->clock->Now();
    {
      std::lock_guard lock(mu);
      twice = has_turn.exchange(true);
      if (!twice) turn_since = now;
    }
    if (twice) turns->Give();  // another thread of the connection took it meanwhile
    return Ok();
  }

  // The turn for the run of a writing statement; true when the run holds it
  // (outside a transaction), and must give it back with EndTurn.
  Result<bool> StartRun(sqlite3* db) {
    if (Status st = TakeTurn(turn_wait); !st) return st.error();
    std::lock_guard lock(mu);
    if (!has_turn || sqlite3_get_autocommit(db) == 0) return false;
    ++turn_runs;
    return true;
  }

  // SQLite checkpoints the log inside the commit that makes it long, while
  // the committing connection still has the writers' turn: every writer
  // waiting for the turn would wait for the checkpoint too. The commit only
  // marks it due; it runs once the connection writes no more, passive, so
  // that it waits for no writer and no writer waits for it.
  static constexpr int kCheckpointPages = 1000;  // SQLite's own default
  std::atomic<bool> checkpoint_due{false};

  static int OnWal(void* arg, sqlite3*, const char*, int pages) {
    if (pages >= kCheckpointPages) static_cast<Cache*>(arg)->checkpoint_due = true;
    return SQLITE_OK;
  }

  void CheckpointIfDue(sqlite3* db) {
    if (!checkpoint_due.load(std::memory_order_relaxed)) return;
    if (has_turn || sqlite3_get_autocommit(db) == 0) return;  // still writing
    if (!checkpoint_due.exchange(false)) return;
    // One that cannot run now (a read of this connection under way) runs
    // after a later commit, which marks it due again.
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  // Whether the turn that the connection holds for its transaction alone
  // should go now: another writer waits for it, and the connection has had
  // it for a slice.
  bool SliceOver() {
    if (turns == nullptr) return false;
    {
      std::lock_guard lock(mu);
      if (!has_turn || turn_runs > 0) return false;
      if (turns->clock->Now() - turn_since < kGiveWaySlice) return false;
    }
    return turns->Wanted();
  }

  // Gives the turn back once the connection writes no more: no run holds it
  // and no transaction is open (a closed connection writes no more).
  void EndTurn(sqlite3* db, bool run) {
    {
      std::lock_guard lock(mu);
      if (run && turn_runs > 0) --turn_runs;  // none left once the connection closed
      if (!has_turn || turn_runs > 0 || (!closed && sqlite3_get_autocommit(db) == 0)) return;
      has_turn = false;
    }
    turns->Give();
  }

  std::mutex mu;
  bool closed = false;
  uint64_t epoch = 0;  // advanced by every script: older statements are not kept
  List list;
  std::unordered_multimap<std::string_view, List::iterator> index;

  // A cached statement of the text, if any, and the epoch a statement
  // prepared now belongs to, in one look under the lock.
  sqlite3_stmt* Take(std::string_view sql, uint64_t& now) {
    std::lock_guard lock(mu);
    now = epoch;
    auto it = index.find(sql);
    if (it == index.end()) return nullptr;
    sqlite3_stmt* s = it->second->second;
    list.erase(it->second);
    index.erase(it);
    return s;
  }

  // A statement that finished comes back reset and unbound, unless a
  // script ran since it was prepared or the connection closed.
  void Recycle(sqlite3_stmt* s, uint64_t made) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (changes != nullptr) Committed(sqlite3_db_handle(s));
    sqlite3_stmt* evicted = s;
    {
      std::lock_guard lock(mu);
      if (!closed && made == epoch) {
        list.emplace_front(sqlite3_sql(s), s);
        index.emplace(list.front().first, list.begin());
        evicted = nullptr;
        if (list.size() > kMax) {
          auto last = std::prev(list.end());
          auto [lo, hi] = index.equal_range(last->first);
          for (auto it = lo; it != hi; ++it) {
            if (it->second == last) {
              index.erase(it);
              break;
            }
          }
          evicted = last->second;
          list.erase(last);
        }
      }
    }
    if (evicted != nullptr) sqlite3_finalize(evicted);
  }

  void Drop(bool close) {
    List drop;
    bool give = false;
    {
      std::lock_guard lock(mu);
      ++epoch;
      closed = closed || close;
      index.clear();
      drop.swap(list);
      // A closed connection writes no more, whatever still holds its turn.
      if (closed && has_turn) {
        has_turn = false;
        turn_runs = 0;
        give = true;
      }
    }
    if (give) turns->Give();
    for (auto& [sql, s] : drop) sqlite3_finalize(s);
  }

  bool Open() {
    std::lock_guard lock(mu);
    return !closed;
  }
};

// ---- Stmt ----

Stmt::Stmt(sqlite3_stmt* s, sqlite3* db, std::shared_ptr<Conn::Cache> home, bool reuse,
           uint64_t epoch)
    : s_(s),
      db_(db),
      home_(std::move(home)),
      reuse_(reuse),
      epoch_(epoch),
      writes_(home_ != nullptr && home_->turns != nullptr && sqlite3_stmt_readonly(s) == 0) {}

Stmt::Stmt(Stmt&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)),
      db_(std::exchange(o.db_, nullptr)),
      home_(std::move(o.home_)),
      reuse_(o.reuse_),
      epoch_(o.epoch_),
      writes_(o.writes_),
      turn_(std::exchange(o.turn_, false)),
      keep_(std::move(o.keep_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Finalize();
    keep_.reset();
    s_ = std::exchange(o.s_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    home_ = std::move(o.home_);
    reuse_ = o.reuse_;
    epoch_ = o.epoch_;
    writes_ = o.writes_;
    turn_ = std::exchange(o.turn_, false);
    keep_ = std::move(o.keep_);
  }
  return *this;
}

Stmt::~Stmt() { Finalize(); }  // before keep_ gives the connection back

void Stmt::Finalize() {
  if (s_ == nullptr) return;
  if (home_ != nullptr && reuse_) {
    home_->Recycle(s_, epoch_);
  } else {
    // Finalizing ends the statement, so a change it made is committed now;
    // on a closed connection it may free the handle, which is not asked then.
    bool live = home_ != nullptr && home_->changes != nullptr && home_->Open();
    sqlite3_finalize(s_);
    if (live) home_->Committed(db_);
  }
  // The run ends with the statement; the handle may be gone with it.
  if (std::exchange(turn_, false)) home_->EndTurn(db_, true);
  s_ = nullptr;
  home_.reset();
}

#define SUMBRA_BIND(call)                      \
  do {                                         \
    int rc = (call);                           \
    if (rc != SQLITE_OK) return Fail(db_, rc); \
    return Ok();                               \
  } while (0)

Status Stmt::Bind(int i, std::nullptr_t) { SUMBRA_BIND(sqlite3_bind_null(s_, i)); }
Status Stmt::Bind(int i, int64_t v) { SUMBRA_BIND(sqlite3_bind_int64(s_, i, v)); }
Status Stmt::Bind(int i, double v) { SUMBRA_BIND(sqlite3_bind_double(s_, i, v)); }
Status Stmt::Bind(int i, std::string_view v) {
  SUMBRA_BIND(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::BindStatic(int i, std::string_view v) {
  // A null pointer would bind NULL, not an empty text.
  const char* p = v.data() != nullptr ? v.data() : "";
  SUMBRA_BIND(sqlite3_bind_text64(s_, i, p, v.size(), SQLITE_STATIC, SQLITE_UTF8));
}
Status Stmt::ClearBindings() { SUMBRA_BIND(sqlite3_clear_bindings(s_)); }
Status Stmt::Bind(int i, std::span<const uint8_t> v) {
  // A zero-length blob, not NULL, for an empty span.
  if (v.empty()) SUMBRA_BIND(sqlite3_bind_zeroblob(s_, i, 0));
  SUMBRA_BIND(sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT));
}
#undef SUMBRA_BIND

Status Stmt::Bind(int i, const Value& v) {
  return std::visit([&](const auto& x) -> Status { return Bind(i, x); }, v);
}

Result<bool> Stmt::Next() {
  if (s_ == nullptr) return Error::Plain("sql: statement is closed");
  if (writes_ && !turn_) {
    auto run = home_->StartRun(db_);
    if (!run) return run.error();
    turn_ = *run;
  }
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (home_ != nullptr && home_->changes != nullptr) home_->Committed(db_);
    EndTurn();
    return false;
  }
  Error err = Fail(db_, rc);
  sqlite3_reset(s_);
  if (home_ != nullptr && home_->changes != nullptr) home_->Committed(db_);
  EndTurn();
  return err;
}

void Stmt::EndTurn() {
  if (home_ == nullptr) return;
  if (std::exchange(turn_, false)) {
    home_->EndTurn(db_, true);
  } else if (home_->has_turn.load(std::memory_order_relaxed) && sqlite3_get_autocommit(db_) != 0) {
    // A COMMIT or ROLLBACK run as a statement ends the connection's write.
    home_->EndTurn(db_, false);
  }
  home_->CheckpointIfDue(db_);
}

Status Stmt::Run() {
  while (true) {
    auto r = Next();
    if (!r) return r.error();
    if (!*r) return Ok();
  }
}

Status Stmt::Reset() {
  int rc = sqlite3_reset(s_);
  EndTurn();
  if (rc != SQLITE_OK) return Fail(db_, rc);
  return Ok();
}

int Stmt::ColumnCount() const { return sqlite3_column_count(s_); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(s_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string_view Stmt::TextView(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

std::vector<uint8_t> Stmt::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + n);
}

std::optional<double> Stmt::OptReal(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Real(col);
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// ---- Conn ----

namespace {

// A statement inside a transaction keeps the pages it changes in a
// statement journal, so that it alone can be undone. SQLite keeps that
// journal in memory up to a size, then moves it to a temporary file for the
// rest of the transaction: every later statement of the transaction then
// writes each page it changes to that file, two system calls a page.
// SQLite writes what it held in memory to the file in one write, and the
// file layer under it (3.40, Debian 12's) writes at most 128 KiB less a
// byte in one call and answers the rest with SQLITE_FULL, "database or disk
// is full": with a size of 128 KiB or more, every statement whose journal
// outgrows memory fails, a library's relocation among them. 120 KiB keeps
// the statements that write a row or a few in memory and stays below that.
// It is the same in every build, so that the tests run what users run.
constexpr int kStatementJournalSpill = 120 << 10;

void ConfigureOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Taken only before SQLite is initialized: if something initialized it
    // first, its default stays.
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpill);
    // Counting memory takes one lock of the whole process around every
    // allocation of every connection; nothing here reads the counts.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
  });
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const OpenOptions& o) {
  ConfigureOnce();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW |
              (o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Fail(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  std::unique_ptr<Conn> c(new Conn(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, o.busy_timeout_ms);
  {
    std::lock_guard lock(CollationMu());
    for (const Collation& col : Collations()) {
      rc = sqlite3_create_collation_v2(db, col.name.c_str(), SQLITE_UTF8,
                                       reinterpret_cast<void*>(col.fn), CallCollation, nullptr);
      if (rc != SQLITE_OK) return Fail(db, rc);
    }
    for (const MatchFunction& f : MatchFunctions()) {
      rc = sqlite3_create_function_v2(db, f.name.c_str(), 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      reinterpret_cast<void*>(f.make), CallMatch, nullptr, nullptr,
                                      nullptr);
      if (rc != SQLITE_OK) return Fail(db, rc);
    }
  }
  if (o.wal && !o.read_only) {
    if (Status st = c->Exec0("PRAGMA journal_mode=WAL"); !st) return st.error();
    // In place of SQLite's own checkpoint at the commit (Cache::OnWal).
    sqlite3_wal_hook(db, &Cache::OnWal, c->cache_.get());
  }
  if (o.foreign_keys) {
    if (Status st = c->Exec0("PRAGMA foreign_keys=ON"); !st) return st.error();
  }
  if (o.mmap_bytes > 0) {
    std::string pragma = "PRAGMA mmap_size=" + std::to_string(o.mmap_bytes);
    if (Status st = c->Exec0(pragma.c_str()); !st) return st.error();
  }
  return c;
}

Conn::Conn(sqlite3* db) : db_(db), cache_(std::make_shared<Cache>()) {}

void Conn::ReleaseMemory() { (void)sqlite3_db_release_memory(db_); }

Conn::~Conn() {
  cache_->Drop(true);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Conn::Close() {
  cache_->Drop(true);
  if (db_ == nullptr) return Ok();
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = db_;
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(db, rc);
  return Ok();
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Closed();
  uint64_t epoch = 0;
  if (sqlite3_stmt* s = cache_->Take(sql, epoch); s != nullptr) {
    return Stmt(s, db_, cache_, true, epoch);
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) return Fail(db_, rc);
  if (s == nullptr) return Error::Plain("sql: empty statement");
  // Only a statement that is the whole text can be found again by it.
  bool whole = tail == sql.data() + sql.size();
  return Stmt(s, db_, cache_, whole, epoch);
}

size_t Conn::CachedStatements() {
  std::lock_guard lock(cache_->mu);
  return cache_->list.size();
}

Status Conn::ExecScript(const std::string& sql) {
  cache_->Drop(false);
  return Exec0(sql.c_str());
}

Status Conn::Exec0(const char* sql) {
  if (db_ == nullptr) return Closed();
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (cache_->changes != nullptr) cache_->Committed(db_);
  // A COMMIT or ROLLBACK ends the write that had the turn (the error code
  // stays: nothing asked of SQLite here sets one).
  EndWrite();
  if (rc != SQLITE_OK) return Fail(db_, rc);
  return Ok();
}

void Conn::EndWrite() {
  if (db_ == nullptr) return;
  if (cache_->turns != nullptr) cache_->EndTurn(db_, false);
  cache_->CheckpointIfDue(db_);
}

void Conn::TakeTurnsOn(std::shared_ptr<Turns> turns, std::chrono::milliseconds wait) {
  cache_->turns = std::move(turns);
  cache_->turn_wait = wait;
}

Status Conn::BeginWriting(std::chrono::milliseconds wait) {
  if (Status st = cache_->TakeTurn(wait); !st) return st;
  return Exec0("BEGIN IMMEDIATE");  // which gives the turn back when it fails
}

SmallCache::SmallCache(Conn& c, int64_t kib) : c_(c) {
  sqlite3_stmt* st = nullptr;
  if (c.db_ == nullptr ||
      sqlite3_prepare_v2(c.db_, "PRAGMA cache_size", -1, &st, nullptr) != SQLITE_OK) {
    return;
  }
  if (sqlite3_step(st) == SQLITE_ROW) {
    restore_ = "PRAGMA cache_size=" + std::to_string(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  if (restore_.empty()) return;
  const std::string small = "PRAGMA cache_size=" + std::to_string(-std::max<int64_t>(kib, 1));
  if (!c.Exec0(small.c_str())) restore_.clear();
}

SmallCache::~SmallCache() {
  if (restore_.empty()) return;
  (void)c_.Exec0(restore_.c_str());
  c_.ReleaseMemory();
}

void Conn::Watch(const std::vector<std::string>& tables,
                 std::shared_ptr<std::atomic<int64_t>> changes) {
  cache_->watched = tables;
  cache_->changes = std::move(changes);
  sqlite3_update_hook(db_, &Cache::OnUpdate, cache_.get());
}

ExecResult Conn::Counts() const { return {sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)}; }

bool Conn::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Result<Tx> Conn::Begin() {
  if (Status st = Exec0("BEGIN"); !st) return st.error();
  return Tx(this);
}

Result<Tx> Conn::BeginImmediate() {
  if (Status st = BeginWriting(cache_->turn_wait); !st) return st.error();
  return Tx(this);
}

// ---- Tx ----

Tx::Tx(Tx&& o) noexcept
    : lease_(std::move(o.lease_)), c_(o.c_), done_(std::exchange(o.done_, true)) {}

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

Status Tx::Commit() {
  if (done_) return Error::Plain("sql: transaction has already been committed or rolled back");
  Status st = c_->Exec0("COMMIT");
  if (!st) {
    // A failed COMMIT (busy) leaves the transaction open: end it here so the
    // connection never goes back to the pool inside a transaction.
    (void)Rollback();
    return st;
  }
  done_ = true;
  return Ok();
}

Status Tx::GiveWay(bool* gave) {
  if (gave != nullptr) *gave = false;
  if (done_) return Error::Plain("sql: transaction has already been committed or rolled back");
  if (!c_->cache_->SliceOver()) return Ok();
  if (Status st = Commit(); !st) return st;
  if (gave != nullptr) *gave = true;  // others may write from here, whatever comes next
  if (Status st = c_->BeginWriting(c_->cache_->turn_wait); !st) return st;
  done_ = false;
  return Ok();
}

Status Tx::Rollback() {
  if (done_) return Error::Plain("sql: transaction has already been committed or rolled back");
  done_ = true;
  if (!c_->InTransaction()) {
    // SQLite already rolled back (a failed COMMIT or an I/O error).
    c_->EndWrite();
    return Ok();
  }
  return c_->Exec0("ROLLBACK");
}

}  // namespace sumbra::sqlite
