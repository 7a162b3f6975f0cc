// The journal batch of a request: the operation that starts a change puts
// one into the request's context, and every routine further down records its
// changes in it, so that they are undone together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/ctx.h"
#include "core/msg/msg.h"

namespace sumbra {

namespace sqlite {
class DB;
}
class Journal;

struct batch {
  Journal* journal = nullptr;  // where the batch is recorded
  msg::Msg title;
  std::string source;  // "manual" for direct requests
  std::mutex mu;       // guards id and seq
  int64_t id = 0;      // the row id once the first change is recorded
  int64_t seq = 0;     // entries recorded so far
};

inline constexpr CtxKey<std::shared_ptr<batch>> batchKey{"batch"};

// The journal of changes, recorded in batches that are undone together.
class Journal {
 public:
  explicit Journal(sqlite::DB& db) : db_(db) {}

  sqlite::DB& Database() { return db_; }

 private:
  sqlite::DB& db_;
};

// The request context with a new batch of that title and source, recorded in
// the journal.
Ctx withBatch(const Ctx& ctx, Journal& journal, msg::Msg title, std::string source);

// The title itself for 0 or 1 item; otherwise "journal.countTitle"
// "%1$@ (%2$lld)" with the title and the count.
msg::Msg countTitle(const msg::Msg& title, int64_t count);

// The running record of a replayed task, which the task queue puts into the
// replayed request's context.
struct taskRun;
inline constexpr CtxKey<std::shared_ptr<taskRun>> taskKey{"task"};

}  // namespace sumbra
