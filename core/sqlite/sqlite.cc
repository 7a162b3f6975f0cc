#include "core/sqlite/sqlite.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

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
  static const Error e = Error::Plain("database is locked");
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

}  // namespace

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

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : s_(std::exchange(o.s_, nullptr)),
      db_(std::exchange(o.db_, nullptr)),
      keep_(std::move(o.keep_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Finalize();
    keep_.reset();
    s_ = std::exchange(o.s_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    keep_ = std::move(o.keep_);
  }
  return *this;
}

Stmt::~Stmt() { Finalize(); }  // before keep_ gives the connection back

void Stmt::Finalize() {
  if (s_ != nullptr) sqlite3_finalize(s_);
  s_ = nullptr;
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
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = Fail(db_, rc);
  sqlite3_reset(s_);
  return err;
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

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const OpenOptions& o) {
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
  }
  if (o.wal && !o.read_only) {
    if (Status st = c->ExecScript("PRAGMA journal_mode=WAL"); !st) return st.error();
  }
  if (o.foreign_keys) {
    if (Status st = c->ExecScript("PRAGMA foreign_keys=ON"); !st) return st.error();
  }
  return c;
}

Conn::~Conn() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Conn::Close() {
  if (db_ == nullptr) return Ok();
  int rc = sqlite3_close_v2(db_);
  sqlite3* db = db_;
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(db, rc);
  return Ok();
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Closed();
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return Fail(db_, rc);
  if (s == nullptr) return Error::Plain("sql: empty statement");
  return Stmt(s, db_);
}

Status Conn::ExecScript(const std::string& sql) {
  if (db_ == nullptr) return Closed();
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(db_, rc);
  return Ok();
}

ExecResult Conn::Counts() const { return {sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)}; }

bool Conn::InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Result<Tx> Conn::Begin() {
  if (Status st = ExecScript("BEGIN"); !st) return st.error();
  return Tx(this);
}

Result<Tx> Conn::BeginImmediate() {
  if (Status st = ExecScript("BEGIN IMMEDIATE"); !st) return st.error();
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
  Status st = c_->ExecScript("COMMIT");
  if (!st) {
    // A failed COMMIT (busy) leaves the transaction open: end it here so the
    // connection never goes back to the pool inside a transaction.
    (void)Rollback();
    return st;
  }
  done_ = true;
  return Ok();
}

Status Tx::Rollback() {
  if (done_) return Error::Plain("sql: transaction has already been committed or rolled back");
  done_ = true;
  if (!c_->InTransaction())
    return Ok();  // SQLite already rolled back (a failed COMMIT or an I/O error)
  return c_->ExecScript("ROLLBACK");
}

// ---- Pool ----

struct Lease::Pool {
  std::string path;
  OpenOptions options;
  std::mutex mu;
  bool closed = false;
  std::vector<std::unique_ptr<Conn>> idle;
  static constexpr size_t kMaxIdle = 4;
};

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> c)
    : pool_(std::move(pool)), c_(std::move(c)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    c_ = std::move(o.c_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (c_ == nullptr || pool_ == nullptr) return;
  // A connection never goes back inside a transaction that its user left open.
  if (c_->InTransaction()) (void)c_->ExecScript("ROLLBACK");
  std::unique_ptr<Conn> c = std::move(c_);
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->closed && pool_->idle.size() < Pool::kMaxIdle) {
      pool_->idle.push_back(std::move(c));
    }
  }
  if (c != nullptr) (void)c->Close();
  pool_.reset();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& o) {
  auto c = Conn::Open(path, o);
  if (!c) return c.error();
  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  db->pool_ = std::make_shared<Lease::Pool>();
  db->pool_->path = path;
  db->pool_->options = o;
  db->pool_->idle.push_back(std::move(*c));
  return db;
}

DB::~DB() { (void)Close(); }

Result<Lease> DB::Acquire() {
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return Closed();
    if (!pool_->idle.empty()) {
      std::unique_ptr<Conn> c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return Lease(pool_, std::move(c));
    }
  }
  auto c = Conn::Open(pool_->path, pool_->options);
  if (!c) return c.error();
  return Lease(pool_, std::move(*c));
}

Result<Tx> DB::BeginWith(const char* sql) {
  auto l = Acquire();
  if (!l) return l.error();
  if (Status st = (*l)->ExecScript(sql); !st) return st.error();
  Tx tx(&**l);
  tx.lease_ = std::make_unique<Lease>(std::move(*l));
  return tx;
}

Result<Tx> DB::Begin() { return BeginWith("BEGIN"); }
Result<Tx> DB::BeginImmediate() { return BeginWith("BEGIN IMMEDIATE"); }

Status DB::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return Ok();
    pool_->closed = true;
    idle.swap(pool_->idle);
  }
  Status first;
  for (auto& c : idle) {
    Status st = c->Close();
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace sumbra::sqlite
