#include "server/cmd/sumbra-server/service_systemd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/base/io.h"
#include "server/cmd/sumbra-server/service.h"
#include "tests/support/testutil.h"

namespace sumbra::server {
namespace {

using testutil::Exists;
using testutil::ReadText;
using testutil::WriteText;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UnitArgTest, QuotingRoundTrips) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"/opt/sumbra-server/sumbra-server", "\"/opt/sumbra-server/sumbra-server\""},
      {"/var/lib/Sumbra Server", "\"/var/lib/Sumbra Server\""},
      {"100% \"vrai\"", "\"100%% \\\"vrai\\\"\""},
      {"$HOME\\x", "\"$$HOME\\\\x\""},
      {"ligne\nsuivante\t", "\"ligne\\x0asuivante\\x09\""},
      {"Données", "\"Données\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteUnitArg(c.arg), c.quoted);
    auto back = SplitUnitArgs("\"/bin/x\" " + c.quoted + "  " + c.quoted);
    ASSERT_TRUE(back) << c.quoted;
    EXPECT_EQ(*back, (std::vector<std::string>{"/bin/x", c.arg, c.arg}));
  }
  EXPECT_EQ(*SplitUnitArgs("/bin/x -data /srv"),
            (std::vector<std::string>{"/bin/x", "-data", "/srv"}));
  for (const char* bad : {"\"open", "\"x\\", "\"\\x4\""}) EXPECT_FALSE(SplitUnitArgs(bad)) << bad;
}

