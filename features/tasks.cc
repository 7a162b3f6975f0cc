// The worker side of the task queue: start and stop with the Core, the loop,
// the replay of a stored request, the outcome rules and the purge.
#include "features/tasks.h"

#include <exception>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/timefmt.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/model.h"
#include "features/worker.h"

namespace sumbra {

namespace {

msg::Msg interruptedMsg() {
  return msg::Make(
      "task.interrupted",
      "interrompue par l'arrêt du serveur ; ce qui a été fait reste dans l'historique");
}

msg::Msg stoppedMsg(int64_t done, int64_t total) {
  return msg::Make("task.stopped",
                   "arrêtée par l'utilisateur après %1$lld sur %2$lld ; ce qui a été fait reste "
                   "dans l'historique",
                   done, total);
}

// The API error body of an error, as writeError sends it.
std::string errorBody(const Error& err) { return DumpJSON(Json(newAPIError(err))); }

// The kinds whose done task may have brought new tags or folders for the
// image finder.
bool kicksImages(std::string_view kind) {
  return kind == "plan" || kind == "tags" || kind == "tagsFromPath" || kind == "arrange" ||
         kind == "autotag";
}

}  // namespace

void TaskProgress(const Ctx& ctx, int64_t done, int64_t total) {
  const auto* run = ctx.Value(taskKey);
  if (run == nullptr || !*run) return;
  (*run)->done.store(done);
  (*run)->total.store(total);
}

void TaskAdvance(const Ctx& ctx, int64_t n) {
  const auto* run = ctx.Value(taskKey);
  if (run == nullptr || !*run) return;
  (*run)->done.fetch_add(n);
}

taskOutcome decideOutcome(bool interrupted, bool stopped, int64_t done, int64_t total,
                          const replayAnswer& answer) {
  if (interrupted) {
    msg::Msg m = interruptedMsg();
    return {"failed", m.French(), m.MarshalJSON()};
  }
  if (stopped) {
    msg::Msg m = stoppedMsg(done, total);
    return {"canceled", m.French(), m.MarshalJSON()};
  }
  if (answer.status >= 200 && answer.status <= 299) return {"done", "", ""};
  if (auto j = ParseJSON(answer.body); j && j->is_object()) {
    auto e = j->find("error");
    if (e != j->end() && e->is_string() && !e->get<std::string>().empty()) {
      taskOutcome out{"failed", e->get<std::string>(), ""};
      msg::Msg m;
      if (auto em = j->find("errorMsg"); em != j->end() && msg::FromJSON(*em, m)) {
        out.errorMsg = m.MarshalJSON();
      }
      return out;
    }
  }
  return {"failed", "HTTP " + std::to_string(answer.status), ""};
}

Tasks::Tasks(sqlite::DB& db, bool server_mode, const http::Mux& api,
             std::function<void()> kick_images)
    : db_(db), server_mode_(server_mode), api_(api), kick_images_(std::move(kick_images)) {}

Tasks::~Tasks() { Join(); }

void Tasks::Start() {
  if (worker_) return;
  markInterrupted();
  purgeTasks();
  worker_ = std::make_unique<Worker>([this](const Ctx& ctx) { taskWorker(ctx); });
}

void Tasks::Stop() {
  if (worker_) worker_->StopWithin(kStopWait);
}

void Tasks::Join() {
  if (worker_) worker_->Stop();
}

void Tasks::markInterrupted() {
  msg::Msg m = interruptedMsg();
  // Errors are ignored: the rows stay running and the next start tries again.
  (void)db_.Exec(
      "UPDATE tasks SET state = 'failed', error = ?, error_msg = ?, finished = ? "
      "WHERE state = 'running'",
      m.French(), m.MarshalJSON(), NowText());
}

void Tasks::purgeTasks() {
  std::string limit = FormatRFC3339(std::chrono::system_clock::now() - std::chrono::days(14));
  (void)db_.Exec(
      "DELETE FROM tasks WHERE state IN ('done', 'failed', 'canceled') "
      "AND finished != '' AND finished < ?",
      limit);
  (void)db_.Exec(
      "DELETE FROM tasks WHERE state IN ('done', 'failed', 'canceled') "
      "AND id NOT IN (SELECT id FROM tasks ORDER BY id DESC LIMIT 1000)");
}

void Tasks::Wake() {
  {
    std::lock_guard lock(wake_mu_);
    wake_pending_ = true;
  }
  wake_cv_.notify_one();
}

void Tasks::signal() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  changed_.notify_all();
}

uint64_t Tasks::watch() {
  std::lock_guard lock(mu_);
  return generation_;
}

