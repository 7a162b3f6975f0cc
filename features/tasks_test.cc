/*
 * Exercises a task queue kept in a database table: a worker takes queued rows oldest first and
 * replays each one as an HTTP request into a mux, then records how it ended. The fixture gives
 * each test a freshly migrated SQLite file and a mux that passes requests to a handler the test
 * can swap, so the handler's answer decides the outcome. Tests that look at the rules of the table
 * alone build the queue without starting it, while the others start the worker, insert rows and
 * wait for their end. Expectations are checked both on the returned task and on the raw row, since
 * the two may differ while a task runs. Handlers run apart from the test's own thread, so what
 * they share with the test is atomic or under a mutex.
 */
#include "features/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/json.h"
#include "core/base/timefmt.h"
#include "core/http/client_testutil.h"
#include "core/http/mux.h"
#include "core/http/server.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/db.h"
#include "features/db_testutil.h"
#include "features/model.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

// A Tasks over its own database, replaying into a handler of the test's.
class TaskQueueTest : public ::testing::Test {
 protected:
  // The forwarding lambda looks up handler_ at each request, not at registration, so a test can
  // assign its own handler after SetUp. Nothing guards that assignment, so it has to come before
  // Start.
  void SetUp() override {
    db_ = testing::MigratedDatabase(dir_ / "sumbra.db");
    ASSERT_TRUE(db_);
    // Every path reaches the test's handler; three routes are queueable.
    auto forward = [this](http::ResponseWriter& w, http::Request& r) { handler_(w, r); };
    routes_.Handle("/", forward);
    // The braces hold the kind, the message code and the default title that a task takes from its
    // route. The catch-all above makes paths reachable for rows inserted by hand, but it does not
    // make them acceptable to EnqueueTask.
    HandleQueueable(routes_, "PATCH /api/v1/tracks", {"tags", "task.tags", "Tags modifiés"},
                    forward);
    HandleQueueable(routes_, "POST /api/v1/libraries/{id}/scan",
                    {"scan", "task.scan", "Scan d'une source"}, forward);
    HandleQueueable(routes_, "POST /api/v1/rename", {"rename", "task.rename", "Fichiers renommés"},
                    forward);
  }
  // release_ comes first: a handler looping on it could not return otherwise, and the join would
  // hang. Joining here, before any destructor runs, also keeps a handler from touching members of
  // a derived fixture that are already gone. tasks_ may be null, as after CancelStorm.
  void TearDown() override {
    release_ = true;
    if (tasks_) tasks_->Join();
    tasks_.reset();
  }

  // Builds the queue without running anything, so queued rows stay queued and their positions and
  // counts can be checked at leisure. The callback only counts how often the queue calls it.
  void Make(bool server_mode = false) {
    tasks_ = std::make_unique<Tasks>(*db_, server_mode, routes_, [this] { ++kicks_; });
  }
  void Start(bool server_mode = false) {
    Make(server_mode);
    tasks_->Start();
  }

  // A row straight into the table: any path reaches the test's handler.
  int64_t Insert(const std::string& path, const std::string& state = "queued",
                 const std::string& kind = "scan", int64_t id = 0, int64_t user = 0,
                 const std::string& finished = "", const std::string& body = "") {
    // An id of 0 is bound as NULL, which lets SQLite pick the next id; tests that depend on order
    // or on a given number pass their own. Method is fixed to POST, and the route check of
    // EnqueueTask is bypassed.
    auto r = db_->QueryRow(
        "INSERT INTO tasks (id, user_id, kind, method, path, body, state, created, finished) "
        "VALUES (?, ?, ?, 'POST', ?, ?, ?, ?, ?) RETURNING id",
        id == 0 ? std::optional<int64_t>() : std::optional<int64_t>(id), user, kind, path, body,
        state, NowText(), finished);
    EXPECT_TRUE(r) << r.error().Text();
    int64_t id_made = r ? r->Int(0) : 0;
    r = sqlite::Stmt();  // the insertion is committed when its statement ends
    // The row went in behind the queue's back, so the worker has to be told. This must follow the
    // commit above, or the worker could look and find nothing. With no queue built yet, the row is
    // simply there when Start comes.
    if (tasks_) tasks_->Wake();
    return id_made;
  }

  // The task once ended; a loaded machine may take long over the larger
  // results.
  Task Wait(int64_t id) {
    // Running out of time is no error for WaitTask: it returns the task in its present state, so
    // callers still have to check the state. On an error the empty Task makes the later
    // expectations fail instead of dereferencing nothing.
    auto t = tasks_->WaitTask(Ctx(), id, 300s);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : Task{};
  }

