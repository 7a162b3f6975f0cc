#include "server/cmd/sumbra-server/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "core/base/io.h"
#include "core/base/text.h"
#include "server/cmd/sumbra-server/files.h"

namespace sumbra::server {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotElevated =
    "à lancer en administrateur (clic droit › Exécuter en tant qu'administrateur)";
constexpr const char* kNotInstalled = "le service n'est pas installé (sumbra-server install)";

Error Wrap(const std::string& prefix, const Error& cause) {
  return Error::Wrapping(prefix + " : " + cause.Text(), cause);
}

std::string Clean(const std::string& p) { return fs::path(p).lexically_normal().string(); }

}  // namespace

Console Console::Std() {
  return Console{
      [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
      },
      [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
      },
  };
}

Status ServiceCommands::Run(const std::string& name, const std::vector<std::string>& args) {
  if (name == "install") return Install();
  if (name == "uninstall") return Uninstall();
  if (name == "start") return Control(true);
  if (name == "stop") return Control(false);
  return Error::Plain("commande inconnue : " + name + " (install, uninstall, start, stop)");
}

Result<std::unique_ptr<ServiceManager>> ServiceCommands::Open(bool for_install) {
  if (!platform_.Elevated()) return Error::Plain(kNotElevated);
  auto m = platform_.Connect();
  if (!m && for_install) return Wrap("gestionnaire de services", m.error());
  return m;
}

std::string ServiceCommands::InstalledProgram() {
  return PathJoin(platform_.ProgramDir(), platform_.ProgramFileName());
}

bool ServiceCommands::RunningInstalledProgram() {
  auto self = platform_.Executable();
  return self && platform_.SamePath(Clean(*self), Clean(InstalledProgram()));
}

void ServiceCommands::StopService(ServiceManager& m, const std::string& name) {
  if (!m.SendStop(name)) return;
  auto deadline = std::chrono::steady_clock::now() + stop_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(poll_interval);
    auto state = m.Query(name);
    if (!state || *state == ServiceState::kStopped) return;
  }
}

