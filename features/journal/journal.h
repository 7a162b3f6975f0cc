// The journal of changes: every change the server makes to media files,
// tags, playlists and radio favourites on behalf of a request is recorded in
// the batch of that request, so that the batch can be shown and undone as
// one. The operation that starts a change puts a batch into the request's
// context; every routine further down records its entries in it.
//
// The journal knows no entry kind of its own: each kind is a row of its
// table (its name, its payload reader, its description and its undo),
// registered by the feature that records it. Describing an entry and undoing
// a batch walk that table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/msg/msg.h"

namespace sumbra {

namespace sqlite {
class DB;
class Tx;
}  // namespace sqlite
namespace http {
class Mux;
}
class Journal;

// The batch of one operation. Its row is created with its first entry; an
// empty batch (no journal) records nothing, which is how an undo runs.
struct batch {
  Journal* journal = nullptr;  // where the batch is recorded
  msg::Msg title;
  // The title's text when the message cannot render it (a stored message
  // read back keeps its code and arguments, not its French text).
  std::string titleText;
  std::string source;  // "manual" for direct requests
  std::mutex mu;       // guards id and seq
  int64_t id = 0;      // the row id once the first change is recorded
  int64_t seq = 0;     // entries recorded so far

  // Writes one entry; failures are dropped (recording never fails the
  // operation), and a batch row that could not be made is tried again at the
  // next entry. Runs on a context no cancellation reaches: a change once made
  // is journaled.
  void record(const Ctx& ctx, std::string_view kind, int64_t track_id,
              const nlohmann::ordered_json& payload);
  // The row id; 0 while nothing has been recorded.
  int64_t ID();
};

// Where a context's entries go, as kept with a change under way so that a
// later start can journal it in the same batch: the batch's row id once it
// has one, its title and its source.
struct batchRef {
  int64_t id = 0;
  msg::Msg title;
  std::string titleText;  // its French text
  std::string source;
};
// The context's batch; none when the context records nothing.
std::optional<batchRef> batchRefOf(const Ctx& ctx);
// The reference as stored text and read back; none when the text does not
// read as one.
std::string storeBatchRef(const batchRef& ref);
std::optional<batchRef> readBatchRef(std::string_view text);
// The context recording into a stored batch: the batch itself, its entries
// following the last one, when its row is still there; else a new batch of
// that title and source.
Ctx withStoredBatch(const Ctx& ctx, Journal& journal, const batchRef& ref);

// Writes one entry of the context's batch inside `tx`, the batch's row too
// when it has none yet, so that the entry is there exactly when the rest of
// the transaction is; nothing when the context records nothing. When `tx`
// does not commit, batchRolledBack must follow.
Status recordEntryIn(sqlite::Tx& tx, const Ctx& ctx, std::string_view kind, int64_t track_id,
                     const nlohmann::ordered_json& payload);
// After a transaction of recordEntryIn that did not commit: the batch forgets
// a row made in it (`id_before` is its id before, from batchRefOf).
void batchRolledBack(const Ctx& ctx, int64_t id_before);

inline constexpr CtxKey<std::shared_ptr<batch>> batchKey{"batch"};

// The request context with a new batch of that title and source, recorded in
// the journal.
Ctx withBatch(const Ctx& ctx, Journal& journal, msg::Msg title, std::string source);
// The request context with an empty batch: nothing below records.
Ctx withoutBatch(const Ctx& ctx);
// record on the context's batch, when it has one.
void recordEntry(const Ctx& ctx, std::string_view kind, int64_t track_id,
                 const nlohmann::ordered_json& payload);

// The title itself for 0 or 1 item; otherwise "journal.countTitle"
// "%1$@ (%2$lld)" with the title and the count.
msg::Msg countTitle(const msg::Msg& title, int64_t count);

// ---- Payloads

// A stored payload as a JSON object; false when the text is not one. The
// payload readers of the entry kinds start here.
bool payloadObject(std::string_view text, nlohmann::ordered_json& out);

// ---- Reading the journal

struct JournalBatch {
  int64_t id = 0;
  std::string created;
  std::string title;
  std::optional<msg::Msg> titleMsg;
  std::string source;
  std::string undone;  // "" while not undone
  std::map<std::string, int64_t> counts;
};
void to_json(nlohmann::ordered_json& j, const JournalBatch& b);

struct JournalEntry {
  std::string kind;
  int64_t trackId = 0;
  std::string description;
  msg::Msg descriptionMsg;
};
void to_json(nlohmann::ordered_json& j, const JournalEntry& e);

struct JournalDetail {
  JournalBatch batch;
  std::vector<JournalEntry> entries;
};
void to_json(nlohmann::ordered_json& j, const JournalDetail& d);

// One stored entry, as description and undo read it.
struct journalRow {
  std::string kind;
  int64_t trackId = 0;
  std::string data;
};

// "journal.notFound" (404), wrapping the not-found error.
const Error& ErrJournalNotFound();

// ---- Undo

// The answer of an undo: the entries undone, and one problem per entry
// that was not.
struct UndoResult {
  int64_t undone = 0;
  std::vector<std::string> errors;
  std::vector<msg::Msg> errorsMsg;
};
void to_json(nlohmann::ordered_json& j, const UndoResult& r);

// "journal.alreadyUndone" (409).
const Error& ErrAlreadyUndone();
// The entry whose payload does not read as its kind's.
Error ErrUnreadableEntry();
// "journal.unknownKind": an entry of a kind that no feature registered.
Error ErrUnknownKind(std::string_view kind);

// One undo of a batch as its entries' undos see it: the contexts, the
// problems reported so far, and the state a feature keeps from one entry to
// the next for the work that follows the walk.
class undoWalk {
 public:
  undoWalk(const Ctx& request, UndoResult& out);