  // The column name is pasted into the statement, so an expression such as COUNT(*) works too. It
  // reads the stored row, without the live progress that the queue lays over a running task.
  std::string Column(int64_t id, const std::string& column) {
    auto r = db_->QueryRow("SELECT " + column + " FROM tasks WHERE id = ?", id);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Text(0) : "";
  }

  // Members are destroyed in reverse order: the queue goes before the routes and the database it
  // was given, and the directory goes after the database whose file lies in it.
  testutil::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  std::atomic<int> kicks_{0};
  std::atomic<bool> release_{false};
  http::Handler handler_ = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); };
  http::Mux routes_;
  std::unique_ptr<Tasks> tasks_;
};

// Checks how a request is normalised before it is stored. Method and path are trimmed, the method
// is upper-cased, and the /api/v1 prefix and the query are dropped: " /api/v1/tracks?ids=1 "
// becomes "/tracks". A body that is blank or null is stored as empty, while other valid JSON keeps
// even its surrounding spaces. Broken JSON gives api.badJSON; a path or method that matches no
// queueable route gives task.route, as does a library id of x where 4 passes.
TEST_F(TaskQueueTest, EnqueueRules) {
  Make();  // not started: nothing runs
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* title;
    // What is stored, or the error code.
    const char* want_method;
    const char* want_path;
    const char* want_body;
    const char* want_error;
  };
  const Case cases[] = {
      {" patch ", " /api/v1/tracks?ids=1 ", R"({"ids":[1]})", "", "PATCH", "/tracks",
       R"({"ids":[1]})", ""},
      {"PATCH", "/tracks", "", "", "PATCH", "/tracks", "", ""},
      {"POST", "/api/v1/libraries/4/scan?x=1", "null", "", "POST", "/libraries/4/scan", "", ""},
      {"POST", "/libraries/4/scan", "  null\n", "", "POST", "/libraries/4/scan", "", ""},
      {"POST", "/libraries/4/scan", "  ", "", "POST", "/libraries/4/scan", "", ""},
      {"POST", "/rename", R"("text")", "", "POST", "/rename", R"("text")", ""},
      {"POST", "/rename", " {\"items\": []} ", "", "POST", "/rename", " {\"items\": []} ", ""},
      {"POST", "/rename", "{bad", "", "", "", "", "api.badJSON"},
      {"GET", "/tracks", "", "", "", "", "", "task.route"},
      {"POST", "/libraries/x/scan", "", "", "", "", "", "task.route"},
      {"POST", "/api/v1", "", "", "", "", "", "task.route"},
      {"POST", "", "", "", "", "", "", "task.route"},
  };
  for (const Case& c : cases) {
    auto t = tasks_->EnqueueTask(Ctx(), 0, c.method, c.path, c.body, c.title);
    // An empty want_error marks a case that must be accepted; the refused ones all answer 400.
    if (*c.want_error != 0) {
      ASSERT_FALSE(t) << c.method << " " << c.path;
      EXPECT_TRUE(msg::Is(t.error(), c.want_error)) << t.error().Text();
      EXPECT_EQ(400, errorStatus(t.error()));
      continue;
    }
    ASSERT_TRUE(t) << c.path << ": " << t.error().Text();
    EXPECT_EQ(t->method, c.want_method);
    EXPECT_EQ(t->path, c.want_path);
    EXPECT_EQ(t->state, "queued");
    EXPECT_EQ(Column(t->id, "body"), c.want_body) << c.path;
  }
}

// A member's account may have a bounded number of tasks waiting; the bound
// is per account, holds no administrator back and frees up as tasks end.
TEST_F(TaskQueueTest, MembersWaitingTasksAreBounded) {
  Make();  // not started: nothing runs
  auto queue = [&](int64_t user, bool member) {
    return tasks_->EnqueueTask(Ctx(), user, "POST", "/libraries/1/scan", "", "", member);
  };
  std::vector<int64_t> ids;
  // Fills account 7 exactly to the bound, so that the next request is the first one over it.
  for (int64_t i = 0; i < Tasks::kMaxQueuedPerMember; ++i) {
    auto t = queue(7, true);
    ASSERT_TRUE(t) << i << ": " << t.error().Text();
    ids.push_back(t->id);
  }
  auto over = queue(7, true);
  ASSERT_FALSE(over);
  EXPECT_TRUE(msg::Is(over.error(), "task.tooMany")) << over.error().Text();
  EXPECT_EQ(409, errorStatus(over.error()));
  EXPECT_EQ(over.error().Text(), "trop de tâches en attente pour ce compte (100 au plus)");
  EXPECT_TRUE(queue(8, true)) << "another member";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue(9, false)) << "an administrator's request";
  // Cancelling one task brings the account from 100 waiting to 99. One more is then accepted and
  // the next refused, which shows that the bound counts waiting tasks, not tasks ever made.
  ASSERT_TRUE(tasks_->CancelTask(Ctx(), ids.front()));
  EXPECT_TRUE(queue(7, true)) << "once one has ended";
  EXPECT_FALSE(queue(7, true));
  auto count = db_->QueryRow("SELECT COUNT(*) FROM tasks WHERE user_id = 7 AND state = 'queued'");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int(0), Tasks::kMaxQueuedPerMember);
}

