// The task routes through the Core: queueing a scan, reading and waiting for
// it, the refusals, and the accounts of server mode.
#include <gtest/gtest.h>

#include "core/base/filesystem.h"
#include "features/accounts/auth.h"
#include "features/api_testutil.h"
#include "features/tasks.h"
#include "tests/support/forwarding_fs.h"

namespace sumbra {
namespace {

using testing::Answer;

// Drives the task queue through its HTTP routes on an open Core and checks the JSON that clients
// get. The helpers queue a request and then wait until its task has left the queued and running
// states, so the tests rest on no fixed timing. The derived fixture reopens the Core in server
// mode and adds an administrator and a member, whose tokens go with the calls. Some tests write
// rows straight into the tasks table, to set up states the routes would not produce, and then rely
// on the worker taking the oldest first.
class TaskRoutesTest : public testing::LibraryFixture {
 protected:
  Answer Queue(const Json& body, const std::string& token = "") {
    return Call("POST", "/api/v1/tasks", body.dump(), token);
  }
  // The task once ended (a loaded machine may take a while).
  Answer WaitFor(int64_t id, const std::string& token = "") {
    Answer a;
    // Ten waits of 20 seconds give a task up to 200 seconds. After that the last answer is
    // returned as it is, and the caller's check of the state fails.
    for (int i = 0; i < 10; ++i) {
      a = Call("GET", "/api/v1/tasks/" + std::to_string(id) + "?wait=20", "", token);
      // An error answer has no state; the empty default ends the loop at once instead of asking
      // ten times.
      std::string state = a.json.value("state", "");
      if (state != "queued" && state != "running") break;
    }
    return a;
  }
};

TEST_F(TaskRoutesTest, ScanQueuedAndWaitedFor) {
  // With no media in the folder the scan still succeeds, so only the presence of the result's keys
  // is checked below.
  testutil::WriteText(dir_ / "music/a.txt", "not media");
  std::string scan = "/api/v1/libraries/" + std::to_string(lib_) + "/scan";
  // A lower-case method, the full prefix and a query, all of which must be gone from the stored
  // task.
  Answer q = Queue({{"method", "post"}, {"path", scan + "?x=1"}});
  ASSERT_EQ(q.status, 202) << q.body;
  EXPECT_EQ(q.json["kind"], "scan");
  EXPECT_EQ(q.json["path"], "/libraries/" + std::to_string(lib_) + "/scan");
  EXPECT_EQ(q.json["method"], "POST");
  EXPECT_EQ(q.json["title"], "Scan d'une source");
  EXPECT_EQ(q.json["titleMsg"], Json::parse(R"({"code":"task.scan"})"));
  EXPECT_FALSE(q.json.contains("user"));

  Answer done = WaitFor(q.json["id"]);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json["state"], "done") << done.body;
  EXPECT_EQ(done.json["status"], 200);
  ASSERT_TRUE(done.json.contains("result")) << done.body;
  EXPECT_TRUE(done.json["result"].contains("added")) << done.body;
  EXPECT_TRUE(done.json["result"].contains("durationMs")) << done.body;

  // The id is made of digits, so queueing accepts it; that the library does not exist shows only
  // at the replay, as a failed task with status 404.
  Answer missing = Queue({{"method", "POST"}, {"path", "/libraries/999/scan"}});
  ASSERT_EQ(missing.status, 202) << missing.body;
  Answer failed = WaitFor(missing.json["id"]);
  EXPECT_EQ(failed.json["state"], "failed") << failed.body;
  EXPECT_EQ(failed.json["status"], 404);
  EXPECT_EQ(failed.json["error"], "introuvable");
  EXPECT_EQ(failed.json["errorMsg"]["code"], "notFound");
  // The answer of a failed task reaches clients as its error, never as a result.
  EXPECT_FALSE(failed.json.contains("result"));

  Answer list = Call("GET", "/api/v1/tasks");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.size(), 2u);
  EXPECT_EQ(list.json[0]["id"], missing.json["id"]);  // newest first
  // This task is done and has a result, which a list leaves out.
  EXPECT_FALSE(list.json[1].contains("result"));
}

