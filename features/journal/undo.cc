// The undo of a journal batch: its entries are walked newest first and each
// is reversed, by the undo of its kind's row, as far as the world still
// looks the way the entry left it.
#include "core/base/json.h"
#include "core/base/timefmt.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/journal/journal.h"

namespace sumbra {

void to_json(Json& j, const UndoResult& r) {
  j = Json::object();
  j["undone"] = r.undone;
  msg::PutTexts(j, "errors", r.errors, r.errorsMsg);
}

const Error& ErrAlreadyUndone() {
  static const Error e = msg::New("journal.alreadyUndone", "cette modification a déjà été annulée")
                             .As(ErrorCategory::kConflict);
  return e;
}

Error ErrUnreadableEntry() { return Error::Plain("entrée de l'historique illisible"); }

Error ErrUnknownKind(std::string_view kind) {
  return msg::New("journal.unknownKind", "type d'entrée inconnu : « %@ »", std::string(kind));
}

undoWalk::undoWalk(const Ctx& request, UndoResult& out)
    : request_(request), quiet_(withoutBatch(request)), out_(out) {}

void undoWalk::Fail(const Error& err) { Fail(msg::Of(err)); }

void undoWalk::Fail(msg::Msg m) {
  out_.errors.push_back(m.French());
  out_.errorsMsg.push_back(std::move(m));
}

void undoWalk::finish() {
  // A step may keep a state of its own, which then finishes after it.
  for (size_t i = 0; i < kept_.size(); ++i) {
    std::function<void(undoWalk&)> step = kept_[i].finish;
    step(*this);
  }
}

Result<UndoResult> Journal::UndoBatch(const Ctx& ctx, int64_t id) {
  // Two undos of one batch must not both walk it: the second waits here and
  // then finds the batch undone.
  std::lock_guard lock(undo_mu_);
  auto rows = journalRows(ctx, id);
  if (!rows) return rows.error();
  if (!rows->first.undone.empty()) return ErrAlreadyUndone();
  UndoResult out;
  undoWalk walk(ctx, out);
  const std::vector<journalRow>& entries = rows->second;
  // An entry that nothing knows how to reverse: the batch is left as it is,
  // each such entry reported, so that it can still be undone whole once its
  // kind is known.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!kinds_.contains(it->kind)) walk.Fail(ErrUnknownKind(it->kind));
  }
  if (!out.errors.empty()) return out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const kindRow& kind = kinds_.find(it->kind)->second;
    // A kind without undo has nothing to reverse.
    Result<undoCount> done = undoCount::kNow;
    if (kind.undo) done = kind.undo(walk, *it);
    if (!done) {
      walk.Fail(done.error());
    } else if (*done == undoCount::kNow) {
      walk.CountUndone();
    }
  }
  walk.finish();
  // The mark is the request's own work: a request cancelled by now leaves
  // the batch not undone.
  if (ctx.Done()) return ctx.Err();
  auto marked = db_.Exec("UPDATE journal_batches SET undone = ? WHERE id = ? AND undone IS NULL",
                         NowText(), id);
  if (!marked) return marked.error();
  if (marked->changes == 0) return ErrAlreadyUndone();
  return out;
}

}  // namespace sumbra