// Many clients cancelling the same tasks at once: each queued task is
// cancelled once, every other call answers that it has ended, and none
// meets a database busy with the others, even with a short busy time-out.
TEST_F(TaskQueueTest, CancelStorm) {
  Make();  // not started: nothing runs
  constexpr int kTasks = 100;
  constexpr int kThreads = 50;
  constexpr int kCallsEach = 200;
  std::vector<int64_t> ids;
  for (int i = 0; i < kTasks; ++i) ids.push_back(Insert("/x"));
  // The fixture's queue is dropped so that the one built below, over its own handle to the same
  // file, is the only one at work.
  tasks_.reset();
  // The time-out of 20 ms is far too short to sit out 50 competing threads, so a cancel that
  // relied on SQLite's waiting alone would show up as a busy error in `other`.
  auto impatient = sqlite::DB::Open(
      dir_ / "sumbra.db",
      {.busy_timeout_ms = 20, .wal = true, .foreign_keys = true, .max_idle = kThreads});
  ASSERT_TRUE(impatient) << impatient.error().Text();
  Tasks tasks(**impatient, false, routes_, nullptr);
  std::atomic<int> canceled{0}, ended{0}, other{0};
  std::mutex mu;
  std::string first_other;
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kThreads; ++c) {
      clients.emplace_back([&, c] {
        for (int k = 0; k < kCallsEach; ++k) {
          // Thread c starts at task c and walks on, wrapping at 100, so its 200 calls visit each
          // task twice and neighbouring threads keep hitting the same rows.
          Status st = tasks.CancelTask(Ctx(), ids[(c + k) % kTasks]);
          if (st) {
            ++canceled;
          } else if (msg::Is(st.error(), "task.notQueued")) {
            ++ended;
          } else {
            ++other;
            // The counters are atomic; the lock is only for the string, which keeps the first
            // unexpected error for the failure message.
            std::lock_guard lock(mu);
            if (first_other.empty()) first_other = st.error().Text();
          }
        }
      });
    }
    for (std::thread& t : clients) t.join();
  }
  EXPECT_EQ(other.load(), 0) << first_other;
  EXPECT_EQ(canceled.load(), kTasks);
  // 50 threads with 200 calls make 10,000; 100 of them cancel a task, so 9,900 must be told that
  // it has ended.
  EXPECT_EQ(ended.load(), kThreads * kCallsEach - kTasks);
}

// A title given by the client is trimmed and carried as a message of code "text" with the title as
// its argument. A blank one counts as none, and the route's own title and code are used.
TEST_F(TaskQueueTest, TitleOfTheClient) {
  Make();
  auto own = tasks_->EnqueueTask(Ctx(), 0, "POST", "/libraries/1/scan", "", "  Petit scan  ");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->title, "Petit scan");
  ASSERT_TRUE(own->titleMsg);
  EXPECT_EQ(own->titleMsg->Code(), "text");
  ASSERT_EQ(own->titleMsg->Args().size(), 1u);
  EXPECT_EQ(own->titleMsg->Args()[0].Text(), "Petit scan");

  auto plain = tasks_->EnqueueTask(Ctx(), 0, "patch", "/api/v1/tracks", "{}", "   ");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->title, "Tags modifiés");
  EXPECT_EQ(plain->kind, "tags");
  ASSERT_TRUE(plain->titleMsg);
  EXPECT_EQ(msg::ToJSON(*plain->titleMsg), Json::parse(R"({"code":"task.tags"})"));

  // The keys of a queued task, in their order.
  auto j = nlohmann::ordered_json::parse(taskJSON(*own));
  // ordered_json keeps the keys as they were written, where the default json type would sort them.
  // Fields without a value yet, such as status, error, started and finished, are left out, while
  // done and total appear even at 0.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "titleMsg", "method", "path",
                                            "state", "position", "created", "done", "total"}));
  EXPECT_EQ(j["titleMsg"],
            nlohmann::ordered_json::parse(R"({"code":"text","args":["Petit scan"]})"));
}

