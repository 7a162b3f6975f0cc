// The outbound guard: every address a user, a feed or a device chooses is
// fetched through a client that has one. It refuses to connect to this
// machine (loopback, the unspecified address, any of its own addresses on
// every port), to link-local addresses and to multicast,
// IPv4-mapped forms included. It checks the address a connection actually
// uses, after name resolution, before connecting and again before every
// request (redirects and reused connections included), so that neither a
// name nor a redirect can lead a request back into the machine. Private LAN
// ranges stay allowed: radios and podcasts on a home network are normal.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/base/result.h"

struct sockaddr;

namespace sumbra::httpclient {

// Whether an IP address (text, IPv6 without brackets) is of a refused kind;
// false for text that is no IP address.
bool RefusedKind(std::string_view ip);

class Guard {
 public:
  // This machine's server listens on `port`, on any of its addresses. The
  // guard refuses those addresses on every port: a port added changes no
  // answer of Check.
  void AddOwnPort(int port);
  // Tests only: one address and port ("127.0.0.1:8080", "[::1]:80") that
  // stays allowed although the rules refuse it, for a fake on loopback.
  void AllowForTests(std::string ip_port);

  // "net.forbiddenAddress" when a connection to the IP address and port is
  // refused; Ok otherwise.
  Status Check(std::string_view ip, int port) const;
  Status Check(const sockaddr* address) const;
  // The target of a request sent through a proxy, as its address names it:
  // "localhost" and its subdomains, and addresses of a refused kind.
  Status CheckName(std::string_view host, int port) const;

 private:
  mutable std::mutex mu_;
  std::set<int> ports_;
  std::set<std::string> allowed_;
};

}  // namespace sumbra::httpclient
