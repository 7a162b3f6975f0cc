#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace sumbra::testutil {
namespace {

// Stops every process left inside the namespace (a daemon a test started
// there, or a command it gave up on), this program excepted.
void KillInside(const std::string& name) {
  std::istringstream pids(RunCommand("ip netns pids " + ShellQuote(name) + " 2>/dev/null").out);
  for (long pid; pids >> pid;) {
    if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// The namespaces of test programs that died before removing theirs (a crash,
// a time-out's kill): what runs inside is stopped and the name removed. Their
// names end in "-<pid>-<n>" with the pid of a program that no longer exists.
void RemoveOrphans() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/run/netns", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("sumbra-")) continue;
    size_t last = name.rfind('-');
    size_t before =
        last == std::string::npos || last == 0 ? std::string::npos : name.rfind('-', last - 1);
    if (before == std::string::npos) continue;
    long pid = std::strtol(name.c_str() + before + 1, nullptr, 10);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    KillInside(name);
    RunCommand("ip netns del " + ShellQuote(name) + " 2>/dev/null");
  }
}

}  // namespace

bool CanMakeNetNs() { return ::geteuid() == 0 && HaveTool("ip"); }

NetNs::NetNs(const std::string& tag) {
  static std::atomic<int> seq{0};
  name_ = "sumbra-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  if (!CanMakeNetNs()) {
    error_ = "network namespaces need root and iproute2";
    return;
  }
  static std::once_flag orphans;
  std::call_once(orphans, RemoveOrphans);
  CommandResult r = RunCommand("ip netns add " + ShellQuote(name_) + " 2>&1");
  if (r.exit_code != 0) {
    error_ = "ip netns add: " + r.out;
    return;
  }
  made_ = true;
  ok_ = true;
  r = Exec("ip link set lo up");
  if (r.exit_code != 0) {
    error_ = "lo up: " + r.out;
    ok_ = false;
  }
}

NetNs::~NetNs() {
  if (!made_) return;
  KillInside(name_);
  RunCommand("ip netns del " + ShellQuote(name_) + " 2>/dev/null");
}

std::string NetNs::Prefix() const { return "ip netns exec " + ShellQuote(name_) + " "; }

CommandResult NetNs::Exec(const std::string& command) const {
  return RunCommand(Prefix() + "sh -c " + ShellQuote(command) + " 2>&1");
}

void NetNs::Run(const std::function<void()>& fn) const {
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // Running fn outside the namespace could send onto the real network:
    // stop the test program instead.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    fn();
  });
  t.join();
}

std::string LinkVeth(const NetNs& a, const std::string& a_if, const std::string& a_cidr,
                     const NetNs& b, const std::string& b_if, const std::string& b_cidr) {
  // Made inside a so that no interface ever appears in the machine's own namespace.
  const std::string steps[][2] = {
      {"a", "ip link add " + a_if + " type veth peer name " + b_if + " netns " + b.name()},
      {"a", "ip addr add " + a_cidr + " dev " + a_if},
      {"b", "ip addr add " + b_cidr + " dev " + b_if},
      {"a", "ip link set " + a_if + " up"},
      {"b", "ip link set " + b_if + " up"},
  };
  for (const auto& s : steps) {
    CommandResult r = (s[0] == "a" ? a : b).Exec(s[1]);
    if (r.exit_code != 0) return s[1] + ": " + r.out;
  }
  return "";
}

TestLAN::TestLAN() : server_("lan-server"), devices_("lan-devices") {
  if (!server_.ok()) {
    error_ = server_.error();
    return;
  }
  if (!devices_.ok()) {
    error_ = devices_.error();
    return;
  }
  error_ = LinkVeth(server_, "eth0", std::string(kServerIP) + "/24", devices_, "eth1",
                    std::string(kDeviceIP) + "/24");
  if (!error_.empty()) return;
  for (const auto& [ns, dev] : {std::pair{&server_, "eth0"}, std::pair{&devices_, "eth1"}}) {
    CommandResult r = ns->Exec(std::string("ip route add 224.0.0.0/4 dev ") + dev);
    if (r.exit_code != 0) {
      error_ = "multicast route: " + r.out;
      return;
    }
  }
}

std::string TestLAN::AddDeviceAddress(const std::string& ip) const {
  CommandResult r = devices_.Exec("ip addr add " + ip + "/24 dev eth1");
  return r.exit_code == 0 ? "" : r.out;
}

}  // namespace sumbra::testutil