TEST(UnitFileTest, TextAndBack) {
  ServiceSettings s{
      .display_name = "Sumbra Server",
      .description = "Bibliothèque musicale et vidéo pour l'app Sumbra (port 7744).",
      .auto_start = true,
      .delayed_start = true,
      .command = {"/opt/sumbra-server/sumbra-server", "-data", "/var/lib/Sumbra Server"},
  };
  EXPECT_EQ(UnitFileText(s),
            "# Sumbra Server\n"
            "[Unit]\n"
            "Description=Bibliothèque musicale et vidéo pour l'app Sumbra (port 7744).\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/sumbra-server/sumbra-server\" \"-data\" \"/var/lib/Sumbra Server\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  auto back = ParseUnitFile(UnitFileText(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  s.auto_start = s.delayed_start = false;
  EXPECT_EQ(*ParseUnitFile(UnitFileText(s)), s);
  EXPECT_FALSE(ParseUnitFile("[Unit]\nDescription=x\n"));
}

TEST(SystemdPlatformTest, Folders) {
  testutil::TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  std::string rel = "pf";
  std::string abs = "/srv/programmes";
  struct Case {
    const std::string* program_files;
    const std::string* program_data;
    std::string program_dir;
    std::string data_dir;
  } cases[] = {
      {nullptr, nullptr, "/opt/sumbra-server", "/var/lib/Sumbra Server"},
      {&abs, &abs, "/srv/programmes/Sumbra Server", "/srv/programmes/Sumbra Server"},
      {&rel, &rel, dir / "pf/Sumbra Server", dir / "pf/Sumbra Server"},
  };
  for (const auto& c : cases) {
    ScopedEnv pf("ProgramFiles", c.program_files);
    ScopedEnv pd("ProgramData", c.program_data);
    SystemdPlatform p;
    EXPECT_EQ(p.ProgramDir(), c.program_dir);
    EXPECT_EQ(p.DefaultDataDir(), c.data_dir);
  }
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(SystemdPlatformTest, InheritedInvocationIdIsNotAService) {
  std::string id = "0123456789abcdef0123456789abcdef";
  ScopedEnv env("INVOCATION_ID", &id);
  EXPECT_FALSE(SystemdPlatform().StartedByManager());  // our parent is not the manager
}

// A machine with a stand-in systemctl first on PATH that records its calls
// and keeps the unit's state in a file.
struct StubMachine {
  testutil::TempDir dir;
  std::string path_value;
  std::string out, err;
  std::unique_ptr<ScopedEnv> path, program_files, program_data;
  SystemdPlatform platform;
  std::unique_ptr<ServiceCommands> cmds;

  explicit StubMachine(bool root = true)
      : platform(SystemdOptions{.unit_dir = dir / "etc/systemd/system",
                                .elevated = [root] { return root; },
                                .executable = dir / "build/sumbra-server"}) {
    ::mkdir((dir / "bin").c_str(), 0755);
    WriteText(dir / "bin/systemctl",
              "#!/bin/sh\n"
              "d=" +
                  testutil::ShellQuote(dir.path()) +
                  "\n"
                  "echo \"$*\" >> \"$d/calls\"\n"
                  "state=$(cat \"$d/state\" 2>/dev/null || echo inactive)\n"
                  "case \"$1\" in\n"
                  "  is-active) echo \"$state\"; [ \"$state\" = active ];;\n"
                  "  start) [ -f \"$d/fail-start\" ] && { cat \"$d/fail-start\"; exit 1; }\n"
                  "         echo active > \"$d/state\";;\n"
                  "  stop) echo inactive > \"$d/state\";;\n"
                  "  daemon-reload) if [ -f \"$d/no-systemd\" ]; then cat \"$d/no-systemd\"; exit "
                  "1; fi;;\n"
                  "esac\n");
    ::chmod((dir / "bin/systemctl").c_str(), 0755);
    path_value = dir / "bin:/usr/bin:/bin";
    path = std::make_unique<ScopedEnv>("PATH", &path_value);
    std::string pf = dir / "programs", pd = dir / "data";
    program_files = std::make_unique<ScopedEnv>("ProgramFiles", &pf);
    program_data = std::make_unique<ScopedEnv>("ProgramData", &pd);
    ::mkdir((dir / "build").c_str(), 0755);
    WriteText(dir / "build/sumbra-server", "#!/bin/sh\n");
    cmds = std::make_unique<ServiceCommands>(platform,
                                             Console{[this](std::string_view s) { out += s; },
                                                     [this](std::string_view s) { err += s; }});
    cmds->poll_interval = std::chrono::milliseconds(10);
  }
  std::string Calls() { return Exists(dir / "calls") ? ReadText(dir / "calls") : ""; }
  std::string Unit() { return dir / "etc/systemd/system/SumbraServer.service"; }
  std::string Program() { return dir / "programs/Sumbra Server/sumbra-server"; }
  std::string Data() { return dir / "data/Sumbra Server"; }
};

TEST(SystemdServiceTest, InstallWritesUnitEnablesAndStarts) {
  StubMachine m;
  Status st = m.cmds->Run("install", {});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(m.Calls(),
            "daemon-reload\n"
            "enable SumbraServer.service\n"
            "daemon-reload\n"
            "start SumbraServer.service\n");
  EXPECT_EQ(ReadText(m.Unit()), UnitFileText({
                                    .display_name = "Sumbra Server",
                                    .description = kServiceDescription,
                                    .auto_start = true,
                                    .delayed_start = true,
                                    .command = {m.Program(), "-data", m.Data()},
                                }));
  EXPECT_EQ(ReadText(m.Unit() + ".d/recovery.conf"),
            "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=on-failure\nRestartSec=5s\n");
  EXPECT_EQ(ReadText(m.Program()), "#!/bin/sh\n");
  struct stat st_prog;
  ASSERT_EQ(::stat(m.Program().c_str(), &st_prog), 0);
  EXPECT_EQ(st_prog.st_mode & 0777, 0755u);
  EXPECT_TRUE(Exists(m.Data()));
  EXPECT_EQ(m.out, "Sumbra Server est installé et démarré.\nProgramme : " + m.Program() +
                       "\nDonnées : " + m.Data() + "\nJournal : " + m.Data() + "/server.log\n");
  EXPECT_EQ(m.err, "");  // no firewall step here

  // Again, from the installed program: stopped, rewritten, started.
  std::remove((m.dir / "calls").c_str());
  m.platform = SystemdPlatform(SystemdOptions{.unit_dir = m.dir / "etc/systemd/system",
                                              .elevated = [] { return true; },
                                              .executable = m.Program()});
  st = m.cmds->Run("install", {});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(m.Calls(),
            "is-active SumbraServer.service\n"
            "stop --no-block SumbraServer.service\n"
            "is-active SumbraServer.service\n"
            "daemon-reload\n"
            "enable SumbraServer.service\n"
            "daemon-reload\n"
            "start SumbraServer.service\n");
}

TEST(SystemdServiceTest, UninstallStopsDisablesRemovesAndKeepsData) {
  StubMachine m;
  ASSERT_TRUE(m.cmds->Run("install", {}));
  WriteText(m.Data() + "/sumbra.db", "données");
  std::remove((m.dir / "calls").c_str());
  m.out.clear();
  ASSERT_TRUE(m.cmds->Run("uninstall", {}));
  EXPECT_EQ(m.Calls(),
            "is-active SumbraServer.service\n"
            "stop --no-block SumbraServer.service\n"
            "is-active SumbraServer.service\n"
            "disable SumbraServer.service\n"
            "daemon-reload\n");
  EXPECT_FALSE(Exists(m.Unit()));
  EXPECT_FALSE(Exists(m.Unit() + ".d"));
  EXPECT_FALSE(Exists(m.Program()));
  EXPECT_FALSE(Exists(m.dir / "programs/Sumbra Server"));
  EXPECT_EQ(ReadText(m.Data() + "/sumbra.db"), "données");
  EXPECT_EQ(m.out, "Sumbra Server est désinstallé. Les données restent dans " + m.Data() + ".\n");
}

TEST(SystemdServiceTest, ControlAndErrors) {
  StubMachine m;
  Status st = m.cmds->Run("start", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "le service n'est pas installé (sumbra-server install)");
  EXPECT_EQ(m.Calls(), "");

  ASSERT_TRUE(m.cmds->Run("install", {}));
  ASSERT_TRUE(m.cmds->Run("stop", {}));
  std::remove((m.dir / "calls").c_str());
  ASSERT_TRUE(m.cmds->Run("stop", {}));  // already stopped: no stop sent
  EXPECT_EQ(m.Calls(), "is-active SumbraServer.service\n");

  WriteText(m.dir / "fail-start", "Job for SumbraServer.service failed.\n");
  st = m.cmds->Run("start", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "systemctl start SumbraServer.service : exit status 1 : Job for SumbraServer.service "
            "failed.");

  StubMachine user(false);
  st = user.cmds->Run("install", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "à lancer en administrateur (clic droit › Exécuter en tant qu'administrateur)");
  EXPECT_FALSE(Exists(user.Unit()));
  EXPECT_FALSE(Exists(user.Program()));
}

TEST(SystemdServiceTest, FailedCreationLeavesNoUnit) {
  StubMachine m;
  WriteText(m.dir / "no-systemd", "System has not been booted with systemd as init system.\n");
  Status st = m.cmds->Run("install", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "création du service : systemctl daemon-reload : exit status 1 : System has not been "
            "booted with systemd as init system.");
  EXPECT_FALSE(Exists(m.Unit()));
  EXPECT_EQ(m.out, "");
}

// A handler that raises SIGTERM at itself, as systemd does to stop a unit.
struct SelfStop : ServiceHandler {
  std::vector<ServiceStatus> reports;
  std::optional<uint32_t> Execute(const std::vector<std::string>& args,
                                  std::shared_ptr<ControlInbox> requests,
                                  StatusSink& status) override {
    status.Report({.state = ServiceState::kRunning, .accepts_stop = true});
    ::kill(::getpid(), SIGTERM);
    auto ev = requests->Next();
    EXPECT_EQ(ev.control, Control::kStop);
    status.Report({.state = ServiceState::kStopPending});
    return 1;
  }
};

TEST(SystemdPlatformTest, RunServiceTakesSigtermAndNotifies) {
  testutil::TempDir dir;
  std::string sock = dir / "notify";
  io::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ScopedEnv env("NOTIFY_SOCKET", &sock);

  SelfStop handler;
  auto code = SystemdPlatform().RunService("SumbraServer", handler);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);  // the exit status tells systemd to restart it
  std::vector<std::string> got;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd.Get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) got.emplace_back(buf, n);
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

}  // namespace
}  // namespace sumbra::server
