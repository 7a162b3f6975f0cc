// The request side of the task queue: the declaration of queueable routes,
// queueing, reading, waiting for and cancelling tasks, and their routes.
#include <algorithm>
#include <any>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/model.h"
#include "features/tasks.h"

namespace sumbra {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Turns client requests into rows of the tasks table and rows back into JSON answers. Queueing
// normalizes the method and path, looks them up among the routes declared queueable, inserts a row
// and wakes the worker. Reads share one column list and one row scanner, which takes the counters
// of the running task from the worker's live record under mu_. Waiting repeats such reads and
// sleeps between them until a task end is signalled. Cancelling goes through the live record for
// the current task and through the row for a queued one. The handlers at the end put the account
// checks in front.
constexpr const char* kTaskColumns =
    "SELECT t.id, t.user_id, t.kind, t.title, t.title_msg, t.method, t.path, t.state, t.created, "
    "t.started, t.finished, t.done, t.total, t.status, t.error, t.error_msg, t.result_truncated, "
    "COALESCE(u.name, '') FROM tasks t LEFT JOIN users u ON u.id = t.user_id ";

// An empty or unreadable column gives no message, so one bad row does not fail the whole read and
// its plain text is still sent.
std::optional<msg::Msg> storedMessage(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Error err;
  msg::Msg m = msg::Msg::UnmarshalJSON(text, &err);
  if (err) return std::nullopt;
  return m;
}

OrderedJson taskTree(const Task& t) {
  OrderedJson j = OrderedJson::object();
  j["id"] = t.id;
  j["kind"] = t.kind;
  msg::PutText(j, "title", t.title, t.titleMsg);
  j["method"] = t.method;
  j["path"] = t.path;
  j["state"] = t.state;
  if (t.state == "queued") j["position"] = t.position;
  j["created"] = t.created;
  if (!t.started.empty()) j["started"] = t.started;
  if (!t.finished.empty()) j["finished"] = t.finished;
  j["done"] = t.done;
  j["total"] = t.total;
  if (t.status != 0) j["status"] = t.status;
  if (!t.error.empty()) msg::PutText(j, "error", t.error, t.errorMsg);
  if (t.result) {
    // Parsed as ordered so that the stored answer keeps its own key order.
    OrderedJson r = OrderedJson::parse(*t.result, nullptr, false);
    // The parse above runs without exceptions and yields a discarded value on bad text, which
    // leaves the key out instead of failing the answer.
    if (!r.is_discarded()) j["result"] = std::move(r);
  }
  if (t.resultTruncated) j["resultTruncated"] = true;
  if (!t.user.empty()) j["user"] = t.user;
  return j;
}

std::string dumpOrdered(const OrderedJson& j) {
  // The replace handler turns invalid UTF-8 in a stored text into the replacement character; with
  // the library's default handler the dump would throw.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

std::string taskJSON(const Task& t) { return dumpOrdered(taskTree(t)); }

std::string taskListJSON(const std::vector<Task>& list) {
  OrderedJson a = OrderedJson::array();
  for (const Task& t : list) a.push_back(taskTree(t));
  return dumpOrdered(a);
}

void HandleQueueable(http::Mux& m, std::string_view pattern, taskKind kind, http::Handler h) {
  // The declaration travels as the route's note, which taskRoute casts back to taskKind. A route
  // registered without one cannot be queued.
  m.Handle(pattern, std::move(h), std::move(kind));
}

std::optional<taskRouteMatch> taskRoute(const http::Mux& routes, std::string_view method,
                                        std::string_view path) {
  // Tasks carry their path without the prefix, while the table knows routes with it, so it is put
  // back for the lookup.
  auto found = routes.Find(method, "/api/v1" + std::string(path));
  if (!found || found->note == nullptr) return std::nullopt;
  // The pointer form of any_cast gives null when the note holds another type, where the reference
  // form would throw.
  const auto* kind = std::any_cast<taskKind>(found->note);
  if (kind == nullptr) return std::nullopt;
  for (const auto& [name, value] : found->values) {
    // A pattern matches whatever text stands in its `{id}`. With this check "/libraries/12/scan"
    // passes and "/libraries/x/scan" is refused at queueing rather than failing later in the
    // worker.
    if (name == "id" &&
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return taskRouteMatch{kind->kind, msg::Make(kind->code, kind->title)};
}

// " post" with "/api/v1/libraries/3/scan?x=1" gives "POST" with "/libraries/3/scan". postTask's
// member check and EnqueueTask both apply this to the same raw input, so the request that is
// checked is the one that is stored.
taskTarget normalizeTask(std::string_view method, std::string_view path) {
  taskTarget out{ToUpperASCII(TrimSpace(method)), std::string(TrimSpace(path))};
  if (out.path.size() >= 7 && out.path.starts_with("/api/v1")) out.path.erase(0, 7);
  if (size_t q = out.path.find('?'); q != std::string::npos) out.path.resize(q);
  return out;
}

const Error& ErrTaskRoute() {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid.
  static const Error e = msg::New("task.route", "cette requête ne passe pas par la file des tâches")
                             .As(ErrorCategory::kInvalid);
  return e;
}

const Error& ErrTaskNotQueued() {
  static const Error e =
      msg::New("task.notQueued", "la tâche est déjà terminée").As(ErrorCategory::kConflict);
  return e;
}

const Error& ErrTooManyTasks() {
  static const Error e =
      msg::New("task.tooMany", "trop de tâches en attente pour ce compte (%lld au plus)",
               Tasks::kMaxQueuedPerMember)
          .As(ErrorCategory::kConflict);
  return e;
}

// Route and body are checked before the lock is taken, so a refused request writes nothing. The
// answer is read back from the table after the worker was woken, so it may already show the task
// as running.
Result<Task> Tasks::EnqueueTask(const Ctx& ctx, int64_t user_id, std::string_view method,
                                std::string_view path, std::string_view body,
                                std::string_view title, bool member) {
  auto [m, p] = normalizeTask(method, path);
  auto route = taskRoute(api_, m, p);
  if (!route) return ErrTaskRoute();

  std::string t(TrimSpace(title));
  // A title of blanks only was trimmed to nothing and counts as none.
  msg::Msg title_msg = t.empty() ? route->title : msg::Raw(t);

  std::string stored;
  std::string_view trimmed = TrimSpace(body);
  if (!trimmed.empty() && trimmed != "null") {
    // The parse only validates; what is stored is the text as given, so its key order and number
    // spelling are kept.
    if (!ParseJSON(body)) return ErrBadJSON();
    stored = std::string(body);
  }

  // The count and the insertion are one statement: members queueing at once
  // cannot pass the bound together.
  std::unique_lock lock(write_mu_);
  // For a member with 100 tasks waiting the test is 100 < 100, the SELECT yields no row and
  // nothing is inserted; with 99 it passes. When `member` is false, NOT ? is true and the count
  // does not matter.
  auto r = db_.Exec(
      "INSERT INTO tasks (user_id, kind, title, title_msg, method, path, body, state, created) "
      "SELECT ?, ?, ?, ?, ?, ?, ?, 'queued', ? WHERE NOT ? OR "
      "(SELECT COUNT(*) FROM tasks WHERE user_id = ? AND state = 'queued') < ?",
      user_id, route->kind, title_msg.French(), title_msg.MarshalJSON(), m, p, stored, NowText(),
      member, user_id, kMaxQueuedPerMember);
  if (!r) return r.error();
  // Released before the read-back, so other writers need not wait for it.
  lock.unlock();
  if (r->changes == 0) return ErrTooManyTasks();
  Wake();
  return Task(ctx, r->last_id, false);
}

// Columns are read by position and must stay in step with kTaskColumns: one inserted in the middle
// shifts all those after it. The name is empty when the join finds no account.
Result<Task> Tasks::scanTask(sqlite::Stmt& row) {
  sumbra::Task t;
  t.id = row.Int(0);
  t.userId = row.Int(1);
  t.kind = row.Text(2);
  t.title = row.Text(3);
  t.titleMsg = storedMessage(row.Text(4));
  t.method = row.Text(5);
  t.path = row.Text(6);
  t.state = row.Text(7);
  t.created = row.Text(8);
  t.started = row.Text(9);
  t.finished = row.Text(10);
  t.done = row.Int(11);
  t.total = row.Int(12);
  t.status = row.Int(13);
  t.error = row.Text(14);
  t.errorMsg = storedMessage(row.Text(15));
  t.resultTruncated = row.Int(16) != 0;
  t.user = row.Text(17);
  liveProgress(t);
  return t;
}

void Tasks::liveProgress(sumbra::Task& t) {
  if (t.state != "running") return;
  std::lock_guard lock(mu_);
  // The worker may have moved on since the row was read; the id check keeps another task's
  // counters out, and the row's own values then stand.
  if (current_ && current_->id == t.id) {
    t.done = current_->done.load();
    t.total = current_->total.load();
  }
}

Result<Task> Tasks::Task(const Ctx&, int64_t id, bool with_result) {
  auto row = db_.QueryRow(std::string(kTaskColumns) + "WHERE t.id = ?", id);
  if (!row) {
    if (Is(row.error(), sqlite::NoRows())) return msg::NotFound();
    return row.error();
  }
  auto t = scanTask(*row);
  if (!t) return t.error();
  *row = sqlite::Stmt();  // the connection goes back before the next query
  if (t->state == "queued") {
    // The task counts itself, hence <=. With 4, 7 and 9 queued, task 7 is at position 2.
    auto pos = db_.QueryRow("SELECT COUNT(*) FROM tasks WHERE state = 'queued' AND id <= ?", t->id);
    if (!pos) return pos.error();
    t->position = pos->Int(0);
  }
  // The result has its own query because it can reach kMaxResult; lists and plain reads never load
  // it.
  if (with_result && (t->state == "done" || t->state == "canceled")) {
    auto res = db_.QueryRow("SELECT result FROM tasks WHERE id = ?", id);
    if (!res) return res.error();
    std::string text = res->Text(0);
    if (!text.empty() && ParseJSON(text)) t->result = std::move(text);
  }
  return t;
}

Result<std::vector<Task>> Tasks::List(const Ctx&, int64_t user_id, int64_t limit) {
  // Out of range means the default, not the nearest bound: 0 and 5000 both become 200.
  if (limit < 1 || limit > 1000) limit = 200;
  std::vector<sumbra::Task> out;
  {
    // The block ends the statement before any further query runs, as in Task.
    std::string sql(kTaskColumns);
    Result<sqlite::Stmt> rows = user_id != 0
                                    ? db_.Query(sql +
                                                    "WHERE t.user_id = ? ORDER BY t.id DESC "
                                                    "LIMIT ?",
                                                user_id, limit)
                                    : db_.Query(sql + "ORDER BY t.id DESC LIMIT ?", limit);
    if (!rows) return rows.error();
    for (;;) {
      auto next = rows->Next();
      if (!next) return next.error();
      if (!*next) break;
      auto t = scanTask(*rows);
      if (!t) return t.error();
      out.push_back(std::move(*t));
    }
  }
  int64_t number = 0;
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (it->state == "queued") it->position = ++number;
  }
  if (number > 0) {
    auto before =
        db_.QueryRow("SELECT COUNT(*) FROM tasks WHERE state = 'queued' AND id < ?", out.back().id);
    if (!before) return before.error();
    int64_t offset = before->Int(0);
    for (sumbra::Task& t : out) {
      if (t.state == "queued") t.position += offset;
    }
  }
  return out;
}

Result<Task> Tasks::WaitTask(const Ctx& ctx, int64_t id, std::chrono::nanoseconds wait) {
  // With a wait of zero the loop below reads the task once and returns it.
  auto deadline = std::chrono::steady_clock::now() + wait;
  // A client that goes away ends the wait at once.
  auto hook = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    // The empty lock above closes the gap between a waiter's test of its predicate and its sleep.
    // Without it the notification could fall into that gap and be missed until the one-second
    // bound.
    changed_.notify_all();
  });
  for (;;) {
    // Taken before the read: a task that ends between the read and the sleep changes the
    // generation, so the predicate holds at once and the end is not slept through.
    uint64_t seen = watch();
    auto t = Task(ctx, id, true);
    if (!t) return t.error();
    if (t->state == "done" || t->state == "failed" || t->state == "canceled") return t;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return t;
    // Each sleep is capped at one second, so a change of the row that no signal announced is still
    // picked up by the next read.
    auto until = std::min(deadline, now + std::chrono::seconds(1));
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, until, [&] { return generation_ != seen || ctx.Done(); });
    lock.unlock();
    if (ctx.Done()) return ctx.Err();
  }
}

