// The machine's local-network interface: which one renderers on the LAN can
// reach us through, and sockets tied to it by their local address. The choice
// is a pure function over a list of interfaces so that it can be tested
// without a network; Find() feeds it the system's list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sumbra::netif {

using IPv4 = std::array<uint8_t, 4>;

// Dotted decimal form ("192.168.1.20").
std::string FormatIPv4(const IPv4& ip);
// Parses dotted decimal; nothing for anything else.
std::optional<IPv4> ParseIPv4(std::string_view text);
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool IsPrivate(const IPv4& ip);

// One address of an interface as the system reports it.
struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 hold an IPv4 address

  static Address V4(const IPv4& ip);
  static Address V6(const std::array<uint8_t, 16>& b);
  // The IPv4 address, also for an IPv4-mapped IPv6 one (::ffff:a.b.c.d).
  std::optional<IPv4> ToV4() const;
};

// One interface of the system with the flags the choice looks at.
struct SystemInterface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  bool multicast = false;
  std::vector<Address> addresses;
};

// The chosen interface.
struct Interface {
  IPv4 IP{};
  int Index = 0;
  std::string Name;
};

// The system's interfaces in index order with their addresses; empty when
// they cannot be listed.
std::vector<SystemInterface> List();

// The local address the system would use for the default route, found by
// "connecting" a UDP socket to a documentation address (no packet is sent).
std::optional<IPv4> DefaultRouteAddress();

// The choice over a given list: the first private IPv4 address on an
// Ethernet or Wi-Fi interface (names "en", "eth", "wl"), else one that is not
// virtual, preferring the default-route address.
std::optional<Interface> Choose(const std::vector<SystemInterface>& interfaces,
                                const std::optional<IPv4>& default_route);

// The choice over the system's interfaces.
std::optional<Interface> Find();

}  // namespace sumbra::netif
