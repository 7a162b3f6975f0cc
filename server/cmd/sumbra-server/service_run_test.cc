#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "features/db.h"
#include "server/cmd/sumbra-server/service.h"
#include "server/cmd/sumbra-server/service_fake_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::server {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testutil::Exists;
using testutil::ReadText;

const ServiceStatus kStartPending{.state = ServiceState::kStartPending};
const ServiceStatus kRunning{.state = ServiceState::kRunning, .accepts_stop = true};
const ServiceStatus kStopPending{.state = ServiceState::kStopPending};
ServiceStatus Stopped(std::optional<uint32_t> code = std::nullopt) {
  return {.state = ServiceState::kStopped, .exit_code = code};
}

// Records the state reports of one Execute.
struct Reports : StatusSink {
  std::vector<ServiceStatus> seen;
  void Report(const ServiceStatus& s) override { seen.push_back(s); }
};

std::shared_ptr<log::Logger> Lines(std::string* out) {
  auto mu = std::make_shared<std::mutex>();
  return std::make_shared<log::Logger>([out, mu](std::string_view l) {
    std::lock_guard lock(*mu);
    *out += l;
  });
}

Config TestConfig(const std::string& data) {
  return Config{.addr = "127.0.0.1:0", .dataDir = data, .announce = false};
}

TEST(ServiceExecuteTest, StopRequestDuringRunEndsTheServer) {
  testutil::TempDir dir;
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  std::string log;
  Service svc(TestConfig(dir / "data"), Lines(&log));  // the real server run
  auto inbox = std::make_shared<ControlInbox>();
  Reports reports;
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    inbox->Send(Control::kStop);
  });
  auto code = svc.Execute({"SumbraServer"}, inbox, reports);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(code, std::nullopt);
  EXPECT_EQ(reports.seen, (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending}));
  EXPECT_TRUE(inbox->WaitFinished(0ms)) << "the server had closed when the service stopped";
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
  unsetenv("TMPDIR");
}

TEST(ServiceExecuteTest, StopWaitIsBounded) {
  // A server that takes longer to close than the stop wait: the service
  // reports stopped anyway, and the server finishes on its own later.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> done = false;
  std::string log;
  Service svc(Config{}, Lines(&log), [&](const Ctx& ctx, log::Logger& l, const Config&) -> Status {
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    released.wait();
    l.Info("fermé");
    done = true;
    return Ok();
  });
  svc.stop_wait = 100ms;
  auto inbox = std::make_shared<ControlInbox>();
  inbox->Send(Control::kShutdown);
  Reports reports;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(svc.Execute({}, inbox, reports), std::nullopt);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(done);
  EXPECT_EQ(reports.seen.back(), kStopPending);
  release.set_value();
  EXPECT_TRUE(inbox->WaitFinished(5s));
  EXPECT_TRUE(done);
}

TEST(ServiceExecuteTest, RunEndingByItself) {
  struct Case {
    Status result;
    std::optional<uint32_t> code;
    bool logged;
  } cases[] = {
      {Ok(), std::nullopt, false},
      {Error::Plain("serveur HTTP : adresse déjà utilisée"), 1, true},
  };
  for (const auto& c : cases) {
    std::string log;
    Service svc(Config{}, Lines(&log),
                [&](const Ctx&, log::Logger&, const Config&) { return c.result; });
    Reports reports;
    EXPECT_EQ(svc.Execute({}, std::make_shared<ControlInbox>(), reports), c.code);
    EXPECT_EQ(reports.seen, (std::vector<ServiceStatus>{kStartPending, kRunning}));
    EXPECT_EQ(log.find("level=ERROR msg=arrêt err=\"serveur HTTP : adresse déjà utilisée\"") !=
                  std::string::npos,
              c.logged)
        << log;
  }
}

TEST(ServiceExecuteTest, InterrogateAnswersAndOtherRequestsAreIgnored) {
  std::string log;
  Service svc(Config{}, Lines(&log), [](const Ctx& ctx, log::Logger&, const Config&) -> Status {
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    return Ok();
  });
  auto inbox = std::make_shared<ControlInbox>();
  inbox->Send(Control::kInterrogate);
  inbox->Send(Control::kOther);
  inbox->Send(Control::kStop);
  Reports reports;
  EXPECT_EQ(svc.Execute({}, inbox, reports), std::nullopt);
  EXPECT_EQ(reports.seen,
            (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, kStopPending}));
}

// Environment variables set for one test and put back afterwards.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RunAsServiceTest, OnTheConsoleDoesNothing) {
  testutil::TempDir dir;
  FakePlatform platform;
  ServiceOutcome out = RunAsService(platform, TestConfig(dir / "data"));
  EXPECT_FALSE(out.managed);
  EXPECT_FALSE(Exists(dir / "data"));
  EXPECT_FALSE(platform.Called("run"));
}