// The outcome of a replay, by the handler's answer.
TEST_F(TaskQueueTest, Outcomes) {
  // Exactly the largest answer that is kept, so that a single further byte crosses the limit.
  std::string big(Tasks::kMaxResult, 'x');
  // Rows store paths without the prefix, and the replay puts /api/v1 back, so "/notfound" in the
  // table arrives here as "/api/v1/notfound".
  handler_ = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/api/v1/notfound") return replyError(w, msg::NotFound());
    if (r.path == "/api/v1/plain500") {
      w.WriteHeader(500);
      (void)w.WriteString("oops");
      return;
    }
    if (r.path == "/api/v1/bad502") return w.WriteHeader(502);
    if (r.path == "/api/v1/throw") throw std::runtime_error("boom");
    if (r.path == "/api/v1/exact") {
      (void)w.WriteString(big);
      return;
    }
    if (r.path == "/api/v1/over") {
      (void)w.WriteString(big);
      (void)w.WriteString("y");
      return;
    }
    if (r.path == "/api/v1/progress") {
      TaskProgress(r.ctx, 9, 10);
      return writeJSON(w, 200, Json{{"ok", true}});
    }
    writeJSON(w, 200, Json{{"ok", true}});
  };
  Start();
  struct Case {
    const char* path;
    const char* state;
    int status;
    const char* error;
    const char* error_code;  // "" when error_msg is empty
    int64_t done, total;
    bool truncated;
  };
  // An error body in the API's own form gives the task its text and code; any other failing
  // answer, such as "oops" with 500, falls back to "HTTP 500" and no message. An exception counts
  // as status 500 with task.crashed. The progress case stops reporting at 9 of 10 and still ends
  // at 10 of 10, because a task that succeeds is brought up to its total.
  const Case cases[] = {
      {"/notfound", "failed", 404, "introuvable", "notFound", 0, 0, false},
      {"/plain500", "failed", 500, "HTTP 500", "", 0, 0, false},
      {"/bad502", "failed", 502, "HTTP 502", "", 0, 0, false},
      {"/throw", "failed", 500, "erreur interne : boom", "task.crashed", 0, 0, false},
      {"/exact", "done", 200, "", "", 0, 0, false},
      {"/over", "done", 200, "", "", 0, 0, true},
      {"/progress", "done", 200, "", "", 10, 10, false},
      {"/plain", "done", 200, "", "", 0, 0, false},
  };
  for (const Case& c : cases) {
    int64_t id = Insert(c.path);
    Task t = Wait(id);
    EXPECT_EQ(t.state, c.state) << c.path;
    EXPECT_EQ(t.status, c.status) << c.path;
    EXPECT_EQ(t.error, c.error) << c.path;
    if (*c.error_code == 0) {
      EXPECT_FALSE(t.errorMsg) << c.path;
      EXPECT_EQ(Column(id, "error_msg"), "") << c.path;
    } else {
      ASSERT_TRUE(t.errorMsg) << c.path;
      EXPECT_EQ(t.errorMsg->Code(), c.error_code);
    }
    EXPECT_EQ(t.done, c.done) << c.path;
    EXPECT_EQ(t.total, c.total) << c.path;
    EXPECT_EQ(t.resultTruncated, c.truncated) << c.path;
    EXPECT_FALSE(t.started.empty());
    EXPECT_FALSE(t.finished.empty());
  }
  // A failed task keeps its answer's body, but does not show it.
  int64_t failed = Insert("/notfound");
  Task t = Wait(failed);
  EXPECT_FALSE(t.result);
  EXPECT_NE(Column(failed, "result").find("introuvable"), std::string::npos);
  // The row holds the dumped error plus one byte, so the stored body is the answer as it was sent.
  EXPECT_EQ(Column(failed, "result").size(),
            DumpJSON(Json(newAPIError(msg::NotFound()))).size() + 1);
  // The answer of exactly 32 MiB is stored, one byte more is not.
  auto sizes = db_->QueryRow(
      "SELECT (SELECT length(result) FROM tasks WHERE path = '/exact'), "
      "(SELECT length(result) FROM tasks WHERE path = '/over')");
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->Int(0), static_cast<int64_t>(Tasks::kMaxResult));
  // An answer over the limit is dropped whole instead of being cut, since part of a JSON text
  // would not parse. The task is still done, and resultTruncated tells the reader why no result is
  // there.
  EXPECT_EQ(sizes->Int(1), 0);
  // The one-task answer shows the result of a done task as JSON.
  Task done = Wait(Insert("/plain"));
  ASSERT_TRUE(done.result);
  EXPECT_EQ(Json::parse(*done.result), Json::parse(R"({"ok":true})"));
  EXPECT_NE(taskJSON(done).find(R"("result":{"ok":true})"), std::string::npos);
}

