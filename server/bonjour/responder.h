// A small mDNS responder for exactly one service, so that the client app finds
// the server on the local network: it answers queries for the service,
// announces it at start and when its TXT record changes, and says goodbye
// when it stops. It does not browse and keeps no cache.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/netif/netif.h"
#include "server/bonjour/message.h"

namespace sumbra::bonjour {

using InterfaceMap = std::map<int, std::array<uint8_t, 4>>;  // index → IPv4 address

// The interfaces to announce on, out of a given list: up, multicast, neither
// loopback nor point-to-point, not named like a virtual adapter, and holding a
// private IPv4 address (the first one is used).
InterfaceMap SelectInterfaces(const std::vector<netif::SystemInterface>& list);
// The same over the system's interfaces; empty when they cannot be listed.
InterfaceMap Interfaces();

class Responder {
 public:
  // Opens the socket on port 5353 (shared with any other responder of the
  // machine), joins the mDNS group on each interface and starts answering
  // and the three announcements (at 0, 1 and 3 s).
  static Result<std::unique_ptr<Responder>> Start(const std::string& instance,
                                                  const std::string& host, uint16_t port,
                                                  std::map<std::string, std::string> txt);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Replaces the TXT record and announces the new record set once.
  void Update(std::map<std::string, std::string> txt);
  // Stops answering, sends the goodbye (every record with TTL 0) and closes
  // the socket. Later calls do nothing; safe from any thread.
  void Close();

  const InterfaceMap& interfaces() const { return ifaces_; }

 private:
  Responder() = default;
  void Announce();
  void Serve();
  // The record set on every interface; nothing once closed unless `goodbye`.
  void Send(std::optional<uint32_t> ttl, bool goodbye = false);
  // Selects the outgoing interface and sends one message to the group.
  void SendMulticast(int index, const std::vector<uint8_t>& msg);
  Service Snapshot();

  io::UniqueFd fd_;
  io::UniqueFd wake_;  // eventfd: readable once closed, ends the answering task
  InterfaceMap ifaces_;

  std::mutex mu_;  // guards service_
  Service service_;

  // Held from the choice of outgoing interface to the end of the send, and
  // while `closed_` is set, so no announcement follows the goodbye.
  std::mutex send_mu_;
  bool closed_ = false;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::once_flag close_once_;

  std::thread serve_thread_;
  std::thread announce_thread_;
  std::mutex updates_mu_;
  std::vector<std::thread> updates_;
};

}  // namespace sumbra::bonjour