TEST_F(TaskRoutesTest, Refusals) {
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  // In order: a route that is not queueable, an id that is not a number, JSON cut short, a method
  // of the wrong type, and a body that is valid JSON, so that only its length of more than 70000
  // characters can get it refused.
  const Case cases[] = {
      {R"({"method":"GET","path":"/tracks"})", 400, "task.route"},
      {R"({"method":"POST","path":"/libraries/x/scan"})", 400, "task.route"},
      {R"({"method":"POST","path":)", 400, "api.badJSON"},
      {R"({"method":7,"path":"/tracks"})", 400, "api.badJSON"},
      {R"({"method":"PATCH","path":"/tracks","body":)" + std::string(70000, ' ') + "{}}", 400,
       "api.badJSON"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/v1/tasks", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(Code(a), c.code) << a.body;
  }
  Answer route = Call("POST", "/api/v1/tasks", cases[0].body);
  EXPECT_EQ(route.json["error"], "cette requête ne passe pas par la file des tâches");

  // Text that is no id gives 400, an id without a task 404.
  EXPECT_EQ(Call("GET", "/api/v1/tasks/abc").status, 400);
  EXPECT_EQ(Call("DELETE", "/api/v1/tasks/abc").status, 400);
  EXPECT_EQ(Call("GET", "/api/v1/tasks/4242").status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/tasks/4242").status, 404);

  // An ended task cannot be cancelled.
  Answer q = Queue({{"method", "POST"}, {"path", "/libraries/999/scan"}});
  ASSERT_EQ(q.status, 202);
  // Once the task has ended the cancellation is refused in either case, whether the worker still
  // holds its record or only the row is left.
  WaitFor(q.json["id"]);
  Answer del = Call("DELETE", "/api/v1/tasks/" + std::to_string(q.json["id"].get<int64_t>()));
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.json["error"], "la tâche est déjà terminée");
}

TEST_F(TaskRoutesTest, CancelARunningScan) {
  for (int i = 0; i < 3; ++i) {
    testutil::WriteText(dir_ / ("music/f" + std::to_string(i) + ".mp3"), "x");
  }
  // Holds the scan inside its listing of the folder, so the first task is certain to be running
  // while the checks are made.
  auto held = std::make_unique<testutil::HeldListing>(dir_ / "music");
  // Taken before the pointer is moved into the Core, which owns the object from then on.
  testutil::HeldListing& gate = *held;
  OpenCore(kModeEmbedded, "", std::move(held));

  std::string scan = "/api/v1/libraries/" + std::to_string(lib_) + "/scan";
  Answer a = Queue({{"method", "POST"}, {"path", scan}});
  Answer b = Queue({{"method", "POST"}, {"path", scan}});
  ASSERT_EQ(a.status, 202);
  ASSERT_EQ(b.status, 202);
  std::string first = "/api/v1/tasks/" + std::to_string(a.json["id"].get<int64_t>());
  std::string second = "/api/v1/tasks/" + std::to_string(b.json["id"].get<int64_t>());
  // Without this the first task might still be queued, and the state and position checked next
  // would depend on timing.
  ASSERT_TRUE(gate.WaitHeld());
  EXPECT_EQ(Call("GET", first).json["state"], "running");
  // The running task no longer counts, so the one behind it is first in line.
  EXPECT_EQ(Call("GET", second).json["position"], 1);
  // The cancellation is answered while the scan is still held; the task ends only after the
  // release.
  EXPECT_EQ(Call("DELETE", first).status, 204);
  gate.Release();
  Answer stopped = WaitFor(a.json["id"]);
  EXPECT_EQ(stopped.json["state"], "canceled") << stopped.body;
  EXPECT_EQ(stopped.json["errorMsg"]["code"], "task.stopped") << stopped.body;
  // The one behind it runs to its end.
  Answer next = WaitFor(b.json["id"]);
  EXPECT_EQ(next.json["state"], "done") << next.body;
  // All three files are new to this scan, so the cancelled one had added none of them.
  EXPECT_EQ(next.json["result"]["added"], 3) << next.body;
}

// Server mode: the accounts of the queue and of the replay.
class TaskAccountsTest : public TaskRoutesTest {
 protected:
  void SetUp() override {
    // The base fixture opens its own Core first; it is then replaced by one in server mode, and
    // the accounts are created in that one.
    TaskRoutesTest::SetUp();
    OpenCore(kModeServer, local_);
    admin_ = Login("admin", true);
    member_ = Login("membre", false);
  }
  std::string Login(const std::string& name, bool admin) {
    auto u = core_->accounts().CreateUser(Ctx(), name, "motdepasse", admin);
    // EXPECT rather than ASSERT, whose return without a value would not compile in a function that
    // returns a string.
    EXPECT_TRUE(u) << u.error().Text();
    auto s = core_->accounts().openSession(Ctx(), *u, "test");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->token : "";
  }
  std::string local_ = std::string(40, 'L');
  std::string admin_, member_;
};

TEST_F(TaskAccountsTest, MembersAndAccounts) {
  std::string scan = "/libraries/" + std::to_string(lib_) + "/scan";
  // A scan is an administrator's route, so the member is refused when queueing, before any task
  // exists.
  Answer refused = Queue({{"method", "POST"}, {"path", scan}}, member_);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Code(refused), "auth.adminOnly");

  Answer q = Queue({{"method", "POST"}, {"path", scan}}, admin_);
  ASSERT_EQ(q.status, 202) << q.body;
  EXPECT_EQ(q.json["user"], "admin");
  std::string path = "/api/v1/tasks/" + std::to_string(q.json["id"].get<int64_t>());
  // 404 rather than 403, as for a task that does not exist.
  EXPECT_EQ(Call("GET", path, "", member_).status, 404);
  EXPECT_EQ(Call("DELETE", path, "", member_).status, 404);
  Answer mine = Call("GET", "/api/v1/tasks", "", member_);
  ASSERT_EQ(mine.status, 200);
  // The administrator's task is in the table by now, so the empty list shows that the filter by
  // account works.
  EXPECT_EQ(mine.json, Json::array());
  EXPECT_EQ(WaitFor(q.json["id"], admin_).json["state"], "done");

  // The local administrator's task has no account.
  Answer local = Queue({{"method", "POST"}, {"path", scan}}, local_);
  ASSERT_EQ(local.status, 202) << local.body;
  // Its user id is 0, which matches no account, so the name is empty and the key is left out.
  EXPECT_FALSE(local.json.contains("user"));
  EXPECT_EQ(WaitFor(local.json["id"], local_).json["state"], "done");
}