// Checks what a handler sees of a replay: the prefix is back, the query is empty, a Content-Type
// is set only when there is a body, and the context carries the run under taskKey, which progress
// reports rely on.
TEST_F(TaskQueueTest, ReplayedRequest) {
  std::mutex mu;
  std::vector<std::string> seen;
  handler_ = [&](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    if (auto b = http::ReadBody(r, 1000); b) body = *b;
    std::lock_guard lock(mu);
    seen.push_back(r.method + " " + r.path + " q=" + r.raw_query +
                   " ct=" + std::string(r.header.Get("Content-Type")) + " body=" + body +
                   " task=" + (r.ctx.Value(taskKey) ? "yes" : "no"));
    w.WriteHeader(204);
  };
  Start();
  Wait(Insert("/libraries/1/scan"));
  Wait(Insert("/rename", "queued", "rename", 0, 0, "", R"({"items":[]})"));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /api/v1/libraries/1/scan q= ct= body= task=yes",
                      R"(POST /api/v1/rename q= ct=application/json body={"items":[]} task=yes)"}));
}

// A handler that reports 3 of 10 and then waits for its context.
class StoppableTaskTest : public TaskQueueTest {
 protected:
  // The base SetUp has to run first, as it makes the routes that lead to handler_. "/block"
  // ignores its context and returns only on release_, so it holds the worker for as long as a test
  // wants; "/long" ends as soon as its context does. Other paths answer at once.
  void SetUp() override {
    TaskQueueTest::SetUp();
    handler_ = [this](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/api/v1/block") {
        started_ = true;
        while (!release_) std::this_thread::sleep_for(5ms);
      } else if (r.path == "/api/v1/long") {
        // Progress is reported before started_ is set, so a test that has seen started_ can count
        // on finding 3 of 10.
        TaskProgress(r.ctx, 3, 10);
        started_ = true;
        (void)r.ctx.Sleep(60s);
      }
      writeJSON(w, 200, Json{{"partial", true}});
    };
  }
  // A failed ASSERT leaves only this helper, and the calling test goes on. started_ is never
  // reset, so it tells only of the first blocking handler in a test.
  void WaitStarted() {
    ASSERT_TRUE(testutil::WaitUntil([&] { return started_.load(); }));
  }
  std::atomic<bool> started_{false};
};

TEST_F(StoppableTaskTest, CancelRunning) {
  Start();
  int64_t id = Insert("/long");
  int64_t next = Insert("/next");
  WaitStarted();
  // The running task's live progress overlays the row.
  auto live = tasks_->Task(Ctx(), id, false);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, "running");
  EXPECT_EQ(live->done, 3);
  EXPECT_EQ(live->total, 10);
  // The row still says 0: progress lives in memory during the run, and only the overlay shows it.
  EXPECT_EQ(Column(id, "done"), "0");

  // Cancelling a running task ends its context, which cuts the handler's 60 s sleep short. The
  // handler then answers normally, so the end is recorded only once it has returned.
  ASSERT_TRUE(tasks_->CancelTask(Ctx(), id));
  Task t = Wait(id);
  EXPECT_EQ(t.state, "canceled");
  ASSERT_TRUE(t.errorMsg);
  EXPECT_EQ(t.errorMsg->Code(), "task.stopped");
  ASSERT_EQ(t.errorMsg->Args().size(), 2u);
  EXPECT_EQ(t.errorMsg->Args()[0].Int(), 3);
  EXPECT_EQ(t.errorMsg->Args()[1].Int(), 10);
  EXPECT_EQ(t.error,
            "arrêtée par l'utilisateur après 3 sur 10 ; ce qui a été fait reste dans l'historique");
  // What it had reached, its status and its answer stay.
  EXPECT_EQ(t.done, 3);
  EXPECT_EQ(t.total, 10);
  EXPECT_EQ(t.status, 200);
  ASSERT_TRUE(t.result);
  EXPECT_EQ(Json::parse(*t.result), Json::parse(R"({"partial":true})"));

  // Cancelling it again: it has ended.
  auto again = tasks_->CancelTask(Ctx(), id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrTaskNotQueued()));
  // The next one still runs.
  EXPECT_EQ(Wait(next).state, "done");  // the second was not cancelled
}

// A stop by the server also ends the running task's context, but it counts as a failure with
// task.interrupted, not as a cancel. The row is read straight after Stop, without waiting, so Stop
// must not return before the end is recorded.
TEST_F(StoppableTaskTest, ServerStopInterrupts) {
  Start();
  int64_t id = Insert("/long");
  WaitStarted();
  tasks_->Stop();
  auto t = tasks_->Task(Ctx(), id, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state, "failed");
  ASSERT_TRUE(t->errorMsg);
  EXPECT_EQ(t->errorMsg->Code(), "task.interrupted");
  EXPECT_EQ(t->error,
            "interrompue par l'arrêt du serveur ; ce qui a été fait reste dans l'historique");
  EXPECT_EQ(t->status, 200);
}

