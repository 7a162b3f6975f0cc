#include "features/journal/intents.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/timefmt.h"
#include "core/sqlite/sqlite.h"
#include "features/journal/journal.h"

namespace sumbra {

void Intents::Register(intentKind kind) {
  std::string name = kind.name;
  kinds_[name] = std::move(kind);
}

Result<intentHold> Intents::Begin(const Ctx& ctx, std::string_view kind, int64_t track_id,
                                  const std::string& from, const std::string& to,
                                  const Json& data) {
  return BeginAll(ctx, {intentStart{std::string(kind), track_id, from, to, data}});
}

Result<intentHold> Intents::BeginAll(const Ctx& ctx, const std::vector<intentStart>& starts) {
  std::shared_lock lock(live_);
  auto ref = batchRefOf(ctx);
  const std::string batch = ref ? storeBatchRef(*ref) : std::string();
  const std::string now = NowText();
  std::vector<int64_t> ids;
  ids.reserve(starts.size());
  auto tx = db_.BeginImmediate();
  if (!tx) return tx.error();
  for (const intentStart& s : starts) {
    // The id is the row's rowid, which the connection (the transaction's
    // alone) tells after the insert: RETURNING would cost a buffer of its
    // rows to every statement.
    auto row = tx->Exec(
        "INSERT INTO file_intents (kind, track_id, from_path, to_path, created, data, batch) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        s.kind, s.trackId, s.from, s.to, now, DumpJSON(s.data), batch);
    if (!row) return row.error();
    ids.push_back(row->last_id);
  }
  if (Status st = tx->Commit(); !st) return st.error();
  return intentHold(std::move(lock), std::move(ids));
}

Status Intents::Update(int64_t id, const std::string& to, const Json& data) {
  auto r = db_.Exec("UPDATE file_intents SET to_path = ?, data = ? WHERE id = ?", to,
                    DumpJSON(data), id);
  if (!r) return r.error();
  return Ok();
}

Status Intents::End(const Ctx& ctx, int64_t id,
                    const std::function<Result<intentEntry>(sqlite::Tx& tx)>& change) {
  return EndAll(ctx, {id}, [&](sqlite::Tx& tx, size_t) { return change(tx); });
}

Status Intents::EndAll(const Ctx& ctx, const std::vector<int64_t>& ids,
                       const std::function<Result<intentEntry>(sqlite::Tx& tx, size_t i)>& change) {
  const auto ref = batchRefOf(ctx);
  const int64_t batch_before = ref ? ref->id : 0;
  Status st = [&]() -> Status {
    auto tx = db_.BeginImmediate();
    if (!tx) return tx.error();
    for (size_t i = 0; i < ids.size(); ++i) {
      auto entry = change(*tx, i);
      if (!entry) return entry.error();
      if (!entry->kind.empty()) {
        Status rec = recordEntryIn(*tx, ctx, entry->kind, entry->trackId, entry->payload);
        if (!rec) return rec;
      }
      if (ids[i] > 0) {
        if (auto r = tx->Exec("DELETE FROM file_intents WHERE id = ?", ids[i]); !r) {
          return r.error();
        }
      }
    }
    return tx->Commit();
  }();
  if (!st) batchRolledBack(ctx, batch_before);
  return st;
}

void Intents::Drop(int64_t id) { (void)db_.Exec("DELETE FROM file_intents WHERE id = ?", id); }

Status Intents::FinishOpen(const Ctx& ctx) {
  std::unique_lock lock(live_);
  auto open = sqlite::Collect<std::pair<intentRow, std::string>>(
      db_.Query("SELECT id, kind, track_id, from_path, to_path, data, batch FROM file_intents "
                "ORDER BY id"),
      [](const sqlite::Stmt& row) {
        intentRow i{row.Int(0), row.Text(1), row.Int(2), row.Text(3), row.Text(4), Json::object()};
        if (Json data; payloadObject(row.Text(5), data)) i.data = std::move(data);
        return std::make_pair(std::move(i), row.Text(6));
      });
  if (!open) return open.error();
  Status out;
  for (const auto& [intent, stored_batch] : *open) {
    auto kind = kinds_.find(intent.kind);
    // A kind of a later version: left for it.
    if (kind == kinds_.end()) continue;
    Ctx run = withoutBatch(ctx);
    if (auto ref = readBatchRef(stored_batch)) run = withStoredBatch(ctx, journal_, *ref);
    if (Status st = kind->second.finish(run, intent); !st) {
      log::Default().Warn(
          "changement inachevé laissé pour plus tard",
          {{"kind", intent.kind}, {"path", intent.from}, {"err", st.error().Text()}});
      if (out) out = st;
    }
  }
  return out;
}

}  // namespace sumbra