void Tasks::taskWorker(const Ctx& ctx) {
  // The cancellation must wake the wait below.
  auto hook = ctx.OnDone([this] {
    { std::lock_guard lock(wake_mu_); }
    wake_cv_.notify_all();
  });
  while (!ctx.Done()) {
    bool ran = false;
    if (auto row = db_.QueryRow("SELECT id FROM tasks WHERE state = 'queued' ORDER BY id LIMIT 1");
        row) {
      ran = runTask(ctx, row->Int(0));
    }
    if (ran) continue;
    std::unique_lock lock(wake_mu_);
    wake_cv_.wait_for(lock, kLookEvery, [&] { return wake_pending_ || ctx.Done(); });
    wake_pending_ = false;
  }
}

bool Tasks::runTask(const Ctx& ctx, int64_t id) {
  std::string method, path, body, kind;
  int64_t user_id = 0;
  {
    auto row = db_.QueryRow("SELECT method, path, body, user_id, kind FROM tasks WHERE id = ?", id);
    if (!row) return Is(row.error(), sqlite::NoRows());
    method = row->Text(0);
    path = row->Text(1);
    body = row->Text(2);
    user_id = row->Int(3);
    kind = row->Text(4);
  }
  std::unique_lock write(write_mu_);
  auto claimed =
      db_.Exec("UPDATE tasks SET state = 'running', started = ? WHERE id = ? AND state = 'queued'",
               NowText(), id);
  write.unlock();
  // A database that refuses the claim would have the loop find the same task
  // again at once; the caller waits instead.
  if (!claimed) return false;
  if (claimed->changes == 0) return true;

  auto run = std::make_shared<taskRun>(id);
  auto [task_ctx, cancel] = WithCancel(ctx);
  run->cancel = std::move(cancel);
  {
    std::lock_guard lock(mu_);
    current_ = run;
  }
  replayAnswer answer = replayTask(task_ctx, run, user_id, method, path, body);
  {
    std::lock_guard lock(mu_);
    run->ended = true;
  }
  int64_t done = run->done.load();
  int64_t total = run->total.load();
  taskOutcome out = decideOutcome(ctx.Done(), run->stop.load(), done, total, answer);
  if (out.state == "done" && total > 0) done = total;
  bool truncated = answer.body.size() > kMaxResult;
  // Errors are ignored: after Close the row stays running, and the next
  // start marks it interrupted.
  (void)db_.Exec(
      "UPDATE tasks SET state = ?, finished = ?, status = ?, result = ?, result_truncated = ?, "
      "error = ?, error_msg = ?, done = ?, total = ? WHERE id = ?",
      out.state, NowText(), answer.status, truncated ? std::string() : answer.body, truncated,
      out.error, out.errorMsg, done, total, id);
  {
    std::lock_guard lock(mu_);
    current_.reset();
  }
  signal();
  if (id % 50 == 0) purgeTasks();
  if (out.state == "done" && kicksImages(kind) && kick_images_) kick_images_();
  run->cancel.Cancel();
  return true;
}

replayAnswer Tasks::replayTask(const Ctx& ctx, const std::shared_ptr<taskRun>& run, int64_t user_id,
                               const std::string& method, const std::string& path,
                               const std::string& body) {
  http::Request r;
  r.ctx = ctx.WithValue(taskKey, run);
  r.method = method;
  r.path = "/api/v1" + path;
  r.content_length = static_cast<int64_t>(body.size());
  r.body = http::BytesBody(body);
  if (!body.empty()) r.header.Set("Content-Type", "application/json");
  if (server_mode_ && user_id != 0) {
    auto user = userByID(ctx, user_id);
    if (!user) return {401, errorBody(ErrAuthRequired())};
    if (!user->admin && !memberAllowed(r.method, r.path)) return {403, errorBody(ErrAdminOnly())};
    r.ctx = r.ctx.WithValue(userKey, *user);
  }
  http::memoryResponse w;
  try {
    api_(w, r);
  } catch (const std::exception& e) {
    return {500, errorBody(msg::New("task.crashed", "erreur interne : %@", e.what()))};
  } catch (...) {
    return {500, errorBody(msg::New("task.crashed", "erreur interne : %@", "exception inconnue"))};
  }
  return {w.status, w.BodyText()};
}

Result<User> Tasks::userByID(const Ctx&, int64_t id) {
  auto row = db_.QueryRow("SELECT id, name, admin FROM users WHERE id = ?", id);
  if (!row) return row.error();
  return User{row->Int(0), row->Text(1), row->Int(2) != 0, ""};
}

}  // namespace sumbra