Status Tasks::CancelTask(const Ctx&, int64_t id) {
  std::shared_ptr<taskRun> run;
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->id == id) {
      // `ended` changes under the same lock, so a cancellation either comes before the end of the
      // replay or is refused.
      if (current_->ended) return ErrTaskNotQueued();
      // Set before the context is cancelled, so that whoever sees the cancelled context also finds
      // that a user asked for it.
      current_->stop.store(true);
      run = current_;
    }
  }
  if (run) {
    // Called with mu_ released, since a context hook may lock it, as WaitTask's does. The shared
    // pointer keeps the record alive even if the worker drops it meanwhile.
    run->cancel.Cancel();
    return Ok();
  }
  // Only a queued task is written to. A storm of cancellations then mostly
  // reads, and those that write wait for each other on the queue's own lock
  // rather than in SQLite's busy polling, where a writer can starve past
  // the time-out.
  {
    auto row = db_.QueryRow("SELECT state FROM tasks WHERE id = ?", id);
    if (!row) {
      if (Is(row.error(), sqlite::NoRows())) return msg::NotFound();
      return row.error();
    }
    if (row->Text(0) != "queued") return ErrTaskNotQueued();
  }
  std::lock_guard lock(write_mu_);
  // The state is tested again because the row may have been claimed or cancelled since the read;
  // then no row changes and nothing is overwritten.
  auto r = db_.Exec(
      "UPDATE tasks SET state = 'canceled', finished = ? WHERE id = ? AND state = 'queued'",
      NowText(), id);
  if (!r) return r.error();
  if (r->changes == 0) return ErrTaskNotQueued();
  // Lets those waiting in WaitTask read the new state at once.
  signal();
  return Ok();
}