// A member's check looks at the request the task will replay, whose query
// is not kept: a query cannot make an administrator's route look like one of
// the member's own.
TEST_F(TaskAccountsTest, MembersQueryDoesNotCount) {
  // Each path becomes "/tracks/remove" once blanks, prefix and query are gone. The queries end
  // like paths open to members, which would mislead a check of the raw text.
  for (const char* path : {"/tracks/remove?x=/gain", "/api/v1/tracks/remove?x=/gain",
                           " /tracks/remove?a=1&b=/tracks/1/position "}) {
    Answer refused = Queue({{"method", "POST"}, {"path", path}, {"body", {{"ids", {1}}}}}, member_);
    EXPECT_EQ(refused.status, 403) << path << ": " << refused.body;
    EXPECT_EQ(Code(refused), "auth.adminOnly") << path;
  }
  // An administrator's list covers all accounts, so an empty one proves that no refused request
  // left a row behind.
  Answer mine = Call("GET", "/api/v1/tasks", "", admin_);
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.json, Json::array());
}

TEST_F(TaskAccountsTest, ReplayReadsTheAccountAgain) {
  // Created as an administrator, who may scan: the 401 below can then only come from the account
  // being gone.
  auto gone = core_->accounts().CreateUser(Ctx(), "parti", "motdepasse", true);
  ASSERT_TRUE(gone);
  auto member = core_->accounts().CreateUser(Ctx(), "membre2", "motdepasse", false);
  ASSERT_TRUE(member);
  std::string scan = "/libraries/" + std::to_string(lib_) + "/scan";
  // Rows as an earlier state of the accounts left them: queued by an
  // administrator since deleted, and by a member.
  int64_t first = 0;
  // Inserted directly, since the route would refuse the member's scan; this does not wake the
  // worker either. The deleted account's row comes first and gets the lower id.
  for (int64_t user : {gone->id, member->id}) {
    auto r = core_->Database().QueryRow(
        "INSERT INTO tasks (user_id, kind, method, path, state, created) "
        "VALUES (?, 'scan', 'POST', ?, 'queued', '2025-01-01T00:00:00Z') RETURNING id",
        user, scan);
    ASSERT_TRUE(r);
    if (first == 0) first = r->Int(0);
  }
  // Deleted only after its task was queued, so the replay meets an id whose account no longer
  // exists.
  ASSERT_TRUE(core_->accounts().DeleteUser(Ctx(), gone->id));
  // A new task wakes the worker, which runs the rows in order.
  Answer q = Queue({{"method", "POST"}, {"path", scan}}, admin_);
  ASSERT_EQ(q.status, 202);
  // The worker goes by age, so once this last task is done the two older rows have ended as well.
  EXPECT_EQ(WaitFor(q.json["id"], admin_).json["state"], "done");

  Answer deleted = WaitFor(first, admin_);
  EXPECT_EQ(deleted.json["state"], "failed") << deleted.body;
  EXPECT_EQ(deleted.json["status"], 401);
  EXPECT_EQ(deleted.json["errorMsg"]["code"], "auth.required");
  EXPECT_FALSE(deleted.json.contains("user"));
  // The two rows were inserted one after the other with nothing between them, so the member's has
  // the next id.
  Answer refused = WaitFor(first + 1, admin_);
  EXPECT_EQ(refused.json["status"], 403) << refused.body;
  EXPECT_EQ(refused.json["errorMsg"]["code"], "auth.adminOnly");
  EXPECT_EQ(refused.json["user"], "membre2");
}

