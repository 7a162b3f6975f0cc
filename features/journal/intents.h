// Intents: a change of a media file and of its track's row that a stopped
// process could leave half done (a move, the trash, a tag rewrite). The
// intent is recorded, committed, before the file is touched, and ended in
// one transaction with the row's change and the journal entry of the change.
// An intent still open at start-up or before a scan belongs to a process
// that stopped: the feature that records its kind finishes it by what is on
// disk (the row and the journal entry written as the change would have
// written them) or drops it when the file step never happened.
//
// The kinds form one table, each registered by the feature that records it,
// as the journal's entry kinds are.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra {

namespace sqlite {
class DB;
class Tx;
}  // namespace sqlite
class Journal;

// One intent as stored. `data` holds what its kind keeps for the end.
struct intentRow {
  int64_t id = 0;
  std::string kind;
  int64_t trackId = 0;
  std::string from, to;
  nlohmann::ordered_json data;
};

// What ending an intent journals: one entry of that kind, or nothing when
// the kind is empty.
struct intentEntry {
  std::string kind;
  int64_t trackId = 0;
  nlohmann::ordered_json payload;
};

// Intents of this process from their record to their end. While one is
// held, the open intents are not finished: only those of a stopped process
// are.
class intentHold {
 public:
  // The first intent's id (the only one's, for Begin).
  int64_t ID() const { return ids_.front(); }
  // Every intent's id, in the order they were given to BeginAll.
  const std::vector<int64_t>& IDs() const { return ids_; }

 private:
  friend class Intents;
  intentHold(std::shared_lock<std::shared_mutex> lock, std::vector<int64_t> ids)
      : lock_(std::move(lock)), ids_(std::move(ids)) {}
  std::shared_lock<std::shared_mutex> lock_;
  std::vector<int64_t> ids_;
};

// An intent as Begin takes it.
struct intentStart {
  std::string kind;
  int64_t trackId = 0;
  std::string from, to;
  nlohmann::ordered_json data;
};

// One kind of intent. `finish` ends an intent that a stopped process left,
// under a context that records into the intent's batch: by what is on disk,
// it ends the intent (Intents::End, with the row and the entry of the
// change) or drops it (Intents::Drop).
struct intentKind {
  std::string name;
  std::function<Status(const Ctx& ctx, const intentRow& intent)> finish;
};

class Intents {
 public:
  Intents(sqlite::DB& db, Journal& journal) : db_(db), journal_(journal) {}

  // Adds a kind to the table, while the Core is built.
  void Register(intentKind kind);

  // Records an intent, committed, with the batch of `ctx` (where its entry
  // goes; none when the context records nothing).
  Result<intentHold> Begin(const Ctx& ctx, std::string_view kind, int64_t track_id,
                           const std::string& from, const std::string& to,
                           const nlohmann::ordered_json& data);
  // Begin of several intents in one transaction, one commit for them all;
  // none is recorded when any fails.
  Result<intentHold> BeginAll(const Ctx& ctx, const std::vector<intentStart>& starts);
  // What the intent keeps, as its file step goes on (a target that was
  // taken, the files moved so far).
  Status Update(int64_t id, const std::string& to, const nlohmann::ordered_json& data);
  // Ends an intent (none for id 0): `change` writes the row's change in the
  // transaction and says what to journal; the entry and the intent's
  // deletion go in the same transaction. Nothing is kept when any step
  // fails, the intent included.
  Status End(const Ctx& ctx, int64_t id,
             const std::function<Result<intentEntry>(sqlite::Tx& tx)>& change);
  // End of several intents in one transaction: change(tx, i) for the i-th
  // of `ids`, each with its entry and its deletion; nothing of any of them is
  // kept when a step fails.
  Status EndAll(const Ctx& ctx, const std::vector<int64_t>& ids,
                const std::function<Result<intentEntry>(sqlite::Tx& tx, size_t i)>& change);
  // Forgets an intent whose file step did not happen.
  void Drop(int64_t id);

  // Finishes every open intent of a stopped process, oldest first; one that
  // cannot be finished now stays for the next time. The first failure.
  Status FinishOpen(const Ctx& ctx);

 private:
  sqlite::DB& db_;
  Journal& journal_;
  std::map<std::string, intentKind, std::less<>> kinds_;
  // Shared by each held intent; FinishOpen takes it alone.
  std::shared_mutex live_;
};

}  // namespace sumbra
