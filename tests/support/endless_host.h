// An HTTP host on loopback whose answer never ends, as an internet radio
// station's: each connection gets the scripted head, then the same piece
// again and again until the peer goes. It counts the connections it has
// open, so that a test sees when a client has let go of its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sumbra::testutil {

class EndlessHost {
 public:
  // `head`: the status line and headers, blank line included. `pace`: the
  // time between two pieces; 0 sends as fast as the peer takes them. An
  // empty `piece`: nothing follows the head, and the connection stays open,
  // silent, until the peer goes (a station that stopped sending).
  explicit EndlessHost(std::string head, std::string piece,
                       std::chrono::milliseconds pace = std::chrono::milliseconds(0));
  ~EndlessHost();
  EndlessHost(const EndlessHost&) = delete;
  EndlessHost& operator=(const EndlessHost&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return "http://" + Addr() + path; }

  // The connections open now: accepted and not yet ended by their peer.
  int Open() const { return open_.load(); }

 private:
  void Loop();
  void Serve(int c);

  const std::string head_;
  const std::string piece_;
  const std::chrono::milliseconds pace_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> conns_;  // open, for the stop to end their sends
  std::vector<std::thread> threads_;
  std::thread accepting_;
};

}  // namespace sumbra::testutil
