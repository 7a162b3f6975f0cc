// The persistent task queue: stored API requests that one worker replays,
// oldest first, through the route table in-process, on behalf of the account
// that queued them. The queue lives in the tasks table, so queued tasks
// survive a restart; the request side (queueing, reading, waiting for and
// cancelling tasks) is served by the four routes of RegisterTaskRoutes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/http/http.h"
#include "core/msg/msg.h"
#include "features/accounts/auth.h"

namespace sumbra {

namespace sqlite {
class DB;
class Stmt;
}  // namespace sqlite
namespace http {
class Mux;
}
class Worker;

// The running record of one task, shared by the worker, the replayed request
// (under taskKey) and the readers of the task; readers may hold it after the
// worker has let it go.
struct taskRun {
  explicit taskRun(int64_t id) : id(id) {}

  const int64_t id;
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  // Set when a user cancels the running task.
  std::atomic<bool> stop{false};
  // Cancels the task's own context; set before the record is shared.
  Canceler cancel;
  // Set under the queue's lock once the replayed request has returned.
  bool ended = false;
};

// The running record of a replayed task, which the task queue puts into the
// replayed request's context.
inline constexpr CtxKey<std::shared_ptr<taskRun>> taskKey{"task"};

// Progress of the bulk operation of a running task: both counters (done
// first), or n more done. Outside a task they do nothing.
void TaskProgress(const Ctx& ctx, int64_t done, int64_t total);
void TaskAdvance(const Ctx& ctx, int64_t n);

// One task as clients see it.
struct Task {
  int64_t id = 0;
  int64_t userId = 0;  // not sent
  std::string kind;
  std::string title;
  std::optional<msg::Msg> titleMsg;
  std::string method;
  std::string path;  // without "/api/v1"
  std::string state;
  int64_t position = 0;  // from 1, queued tasks only
  std::string created;
  std::string started;
  std::string finished;
  int64_t done = 0;
  int64_t total = 0;
  int64_t status = 0;
  std::string error;
  std::optional<msg::Msg> errorMsg;
  std::optional<std::string> result;  // JSON text, only in the one-task answer
  bool resultTruncated = false;
  std::string user;  // the account's name
};

// The task as compact JSON, its keys in the order clients read them.
std::string taskJSON(const Task& t);
std::string taskListJSON(const std::vector<Task>& list);

// What a queueable route declares where it is registered: the kind of its
// tasks and the message (code and French text) of their default title.
struct taskKind {
  std::string kind;
  std::string code;
  std::string title;
};
// Registers a route that the task queue may replay.
void HandleQueueable(http::Mux& m, std::string_view pattern, taskKind kind, http::Handler h);

// The declaration of the queueable route that a method (compared exactly)
// and a path without "/api/v1" and without a query reach in the route table;
// an `{id}` must be decimal digits, as the handlers' ids are.
struct taskRouteMatch {
  std::string kind;
  msg::Msg title;
};
std::optional<taskRouteMatch> taskRoute(const http::Mux& routes, std::string_view method,
                                        std::string_view path);

// The method and path a task will replay, from what a client sends: the
// method in upper case, the path without "/api/v1" and without its query.
struct taskTarget {
  std::string method;
  std::string path;
};
taskTarget normalizeTask(std::string_view method, std::string_view path);

// "task.route" (400): a request that cannot be queued; "task.notQueued"
// (409): a task that has already ended; "task.tooMany" (409): an account
// that already has kMaxQueuedPerMember tasks waiting.
const Error& ErrTaskRoute();
const Error& ErrTaskNotQueued();
const Error& ErrTooManyTasks();

// The answer of a replayed request.
struct replayAnswer {
  int status = 0;
  std::string body;
};

// How a replayed task ended, as stored.
struct taskOutcome {
  std::string state;
  std::string error;     // French text
  std::string errorMsg;  // the message as JSON, or ""
};
// interrupted: the server is stopping; stopped: a user cancelled the task.
taskOutcome decideOutcome(bool interrupted, bool stopped, int64_t done, int64_t total,
                          const replayAnswer& answer);

class Tasks {
 public:
  // How long Stop waits for the running task.
  static constexpr std::chrono::seconds kStopWait{20};
  // How often the worker looks for work without being woken.
  static constexpr std::chrono::seconds kLookEvery{60};
  // Answers larger than this are not stored.
  static constexpr size_t kMaxResult = size_t(32) << 20;
  // The longest wait of WaitTask's route.
  static constexpr int64_t kMaxWaitSeconds = 60;
  // The most tasks a member's account may have waiting at once: far more
  // than a person queues by hand, far fewer than would fill the queue.
  static constexpr int64_t kMaxQueuedPerMember = 100;

