#include "server/cmd/sumbra-server/service_systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/io.h"
#include "core/base/safe_write.h"
#include "core/base/text.h"
#include "server/cmd/sumbra-server/files.h"
#include "server/cmd/sumbra-server/process.h"
#include "server/cmd/sumbra-server/signal_watch.h"

namespace sumbra::server {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNetworkUp = "network-online.target";
constexpr const char* kBootTarget = "multi-user.target";

std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : def;
}

std::string Absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

Status Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  auto r = RunProgramChecked(args);
  if (!r) return r.error();
  return Ok();
}

class SystemdManager : public ServiceManager {
 public:
  explicit SystemdManager(std::string unit_dir) : dir_(std::move(unit_dir)) {}

  bool Exists(const std::string& name) override {
    std::error_code ec;
    return fs::exists(UnitPath(name), ec);
  }

  Status Create(const std::string& name, const ServiceSettings& s) override {
    Status st = WriteConfig(name, s);
    if (!st) {
      // Not created means no unit left behind for the next install to trip on.
      std::error_code ec;
      fs::remove(UnitPath(name), ec);
    }
    return st;
  }

  Result<ServiceSettings> ReadConfig(const std::string& name) override {
    auto text = io::ReadFile(UnitPath(name), 1 << 20);
    if (!text) return text.error();
    return ParseUnitFile(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  }

  Status WriteConfig(const std::string& name, const ServiceSettings& s) override {
    if (Status st = MkdirAll(dir_, 0755); !st) return st;
    if (Status st = WriteText(UnitPath(name), UnitFileText(s)); !st) return st;
    if (Status st = Systemctl({"daemon-reload"}); !st) return st;
    return Systemctl({s.auto_start ? "enable" : "disable", Unit(name)});
  }

  Status SetRecovery(const std::string& name, const Recovery& r) override {
    std::string dir = UnitPath(name) + ".d";
    if (Status st = MkdirAll(dir, 0755); !st) return st;
    if (Status st = WriteText(PathJoin(dir, "recovery.conf"), RecoveryDropIn(r)); !st) return st;
    return Systemctl({"daemon-reload"});
  }

  Status Start(const std::string& name) override { return Systemctl({"start", Unit(name)}); }

  Status SendStop(const std::string& name) override {
    auto state = Query(name);
    if (!state) return state.error();
    if (*state == ServiceState::kStopped) return Error::Plain(Unit(name) + " ne tourne pas");
    return Systemctl({"stop", "--no-block", Unit(name)});
  }

  Result<ServiceState> Query(const std::string& name) override {
    // is-active prints the state and exits non-zero for every state but
    // "active": the printed word is the answer.
    auto r = RunProgram({"systemctl", "is-active", Unit(name)});
    if (!r) return r.error();
    std::string state(TrimSpace(r->output));
    if (state == "active" || state == "reloading") return ServiceState::kRunning;
    if (state == "activating") return ServiceState::kStartPending;
    if (state == "deactivating") return ServiceState::kStopPending;
    if (state == "inactive" || state == "failed") return ServiceState::kStopped;
    return Error::Plain("systemctl is-active " + Unit(name) + " : état inconnu « " + state + " »");
  }

  Status Delete(const std::string& name) override {
    if (Status st = Systemctl({"disable", Unit(name)}); !st) return st;
    std::error_code ec;
    fs::remove_all(UnitPath(name) + ".d", ec);
    if (!fs::remove(UnitPath(name), ec) && ec)
      return Error::Sys("remove", UnitPath(name), ec.value());
    return Systemctl({"daemon-reload"});
  }

 private:
  static std::string Unit(const std::string& name) { return name + ".service"; }
  std::string UnitPath(const std::string& name) const { return PathJoin(dir_, Unit(name)); }

  static Status WriteText(const std::string& path, const std::string& text) {
    return io::ReplaceFile(
        io::SystemFileSystem(), path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
        io::SafeWriteOptions{.temp = io::TempName::Suffix(".tmp"), .mode = 0644});
  }

  std::string dir_;
};

// State reports as systemd's readiness notifications (Type=notify).
class NotifySink : public StatusSink {
 public:
  void Report(const ServiceStatus& s) override {
    if (s.state == ServiceState::kRunning) Notify("READY=1");
    if (s.state == ServiceState::kStopPending) Notify("STOPPING=1");
  }

 private:
  static void Notify(std::string_view message) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
    io::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return;
    ::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  }
};

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

}  // namespace

bool SystemdPlatform::Elevated() { return opts_.elevated ? opts_.elevated() : ::geteuid() == 0; }

Result<std::unique_ptr<ServiceManager>> SystemdPlatform::Connect() {
  return std::unique_ptr<ServiceManager>(std::make_unique<SystemdManager>(opts_.unit_dir));
}

Result<std::string> SystemdPlatform::Executable() {
  if (!opts_.executable.empty()) return opts_.executable;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::Sys("readlink", "/proc/self/exe", ec.value());
  return p.string();
}

