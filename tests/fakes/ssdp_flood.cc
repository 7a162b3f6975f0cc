/*
 * Takes over the SSDP port and answers each renderer search with locations on its own listening
 * sockets, which accept connections without replying. The constructor opens every socket and
 * starts one thread only if all of them opened, so ok() must be checked before a test relies on
 * the flood. From then on that thread alone touches the sockets and held_, while the atomics carry
 * the counts out and the stop request in.
 */
#include "tests/fakes/ssdp_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/fakes/upnp_renderer.h"

namespace sumbra::testing {
namespace {

// A socket of the family bound to ip and a port the system chooses.
int BoundTo(const std::string& ip, int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // The port was bound as 0, so the number the system chose has to be read back.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (port != nullptr) *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

SSDPFlood::SSDPFlood(SSDPFloodOptions o) : o_(std::move(o)) {
  // Ports on every address take connections and never answer: a
  // description asked there never comes.
  for (int i = 0; i < std::max(o_.ports, 1); ++i) {
    int port = 0;
    int fd = BoundTo("0.0.0.0", SOCK_STREAM, &port);
    // Stored before the check, so the destructor also closes a socket whose listen failed.
    silent_fds_.push_back(fd);
    silent_ports_.push_back(port);
    if (fd < 0 || ::listen(fd, 256) != 0) return;
  }
  for (const std::string& ip : o_.ips) send_fds_.push_back(BoundTo(ip, SOCK_DGRAM, nullptr));
  ssdp_fd_ = OpenSSDPResponder(o_.group_interface);
  if (ssdp_fd_ < 0) return;
  for (int fd : send_fds_) {
    if (fd < 0) return;
  }
  ok_ = true;
  thread_ = std::thread([this] { Loop(); });
}

SSDPFlood::~SSDPFlood() {
  stop_ = true;
  // Joined before any close, since the loop still polls these descriptors.
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) ::close(fd);
  for (int fd : send_fds_) {
    if (fd >= 0) ::close(fd);
  }
  for (int fd : silent_fds_) {
    if (fd >= 0) ::close(fd);
  }
  if (ssdp_fd_ >= 0) ::close(ssdp_fd_);
}

void SSDPFlood::Loop() {
  std::vector<char> buf(65536);
  while (!stop_) {
    std::vector<pollfd> p{{ssdp_fd_, POLLIN, 0}};
    for (int fd : silent_fds_) p.push_back({fd, POLLIN, 0});
    // The 20 ms timeout bounds how long the destructor waits for stop_ to be noticed.
    if (::poll(p.data(), p.size(), 20) <= 0) continue;
    for (size_t i = 1; i < p.size(); ++i) {
      if (p[i].revents == 0) continue;
      int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      if (o_.close_at_once) {
        ::close(c);
      } else {
        held_.push_back(c);
      }
    }
    if (p[0].revents == 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        ::recvfrom(ssdp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string st = RendererSearchTarget(std::string(buf.data(), static_cast<size_t>(n)));
    // With once set, later searches are dropped uncounted, yet connections are still taken above.
    if (st.empty() || (o_.once && searches_ > 0)) continue;
    ++searches_;
    for (int i = 0; i < o_.locations; ++i) {
      for (size_t d = 0; d < o_.ips.size(); ++d) {
        std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://" +
                             o_.ips[d] + ":" +
                             std::to_string(silent_ports_[i % silent_ports_.size()]) + "/d/" +
                             std::to_string(next_++) + ".xml\r\nST: " + st + "\r\n";
        // The 16 leaves room for the header's name and line ends: a 150-byte answer padded to 1400
        // gets 1234 x's and ends at 1395 bytes.
        if (answer.size() + 16 < o_.answer_size) {
          answer += "X-Pad: " + std::string(o_.answer_size - answer.size() - 16, 'x') + "\r\n";
        }
        answer += "\r\n";
        ::sendto(send_fds_[d], answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
      }
    }
  }
}

}  // namespace sumbra::testing
