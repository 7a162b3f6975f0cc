// Track rows written by their path: the upsert that every writer of the
// tracks table goes through, and the scan's batched writer.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/sqlite/sqlite.h"
#include "features/scan/scan.h"

namespace sumbra {
namespace {

// The written columns of trackColumnTable, bound in its order. On a
// conflict of path every one takes the new value; id, content and the gain
// stay; the problem note goes when the file changed.
const std::string& UpsertSQL() {
  static const std::string sql = [] {
    std::string columns, marks, set;
    for (const trackColumn& c : trackColumnTable) {
      if (!(c.uses & trackColumn::kWritten)) continue;
      const std::string name = c.column;
      columns += (columns.empty() ? "" : ", ") + name;
      marks += marks.empty() ? "?" : ", ?";
      if (name != "path") set += name + " = excluded." + name + ", ";
    }
    return "INSERT INTO tracks (" + columns + ") VALUES (" + marks +
           ") ON CONFLICT(path) DO UPDATE SET " + set +
           "problem = CASE WHEN tracks.size <> excluded.size OR tracks.mtime <> excluded.mtime "
           "THEN '' ELSE tracks.problem END";
  }();
  return sql;
}

// A gain read from the tags replaces any stored gain; without one the
// stored gain stays (a measured one, or one of an earlier tag).
constexpr const char* kTagGainSQL =
    "UPDATE tracks SET gain_db = ?, gain_source = 'tag' WHERE path = ?";

constexpr const char* kDeleteSQL = "DELETE FROM tracks WHERE path = ?";

Status BindTrack(sqlite::Stmt& s, int64_t mtime, const Track& t) {
  int i = 1;
  for (const trackColumn& c : trackColumnTable) {
    if (!(c.uses & trackColumn::kWritten)) continue;
    Status st = visitColumn(c, t, [&](const auto& v) {
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, std::monostate>) {
        return s.Bind(i, mtime);
      } else if constexpr (std::is_same_v<V, std::string>) {
        // The track outlives the statement's run; every run binds again.
        return s.BindStatic(i, v);
      } else {
        return s.Bind(i, v);
      }
    });
    if (!st) return st;
    ++i;
  }
  return Ok();
}

Status RunUpsert(sqlite::Stmt& upsert, sqlite::Stmt& gain, int64_t mtime, const Track& t) {
  if (Status st = upsert.Reset(); !st) return st;
  if (Status st = BindTrack(upsert, mtime, t); !st) return st;
  if (Status st = upsert.Run(); !st) return st;
  if (!t.gainDb) return Ok();
  if (Status st = gain.Reset(); !st) return st;
  if (Status st = gain.BindAll(*t.gainDb, t.path); !st) return st;
  return gain.Run();
}

Status RunDelete(sqlite::Stmt& del, const std::string& path) {
  if (Status st = del.Reset(); !st) return st;
  if (Status st = del.BindAll(path); !st) return st;
  return del.Run();
}

}  // namespace

Status Scanner::upsertTrack(const Ctx& ctx, int64_t mtime, const sumbra::Track& t) {
  if (ctx.Done()) return ctx.Err();
  auto conn = db_.Acquire();
  if (!conn) return conn.error();
  auto upsert = (*conn)->Prepare(UpsertSQL());
  if (!upsert) return upsert.error();
  auto gain = (*conn)->Prepare(kTagGainSQL);
  if (!gain) return gain.error();
  return RunUpsert(*upsert, *gain, mtime, t);
}

Status Scanner::upsertTrackIn(sqlite::Tx& tx, int64_t mtime, const sumbra::Track& t) {
  auto upsert = tx.Connection().Prepare(UpsertSQL());
  if (!upsert) return upsert.error();
  auto gain = tx.Connection().Prepare(kTagGainSQL);
  if (!gain) return gain.error();
  return RunUpsert(*upsert, *gain, mtime, t);
}

struct TrackWriter::State {
  sqlite::DB& db;
  // Declared in this order so that the statements are finalized before the
  // connection goes back to the pool.
  std::optional<sqlite::Lease> conn;
  // Most of a scan's writes land at the end of the table and of its indexes
  // on a few values (library, media, content): a small cache serves them as
  // well, where the usual one would stay full to the end of the scan.
  std::optional<sqlite::SmallCache> small;
  sqlite::Stmt upsert, gain, del;
  // The writes not run yet, in order: an upsert, or the deletion of `path`
  // when `mtime` is absent.
  struct Write {
    std::optional<int64_t> mtime;
    sumbra::Track track;
  };
  std::vector<Write> queued;
  std::chrono::steady_clock::time_point oldest;
  int64_t upserts = 0;
  // The batch being written on `running` while the scan reads on, and what
  // its transaction ended with; only `running` touches the connection and
  // the statements until it is joined.
  std::thread running;
  std::vector<Write> writing;
  Status ran;
  // Once it is done, no write more: a stopped scan keeps what it wrote.
  Ctx ctx;

