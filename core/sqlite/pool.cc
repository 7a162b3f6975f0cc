// The pool of a database's connections, their leases and the DB itself.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/sqlite/sqlite.h"
#include "core/sqlite/turns.h"

namespace sumbra::sqlite {

struct Lease::Pool {
  std::string path;
  OpenOptions options;
  std::shared_ptr<std::atomic<int64_t>> changes = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Conn::Turns> turns = std::make_shared<Conn::Turns>();

  Result<std::unique_ptr<Conn>> Open() {
    auto c = Conn::Open(path, options);
    if (!c) return c;
    if (!options.watched_tables.empty()) (*c)->Watch(options.watched_tables, changes);
    (*c)->TakeTurnsOn(turns, std::chrono::milliseconds(options.busy_timeout_ms));
    return c;
  }
  std::mutex mu;
  bool closed = false;
  std::vector<std::unique_ptr<Conn>> idle;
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
  // A connection never goes back inside a transaction that its user left
  // open, nor with the writers' turn.
  if (c_->InTransaction()) (void)c_->Exec0("ROLLBACK");
  c_->EndWrite();
  std::unique_ptr<Conn> c = std::move(c_);
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->closed && pool_->idle.size() < pool_->options.max_idle) {
      pool_->idle.push_back(std::move(c));
    }
  }
  if (c != nullptr) (void)c->Close();
  pool_.reset();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& o) {
  auto pool = std::make_shared<Lease::Pool>();
  pool->path = path;
  pool->options = o;
  if (o.clock != nullptr) pool->turns->clock = o.clock;
  auto c = pool->Open();
  if (!c) return c.error();
  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  db->pool_ = std::move(pool);
  db->pool_->idle.push_back(std::move(*c));
  return db;
}

int64_t DB::Changes() const { return pool_->changes->load(); }

bool DB::Watches(std::string_view table) const {
  const auto& w = pool_->options.watched_tables;
  return std::find(w.begin(), w.end(), table) != w.end();
}

size_t DB::WaitingWriters() const { return pool_->turns->Waiting(); }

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
  auto c = pool_->Open();
  if (!c) return c.error();
  return Lease(pool_, std::move(*c));
}

Result<Tx> DB::Begin() {
  auto l = Acquire();
  if (!l) return l.error();
  if (Status st = (*l)->Exec0("BEGIN"); !st) return st.error();
  Tx tx(&**l);
  tx.lease_ = std::make_unique<Lease>(std::move(*l));
  return tx;
}

Result<Tx> DB::BeginImmediate() {
  return BeginImmediateWithin(std::chrono::milliseconds(pool_->options.busy_timeout_ms));
}

Result<Tx> DB::BeginImmediateWithin(std::chrono::milliseconds wait) {
  auto l = Acquire();
  if (!l) return l.error();
  sqlite3* db = (*l)->Handle();
  sqlite3_busy_timeout(db, static_cast<int>(std::min<int64_t>(wait.count(), INT32_MAX)));
  Status st = (*l)->BeginWriting(wait);
  sqlite3_busy_timeout(db, pool_->options.busy_timeout_ms);
  if (!st) return st.error();
  Tx tx(&**l);
  tx.lease_ = std::make_unique<Lease>(std::move(*l));
  return tx;
}

void DB::ReleaseIdleMemory() {
  std::lock_guard lock(pool_->mu);
  for (auto& c : pool_->idle) c->ReleaseMemory();
}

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
