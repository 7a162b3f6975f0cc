// The service commands (install, uninstall, start, stop) and the run of the
// server under the service manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/log.h"
#include "core/base/result.h"
#include "server/cmd/sumbra-server/config.h"
#include "server/cmd/sumbra-server/service_platform.h"

namespace sumbra::server {

inline constexpr const char* kServiceName = "SumbraServer";
inline constexpr const char* kServiceDisplayName = "Sumbra Server";
inline constexpr const char* kServiceDescription =
    "Bibliothèque musicale et vidéo pour l'app Sumbra (port 7744).";
inline constexpr const char* kFirewallRule = "Sumbra Server";
inline constexpr const char* kLogFile = "server.log";
inline constexpr const char* kOldLogFile = "server.log.1";
inline constexpr const char* kServiceTempDir = "tmp";
// A log larger than this is moved aside when the service starts.
inline constexpr int64_t kLogRotateSize = 10 * 1024 * 1024;

// Where the commands print.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static Console Std();
};

// The four commands against one platform.
class ServiceCommands {
 public:
  ServiceCommands(ServicePlatform& platform, Console console)
      : platform_(platform), console_(std::move(console)) {}

  // "install", "uninstall", "start" or "stop"; the arguments are not used.
  Status Run(const std::string& name, const std::vector<std::string>& args);
  Status Install();
  Status Uninstall();
  // start (true) or stop (false).
  Status Control(bool start);
  // Asks the service to stop and waits until it has, at most stop_wait.
  void StopService(ServiceManager& m, const std::string& name);

  std::chrono::milliseconds poll_interval{300};
  std::chrono::milliseconds stop_wait{20000};

 private:
  Result<std::unique_ptr<ServiceManager>> Open(bool for_install);
  std::string InstalledProgram();
  bool RunningInstalledProgram();

  ServicePlatform& platform_;
  Console console_;
};

// The service commands of this machine, printing on the standard streams.
Status ServiceCommand(const std::string& name, const std::vector<std::string>& args);

// Copies a file through "<target>.new" and a rename, so that the target is
// never half-written (the new file is executable: it is the program).
Status CopyFile(const std::string& source, const std::string& target);

using RunFunc = std::function<Status(const Ctx&, log::Logger&, const Config&)>;

// The handler given to the service manager: runs the server until the
// manager asks it to stop.
class Service : public ServiceHandler {
 public:
  Service(Config cfg, std::shared_ptr<log::Logger> logger, RunFunc run = Run)
      : cfg_(std::move(cfg)), logger_(std::move(logger)), run_(std::move(run)) {}

  std::optional<uint32_t> Execute(const std::vector<std::string>& args,
                                  std::shared_ptr<ControlInbox> requests,
                                  StatusSink& status) override;

  // How long a stop waits for the server to close before reporting stopped.
  std::chrono::milliseconds stop_wait{15000};

 private:
  Config cfg_;
  std::shared_ptr<log::Logger> logger_;
  RunFunc run_;
};

struct ServiceOutcome {
  bool managed = false;  // started by the service manager
  Status status;         // what ended the service run
  int exit_code = 0;     // the process's exit code when status is ok
};

// When the process was started by the service manager, runs the server as
// that service to its end, logging to server.log in the data folder.
ServiceOutcome RunAsService(ServicePlatform& platform, const Config& cfg, RunFunc run = Run);

}  // namespace sumbra::server
