// The outbound guard: every address a user, a feed or a device chooses is
// fetched through a client that has one. It refuses loopback, the
// unspecified address, link-local addresses and multicast, IPv4-mapped forms
// included, and this machine's own addresses on every port but those the
// administrator opened (`AllowLocalServices`) and, for a guard made by
// `ForDevices`, those opened to one renderer found running on this machine,
// for that renderer's requests alone. It checks
// the address a connection actually uses, after name resolution, before
// connecting and again before every request (redirects and reused
// connections included), so that neither a name nor a redirect can lead a
// request back into the machine. Private LAN ranges stay allowed: radios and
// podcasts on a home network are normal.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

struct sockaddr;

namespace sumbra::httpclient {

// Whether an IP address (text, IPv6 without brackets) is of a refused kind;
// false for text that is no IP address.
bool RefusedKind(std::string_view ip);

// This machine's addresses, as IP texts; an error when they cannot be read.
using AddressReader = std::function<Result<std::vector<std::string>>()>;
// The system's list of them (every address of every interface).
Result<std::vector<std::string>> MachineAddresses();

// "host:port" entries separated by commas, each host an IP address (IPv6 in
// brackets), as `SUMBRA_LOCAL_SERVICES` names them; blanks around entries are
// dropped. Each entry comes back as "ip:port" in the guard's own spelling.
// A malformed entry, or one of a kind that stays refused whatever is
// allowed (loopback, link-local, multicast), is an error naming it.
Result<std::vector<std::string>> ParseLocalServices(std::string_view list);
// The entries of `services` (ParseLocalServices's spelling) whose address is
// none of `machine` (MachineAddresses): an opening there opens nothing, as
// any other machine's address is reached without one.
std::vector<std::string> ServicesElsewhere(const std::vector<std::string>& services,
                                           const std::vector<std::string>& machine);

class Guard {
 public:
  // How long a reading of this machine's addresses is kept when nothing
  // said they changed.
  static constexpr std::chrono::seconds kRereadAfter{5};

  // Reads this machine's addresses from the system: once, then again when
  // the kernel reports a change of them or after kRereadAfter.
  Guard();
  // Reads them through `read`, again after `reread` (tests: a fixed list, a
  // failing one).
  explicit Guard(AddressReader read, std::chrono::nanoseconds reread = kRereadAfter);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Services of this machine that anyone's request may reach, entries as
  // ParseLocalServices gives them. An entry of a refused kind stays refused.
  void AllowLocalServices(const std::vector<std::string>& ip_ports);

  // A guard for the renderers: this guard's rules, addresses and allowed
  // services, plus the openings AllowDevice adds to it alone. It must not
  // outlive this guard.
  std::unique_ptr<Guard> ForDevices() const;
  // Opens an address and port of this machine at which a renderer running
  // on it is reached (its description, a control address on the same host,
  // a Cast receiver's port) to the requests made for that renderer alone:
  // `device` names it as those requests do (Request::device, Check), and
  // another device's requests stay refused there. Kept only by a guard made
  // by ForDevices and only for this machine's addresses (another machine
  // needs no opening): the last kMaxDevices openings, one made again
  // counting as the newest. Refused kinds stay refused.
  void AllowDevice(std::string_view device, std::string_view ip, int port);
  static constexpr size_t kMaxDevices = 256;

  // Tests only: one address and port ("127.0.0.1:8080", "[::1]:80") that
  // stays allowed although the rules refuse it, for a fake on loopback.
  void AllowForTests(std::string ip_port);

  // "net.forbiddenAddress" when a connection to the IP address and port is
  // refused; Ok otherwise. A request made for a device (`device` not empty)
  // may also reach what was opened to that device. When this machine's
  // addresses cannot be read, any address might be one of them: every one
  // is refused.
  Status Check(std::string_view ip, int port, std::string_view device = {}) const;
  Status Check(const sockaddr* address, std::string_view device = {}) const;
  // The target of a request sent through a proxy, as its address names it:
  // "localhost" and its subdomains, and addresses of a refused kind.
  Status CheckName(std::string_view host, int port, std::string_view device = {}) const;

 private:
  struct Addresses;
  // An endpoint ("ip:port", the guard's spelling) opened to one device.
  using Opening = std::pair<std::string, std::string>;  // device, endpoint
  Guard(const Guard* base, std::shared_ptr<Addresses> own);
  // Whether "ip:port" is allowed by a test, an administrator or, on a
  // device guard, an opening of the device.
  bool allowedForTests(const std::string& where) const;
  bool allowedService(const std::string& where, std::string_view device) const;

  const Guard* base_ = nullptr;  // the guard a device guard extends
  std::shared_ptr<Addresses> own_;
  mutable std::mutex mu_;
  std::set<std::string> allowed_;   // GUARDED_BY(mu_)
  std::set<std::string> services_;  // GUARDED_BY(mu_)
  bool devices_on_ = false;
  std::list<Opening> opened_;                                 // GUARDED_BY(mu_); oldest first
  std::map<Opening, std::list<Opening>::iterator> openings_;  // GUARDED_BY(mu_)
};

}  // namespace sumbra::httpclient