// What a failed install made, taken back newest first, so that a failure
// leaves the machine as it found it: folders only when this install created
// them (and only while empty), never a folder or program that was there before.
class InstallUndo {
 public:
  ~InstallUndo() {
    if (done_) return;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Folders(const std::vector<std::string>& created) {
    for (const std::string& dir : created) Add([dir] { ::rmdir(dir.c_str()); });
  }
  void Keep() { done_ = true; }

 private:
  std::vector<std::function<void()>> steps_;
  bool done_ = false;
};

Status ServiceCommands::Install() {
  auto m = Open(true);
  if (!m) return m.error();
  ServiceManager& mgr = **m;
  InstallUndo undo;

  // A running service holds its program file; stop it before replacing it.
  bool exists = mgr.Exists(kServiceName);
  if (exists) StopService(mgr, kServiceName);

  std::string dir = platform_.ProgramDir();
  std::string target = InstalledProgram();
  auto self = platform_.Executable();
  if (!self) return self.error();
  if (!platform_.SamePath(Clean(*self), Clean(target))) {
    std::vector<std::string> made;
    Status st = MkdirAll(dir, 0755, &made);
    undo.Folders(made);
    struct stat before;
    bool had_program = ::lstat(target.c_str(), &before) == 0;
    if (st) st = CopyFile(*self, target);
    if (st && !had_program) undo.Add([target] { ::unlink(target.c_str()); });
    if (!st) return Wrap("copie dans " + dir, st.error());
  }

  std::string data = platform_.DefaultDataDir();
  std::vector<std::string> made_data;
  Status made = MkdirAll(data, 0755, &made_data);
  undo.Folders(made_data);
  if (!made) return made;

  ServiceSettings want{
      .display_name = kServiceDisplayName,
      .description = kServiceDescription,
      .auto_start = true,
      .delayed_start = true,
      .command = {target, "-data", data},
  };
  if (!exists) {
    if (Status st = mgr.Create(kServiceName, want); !st) {
      return Wrap("création du service", st.error());
    }
    undo.Add([&mgr] { (void)mgr.Delete(kServiceName); });
  } else {
    auto cur = mgr.ReadConfig(kServiceName);
    Status st = cur ? Ok() : Status(cur.error());
    if (st) {
      ServiceSettings updated = *cur;
      updated.display_name = want.display_name;
      updated.description = want.description;
      updated.auto_start = want.auto_start;
      updated.delayed_start = want.delayed_start;
      updated.command = want.command;
      st = mgr.WriteConfig(kServiceName, updated);
    }
    if (!st) {
      (void)mgr.Start(kServiceName);  // leave it as it was: running
      return Wrap("mise à jour du service", st.error());
    }
  }

  (void)mgr.SetRecovery(kServiceName,
                        Recovery{
                            .restart_delays = {std::chrono::seconds(5), std::chrono::seconds(5),
                                               std::chrono::seconds(30)},
                            .reset_after = std::chrono::seconds(86400),
                        });

  (void)platform_.RemoveFirewallRule(kFirewallRule);
  std::string output;
  if (Status st = platform_.AddFirewallRule(kFirewallRule, target, &output); !st) {
    console_.err("pare-feu : " + st.error().Text() + " " + std::string(TrimSpace(output)) + "\n");
  } else if (!exists) {
    undo.Add([this] { (void)platform_.RemoveFirewallRule(kFirewallRule); });
  }

  if (Status st = mgr.Start(kServiceName); !st) return Wrap("démarrage du service", st.error());
  undo.Keep();
  console_.out(std::string("Sumbra Server est installé et démarré.\n") + "Programme : " + target +
               "\n" + "Données : " + data + "\n" + "Journal : " + PathJoin(data, kLogFile) + "\n");
  return Ok();
}

Status ServiceCommands::Uninstall() {
  auto m = Open(false);
  if (!m) return m.error();
  ServiceManager& mgr = **m;

  if (mgr.Exists(kServiceName)) {
    StopService(mgr, kServiceName);
    if (Status st = mgr.Delete(kServiceName); !st) {
      return Wrap("suppression du service", st.error());
    }
  }
  (void)platform_.RemoveFirewallRule(kFirewallRule);

  std::string dir = platform_.ProgramDir();
  std::string target = InstalledProgram();
  if (RunningInstalledProgram()) {
    platform_.RemoveRunningProgram(dir, target);
  } else {
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());  // only goes when empty
  }
  console_.out("Sumbra Server est désinstallé. Les données restent dans " +
               platform_.DefaultDataDir() + ".\n");
  return Ok();
}

Status ServiceCommands::Control(bool start) {
  auto m = Open(false);
  if (!m) return m.error();
  ServiceManager& mgr = **m;
  if (!mgr.Exists(kServiceName)) return Error::Plain(kNotInstalled);
  if (start) return mgr.Start(kServiceName);
  StopService(mgr, kServiceName);
  return Ok();
}

Status ServiceCommand(const std::string& name, const std::vector<std::string>& args) {
  ServiceCommands cmds(NativePlatform(), Console::Std());
  return cmds.Run(name, args);
}

Status CopyFile(const std::string& source, const std::string& target) {
  io::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Error::Sys("open", source, errno);
  std::string tmp = target + ".new";
  io::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!out.Valid()) return Error::Sys("open", tmp, errno);
  ::fchmod(out.Get(), 0755);

  Status st = CopyBytes(in.Get(), source, out.Get(), tmp);
  if (st && ::fsync(out.Get()) != 0) st = Error::Sys("sync", tmp, errno);
  if (::close(out.Release()) != 0 && st) st = Error::Sys("close", tmp, errno);
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = Error::Sys("rename", tmp, errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace sumbra::server