// "/block" keeps the worker busy, so the second task is surely still waiting when it is cancelled.
// Having never run, it ends with no error and no status.
TEST_F(StoppableTaskTest, CancelQueued) {
  Start();
  int64_t running = Insert("/block");
  int64_t queued = Insert("/long");
  WaitStarted();
  ASSERT_TRUE(tasks_->CancelTask(Ctx(), queued));
  auto t = tasks_->Task(Ctx(), queued, true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state, "canceled");
  EXPECT_FALSE(t->finished.empty());
  EXPECT_TRUE(t->error.empty());
  EXPECT_EQ(t->status, 0);
  std::string json = taskJSON(*t);
  // The search strings leave out the closing quote, so "error" covers errorMsg as well.
  EXPECT_EQ(json.find("\"error"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"status"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"position"), std::string::npos) << json;

  // A task that has ended answers 409, one that does not exist 404, so a client can tell the two
  // apart.
  auto again = tasks_->CancelTask(Ctx(), queued);
  ASSERT_FALSE(again);
  EXPECT_EQ(409, errorStatus(again.error()));
  EXPECT_EQ(again.error().Text(), "la tâche est déjà terminée");
  auto missing = tasks_->CancelTask(Ctx(), 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(404, errorStatus(missing.error()));
  release_ = true;
  EXPECT_EQ(Wait(running).state, "done");
}

TEST_F(StoppableTaskTest, WaitEndsWithTheTaskOrTheDeadlineOrTheClient) {
  Start();
  int64_t running = Insert("/block");
  int64_t queued = Insert("/plain");
  WaitStarted();
  // The deadline: the task stays queued.
  auto t0 = std::chrono::steady_clock::now();
  // When the time is up, the caller gets the task as it stands instead of an error.
  auto t = tasks_->WaitTask(Ctx(), queued, 1500ms);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state, "queued");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);

  // The client going away.
  auto [ctx, cancel] = WithCancel(Ctx());
  std::thread leave([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  // A cancelled context is an error, unlike the deadline, and it must end the wait long before the
  // 60 s asked for.
  auto gone = tasks_->WaitTask(ctx, queued, 60s);
  leave.join();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), Ctx::Canceled()));

  // The end of the task it waits for: both ends wake a waiter.
  std::atomic<bool> answered{false};
  // The first end to come is that of "/block", when the awaited task has not finished. The waiter
  // must then look at its own task again and go on waiting instead of answering early.
  std::thread waiter([&] {
    auto w = tasks_->WaitTask(Ctx(), queued, 60s);
    EXPECT_TRUE(w);
    if (w) {
      EXPECT_EQ(w->state, "done");
    }
    answered = true;
  });
  release_ = true;
  waiter.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(Wait(running).state, "done");
}

// Whether the count of open sockets meets `want` within half a minute (half
// the wait the clients ask for): the server takes and lets go of connections
// on threads of its own.
bool SocketsReach(const std::function<bool(int)>& want) {
  return testutil::WaitUntil([&] { return want(testutil::OpenSockets()); }, 30s, 10ms);
}

// Clients that give up a long wait leave neither a thread nor a connection
// behind on the server.
TEST_F(StoppableTaskTest, WaitersThatLeaveFreeTheirConnections) {
  Start();
  Insert("/block");
  int64_t queued = Insert("/plain");
  WaitStarted();
  http::Mux m;
  RegisterTaskRoutes(m, *tasks_);
  http::Server server(http::ServerOptions{.addr = "127.0.0.1:0", .handler = m});
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  // Port 0 lets the system choose a free port, so the real one is read from the address, after the
  // last colon.
  uint16_t port =
      static_cast<uint16_t>(std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1)));
  // Counted once the server listens, so its own socket is part of the baseline and only
  // connections move the number.
  int baseline = testutil::OpenSockets();
  {
    // Leaving this block destroys the clients in the middle of their waits, and that is what the
    // server has to notice.
    std::vector<std::unique_ptr<http::testing::RawConn>> clients;
    for (int i = 0; i < 40; ++i) {
      auto c = std::make_unique<http::testing::RawConn>(port);
      ASSERT_TRUE(c->ok());
      c->Send("GET /api/v1/tasks/" + std::to_string(queued) +
              "?wait=60 HTTP/1.1\r\nHost: h\r\n\r\n");
      clients.push_back(std::move(c));
    }
    // Both ends of each connection, once the server has taken them all.
    EXPECT_TRUE(SocketsReach([&](int n) { return n >= baseline + 80; }));
  }
  EXPECT_TRUE(SocketsReach([&](int n) { return n == baseline; })) << testutil::OpenSockets();
  // The shutdown is what lets Serve return, so it has to come before the join.
  EXPECT_TRUE(server.Shutdown(60s));
  serving.join();
}

