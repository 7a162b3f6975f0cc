// An in-memory service platform for tests: elevation, one service present or
// not, failures injected by call, control requests sent to a running service
// and the state reports it makes, recorded.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "server/cmd/sumbra-server/service_platform.h"

namespace sumbra::server::testing {

class FakePlatform : public ServicePlatform {
 public:
  // What the machine looks like.
  bool elevated = true;
  bool under_manager = false;
  std::string executable = "/home/admin/sumbra-server";
  std::string program_dir = "/opt/Sumbra Server";
  std::string data_dir = "/var/lib/Sumbra Server";

  // The one service the manager knows, when present.
  bool installed = false;
  ServiceSettings settings;
  std::optional<Recovery> recovery;
  ServiceState state = ServiceState::kStopped;
  // Queries after a stop request that still see the service stopping; -1:
  // it never stops.
  int stopping_queries = 1;

  // A call named here fails with that error: "connect", "executable",
  // "create", "read-config", "write-config", "recovery", "start", "stop",
  // "query", "delete", "firewall-remove", "firewall-add", "run".
  std::map<std::string, Error> failures;
  std::string firewall_output;

  // Requests sent to a running service, each after its delay from the start.
  std::vector<std::pair<std::chrono::milliseconds, Control>> requests;

  // What happened.
  std::vector<std::string> calls;
  std::vector<ServiceStatus> reports;
  std::vector<std::string> firewall_rules;

  bool Called(const std::string& name) const {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }

  bool Elevated() override {
    calls.push_back("elevated");
    return elevated;
  }

  Result<std::unique_ptr<ServiceManager>> Connect() override {
    if (Status st = Call("connect"); !st) return st.error();
    return std::unique_ptr<ServiceManager>(std::make_unique<Manager>(*this));
  }

  Result<std::string> Executable() override {
    if (Status st = Call("executable"); !st) return st.error();
    return executable;
  }
  std::string ProgramDir() override { return program_dir; }
  std::string ProgramFileName() override { return "sumbra-server"; }
  std::string DefaultDataDir() override { return data_dir; }
  bool SamePath(const std::string& a, const std::string& b) override { return a == b; }

  Status RemoveFirewallRule(const std::string& rule) override {
    if (Status st = Call("firewall-remove"); !st) return st;
    // Entries are "<rule> <program>" as AddFirewallRule records them, or the bare rule name.
    std::erase_if(firewall_rules,
                  [&](const std::string& r) { return r == rule || r.starts_with(rule + " "); });
    return Ok();
  }
  Status AddFirewallRule(const std::string& rule, const std::string& program,
                         std::string* output) override {
    *output = firewall_output;
    if (Status st = Call("firewall-add"); !st) return st;
    firewall_rules.push_back(rule + " " + program);
    return Ok();
  }

  void RemoveRunningProgram(const std::string& dir, const std::string& file) override {
    calls.push_back("remove-running " + dir);
  }

  bool StartedByManager() override { return under_manager; }

  Result<int> RunService(const std::string& name, ServiceHandler& handler) override {
    if (Status st = Call("run"); !st) return st.error();
    auto inbox = std::make_shared<ControlInbox>();
    std::thread sender([inbox, reqs = requests] {
      auto start = std::chrono::steady_clock::now();
      for (const auto& [delay, c] : reqs) {
        std::this_thread::sleep_until(start + delay);
        inbox->Send(c);
      }
    });
    Sink sink(*this);
    std::optional<uint32_t> code = handler.Execute({name}, inbox, sink);
    sender.join();
    // The manager learns the exit code from the stopped report; the process
    // itself ends normally.
    sink.Report({.state = ServiceState::kStopped, .exit_code = code});
    return 0;
  }

 private:
  Status Call(const std::string& name) {
    calls.push_back(name);
    auto it = failures.find(name);
    if (it != failures.end()) return it->second;
    return Ok();
  }

  class Sink : public StatusSink {
   public:
    explicit Sink(FakePlatform& p) : p_(p) {}
    void Report(const ServiceStatus& s) override {
      std::lock_guard lock(mu_);
      p_.reports.push_back(s);
    }

   private:
    FakePlatform& p_;
    std::mutex mu_;
  };

  class Manager : public ServiceManager {
   public:
    explicit Manager(FakePlatform& p) : p_(p) {}
    ~Manager() override { p_.calls.push_back("disconnect"); }

    bool Exists(const std::string& name) override { return p_.installed; }
    Status Create(const std::string& name, const ServiceSettings& s) override {
      if (Status st = p_.Call("create"); !st) return st;
      p_.installed = true;
      p_.settings = s;
      return Ok();
    }
    Result<ServiceSettings> ReadConfig(const std::string& name) override {
      if (Status st = p_.Call("read-config"); !st) return st.error();
      return p_.settings;
    }
    Status WriteConfig(const std::string& name, const ServiceSettings& s) override {
      if (Status st = p_.Call("write-config"); !st) return st;
      p_.settings = s;
      return Ok();
    }
    Status SetRecovery(const std::string& name, const Recovery& r) override {
      if (Status st = p_.Call("recovery"); !st) return st;
      p_.recovery = r;
      return Ok();
    }
    Status Start(const std::string& name) override {
      if (Status st = p_.Call("start"); !st) return st;
      p_.state = ServiceState::kRunning;
      return Ok();
    }
    Status SendStop(const std::string& name) override {
      if (Status st = p_.Call("stop"); !st) return st;
      if (p_.state != ServiceState::kRunning) return Error::Plain("le service ne tourne pas");
      p_.state = ServiceState::kStopPending;
      left_ = p_.stopping_queries;
      return Ok();
    }
    Result<ServiceState> Query(const std::string& name) override {
      if (Status st = p_.Call("query"); !st) return st.error();
      if (p_.state == ServiceState::kStopPending && left_ >= 0 && left_-- == 0) {
        p_.state = ServiceState::kStopped;
      }
      return p_.state;
    }
    Status Delete(const std::string& name) override {
      if (Status st = p_.Call("delete"); !st) return st;
      p_.installed = false;
      return Ok();
    }

   private:
    FakePlatform& p_;
    int left_ = 0;
  };
};

}  // namespace sumbra::server::testing