std::string SystemdPlatform::ProgramDir() {
  const char* pf = std::getenv("ProgramFiles");
  if (pf != nullptr && *pf != '\0') return PathJoin(Absolute(pf), "Sumbra Server");
  return "/opt/sumbra-server";
}

// The unit runs with the same absolute folder the installer created,
// whatever the service's own environment and working folder.
std::string SystemdPlatform::DefaultDataDir() {
  return PathJoin(Absolute(EnvOr("ProgramData", "/var/lib")), "Sumbra Server");
}

bool SystemdPlatform::SamePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// A running program's file can be unlinked on Linux: the folder goes at once.
void SystemdPlatform::RemoveRunningProgram(const std::string& program_dir,
                                           const std::string& program_file) {
  std::error_code ec;
  fs::remove(program_file, ec);
  fs::remove_all(program_dir, ec);
}

// systemd gives each service an INVOCATION_ID, and a system service's parent
// is the manager itself; a shell started from some service inherits the
// first but not the second.
bool SystemdPlatform::StartedByManager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id != nullptr && *id != '\0' && ::getppid() == 1;
}

Result<int> SystemdPlatform::RunService(const std::string& name, ServiceHandler& handler) {
  auto inbox = std::make_shared<ControlInbox>();
  NotifySink sink;
  std::optional<uint32_t> code;
  {
    // systemd asks a service to stop, for a stop and at shutdown alike, with SIGTERM.
    SignalWatch watch([inbox] { inbox->Send(Control::kStop); });
    code = handler.Execute({name}, inbox, sink);
  }
  // The exit status is how systemd learns of a failure and applies Restart=.
  return code ? static_cast<int>(*code) : 0;
}

std::string QuoteUnitArg(std::string_view arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Result<std::vector<std::string>> SplitUnitArgs(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  auto bad = [&] { return Error::Plain("ExecStart= illisible : " + std::string(line)); };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    bool quoted = line[i] == '"';
    if (quoted) ++i;
    std::string arg;
    for (;;) {
      if (i >= line.size()) {
        if (quoted) return bad();
        break;
      }
      char c = line[i];
      if (quoted && c == '"') {
        ++i;
        break;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
        arg += c;
        i += 2;
      } else if (c == '\\') {
        if (i + 1 >= line.size()) return bad();
        char e = line[i + 1];
        if (e == 'x') {
          if (i + 3 >= line.size() || hex(line[i + 2]) < 0 || hex(line[i + 3]) < 0) return bad();
          arg += static_cast<char>(hex(line[i + 2]) * 16 + hex(line[i + 3]));
          i += 4;
        } else {
          arg += e;
          i += 2;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string UnitFileText(const ServiceSettings& s) {
  std::string cmd;
  for (const auto& a : s.command) {
    if (!cmd.empty()) cmd += ' ';
    cmd += QuoteUnitArg(a);
  }
  std::string t = "# " + s.display_name + "\n[Unit]\nDescription=" + s.description + "\n";
  if (s.delayed_start) {
    t += std::string("Wants=") + kNetworkUp + "\nAfter=" + kNetworkUp + "\n";
  }
  t += "\n[Service]\nType=notify\nExecStart=" + cmd + "\n";
  if (s.auto_start) t += std::string("\n[Install]\nWantedBy=") + kBootTarget + "\n";
  return t;
}

Result<ServiceSettings> ParseUnitFile(std::string_view text) {
  ServiceSettings s;
  for (std::string_view line : Split(text, "\n")) {
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key)) return std::nullopt;
      return line.substr(key.size());
    };
    if (s.display_name.empty() && line.starts_with("# ")) {
      s.display_name = line.substr(2);
    } else if (auto v = value("Description=")) {
      s.description = *v;
    } else if (auto v = value("After=")) {
      s.delayed_start = v->find(kNetworkUp) != std::string_view::npos;
    } else if (auto v = value("WantedBy=")) {
      s.auto_start = !v->empty();
    } else if (auto v = value("ExecStart=")) {
      auto args = SplitUnitArgs(*v);
      if (!args) return args.error();
      s.command = std::move(*args);
    }
  }
  if (s.command.empty()) return Error::Plain("unité sans ExecStart=");
  return s;
}

// systemd keeps one restart delay: the first one is kept, and systemd never
// stops restarting, as the last delay of the list repeats for ever. Longer
// delays for later failures and the reset of the count have no equivalent
// before systemd 254.
std::string RecoveryDropIn(const Recovery& r) {
  std::string t = "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=on-failure\n";
  if (!r.restart_delays.empty()) t += "RestartSec=" + Seconds(r.restart_delays.front()) + "\n";
  return t;
}

ServicePlatform& NativePlatform() {
  static SystemdPlatform platform;
  return platform;
}

}  // namespace sumbra::server
