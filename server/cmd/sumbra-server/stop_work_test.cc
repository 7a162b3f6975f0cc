// The program stopped while a scan it serves outlives the drain: the scan is
// told to end, answers, and the program exits cleanly with its Core closed
// only after it; the rows written stay, and the next scan writes the rest.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/sqlite/sqlite.h"
#include "features/library/collate.h"
#include "server/cmd/sumbra-server/serve.h"
#include "server/cmd/sumbra-server/serving_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/tone.h"
#include "tests/support/wait.h"

namespace sumbra::server {
namespace {

using namespace std::chrono_literals;
using http::testing::RawConn;
using testing::ServingProgramTest;

constexpr int kFiles = 400;

// The body of an answer that curl -si printed with its head.
std::string Body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}

class StopWorkTest : public ServingProgramTest {
 protected:
  std::string Auth() const {
    return "-H " + testutil::ShellQuote("Authorization: Bearer " + token_) + " ";
  }

  // The library's folder of kFiles short WAV files, added to the program.
  int64_t AddLibrary() {
    const std::string music = dir_ / "music";
    const std::string tone = testutil::Tone(1);
    for (int i = 0; i < kFiles; ++i) {
      std::filesystem::create_directories(music + "/" + std::to_string(i / 50));
      testutil::WriteBytes(music + "/" + std::to_string(i / 50) + "/" + std::to_string(i) + ".wav",
                           std::vector<uint8_t>(tone.begin(), tone.end()));
    }
    std::string added =
        Curl("-s " + Auth() + "-d " + testutil::ShellQuote("{\"path\":\"" + music + "\"}"),
             "/api/v1/libraries");
    auto lib = ParseJSON(Body(added));
    if (!lib || !lib->contains("id")) {
      ADD_FAILURE() << added;
      return 0;
    }
    return (*lib)["id"].get<int64_t>();
  }

  // Runs `sql` on the program's database beside it (the tracks' indexes
  // use the program's collation).
  void Sql(const std::string& sql) {
    RegisterUnicase();
    auto db = sqlite::DB::Open(dir_ / "data/sumbra.db");
    ASSERT_TRUE(db) << db.error().Text();
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    Status done = (*conn)->ExecScript(sql);
    ASSERT_TRUE(done) << done.error().Text() << "\n" << sql;
  }

  // Stops the program with SIGTERM while `c`'s request runs: its answer
  // (all of it, the connection closed), and the program's end, clean.
  std::string StopDuring(RawConn& c) {
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    bool closed = false;
    std::string answer = c.ReadAll(120s, &closed);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    const std::string log = testutil::ReadText(Log());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"Sumbra Server arrêté\""), std::string::npos) << log;
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kDrainTimeout + kWorkEndTimeout + 30s);
    return answer;
  }

  int64_t Tracks() {
    auto db = sqlite::DB::Open(dir_ / "data/sumbra.db");
    if (!db) return -1;
    auto row = (*db)->QueryRow("SELECT count(*) FROM tracks");
    return row ? row->Int(0) : -1;
  }
};

// Every row the scan writes costs a long count, so that the scan lasts well
// past the drain whatever the machine.
constexpr const char* kSlowRows =
    "CREATE VIEW test_slow AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
    "WHERE x < 600000) SELECT count(*) AS n FROM c;"
    "CREATE TRIGGER test_slow_row AFTER INSERT ON tracks BEGIN SELECT n FROM test_slow; END;";

TEST_F(StopWorkTest, AStopEndsAScanHeldPastTheDrain) {
  const int64_t id = AddLibrary();
  ASSERT_NE(id, 0);
  Sql(kSlowRows);
  // The scan has begun once it lists the library's folder.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir_ / "music").c_str(), IN_OPEN), 0);
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  c.Send("POST /api/v1/libraries/" + std::to_string(id) +
         "/scan HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + token_ +
         "\r\nContent-Length: 0\r\n\r\n");
  pollfd opened{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&opened, 1, static_cast<int>(testutil::kWaitLimit.count())), 1);
  ::close(watch);
  const std::string answer = StopDuring(c);
  // The scan's own answer: its walk stopped.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
  EXPECT_NE(answer.find("scan.walk"), std::string::npos) << answer;

  // The rows written stay; the next scan, unhindered, writes the rest.
  const int64_t kept = Tracks();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kFiles);
  Sql("DROP TRIGGER test_slow_row; DROP VIEW test_slow;");
  Start();
  std::string scanned =
      Curl("-s " + Auth() + "-X POST", "/api/v1/libraries/" + std::to_string(id) + "/scan");
  auto result = ParseJSON(Body(scanned));
  ASSERT_TRUE(result) << scanned;
  EXPECT_EQ(result->value("added", 0) + kept, kFiles) << scanned;
  EXPECT_EQ(Tracks(), kFiles);
  EXPECT_EQ(Interrupt(), 0);
}

// The same for the application of a content rule over the whole library,
// each class written slowly: the rule's answer says it was stopped, and the
// next start finishes the application.
TEST_F(StopWorkTest, AStopEndsAContentApplicationHeldPastTheDrain) {
  const std::string music = dir_ / "music";
  std::filesystem::create_directories(music);
  std::string added =
      Curl("-s " + Auth() + "-d " + testutil::ShellQuote("{\"path\":\"" + music + "\"}"),
           "/api/v1/libraries");
  auto lib = ParseJSON(Body(added));
  ASSERT_TRUE(lib && lib->contains("id")) << added;
  Sql("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
      std::to_string(kFiles) +
      ") INSERT INTO tracks (library_id, path, size, mtime, format, title) "
      "SELECT " +
      std::to_string((*lib)["id"].get<int64_t>()) + ", '" + music +
      "/' || i || '.flac', 1000, 1, 'flac', 'Titre ' || i FROM c;"
      "CREATE VIEW test_slow AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "WHERE x < 600000) SELECT count(*) AS n FROM c;"
      "CREATE TRIGGER test_slow_class AFTER UPDATE OF content ON tracks "
      "BEGIN SELECT n FROM test_slow; END;");
  const std::string rule =
      "{\"scope\":\"folder\",\"path\":\"" + music + "\",\"content\":\"audiobook\"}";
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  c.Send("POST /api/v1/content HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + token_ +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(rule.size()) +
         "\r\n\r\n" + rule);
  // The application writes once the database refuses another writer.
  auto writing = [&] {
    auto conn = sqlite::Conn::Open(dir_ / "data/sumbra.db", {.busy_timeout_ms = 0});
    return conn && !(*conn)->BeginImmediate();
  };
  ASSERT_TRUE(testutil::WaitUntil(writing, testutil::kWaitLimit, 20ms));
  const std::string answer = StopDuring(c);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("context canceled"), std::string::npos) << answer;

  Sql("DROP TRIGGER test_slow_class; DROP VIEW test_slow;");
  Start();
  auto db = sqlite::DB::Open(dir_ / "data/sumbra.db");
  ASSERT_TRUE(db);
  auto left = (*db)->QueryRow("SELECT count(*) FROM tracks WHERE content <> 'audiobook'");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Int(0), 0);
  EXPECT_EQ(Interrupt(), 0);
}

}  // namespace
}  // namespace sumbra::server