// The rows exist before the queue does, as after a restart. The one left running is marked failed
// by the time Start returns and is not replayed, since it may have done part of its work: only /a
// and /b reach the handler.
TEST_F(TaskQueueTest, RestartMarksRunningAndRunsQueuedOldestFirst) {
  std::mutex mu;
  std::vector<std::string> order;
  handler_ = [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    order.push_back(r.path);
    w.WriteHeader(200);
  };
  int64_t left = Insert("/left", "running");
  int64_t a = Insert("/a");
  int64_t b = Insert("/b");
  Start();
  auto t = tasks_->Task(Ctx(), left, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state, "failed");
  EXPECT_FALSE(t->finished.empty());
  ASSERT_TRUE(t->errorMsg);
  EXPECT_EQ(t->errorMsg->Code(), "task.interrupted");
  EXPECT_EQ(Wait(a).state, "done");
  EXPECT_EQ(Wait(b).state, "done");
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"/api/v1/a", "/api/v1/b"}));
}

// Positions count waiting tasks only, so the running one takes no place and the queue starts at 1.
// A single release must then carry the worker through both tasks, though both were announced while
// it was busy.
TEST_F(StoppableTaskTest, TwoQueuedWhileOneRunsBothRun) {
  Start();
  int64_t first = Insert("/block");
  WaitStarted();
  auto a = tasks_->EnqueueTask(Ctx(), 0, "POST", "/libraries/1/scan", "", "");
  auto b = tasks_->EnqueueTask(Ctx(), 0, "POST", "/libraries/2/scan", "", "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->position, 1);
  EXPECT_EQ(b->position, 2);
  release_ = true;
  EXPECT_EQ(Wait(first).state, "done");
  EXPECT_EQ(Wait(a->id).state, "done");
  EXPECT_EQ(Wait(b->id).state, "done");
}

// Queued tasks are numbered from 1 by ascending id over all accounts; other states have position
// 0. Ids 7, 9 and 12 thus stand at 1, 2 and 3. An account of 0 lists everyone's tasks.
TEST_F(TaskQueueTest, Positions) {
  Make();
  Insert("/a", "done", "scan", 3);
  Insert("/r", "running", "scan", 5);
  Insert("/q", "queued", "scan", 7);
  Insert("/q", "queued", "scan", 9, 4);
  Insert("/q", "queued", "scan", 12);
  auto all = tasks_->List(Ctx(), 0, 0);
  ASSERT_TRUE(all);
  std::map<int64_t, int64_t> positions;
  for (const Task& t : *all) positions[t.id] = t.position;
  EXPECT_EQ(positions, (std::map<int64_t, int64_t>{{3, 0}, {5, 0}, {7, 1}, {9, 2}, {12, 3}}));
  EXPECT_EQ(all->front().id, 12);  // newest first
  auto twelve = tasks_->Task(Ctx(), 12, false);
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->position, 3);
  // A short list still gives the exact places in the queue.
  auto two = tasks_->List(Ctx(), 0, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  // Id 7 does not fit in a list of two, yet it still counts ahead of the others.
  EXPECT_EQ((*two)[0].position, 3);
  EXPECT_EQ((*two)[1].position, 2);
  // One account's tasks.
  auto mine = tasks_->List(Ctx(), 4, 0);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  // The account's only task is second in the whole queue, so its place is not renumbered within
  // its own list.
  EXPECT_EQ((*mine)[0].position, 2);
}

TEST_F(TaskQueueTest, ListLimit) {
  Make();
  ASSERT_TRUE(
      db_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
                "INSERT INTO tasks (kind, method, path, state, created, finished) "
                "SELECT 'scan', 'POST', '/x', 'done', ?, ? FROM n",
                NowText(), NowText()));
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Limits from 1 to 1000 are taken as given. Anything else falls back to 200 and is not clamped:
  // 1001 gives 200, not 1000. The 1100 rows make sure that the limit, not the table, sets the
  // size.
  for (Case c : {Case{0, 200}, Case{-3, 200}, Case{5000, 200}, Case{1001, 200}, Case{1000, 1000},
                 Case{5, 5}, Case{1, 1}}) {
    auto list = tasks_->List(Ctx(), 0, c.limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.want) << c.limit;
  }
}

