/*
 * Records changes as numbered entries of a batch carried by the request context, and reads batches
 * back for the journal's routes. Entries come in one of two ways: recordEntry goes through the
 * database pool and drops failures, while recordEntryIn writes inside the caller's transaction,
 * returns failures and needs batchRolledBack when that transaction does not commit. Both make the
 * batch's row on demand and number the entry from state the batch guards with its mutex. To
 * continue a batch after a restart, batchRefOf, storeBatchRef, readBatchRef and withStoredBatch
 * are used in that order.
 */
#include "features/journal/journal.h"

#include "core/base/json.h"
#include "core/base/timefmt.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/model.h"
#include "features/tasks.h"

namespace sumbra {

// ---- Batches

Ctx withBatch(const Ctx& ctx, Journal& journal, msg::Msg title, std::string source) {
  // Held by shared pointer, so contexts that carry this batch share one id and one seq, and their
  // entries land under the same row.
  auto b = std::make_shared<batch>();
  b->journal = &journal;
  b->title = std::move(title);
  b->source = std::move(source);
  return ctx.WithValue(batchKey, std::move(b));
}

// The new batch's journal stays null, which is what record and recordingBatch test before they
// write.
Ctx withoutBatch(const Ctx& ctx) { return ctx.WithValue(batchKey, std::make_shared<batch>()); }

msg::Msg countTitle(const msg::Msg& title, int64_t count) {
  // A count of 12 turns "Tags modifiés" into "Tags modifiés (12)"; 1, 0 and negative counts leave
  // the title alone.
  if (count <= 1) return title;
  return msg::Make("journal.countTitle", "%1$@ (%2$lld)", title, count);
}

namespace {

// Makes the row of a batch, through the pool or a transaction's connection.
template <typename Q>
Result<int64_t> insertBatch(Q& q, const batch& b) {
  // A plain title has the code "text" and is already whole in the title column. Its title_msg
  // stays empty, so that reading the row back gives no message.
  std::string title_msg = b.title.Code() == "text" ? std::string() : b.title.MarshalJSON();
  // RETURNING hands back the id from the insert itself; a second query through the pool might run
  // on another connection.
  auto row = q.QueryRow(
      "INSERT INTO journal_batches (created, title, source, title_msg) VALUES (?, ?, ?, ?) "
      "RETURNING id",
      NowText(), b.titleText.empty() ? b.title.French() : b.titleText, b.source, title_msg);
  if (!row) return row.error();
  return row->Int(0);
}

}  // namespace

void batch::record(const Ctx&, std::string_view kind, int64_t track_id, const Json& payload) {
  if (journal == nullptr) return;
  // Serialised before the lock is taken, which keeps other recorders of this batch waiting only
  // for the database work.
  std::string data = DumpJSON(payload);
  // The database calls take no context: nothing cancels them, so a change
  // already made is journaled even when its request has gone.
  std::lock_guard lock(mu);
  sqlite::DB& db = journal->db_;
  // Tested under the lock: two threads recording the first entry at once would otherwise each make
  // a batch row.
  if (id == 0) {
    auto made = insertBatch(db, *this);
    // This entry is lost, but id is still 0 and seq has not moved, so the next one starts afresh.
    if (!made) return;
    id = *made;
  }
  ++seq;
  std::optional<int64_t> track;
  // Ids of 0 or less are stored as NULL, which journalRows reads back as 0.
  if (track_id > 0) track = track_id;
  (void)db.Exec(
      "INSERT INTO journal_entries (batch_id, seq, kind, track_id, data) VALUES (?, ?, ?, ?, ?)",
      id, seq, kind, track, data);
}

int64_t batch::ID() {
  // The mutex is not recursive: calling this with mu already held would deadlock.
  std::lock_guard lock(mu);
  return id;
}

void recordEntry(const Ctx& ctx, std::string_view kind, int64_t track_id, const Json& payload) {
  const auto* b = ctx.Value(batchKey);
  if (b == nullptr || !*b) return;
  (*b)->record(ctx, kind, track_id, payload);
}

namespace {

// The context's batch when it records anything.
batch* recordingBatch(const Ctx& ctx) {
  // The pointer is borrowed from the shared pointer in the context, so it must not be kept beyond
  // the life of that context.
  const auto* b = ctx.Value(batchKey);
  if (b == nullptr || !*b || (*b)->journal == nullptr) return nullptr;
  return b->get();
}

}  // namespace

std::optional<batchRef> batchRefOf(const Ctx& ctx) {
  batch* b = recordingBatch(ctx);
  if (b == nullptr) return std::nullopt;
  // The id is 0 when nothing has been recorded yet; title and source are then enough for
  // withStoredBatch to start a new batch.
  return batchRef{b->ID(), b->title, b->titleText.empty() ? b->title.French() : b->titleText,
                  b->source};
}

std::string storeBatchRef(const batchRef& ref) {
  Json j = Json::object();
  j["id"] = ref.id;
  j["title"] = ref.titleText;
  // The message is kept as a string holding JSON, beside the French text. Without the key,
  // readBatchRef rebuilds a plain title from the text.
  if (ref.title.Code() != "text") j["titleMsg"] = ref.title.MarshalJSON();
  j["source"] = ref.source;
  return DumpJSON(j);
}

std::optional<batchRef> readBatchRef(std::string_view text) {
  Json j;
  if (!payloadObject(text, j)) return std::nullopt;
  JSONFields f(j);
  batchRef ref;
  const Json* id = f.Find("id");
  const Json* title = f.Find("title");
  const Json* source = f.Find("source");
  if (id == nullptr || !id->is_number_integer() || title == nullptr || !title->is_string() ||
      source == nullptr || !source->is_string()) {
    return std::nullopt;
  }
  ref.id = id->get<int64_t>();
  ref.titleText = title->get<std::string>();
  // The plain text stands in first, so a missing or unreadable titleMsg costs only the message and
  // not the whole reference.
  ref.title = msg::Raw(ref.titleText);
  if (const Json* m = f.Find("titleMsg"); m != nullptr && m->is_string()) {
    if (auto stored = msg::storedMsg(m->get<std::string>())) ref.title = *stored;
  }
  ref.source = source->get<std::string>();
  return ref;
}

Ctx withStoredBatch(const Ctx& ctx, Journal& journal, const batchRef& ref) {
  Ctx out = withBatch(ctx, journal, ref.title, ref.source);
  (*out.Value(batchKey))->titleText = ref.titleText;
  if (ref.id > 0) {
    // The outer query yields a row only if the batch still exists; the inner one gives its last
    // number, or 0 without entries. With a last seq of 3, the next entry becomes 4. If no row
    // comes back, id stays 0 and the first entry makes a new batch.
    auto row = journal.db_.QueryRow(
        "SELECT (SELECT COALESCE(MAX(seq), 0) FROM journal_entries WHERE batch_id = b.id) "
        "FROM journal_batches b WHERE b.id = ?",
        ref.id);
    if (row) {
      // No lock is needed here, as the batch has not left this function yet.
      batch& b = **out.Value(batchKey);
      b.id = ref.id;
      b.seq = row->Int(0);
    }
  }
  return out;
}

Status recordEntryIn(sqlite::Tx& tx, const Ctx& ctx, std::string_view kind, int64_t track_id,
                     const Json& payload) {
  batch* b = recordingBatch(ctx);
  if (b == nullptr) return Ok();
  std::lock_guard lock(b->mu);
  if (b->id == 0) {
    // Made through tx so that a rollback removes the batch's row along with its entry.
    auto made = insertBatch(tx, *b);
    if (!made) return made.error();
    // Set before the transaction commits. After a rollback the id would name a row that is gone,
    // which is why batchRolledBack has to clear it.
    b->id = *made;
  }
  // A transaction that does not commit leaves a gap in the numbers, which
  // only order the entries.
  ++b->seq;
  std::optional<int64_t> track;
  if (track_id > 0) track = track_id;
  auto ins = tx.Exec(
      "INSERT INTO journal_entries (batch_id, seq, kind, track_id, data) VALUES (?, ?, ?, ?, ?)",
      b->id, b->seq, kind, track, DumpJSON(payload));
  if (!ins) return ins.error();
  return Ok();
}

void batchRolledBack(const Ctx& ctx, int64_t id_before) {
  batch* b = recordingBatch(ctx);
  // A nonzero id_before means the row was there before this transaction and survives it. If the id
  // was 0 and the transaction made row 12, the batch returns to 0 and its next entry makes another
  // row, numbered from 1.
  if (b == nullptr || id_before != 0) return;
  std::lock_guard lock(b->mu);
  b->id = 0;
  b->seq = 0;
}

// ---- Payloads

bool payloadObject(std::string_view text, Json& out) {
  auto j = ParseJSON(text);
  // Arrays and bare values are refused too, and out is left untouched on failure.
  if (!j || !j->is_object()) return false;
  out = std::move(*j);
  return true;
}

// ---- Reading

void to_json(Json& j, const JournalBatch& b) {
  j = Json::object();
  j["id"] = b.id;
  j["created"] = b.created;
  msg::PutText(j, "title", b.title, b.titleMsg);
  j["source"] = b.source;
  if (!b.undone.empty()) j["undone"] = b.undone;
  j["counts"] = Json::object();
  for (const auto& [kind, n] : b.counts) j["counts"][kind] = n;
}

void to_json(Json& j, const JournalEntry& e) {
  j = Json::object();
  j["kind"] = e.kind;
  if (e.trackId != 0) j["trackId"] = e.trackId;
  msg::PutText(j, "description", e.description, e.descriptionMsg);
}

void to_json(Json& j, const JournalDetail& d) {
  // Must come first, since it replaces j with a new object; the entries are then added beside the
  // batch's own fields.
  to_json(j, d.batch);
  j["entries"] = Json::array();
  for (const JournalEntry& e : d.entries) j["entries"].push_back(Json(e));
}

const Error& ErrJournalNotFound() {
  static const Error e =
      msg::Wrap(msg::NotFound(), "journal.notFound", "modification introuvable dans l'historique");
  return e;
}

Result<std::vector<JournalBatch>> Journal::List(const Ctx&, int64_t limit) {
  if (limit <= 0) limit = 200;
  // The limit applies to batches before the join; placed outside, it would count one row per kind.
  // A batch with two "tags" and one "move" comes back as two rows, and the left join keeps a batch
  // without entries as one row with a null kind.
  auto rows = db_.Query(
      "SELECT b.id, b.created, b.title, b.source, COALESCE(b.undone, ''), b.title_msg, e.kind, "
      "COUNT(e.seq) FROM (SELECT * FROM journal_batches ORDER BY id DESC LIMIT ?) b "
      "LEFT JOIN journal_entries e ON e.batch_id = b.id "
      "GROUP BY b.id, e.kind ORDER BY b.id DESC",
      limit);
  if (!rows) return rows.error();
  std::vector<JournalBatch> out;
  for (;;) {
    auto next = rows->Next();
    if (!next) return next.error();
    if (!*next) break;
    int64_t id = rows->Int(0);
    // Ordering by id keeps the rows of a batch together, so comparing with the last one added is
    // enough to merge them.
    if (out.empty() || out.back().id != id) {
      JournalBatch b;
      b.id = id;
      b.created = rows->Text(1);
      b.title = rows->Text(2);
      b.source = rows->Text(3);
      b.undone = rows->Text(4);
      b.titleMsg = msg::storedMsg(rows->Text(5));
      out.push_back(std::move(b));
    }
    if (!rows->IsNull(6)) out.back().counts[rows->Text(6)] = rows->Int(7);
  }
  return out;
}

Result<std::pair<JournalBatch, std::vector<journalRow>>> Journal::journalRows(const Ctx&,
                                                                              int64_t id) {
  JournalBatch b;
  {
    auto row = db_.QueryRow(
        "SELECT id, created, title, source, COALESCE(undone, ''), title_msg "
        "FROM journal_batches WHERE id = ?",
        id);
    if (!row) {
      // Only an absent row becomes the 404 error; other database failures pass through as they
      // are.
      if (Is(row.error(), sqlite::NoRows())) return ErrJournalNotFound();
      return row.error();
    }
    b.id = row->Int(0);
    b.created = row->Text(1);
    b.title = row->Text(2);
    b.source = row->Text(3);
    b.undone = row->Text(4);
    b.titleMsg = msg::storedMsg(row->Text(5));
  }
  std::vector<journalRow> entries;
  auto rows = db_.Query(
      "SELECT kind, COALESCE(track_id, 0), data FROM journal_entries WHERE batch_id = ? "
      "ORDER BY seq",
      id);
  if (!rows) return rows.error();
  for (;;) {
    auto next = rows->Next();
    if (!next) return next.error();
    if (!*next) break;
    journalRow r{rows->Text(0), rows->Int(1), rows->Text(2)};
    // Counted before the move below, which empties r.
    ++b.counts[r.kind];
    entries.push_back(std::move(r));
  }
  return std::make_pair(std::move(b), std::move(entries));
}

Result<JournalDetail> Journal::JournalDetail(const Ctx& ctx, int64_t id) {
  auto rows = journalRows(ctx, id);
  if (!rows) return rows.error();
  // Qualified because inside this method the bare name means the method itself.
  sumbra::JournalDetail d;
  d.batch = std::move(rows->first);
  for (const journalRow& r : rows->second) {
    msg::Msg m = describeEntry(ctx, r.kind, r.trackId, r.data);
    d.entries.push_back(JournalEntry{r.kind, r.trackId, m.French(), m});
  }
  return d;
}

// A name registered twice keeps the later row. Nothing locks the table, so adding to it while
// requests read it would be a data race.
void Journal::add(const std::string& name, kindRow row) { kinds_[name] = std::move(row); }

msg::Msg Journal::describeEntry(const Ctx& ctx, std::string_view kind, int64_t track_id,
                                std::string_view payload) {
  auto row = kinds_.find(kind);
  // Falling back to the name keeps a batch readable when one of its kinds is not registered.
  if (row == kinds_.end()) return msg::Raw(std::string(kind));
  return row->second.describe(ctx, journalRow{std::string(kind), track_id, std::string(payload)});
}

// ---- Routes

void RegisterJournalRoutes(http::Mux& m, Journal& journal) {
  m.Handle("GET /api/v1/journal", [&journal](http::ResponseWriter& w, http::Request& r) {
    // An absent limit becomes 0 here, which List turns into 200.
    Reply(w, journal.List(r.ctx, queryInt(r, "limit", 0, INT64_MIN, INT64_MAX)));
  });
  m.Handle("GET /api/v1/journal/{id}", [&journal](http::ResponseWriter& w, http::Request& r) {
    auto id = pathID(r);
    if (!id) return replyError(w, id.error());
    Reply(w, journal.JournalDetail(r.ctx, *id));
  });
  HandleQueueable(m, "POST /api/v1/journal/{id}/undo", {"undo", "task.undo", "Annulation d'un lot"},
                  [&journal](http::ResponseWriter& w, http::Request& r) {
                    auto id = pathID(r);
                    if (!id) return replyError(w, id.error());
                    auto result = journal.UndoBatch(r.ctx, *id);
                    // A batch that is not there is 404; every other failure of the
                    // undo (already undone, the database) is 409.
                    if (!result)
                      return replyError(w, failedAs(result.error(), ErrorCategory::kConflict));
                    // A 200 can still carry problems: entries that could not be undone are listed
                    // in the result's errors.
                    writeJSON(w, 200, *result);
                  });
}

}  // namespace sumbra