// A request without an account passes like an administrator's. A member gets the same answer for
// another's task as for an id that does not exist, so the ids in use are not revealed.
Status Tasks::ownTask(const http::Request& r, int64_t id) {
  auto user = requestUser(r);
  if (!user || user->admin) return Ok();
  auto t = Task(r.ctx, id, false);
  if (!t) return t.error();
  if (t->userId != user->id) return msg::NotFound();
  return Ok();
}

namespace {

struct NewTask {
  std::string method;
  std::string path;
  std::string body;  // JSON text, "" for none
  std::string title;
};
bool decodeJSON(const Json& j, NewTask& out) {
  JSONFields f(j);
  f.Get("method", out.method).Get("path", out.path).Get("title", out.title);
  if (!f.ok()) return false;
  // An explicit null counts as no body; anything else is turned back into text, the form
  // EnqueueTask takes.
  if (const Json* b = f.Find("body"); b != nullptr && !b->is_null()) out.body = DumpJSON(*b);
  return true;
}

void postTask(Tasks& tasks, http::ResponseWriter& w, http::Request& r) {
  NewTask req;
  if (!readJSON(w, r, req)) return;
  auto user = requestUser(r);
  bool member = user && !user->admin;
  if (member) {
    // The request the task will replay: its query is not kept, so it must
    // not count in the member's check either.
    taskTarget target = normalizeTask(req.method, req.path);
    if (!memberAllowed(target.method, "/api/v1" + target.path)) {
      return replyError(w, ErrAdminOnly());
    }
  }
  // A request without an account is stored under user 0, and its task then shows no name.
  auto t = tasks.EnqueueTask(r.ctx, user ? user->id : 0, req.method, req.path, req.body, req.title,
                             member);
  if (!t) return replyError(w, t.error());
  writeJSONText(w, 202, taskJSON(*t));
}

void listTasks(Tasks& tasks, http::ResponseWriter& w, http::Request& r) {
  auto user = requestUser(r);
  int64_t filter = user && !user->admin ? user->id : 0;
  // Passed on unbounded, since List replaces values outside its range.
  int64_t limit = queryInt(r, "limit", 0, INT64_MIN, INT64_MAX);
  auto list = tasks.List(r.ctx, filter, limit);
  if (!list) return replyError(w, list.error());
  writeJSONText(w, 200, taskListJSON(*list));
}

void getTask(Tasks& tasks, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  // Checked before the wait, so a member cannot sit waiting on another account's task.
  if (Status own = tasks.ownTask(r, *id); !own) return replyError(w, own.error());
  int64_t wait = queryInt(r, "wait", 0, 0, Tasks::kMaxWaitSeconds);
  auto t = tasks.WaitTask(r.ctx, *id, std::chrono::seconds(wait));
  if (!t) return replyError(w, t.error());
  writeJSONText(w, 200, taskJSON(*t));
}

void deleteTask(Tasks& tasks, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  if (Status own = tasks.ownTask(r, *id); !own) return replyError(w, own.error());
  Reply(w, tasks.CancelTask(r.ctx, *id));
}

}  // namespace

// The handlers hold `tasks` by reference, so it must outlive their use in the table. These routes
// carry no declaration and therefore cannot be queued themselves.
void RegisterTaskRoutes(http::Mux& m, Tasks& tasks) {
  m.Handle("POST /api/v1/tasks",
           [&tasks](http::ResponseWriter& w, http::Request& r) { postTask(tasks, w, r); });
  m.Handle("GET /api/v1/tasks",
           [&tasks](http::ResponseWriter& w, http::Request& r) { listTasks(tasks, w, r); });
  m.Handle("GET /api/v1/tasks/{id}",
           [&tasks](http::ResponseWriter& w, http::Request& r) { getTask(tasks, w, r); });
  m.Handle("DELETE /api/v1/tasks/{id}",
           [&tasks](http::ResponseWriter& w, http::Request& r) { deleteTask(tasks, w, r); });
}

}  // namespace sumbra