// Only ended tasks may go, for either of two reasons: they finished too long ago, with the line
// between 13 and 15 days, or their id is not among the 1000 highest. Running and queued rows stay
// however old they are.
TEST_F(TaskQueueTest, Purge) {
  Make();
  std::string old = FormatRFC3339(std::chrono::system_clock::now() - std::chrono::days(15));
  std::string recent = FormatRFC3339(std::chrono::system_clock::now() - std::chrono::days(13));
  struct Case {
    int64_t id;
    const char* state;
    std::string finished;
    bool kept;
  };
  // Id 1190 goes for its age although it is among the highest, and 5 goes for its place although
  // it is recent. An empty finish time does not count as old, so 1150 stays, while 7 goes for its
  // place.
  const Case cases[] = {
      {1, "done", old, false},      {2, "failed", old, false},  {3, "canceled", old, false},
      {4, "running", old, true},    {5, "done", recent, false},  // outside the 1000 highest
      {6, "queued", "", true},      {7, "done", "", false},     {1200, "done", recent, true},
      {1190, "failed", old, false}, {1150, "done", "", true},
  };
  for (const Case& c : cases) Insert("/x", c.state, "scan", c.id, 0, c.finished);
  // Filler that puts the first ids outside the 1000 highest.
  ASSERT_TRUE(
      db_->Exec("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1140) "
                "INSERT INTO tasks (id, kind, method, path, state, created) "
                "SELECT i, 'scan', 'POST', '/y', 'running', '' FROM n"));
  tasks_->purgeTasks();
  for (const Case& c : cases) {
    auto r = db_->QueryRow("SELECT COUNT(*) FROM tasks WHERE id = ?", c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Int(0) == 1, c.kept) << c.id;
  }
}

TEST_F(TaskQueueTest, TaskFiftyPurges) {
  std::string old = FormatRFC3339(std::chrono::system_clock::now() - std::chrono::days(15));
  Start();
  int64_t stale = Insert("/x", "done", "scan", 10, 0, old);
  Wait(Insert("/y", "queued", "scan", 49));
  EXPECT_EQ(Column(stale, "COUNT(*)"), "1");  // 49 purges nothing
  Wait(Insert("/y", "queued", "scan", 50));
  // Waiting for 50 alone could return before the purge has run. The worker takes 51 only when it
  // is through with 50, so the end of 51 proves that the purge is over.
  Wait(Insert("/y", "queued", "scan", 51));  // the purge follows the end of 50
  auto r = db_->QueryRow("SELECT COUNT(*) FROM tasks WHERE id = ?", stale);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Int(0), 0);
}

// The callback is due only after tasks of certain kinds, and only if they succeed: "tags" on /fail
// answers 400 and must not fire it, and neither "rename" nor "scan" fires it at all.
TEST_F(TaskQueueTest, ImageKick) {
  handler_ = [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(r.path == "/api/v1/fail" ? 400 : 200);
  };
  Start();
  struct Case {
    const char* kind;
    const char* path;
    int kicks;
  };
  const Case cases[] = {
      {"tags", "/ok", 1},    {"plan", "/ok", 1},    {"tagsFromPath", "/ok", 1},
      {"arrange", "/ok", 1}, {"autotag", "/ok", 1}, {"rename", "/ok", 0},
      {"scan", "/ok", 0},    {"tags", "/fail", 0},
  };
  for (const Case& c : cases) {
    // The count runs on across the cases, so each one compares with its own start. The extra scan
    // that follows adds no kick of its own.
    int before = kicks_;
    Wait(Insert(c.path, "queued", c.kind));
    // The kick follows the task's end; the worker is done with it once it
    // has run the next one.
    Wait(Insert("/ok", "queued", "scan"));
    EXPECT_EQ(kicks_ - before, c.kicks) << c.kind << " " << c.path;
  }
}

// Handlers may report progress whether or not they run as a task, so a context without a run is
// ignored, and so is one whose run pointer is null. Within a run, progress sets both numbers and
// advance adds to done: 2 of 9, then 3 more, gives 5 of 9.
TEST(TaskProgressTest, OutsideATaskNothingHappens) {
  TaskProgress(Ctx(), 1, 2);
  TaskAdvance(Ctx(), 5);
  auto run = std::make_shared<taskRun>(7);
  Ctx ctx = Ctx().WithValue(taskKey, run);
  TaskProgress(ctx, 2, 9);
  TaskAdvance(ctx, 3);
  EXPECT_EQ(run->done, 5);
  EXPECT_EQ(run->total, 9);
  TaskAdvance(Ctx().WithValue(taskKey, std::shared_ptr<taskRun>()), 1);
}

}  // namespace
}  // namespace sumbra