// A task left running by a process that died is failed at the next opening,
// and the tasks behind it run without a new request.
TEST_F(TaskRoutesTest, RestartAfterACrash) {
  (void)core_->Close();
  // The first Core has to let go of the database before the test opens the file itself.
  core_.reset();
  {
    auto db = sqlite::Conn::Open(dir_ / "data/sumbra.db");
    ASSERT_TRUE(db);
    std::string scan = "/libraries/" + std::to_string(lib_) + "/scan";
    // The table is still empty, so these rows get the ids 1, 2 and 3, and the running one is task
    // 1.
    for (const char* state : {"running", "queued", "queued"}) {
      ASSERT_TRUE((*db)->Exec(
          "INSERT INTO tasks (kind, method, path, state, created, started) "
          "VALUES ('scan', 'POST', ?, ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:01Z')",
          scan, state));
    }
  }
  OpenCore(kModeEmbedded);
  // No wait is needed: Start marks interrupted tasks synchronously, before the Core is open.
  Answer left = Call("GET", "/api/v1/tasks/1");
  EXPECT_EQ(left.json["state"], "failed");
  EXPECT_EQ(left.json["errorMsg"]["code"], "task.interrupted");
  EXPECT_EQ(left.json["error"],
            "interrompue par l'arrêt du serveur ; ce qui a été fait reste dans l'historique");
  EXPECT_TRUE(left.json.contains("finished"));
  // Nothing has been queued since the reopening, so the worker must have looked for work by
  // itself.
  EXPECT_EQ(WaitFor(2).json["state"], "done");
  EXPECT_EQ(WaitFor(3).json["state"], "done");
}

}  // namespace
}  // namespace sumbra
