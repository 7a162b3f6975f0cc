// The service platform on Linux: a systemd system unit managed through
// `systemctl`, root as the one who may manage it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "server/cmd/sumbra-server/service_platform.h"

namespace sumbra::server {

struct SystemdOptions {
  // Where unit files of the local administrator live.
  std::string unit_dir = "/etc/systemd/system";
  // Who may manage services; root when not set.
  std::function<bool()> elevated;
  // The running program; /proc/self/exe when empty.
  std::string executable;
};

class SystemdPlatform : public ServicePlatform {
 public:
  explicit SystemdPlatform(SystemdOptions opts = {}) : opts_(std::move(opts)) {}

  bool Elevated() override;
  Result<std::unique_ptr<ServiceManager>> Connect() override;
  Result<std::string> Executable() override;
  std::string ProgramDir() override;
  std::string ProgramFileName() override { return "sumbra-server"; }
  std::string DefaultDataDir() override;
  bool SamePath(const std::string& a, const std::string& b) override;
  // Linux servers have no one firewall tool to speak to: nothing to do.
  Status RemoveFirewallRule(const std::string& rule) override { return Ok(); }
  Status AddFirewallRule(const std::string& rule, const std::string& program,
                         std::string* output) override {
    return Ok();
  }
  void RemoveRunningProgram(const std::string& program_dir,
                            const std::string& program_file) override;
  bool StartedByManager() override;
  Result<int> RunService(const std::string& name, ServiceHandler& handler) override;

 private:
  SystemdOptions opts_;
};

// The unit file of a service, and back (for the fields the unit carries).
std::string UnitFileText(const ServiceSettings& s);
Result<ServiceSettings> ParseUnitFile(std::string_view text);
// The drop-in that carries the restart policy.
std::string RecoveryDropIn(const Recovery& r);

// One argument of ExecStart=, quoted so that systemd reads it back unchanged
// (no word splitting, specifier or variable expansion).
std::string QuoteUnitArg(std::string_view arg);
// The arguments of an ExecStart= value made of QuoteUnitArg pieces.
Result<std::vector<std::string>> SplitUnitArgs(std::string_view line);

}  // namespace sumbra::server
