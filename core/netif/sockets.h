// Sockets on the local-network interface, tied to it by their local address:
// what renderer discovery and the LAN server open. Without an interface
// (none found) they use all addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/netif/netif.h"

namespace sumbra::netif {

struct UDPAddr {
  IPv4 ip{};
  uint16_t port = 0;
};

// An IPv4 UDP socket shared by its owner and the tasks it hands it to (a
// Repeat). Close() wakes a blocked receive and makes every later call fail;
// the descriptor itself is released with the last reference, so no thread
// can ever use a number the system has given to another file.
class UDPSocket {
 public:
  // Adopts an open datagram socket.
  explicit UDPSocket(io::UniqueFd fd);
  UDPSocket(const UDPSocket&) = default;
  UDPSocket& operator=(const UDPSocket&) = default;

  Status SendTo(std::span<const uint8_t> data, const UDPAddr& to) const;
  // Waits for one datagram (longer ones are cut to the buffer); io::Closed()
  // once the socket is closed, also when that happens during the wait.
  Result<size_t> Receive(std::span<uint8_t> buf, UDPAddr* from) const;
  Result<UDPAddr> LocalAddr() const;
  void Close() const;
  bool Closed() const;
  // Waits for d, or less when the socket is closed meanwhile; true when closed.
  bool WaitClosed(std::chrono::milliseconds d) const;
  // For socket options the callers set themselves (multicast groups).
  int Fd() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A UDP socket on the interface's address (all addresses without one) and a
// port the system chooses.
Result<UDPSocket> ListenUDP(const std::optional<Interface>& ifc);

// A listening TCP socket on the interface's address (all addresses without
// one) and the port (0: the system chooses).
Result<io::UniqueFd> ListenPort(const std::optional<Interface>& ifc, uint16_t port);

// A TCP connection to `to` that leaves from the interface's address.
Result<io::UniqueFd> Dial(const std::optional<Interface>& ifc, const UDPAddr& to,
                          std::chrono::milliseconds timeout);

// Sends every packet once, in order, and returns the first failure. When all
// went out, a background task sends the list again every 500 ms until a send
// fails; closing the socket ends it.
Status Repeat(const UDPSocket& sock, const UDPAddr& to, std::vector<std::vector<uint8_t>> packets);

}  // namespace sumbra::netif
