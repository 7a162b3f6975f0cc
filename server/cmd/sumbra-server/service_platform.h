// What the service commands and the service run need of the machine's service
// manager, behind one interface: systemd on Linux, an in-memory fake in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace sumbra::server {

enum class ServiceState { kStopped, kStartPending, kRunning, kStopPending };

// A request of the service manager to a running service.
enum class Control { kStop, kShutdown, kInterrogate, kOther };

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  bool accepts_stop = false;  // stop and shutdown are accepted
  // Set when the service stops with a service-specific exit code.
  std::optional<uint32_t> exit_code;

  bool operator==(const ServiceStatus&) const = default;
};

// How a service is registered with the manager.
struct ServiceSettings {
  std::string display_name;
  std::string description;
  bool auto_start = false;
  bool delayed_start = false;        // started once the machine (and its network) is up
  std::vector<std::string> command;  // the program's path, then its arguments

  bool operator==(const ServiceSettings&) const = default;
};

// Restart delays after the first, second, third and later failures, and the
// time without failure after which the count starts again.
struct Recovery {
  std::vector<std::chrono::seconds> restart_delays;
  std::chrono::seconds reset_after{0};

  bool operator==(const Recovery&) const = default;
};

// Requests from the manager and the end of the service's own work, as one
// queue, so that the control loop waits on both at once.
class ControlInbox {
 public:
  // From the manager's side.
  void Send(Control c);
  // From the service's worker, once, when its work has ended.
  void Finish(Status result);

  struct Event {
    std::optional<Control> control;  // a request, or
    std::optional<Status> finished;  // the end of the work
  };
  // Waits for the next request or for the end of the work (delivered once).
  Event Next();
  // Waits at most `d` for the end of the work; true when it has ended.
  bool WaitFinished(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Control> controls_;
  std::optional<Status> result_;
  bool result_taken_ = false;
};

// Where a running service reports its state.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

// The code a service hands to the manager.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs until the service should stop; returns the service-specific exit
  // code, if any.
  virtual std::optional<uint32_t> Execute(const std::vector<std::string>& args,
                                          std::shared_ptr<ControlInbox> requests,
                                          StatusSink& status) = 0;
};

// An open connection to the service manager, closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual bool Exists(const std::string& name) = 0;
  virtual Status Create(const std::string& name, const ServiceSettings& settings) = 0;
  virtual Result<ServiceSettings> ReadConfig(const std::string& name) = 0;
  virtual Status WriteConfig(const std::string& name, const ServiceSettings& settings) = 0;
  virtual Status SetRecovery(const std::string& name, const Recovery& recovery) = 0;
  virtual Status Start(const std::string& name) = 0;
  // Asks the service to stop without waiting; fails when the manager
  // refuses (the service is not running, for instance).
  virtual Status SendStop(const std::string& name) = 0;
  virtual Result<ServiceState> Query(const std::string& name) = 0;
  virtual Status Delete(const std::string& name) = 0;
};

class ServicePlatform {
 public:
  virtual ~ServicePlatform() = default;

  // Whether this process may manage services.
  virtual bool Elevated() = 0;
  virtual Result<std::unique_ptr<ServiceManager>> Connect() = 0;

  // The running program's own path.
  virtual Result<std::string> Executable() = 0;
  // The folder the program is installed in, and its file name there.
  virtual std::string ProgramDir() = 0;
  virtual std::string ProgramFileName() = 0;
  // The data folder of the installed service.
  virtual std::string DefaultDataDir() = 0;
  // Whether two cleaned paths name the same file, as this system compares names.
  virtual bool SamePath(const std::string& a, const std::string& b) = 0;

  // The inbound firewall rule for the program. Where the system has no
  // firewall tool these succeed and do nothing. `output` receives what the
  // tool said.
  virtual Status RemoveFirewallRule(const std::string& rule) = 0;
  virtual Status AddFirewallRule(const std::string& rule, const std::string& program,
                                 std::string* output) = 0;

  // Removes the program folder with the running program in it, as far as the
  // system allows while it runs; errors are ignored.
  virtual void RemoveRunningProgram(const std::string& program_dir,
                                    const std::string& program_file) = 0;

  // Whether this process was started by the service manager.
  virtual bool StartedByManager() = 0;
  // Hands the handler to the manager and waits until the service has
  // stopped. Returns the exit code the process should end with.
  virtual Result<int> RunService(const std::string& name, ServiceHandler& handler) = 0;
};

// The platform of the machine the program was built for.
ServicePlatform& NativePlatform();

}  // namespace sumbra::server
