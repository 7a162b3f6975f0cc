// Network namespaces for tests that need interfaces or multicast: whatever
// such a test sends stays inside namespaces it made itself and never reaches
// the machine's real network. Needs root and `ip`; tests skip otherwise.
#pragma once

#include <functional>
#include <string>

#include "tests/support/testutil.h"

namespace sumbra::testutil {

// Whether this process may make network namespaces (root and iproute2).
bool CanMakeNetNs();

// A network namespace named "sumbra-<tag>-<pid>-<n>", made with `ip netns add`
// (loopback up) and removed with its interfaces when the object goes away;
// processes still running inside are killed then. The first one a program
// makes also removes the namespaces that dead test programs left behind.
class NetNs {
 public:
  explicit NetNs(const std::string& tag);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  // False (with the reason in error()) when the namespace could not be made.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // Runs a shell command inside the namespace; standard error joins the output.
  CommandResult Exec(const std::string& command) const;
  // `ip netns exec <name>` plus a space, to prefix commands run in the background.
  std::string Prefix() const;
  // Runs fn on a thread that has entered the namespace and waits for it.
  // Sockets fn opens, and threads it starts, belong to the namespace.
  void Run(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool made_ = false;
  bool ok_ = false;
  std::string error_;
};

// Links two namespaces with a veth pair: interface a_if (address a_cidr, such
// as "10.99.0.1/24") in a, b_if in b; both up. Names like "eth0" let code that
// skips virtual-looking names ("veth…") see an ordinary adapter. Returns the
// failing command's output, or "" on success.
std::string LinkVeth(const NetNs& a, const std::string& a_if, const std::string& a_cidr,
                     const NetNs& b, const std::string& b_if, const std::string& b_cidr);

// The test LAN of the discovery and renderer tests: a server namespace
// ("eth0" 10.77.0.1/24) and a device namespace ("eth1" 10.77.0.2/24, more
// addresses added for more devices), linked by one veth pair, with a route
// for 224.0.0.0/4 on both ends so that multicast that sets no option of its
// own (SSDP, mDNS) follows it. Nothing sent there leaves the two namespaces.
class TestLAN {
 public:
  TestLAN();
  TestLAN(const TestLAN&) = delete;
  TestLAN& operator=(const TestLAN&) = delete;

  // False (with the reason in error()) when the LAN could not be made;
  // tests skip then.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const NetNs& server() const { return server_; }
  const NetNs& devices() const { return devices_; }
  // Adds an address ("10.77.0.3") to the device side; "" or the failure.
  std::string AddDeviceAddress(const std::string& ip) const;

  static constexpr const char* kServerIP = "10.77.0.1";
  static constexpr const char* kDeviceIP = "10.77.0.2";

 private:
  NetNs server_;
  NetNs devices_;
  std::string error_;
};

}  // namespace sumbra::testutil
