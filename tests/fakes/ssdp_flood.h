// Hostile devices for tests: they answer every SSDP search for renderers
// with a flood of distinct description addresses, none of which ever
// answers (their ports take connections and never say a word, or close
// them at once), each answer padded to a chosen size. Each device answers
// from its own address.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace sumbra::testing {

struct SSDPFloodOptions {
  std::vector<std::string> ips;  // the devices' addresses (inside a test namespace)
  std::string group_interface;   // the address whose interface joins the group
  int locations = 5000;          // answers of each device to each search
  size_t answer_size = 0;        // each answer padded to about this many bytes
  int ports = 1;                 // the locations of each device name this many ports in turn
  bool close_at_once = false;    // a description asked fails at once rather than never
  // Only the first search is answered: the searching socket's buffer, which
  // a flood at every search keeps full, then has room for other devices.
  bool once = false;
};

class SSDPFlood {
 public:
  explicit SSDPFlood(SSDPFloodOptions o);
  ~SSDPFlood();
  SSDPFlood(const SSDPFlood&) = delete;
  SSDPFlood& operator=(const SSDPFlood&) = delete;

  bool ok() const { return ok_; }
  // The searches answered so far.
  int Searches() const { return searches_; }
  // The connections made to the addresses answered (descriptions asked).
  int Connections() const { return connections_; }

 private:
  void Loop();

  SSDPFloodOptions o_;
  bool ok_ = false;
  int ssdp_fd_ = -1;
  std::vector<int> send_fds_;  // one per device
  std::vector<int> silent_fds_;
  std::vector<int> silent_ports_;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // connections taken and never answered
  std::atomic<int> searches_{0};
  std::atomic<int> connections_{0};
  size_t next_ = 0;
  std::thread thread_;
};

}  // namespace sumbra::testing
