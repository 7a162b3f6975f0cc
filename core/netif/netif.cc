/*
 * Lists the network interfaces and picks the private IPv4 address to use on the LAN. Find passes
 * the results of List and DefaultRouteAddress to Choose, which makes no system calls of its own.
 * Addresses stay in network byte order from the kernel's structures to the IPv4 arrays, so they
 * are copied byte by byte without swapping. System failures show up as an empty list or nullopt,
 * not as an error.
 */
#include "core/netif/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "core/base/io.h"

namespace sumbra::netif {
namespace {

// Names of wired and wireless adapters; a private address on one of them is
// the LAN address whatever the routing says.
bool IsPhysical(std::string_view name) {
  // Prefixes are compared with case, so "eth0" matches and "Ethernet" does not.
  return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

// Tunnels, bridges and the adapters of virtual machines and containers: their
// private addresses are not reachable from the LAN.
bool IsVirtual(std::string_view name) {
  // Only the start of a name counts: "tun" does not cover "utun", which needs its own entry, and
  // the dash in "br-" leaves a name like "br0" out.
  static constexpr std::string_view kPrefixes[] = {"utun",    "tun",   "tap",       "bridge",
                                                   "docker",  "veth",  "br-",       "vmnet",
                                                   "vboxnet", "virbr", "tailscale", "zt"};
  for (auto p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// A documentation address (TEST-NET-1): routed like any outside address, and
// connecting a UDP socket to it sends nothing.
constexpr IPv4 kProbeAddress = {192, 0, 2, 1};
constexpr uint16_t kProbePort = 9;

}  // namespace

std::string FormatIPv4(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::optional<IPv4> ParseIPv4(std::string_view text) {
  IPv4 ip{};
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      p++;
    }
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    // At most three digits are taken, so "01" reads as 1 but "0001" is refused. from_chars accepts
    // neither a leading space nor a sign for an unsigned value, and 256 parses but fails the range
    // check.
    if (ec != std::errc() || next == p || next - p > 3 || v > 255) return std::nullopt;
    ip[i] = static_cast<uint8_t>(v);
    p = next;
  }
  if (p != end) return std::nullopt;
  return ip;
}

bool IsPrivate(const IPv4& ip) {
  // The mask keeps the top four bits of the second byte, which are 16 for 16 to 31: 31 & 0xF0 is
  // 16, 32 & 0xF0 is 32.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

Address Address::V4(const IPv4& ip) {
  Address a;
  std::copy(ip.begin(), ip.end(), a.bytes.begin());
  return a;
}

Address Address::V6(const std::array<uint8_t, 16>& b) {
  Address a;
  a.v6 = true;
  a.bytes = b;
  return a;
}

std::optional<IPv4> Address::ToV4() const {
  if (!v6) return IPv4{bytes[0], bytes[1], bytes[2], bytes[3]};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Only the mapped prefix, ten zero bytes and two of 0xFF, leads to an IPv4 address in the last
  // four bytes.
  if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) != 0) return std::nullopt;
  return IPv4{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::vector<SystemInterface> List() {
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return {};
  // getifaddrs gives one entry per address, so an interface can come up several times. The map
  // gathers them under one index and yields them in index order.
  std::map<int, SystemInterface> by_index;
  for (struct ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    unsigned index = ::if_nametoindex(ifa->ifa_name);
    if (index == 0) continue;  // gone since the listing
    SystemInterface& si = by_index[static_cast<int>(index)];
    si.name = ifa->ifa_name;
    si.index = static_cast<int>(index);
    si.up = (ifa->ifa_flags & IFF_UP) != 0;
    si.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    si.pointToPoint = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
    si.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
    // The entry is already recorded with its flags, so an interface without an address is still
    // listed.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
      IPv4 ip;
      std::memcpy(ip.data(), &sin.sin_addr.s_addr, 4);
      si.addresses.push_back(Address::V4(ip));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ifa->ifa_addr, sizeof sin6);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6.sin6_addr, 16);
      si.addresses.push_back(Address::V6(b));
    }
  }
  ::freeifaddrs(head);
  std::vector<SystemInterface> out;
  out.reserve(by_index.size());
  for (auto& [index, si] : by_index) out.push_back(std::move(si));
  return out;
}

std::optional<IPv4> DefaultRouteAddress() {
  io::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbePort);
  std::memcpy(&to.sin_addr.s_addr, kProbeAddress.data(), 4);
  // On a UDP socket connect only fixes the peer and, with it, the route and the local address. It
  // fails when no route leads there.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  IPv4 ip;
  std::memcpy(ip.data(), &local.sin_addr.s_addr, 4);
  return ip;
}

std::optional<Interface> Choose(const std::vector<SystemInterface>& interfaces,
                                const std::optional<IPv4>& default_route) {
  std::optional<Interface> first;
  std::optional<Interface> routed;
  for (const SystemInterface& si : interfaces) {
    // A point-to-point link is skipped by its flag, whatever its name.
    if (!si.up || si.loopback || si.pointToPoint) continue;
    for (const Address& a : si.addresses) {
      std::optional<IPv4> ip = a.ToV4();
      if (!ip || !IsPrivate(*ip)) continue;
      Interface cand{*ip, si.index, si.name};
      // Returns at once, even past an earlier candidate on the default route: with bond0 routed
      // and wlp3s0 after it, wlp3s0 is chosen.
      if (IsPhysical(si.name)) return cand;
      if (IsVirtual(si.name)) continue;
      // Virtual names were skipped above, so a default route through one of them does not count.
      if (!routed && default_route && *default_route == *ip) routed = cand;
      if (!first) first = cand;
    }
  }
  return routed ? routed : first;
}

std::optional<Interface> Find() { return Choose(List(), DefaultRouteAddress()); }

}  // namespace sumbra::netif