  State(sqlite::DB& d, Ctx c) : db(d), ctx(std::move(c)) {}

  // Runs `writes` in one transaction on the connection, which gives way
  // between two rows to any writer that waits once its slice is used: a
  // sign-in beside a scan waits for a slice and a commit at most, however
  // slow a batch is on this machine.
  Status Run(const std::vector<Write>& writes) {
    auto tx = (*conn)->BeginImmediate();
    if (!tx) return tx.error();
    // The writes before a failed one stay written, as they would have been
    // one statement at a time; the rest of the batch is dropped with it.
    Status failed;
    bool open = true;
    for (size_t i = 0; i < writes.size() && failed; ++i) {
      if (ctx.Done()) {
        failed = ctx.Err();  // the rows before are committed, the rest dropped
        break;
      }
      if (i > 0 && !(failed = tx->GiveWay())) {
        open = false;  // the rows before are committed, the rest dropped
        break;
      }
      const Write& w = writes[i];
      failed = w.mtime ? RunUpsert(upsert, gain, *w.mtime, w.track) : RunDelete(del, w.track.path);
    }
    // The texts bound in place go with `writes`.
    (void)upsert.ClearBindings();
    Status committed = open ? tx->Commit() : Ok();
    if (!failed) return failed;
    return committed;
  }

  // Ends the batch being written, if any, and answers how it ended.
  Status Wait() {
    if (running.joinable()) running.join();
    writing.clear();
    Status st = std::move(ran);
    ran = Ok();
    return st;
  }
};

TrackWriter::TrackWriter(sqlite::DB& db, Ctx ctx)
    : s_(std::make_unique<State>(db, std::move(ctx))) {}

TrackWriter::~TrackWriter() { (void)Commit(); }

int64_t TrackWriter::Upserts() const { return s_->upserts; }

Status TrackWriter::Connect() {
  if (s_->conn) return Ok();
  auto c = s_->db.Acquire();
  if (!c) return c.error();
  s_->conn.emplace(std::move(*c));
  s_->small.emplace(**s_->conn, 1024);
  for (auto [stmt, sql] : {std::pair<sqlite::Stmt*, std::string_view>{&s_->upsert, UpsertSQL()},
                           std::pair<sqlite::Stmt*, std::string_view>{&s_->gain, kTagGainSQL},
                           std::pair<sqlite::Stmt*, std::string_view>{&s_->del, kDeleteSQL}}) {
    auto p = (*s_->conn)->Prepare(sql);
    if (!p) return p.error();
    *stmt = std::move(*p);
  }
  return Ok();
}

Status TrackWriter::Upsert(int64_t mtime, const Track& t) { return Upsert(mtime, Track(t)); }

Status TrackWriter::Upsert(int64_t mtime, Track&& t) {
  ++s_->upserts;
  if (s_->queued.empty()) s_->oldest = std::chrono::steady_clock::now();
  s_->queued.push_back({mtime, std::move(t)});
  return Flush();
}

Status TrackWriter::Delete(const std::string& path) {
  if (s_->queued.empty()) s_->oldest = std::chrono::steady_clock::now();
  sumbra::Track t;
  t.path = path;
  s_->queued.push_back({std::nullopt, std::move(t)});
  return Flush();
}

Status TrackWriter::Flush() {
  if (s_->queued.empty()) return Ok();
  if (s_->queued.size() < kMaxQueued && std::chrono::steady_clock::now() - s_->oldest < kMaxOpen) {
    return Ok();
  }
  // One batch at a time, in the order they came: the one before ends first,
  // and its failure is this call's.
  if (Status st = s_->Wait(); !st) return st;
  if (Status st = Connect(); !st) return st;
  s_->writing = std::move(s_->queued);
  s_->queued.clear();
  try {
    s_->running = std::thread([s = s_.get()] {
      try {
        s->ran = s->Run(s->writing);
      } catch (const std::exception& e) {
        s->ran = Error::Plain(std::string("scan: writing the rows: ") + e.what());
      }
    });
  } catch (const std::system_error&) {
    return s_->Run(s_->writing);  // no thread to spare: written here and now
  }
  return Ok();
}

Status TrackWriter::Commit() {
  Status before = s_->Wait();
  if (s_->queued.empty()) return before;
  std::vector<State::Write> writes = std::move(s_->queued);
  s_->queued.clear();
  if (s_->ctx.Done()) return before ? s_->ctx.Err() : before;
  if (Status st = Connect(); !st) return before ? st : before;
  Status now = s_->Run(writes);
  return before ? now : before;
}

}  // namespace sumbra