TEST(RunAsServiceTest, LogRotatesOnlyPastTenMebibytes) {
  EnvGuard env({"TMP", "TEMP", "TMPDIR"});
  struct Case {
    off_t size;
    bool rotated;
  } cases[] = {{10 * 1024 * 1024, false}, {10 * 1024 * 1024 + 1, true}};
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::string data = dir / "data";
    ::mkdir(data.c_str(), 0755);
    std::string log = data + "/server.log";
    testutil::WriteText(log, "");
    ASSERT_EQ(::truncate(log.c_str(), c.size), 0);
    testutil::WriteText(data + "/server.log.1", "older generation");

    FakePlatform platform;
    platform.under_manager = true;
    platform.requests = {{0ms, Control::kStop}};
    ServiceOutcome out = RunAsService(platform, TestConfig(data));
    EXPECT_TRUE(out.managed);
    EXPECT_TRUE(out.status);

    struct stat st;
    ASSERT_EQ(::stat((data + "/server.log.1").c_str(), &st), 0);
    if (c.rotated) {
      EXPECT_EQ(st.st_size, c.size);
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      EXPECT_LT(st.st_size, 4096);
    } else {
      EXPECT_EQ(ReadText(data + "/server.log.1"), "older generation");
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      EXPECT_GE(st.st_size, c.size);
    }
  }
}

// A start while another holds the data folder stops before it touches
// anything there: the first's log stays as it was, not even rotated though
// past its size, and the refusal goes where the manager keeps the service's
// own output.
TEST(RunAsServiceTest, AHeldFolderIsLeftAsItWas) {
  EnvGuard env({"TMP", "TEMP", "TMPDIR"});
  testutil::TempDir dir;
  const std::string data = dir / "data";
  ::mkdir(data.c_str(), 0755);
  auto first = DataDirLock::Take(data);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string log = data + "/server.log";
  testutil::WriteText(log, "level=INFO msg=\"Sumbra Server démarré\"\n");
  ASSERT_EQ(::truncate(log.c_str(), kLogRotateSize + 1), 0);
  testutil::WriteText(data + "/server.log.1", "older generation");
  const std::string log_before = ReadText(log);
  struct stat before;
  ASSERT_EQ(::stat(log.c_str(), &before), 0);

  FakePlatform platform;
  platform.under_manager = true;
  ::testing::internal::CaptureStderr();
  ServiceOutcome out = RunAsService(platform, TestConfig(data));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.managed);
  ASSERT_FALSE(out.status);
  const std::string refusal = "ouverture du Core : dossier de données " + data +
                              " déjà utilisé par le processus " + std::to_string(::getpid());
  EXPECT_EQ(out.status.error().Text(), refusal);
  EXPECT_NE(said.find("level=ERROR msg=arrêt err=\"" + refusal + "\""), std::string::npos) << said;
  EXPECT_FALSE(platform.Called("run"));

  struct stat after;
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(ReadText(log) == log_before) << "the first's log changed";
  EXPECT_EQ(ReadText(data + "/server.log.1"), "older generation");
  EXPECT_FALSE(Exists(data + "/tmp"));
}

TEST(RunAsServiceTest, LogsToDataFolderAndUsesItsTemporaryFolder) {
  EnvGuard env({"TMP", "TEMP", "TMPDIR"});
  testutil::TempDir dir;
  std::string data = dir / "new/data";
  FakePlatform platform;
  platform.under_manager = true;
  std::string seen_tmp;
  ServiceOutcome out = RunAsService(platform, TestConfig(data),
                                    [&](const Ctx&, log::Logger& l, const Config& cfg) -> Status {
                                      seen_tmp = std::getenv("TMPDIR");
                                      EXPECT_EQ(seen_tmp, std::getenv("TMP"));
                                      EXPECT_EQ(seen_tmp, std::getenv("TEMP"));
                                      l.Info("au travail");
                                      return Error::Plain("ouverture du Core : base illisible");
                                    });
  EXPECT_TRUE(out.managed);
  EXPECT_TRUE(out.status);  // the manager learns of the failure from the exit code
  EXPECT_EQ(platform.reports.back(), Stopped(1));
  EXPECT_EQ(seen_tmp, data + "/tmp");
  struct stat st;
  ASSERT_EQ(::stat(seen_tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat((data + "/server.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string text = ReadText(data + "/server.log");
  EXPECT_NE(text.find("level=INFO msg=\"au travail\""), std::string::npos) << text;
  EXPECT_NE(text.find("level=ERROR msg=arrêt err=\"ouverture du Core : base illisible\""),
            std::string::npos)
      << text;
}

TEST(RunAsServiceTest, ManagerFailureIsLoggedAndReturned) {
  EnvGuard env({"TMP", "TEMP", "TMPDIR"});
  testutil::TempDir dir;
  FakePlatform platform;
  platform.under_manager = true;
  platform.failures["run"] = Error::Plain("le gestionnaire ne répond pas");
  ServiceOutcome out = RunAsService(platform, TestConfig(dir / "data"));
  EXPECT_TRUE(out.managed);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "le gestionnaire ne répond pas");
  EXPECT_NE(ReadText(dir / "data/server.log")
                .find("level=ERROR msg=service err=\"le gestionnaire ne répond pas\""),
            std::string::npos);
}

TEST(RunAsServiceTest, UnwritableLogEndsTheRun) {
  EnvGuard env({"TMP", "TEMP", "TMPDIR"});
  testutil::TempDir dir;
  ::mkdir((dir / "data").c_str(), 0755);
  ::mkdir((dir / "data/server.log").c_str(), 0755);  // a folder where the log should be
  FakePlatform platform;
  platform.under_manager = true;
  ServiceOutcome out = RunAsService(platform, TestConfig(dir / "data"));
  EXPECT_TRUE(out.managed);
  EXPECT_FALSE(out.status);
  EXPECT_FALSE(platform.Called("run"));
}

}  // namespace
}  // namespace sumbra::server