  // `api` is the route table the tasks are looked up in and replayed
  // through (it may be filled in after construction, but before Start);
  // `kick_images` wakes the image finder after a task that changed tags or
  // files (empty when none runs). In server mode the account of a task is
  // read again at its replay.
  Tasks(sqlite::DB& db, bool server_mode, const http::Mux& api, std::function<void()> kick_images);
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Marks the tasks an earlier process left running as failed, purges old
  // ones and starts the worker; synchronous.
  void Start();
  // Stops the worker, waiting at most kStopWait for the running task.
  void Stop();
  // Stops the worker and waits for it without limit (the Core before its
  // features go).
  void Join();

  // Queues a request: method and path as a client gives them, the body as
  // JSON text ("" or "null" for none), an optional title of the client's.
  // With `member`, the account may have at most kMaxQueuedPerMember tasks
  // waiting.
  Result<sumbra::Task> EnqueueTask(const Ctx& ctx, int64_t user_id, std::string_view method,
                                   std::string_view path, std::string_view body,
                                   std::string_view title, bool member = false);
  // One task; its result only when asked and the task is done or canceled.
  Result<sumbra::Task> Task(const Ctx& ctx, int64_t id, bool with_result);
  // Newest first, of one account (0: of all); limit 1 to 1000, else 200.
  Result<std::vector<sumbra::Task>> List(const Ctx& ctx, int64_t user_id, int64_t limit);
  // The task once it has ended, or when `wait` has passed, or the context's
  // error when it is cancelled first.
  Result<sumbra::Task> WaitTask(const Ctx& ctx, int64_t id, std::chrono::nanoseconds wait);
  // Cancels a queued task, or asks the running one to stop.
  Status CancelTask(const Ctx& ctx, int64_t id);
  // Not found for a member asking for a task of another account.
  Status ownTask(const http::Request& r, int64_t id);

  // Has the worker look for queued tasks at once; a wake already pending
  // absorbs this one.
  void Wake();

  // The worker's pieces, reachable for tests.
  replayAnswer replayTask(const Ctx& ctx, const std::shared_ptr<taskRun>& run, int64_t user_id,
                          const std::string& method, const std::string& path,
                          const std::string& body);
  Result<User> userByID(const Ctx& ctx, int64_t id);
  // Deletes finished tasks older than 14 days or outside the 1000 highest ids.
  void purgeTasks();

 private:
  void taskWorker(const Ctx& ctx);
  // False when the task could not be claimed for a reason other than its
  // having been taken or cancelled (the database refuses the claim).
  bool runTask(const Ctx& ctx, int64_t id);
  void markInterrupted();
  // The broadcast of ended tasks: signal starts a new generation, watch
  // gives the current one.
  void signal();
  uint64_t watch();
  void liveProgress(sumbra::Task& t);
  Result<sumbra::Task> scanTask(sqlite::Stmt& row);

  sqlite::DB& db_;
  bool server_mode_;
  const http::Mux& api_;
  std::function<void()> kick_images_;

  std::mutex mu_;  // current_, generation_ and the record's ended
  std::condition_variable changed_;
  uint64_t generation_ = 0;
  std::shared_ptr<taskRun> current_;

  // Held around the queue's own writes of requests (queueing, claiming,
  // cancelling), so that many at once take turns here.
  std::mutex write_mu_;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;

  std::unique_ptr<Worker> worker_;
};

// POST/GET /api/v1/tasks, GET/DELETE /api/v1/tasks/{id}.
void RegisterTaskRoutes(http::Mux& m, Tasks& tasks);

}  // namespace sumbra
