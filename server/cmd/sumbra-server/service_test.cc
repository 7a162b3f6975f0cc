#include "server/cmd/sumbra-server/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/cmd/sumbra-server/service_fake_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::server {
namespace {

using testing::FakePlatform;
using testutil::Exists;
using testutil::ReadText;
using testutil::WriteText;

// A fake machine whose folders live in a temporary folder.
struct Machine {
  testutil::TempDir dir;
  FakePlatform platform;
  std::string out, err;
  ServiceCommands cmds{platform, Console{[this](std::string_view s) { out += s; },
                                         [this](std::string_view s) { err += s; }}};

  Machine() {
    platform.executable = dir / "download/sumbra-server";
    platform.program_dir = dir / "Program Files/Sumbra Server";
    platform.data_dir = dir / "ProgramData/Sumbra Server";
    ::mkdir((dir / "download").c_str(), 0755);
    WriteText(platform.executable, "new program");
    cmds.poll_interval = std::chrono::milliseconds(1);
    cmds.stop_wait = std::chrono::milliseconds(200);
  }
  std::string Target() const { return platform.program_dir + "/sumbra-server"; }
  void Installed(bool running) {
    ::mkdir((dir / "Program Files").c_str(), 0755);
    ::mkdir(platform.program_dir.c_str(), 0755);
    WriteText(Target(), "old program");
    platform.installed = true;
    platform.settings = {.display_name = "old", .description = "old", .command = {"old"}};
    platform.state = running ? ServiceState::kRunning : ServiceState::kStopped;
  }
};

TEST(ServiceInstallTest, NotElevatedFailsBeforeTouchingAnything) {
  Machine m;
  m.platform.elevated = false;
  Status st = m.cmds.Run("install", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "à lancer en administrateur (clic droit › Exécuter en tant qu'administrateur)");
  EXPECT_EQ(m.platform.calls, std::vector<std::string>{"elevated"});
  EXPECT_FALSE(Exists(m.platform.program_dir));
  EXPECT_FALSE(Exists(m.platform.data_dir));
  // The other commands check first too.
  for (const char* cmd : {"uninstall", "start", "stop"}) {
    Status other = m.cmds.Run(cmd, {});
    ASSERT_FALSE(other) << cmd;
    EXPECT_NE(other.error().Text().find("administrateur"), std::string::npos);
  }
}

TEST(ServiceInstallTest, FreshInstall) {
  Machine m;
  ASSERT_TRUE(m.cmds.Run("install", {"ignored"}));
  EXPECT_EQ(ReadText(m.Target()), "new program");
  EXPECT_FALSE(Exists(m.Target() + ".new"));
  struct stat st;
  ASSERT_EQ(::stat(m.Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(Exists(m.platform.data_dir));

  EXPECT_EQ(m.platform.settings,
            (ServiceSettings{
                .display_name = "Sumbra Server",
                .description = "Bibliothèque musicale et vidéo pour l'app Sumbra (port 7744).",
                .auto_start = true,
                .delayed_start = true,
                .command = {m.Target(), "-data", m.platform.data_dir},
            }));
  ASSERT_TRUE(m.platform.recovery);
  EXPECT_EQ(*m.platform.recovery,
            (Recovery{.restart_delays = {std::chrono::seconds(5), std::chrono::seconds(5),
                                         std::chrono::seconds(30)},
                      .reset_after = std::chrono::seconds(86400)}));
  EXPECT_EQ(m.platform.firewall_rules, std::vector<std::string>{"Sumbra Server " + m.Target()});
  EXPECT_EQ(m.platform.state, ServiceState::kRunning);
  EXPECT_EQ(m.platform.calls,
            (std::vector<std::string>{"elevated", "connect", "executable", "create", "recovery",
                                      "firewall-remove", "firewall-add", "start", "disconnect"}));
  EXPECT_EQ(m.out, "Sumbra Server est installé et démarré.\nProgramme : " + m.Target() +
                       "\nDonnées : " + m.platform.data_dir + "\nJournal : " + m.platform.data_dir +
                       "/server.log\n");
  EXPECT_EQ(m.err, "");
}

TEST(ServiceInstallTest, SecondInstallFromInstalledProgramCopiesNothing) {
  Machine m;
  m.Installed(true);
  m.platform.executable = m.Target();
  ASSERT_TRUE(m.cmds.Run("install", {}));
  EXPECT_EQ(ReadText(m.Target()), "old program");
  EXPECT_FALSE(Exists(m.Target() + ".new"));
  EXPECT_TRUE(m.platform.Called("stop"));
  EXPECT_FALSE(m.platform.Called("create"));
  EXPECT_TRUE(m.platform.Called("write-config"));
  EXPECT_EQ(m.platform.settings.command,
            (std::vector<std::string>{m.Target(), "-data", m.platform.data_dir}));
  EXPECT_EQ(m.platform.settings.display_name, "Sumbra Server");
  EXPECT_EQ(m.platform.state, ServiceState::kRunning);
}

TEST(ServiceInstallTest, InstallFromElsewhereReplacesRunningProgram) {
  Machine m;
  m.Installed(true);
  ASSERT_TRUE(m.cmds.Run("install", {}));
  EXPECT_EQ(ReadText(m.Target()), "new program");
  EXPECT_FALSE(Exists(m.Target() + ".new"));
  // Stopped (and waited for) before the copy, started again after.
  auto& c = m.platform.calls;
  auto stop = std::find(c.begin(), c.end(), "stop");
  auto query = std::find(c.begin(), c.end(), "query");
  auto start = std::find(c.begin(), c.end(), "start");
  ASSERT_NE(stop, c.end());
  EXPECT_LT(stop, query);
  EXPECT_LT(query, start);
  EXPECT_EQ(m.platform.state, ServiceState::kRunning);
}

TEST(ServiceInstallTest, Failures) {
  struct Case {
    std::string fail;
    bool installed;
    std::string want;  // the whole error text
    bool started;      // the service was started again
  } cases[] = {
      {"connect", false, "gestionnaire de services : boom", false},
      {"executable", false, "boom", false},
      {"create", false, "création du service : boom", false},
      {"read-config", true, "mise à jour du service : boom", true},
      {"write-config", true, "mise à jour du service : boom", true},
      {"start", false, "démarrage du service : boom", false},
  };
  for (const auto& c : cases) {
    Machine m;
    if (c.installed) m.Installed(true);
    m.platform.failures[c.fail] = Error::Plain("boom");
    Status st = m.cmds.Run("install", {});
    ASSERT_FALSE(st) << c.fail;
    EXPECT_EQ(st.error().Text(), c.want) << c.fail;
    EXPECT_EQ(m.out, "") << c.fail;
    if (c.started) {
      EXPECT_EQ(m.platform.state, ServiceState::kRunning) << c.fail;
    }
  }
}

// A failed install takes back what it made, newest first: the service it
// created, the program it copied, the folders it created; what was there
// before it ran stays.
TEST(ServiceInstallTest, FailureTakesBackWhatItMade) {
  struct Case {
    std::string fail;
    bool folders_existed;
  } cases[] = {
      {"create", false},
      {"start", false},
      {"create", true},
      {"start", true},
  };
  for (const auto& c : cases) {
    Machine m;
    if (c.folders_existed) {
      ::mkdir((m.dir / "Program Files").c_str(), 0755);
      ::mkdir(m.platform.program_dir.c_str(), 0755);
      ::mkdir((m.dir / "ProgramData").c_str(), 0755);
      ::mkdir(m.platform.data_dir.c_str(), 0755);
    }
    m.platform.failures[c.fail] = Error::Plain("boom");
    ASSERT_FALSE(m.cmds.Run("install", {})) << c.fail;
    EXPECT_FALSE(m.platform.installed) << c.fail;
    EXPECT_TRUE(m.platform.firewall_rules.empty()) << c.fail;
    EXPECT_FALSE(Exists(m.Target())) << c.fail;
    EXPECT_EQ(Exists(m.platform.program_dir), c.folders_existed) << c.fail;
    EXPECT_EQ(Exists(m.dir / "Program Files"), c.folders_existed) << c.fail;
    EXPECT_EQ(Exists(m.platform.data_dir), c.folders_existed) << c.fail;
    EXPECT_EQ(Exists(m.dir / "ProgramData"), c.folders_existed) << c.fail;
    EXPECT_EQ(ReadText(m.platform.executable), "new program");
  }
  // An update of an installed service never removes its program.
  Machine m;
  m.Installed(true);
  m.platform.failures["start"] = Error::Plain("boom");
  ASSERT_FALSE(m.cmds.Run("install", {}));
  EXPECT_TRUE(m.platform.installed);
  EXPECT_TRUE(Exists(m.Target()));
}

TEST(ServiceInstallTest, BestEffortStepsDoNotFailTheInstall) {
  for (const char* fail : {"recovery", "firewall-remove"}) {
    Machine m;
    m.platform.failures[fail] = Error::Plain("boom");
    EXPECT_TRUE(m.cmds.Run("install", {})) << fail;
    EXPECT_EQ(m.err, "") << fail;
  }
  Machine m;
  m.platform.failures["firewall-add"] = Error::Plain("exit status 1");
  m.platform.firewall_output = "  règle refusée\r\n";
  ASSERT_TRUE(m.cmds.Run("install", {}));
  EXPECT_EQ(m.err, "pare-feu : exit status 1 règle refusée\n");
  EXPECT_NE(m.out.find("est installé et démarré"), std::string::npos);
}

TEST(ServiceInstallTest, CopyFailureNamesTheProgramFolder) {
  Machine m;
  // A file where the program folder's parent should be.
  WriteText(m.dir / "Program Files", "not a folder");
  Status st = m.cmds.Run("install", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("copie dans " + m.platform.program_dir + " : "))
      << st.error().Text();
  EXPECT_FALSE(m.platform.Called("create"));
}

TEST(ServiceUninstallTest, RemovesServiceAndProgramKeepsData) {
  Machine m;
  m.Installed(true);
  ::mkdir((m.dir / "ProgramData").c_str(), 0755);
  ::mkdir(m.platform.data_dir.c_str(), 0755);
  m.platform.firewall_rules = {"Sumbra Server"};
  ASSERT_TRUE(m.cmds.Run("uninstall", {}));
  EXPECT_FALSE(m.platform.installed);
  EXPECT_TRUE(m.platform.Called("stop"));
  EXPECT_TRUE(m.platform.firewall_rules.empty());
  EXPECT_FALSE(Exists(m.Target()));
  EXPECT_FALSE(Exists(m.platform.program_dir));
  EXPECT_TRUE(Exists(m.platform.data_dir));
  EXPECT_EQ(m.out, "Sumbra Server est désinstallé. Les données restent dans " +
                       m.platform.data_dir + ".\n");
}

TEST(ServiceUninstallTest, FromInstalledProgramLeavesRemovalToPlatform) {
  Machine m;
  m.Installed(false);
  m.platform.executable = m.Target();
  ASSERT_TRUE(m.cmds.Run("uninstall", {}));
  EXPECT_TRUE(m.platform.Called("remove-running " + m.platform.program_dir));
  EXPECT_TRUE(Exists(m.Target()));  // the fake leaves it, as a reboot would
}

TEST(ServiceUninstallTest, NotInstalledStillCleansUpAndFailedDeletion) {
  Machine m;
  ASSERT_TRUE(m.cmds.Run("uninstall", {}));
  EXPECT_FALSE(m.platform.Called("delete"));
  EXPECT_NE(m.out.find("est désinstallé"), std::string::npos);

  Machine n;
  n.Installed(false);
  n.platform.failures["delete"] = Error::Plain("accès refusé");
  Status st = n.cmds.Run("uninstall", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "suppression du service : accès refusé");
  EXPECT_TRUE(Exists(n.Target()));
}

TEST(ServiceControlTest, StartAndStop) {
  Machine m;
  Status st = m.cmds.Run("start", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "le service n'est pas installé (sumbra-server install)");
  st = m.cmds.Run("stop", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "le service n'est pas installé (sumbra-server install)");

  m.Installed(false);
  EXPECT_TRUE(m.cmds.Run("stop", {}));  // already stopped: at once
  EXPECT_FALSE(m.platform.Called("query"));
  ASSERT_TRUE(m.cmds.Run("start", {}));
  EXPECT_EQ(m.platform.state, ServiceState::kRunning);
  ASSERT_TRUE(m.cmds.Run("stop", {}));
  EXPECT_EQ(m.platform.state, ServiceState::kStopped);

  // The manager's error comes back unchanged.
  m.platform.failures["start"] = Error::Plain("le service est désactivé");
  st = m.cmds.Run("start", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "le service est désactivé");
  m.platform.failures["connect"] = Error::Plain("refusé");
  st = m.cmds.Run("stop", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refusé");
}

TEST(ServiceControlTest, StopGivesUpAfterTheWaitAndOnAFailedQuery) {
  Machine m;
  m.Installed(true);
  m.platform.stopping_queries = -1;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.cmds.Run("stop", {}));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, m.cmds.stop_wait);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(m.platform.state, ServiceState::kStopPending);

  Machine n;
  n.Installed(true);
  n.platform.stopping_queries = -1;
  n.platform.failures["query"] = Error::Plain("boom");
  n.cmds.stop_wait = std::chrono::seconds(60);
  EXPECT_TRUE(n.cmds.Run("stop", {}));
  EXPECT_EQ(std::count(n.platform.calls.begin(), n.platform.calls.end(), "query"), 1);
}

TEST(ServiceCommandTest, UnknownName) {
  Machine m;
  Status st = m.cmds.Run("restart", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "commande inconnue : restart (install, uninstall, start, stop)");
  EXPECT_TRUE(m.platform.calls.empty());
}

TEST(CopyFileTest, ReplacesThroughNewFile) {
  testutil::TempDir dir;
  WriteText(dir / "src", "fresh");
  WriteText(dir / "dst", "stale");
  WriteText(dir / "dst.new", "left over");
  ASSERT_TRUE(CopyFile(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadText(dir / "dst"), "fresh");
  EXPECT_FALSE(Exists(dir / "dst.new"));

  Status st = CopyFile(dir / "missing", dir / "dst");
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadText(dir / "dst"), "fresh");
  // A folder in place of the target: the move fails and nothing is left behind.
  ::mkdir((dir / "folder").c_str(), 0755);
  WriteText(dir / "folder/x", "");
  ASSERT_FALSE(CopyFile(dir / "src", dir / "folder"));
  EXPECT_FALSE(Exists(dir / "folder.new"));
}

}  // namespace
}  // namespace sumbra::server