  // The undo's own context: the scans and the database work after the walk.
  const Ctx& Request() const { return request_; }
  // Under an empty batch: nothing the undo changes is journaled.
  const Ctx& Quiet() const { return quiet_; }
  // A problem reported in the answer; the walk goes on.
  void Fail(const Error& err);
  void Fail(msg::Msg m);
  // One more entry undone, for the work after the walk.
  void CountUndone() { ++out_.undone; }

  // The state of type State that a feature keeps through this walk, made
  // from `args` on first use. Its `void Finish(undoWalk&)` runs once after
  // the walk, the states in the order of their first use.
  template <typename State, typename... Args>
  State& Keep(Args&&... args) {
    for (const kept& k : kept_) {
      if (*k.type == typeid(State)) return *static_cast<State*>(k.state.get());
    }
    auto state = std::make_shared<State>(std::forward<Args>(args)...);
    kept_.push_back({&typeid(State), state, [state](undoWalk& w) { state->Finish(w); }});
    return *state;
  }

 private:
  friend class Journal;
  struct kept {
    const std::type_info* type;
    std::shared_ptr<void> state;
    std::function<void(undoWalk&)> finish;
  };
  // Runs the Finish of each kept state.
  void finish();

  Ctx request_;
  Ctx quiet_;
  UndoResult& out_;
  std::vector<kept> kept_;
};

// How an entry's undo counts: undone now, or counted by the work after the
// walk (a removed track, once its row is back).
enum class undoCount { kNow, kAfterWalk };

// One kind of entry as the feature that records it registers it. `read`
// reads a stored payload (false when it does not read as this kind's);
// `describe` tells what an entry did (a payload that does not read is
// described with what was read of it); `undo` reverses it as far as the
// world still looks the way it left it (a payload that does not read is
// reported, ErrUnreadableEntry); a kind without undo has nothing to
// reverse.
template <typename Payload>
struct entryKind {
  std::string name;
  bool (*read)(std::string_view text, Payload& out);
  std::function<msg::Msg(const Ctx& ctx, int64_t track_id, const Payload& payload)> describe;
  std::function<Result<undoCount>(undoWalk& walk, int64_t track_id, Payload& payload)> undo;
};

class Journal {
 public:
  explicit Journal(sqlite::DB& db) : db_(db) {}

  // Adds a kind to the table; each feature registers the kinds it records
  // while the Core is built, before any request.
  template <typename Payload>
  void Register(entryKind<Payload> kind);

  // The newest batches first; a limit of 0 or less means 200.
  Result<std::vector<JournalBatch>> List(const Ctx& ctx, int64_t limit);
  // A batch with its counts, and its entries in recording order.
  Result<std::pair<JournalBatch, std::vector<journalRow>>> journalRows(const Ctx& ctx, int64_t id);
  Result<sumbra::JournalDetail> JournalDetail(const Ctx& ctx, int64_t id);
  // What an entry did, as a message; a payload that does not read is
  // described with empty fields, a kind nobody registered by its name.
  msg::Msg describeEntry(const Ctx& ctx, std::string_view kind, int64_t track_id,
                         std::string_view payload);

  // Undoes a batch, newest entry first, leaving alone what changed since;
  // the batch is marked undone even when some entries were not. A batch
  // holding an entry of a kind nobody registered is left as it is: each
  // such entry is reported and nothing is undone. One undo at a time in
  // the process.
  Result<UndoResult> UndoBatch(const Ctx& ctx, int64_t id);

 private:
  friend struct batch;  // writes its rows
  friend Ctx withStoredBatch(const Ctx& ctx, Journal& journal, const batchRef& ref);
  struct kindRow {
    std::function<msg::Msg(const Ctx&, const journalRow&)> describe;
    std::function<Result<undoCount>(undoWalk&, const journalRow&)> undo;
  };
  void add(const std::string& name, kindRow row);

  sqlite::DB& db_;
  std::map<std::string, kindRow, std::less<>> kinds_;
  std::mutex undo_mu_;  // one undo at a time
};

template <typename Payload>
void Journal::Register(entryKind<Payload> kind) {
  kindRow row;
  row.describe = [read = kind.read, describe = kind.describe](const Ctx& ctx, const journalRow& e) {
    Payload d;
    (void)read(e.data, d);
    return describe(ctx, e.trackId, d);
  };
  if (kind.undo) {
    row.undo = [read = kind.read, undo = kind.undo](undoWalk& walk,
                                                    const journalRow& e) -> Result<undoCount> {
      Payload d;
      if (!read(e.data, d)) return ErrUnreadableEntry();
      return undo(walk, e.trackId, d);
    };
  }
  add(kind.name, std::move(row));
}

// GET /api/v1/journal, GET /api/v1/journal/{id} and the undo of a batch.
void RegisterJournalRoutes(http::Mux& m, Journal& journal);

}  // namespace sumbra
