// Test helpers: mDNS sockets for the client's end of a test's network
// namespace. The messages they carry are read back by dns_testutil.h.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/base/io.h"
#include "core/dns/dns_testutil.h"

namespace sumbra::dnstest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// Must run inside the namespace (on a NetNs::Run thread).
inline io::UniqueFd McastListener(const char* ifname) {
  io::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int on = 1, off = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any = Addr("0.0.0.0", 5353);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ip_mreqn m{};
  ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  m.imr_ifindex = static_cast<int>(::if_nametoindex(ifname));
  EXPECT_EQ(::setsockopt(fd.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  ip_mreqn out{};
  out.imr_ifindex = m.imr_ifindex;
  ::setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  ::setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
  // Every message carries the time it arrived (see NextResponse).
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  return fd;
}

inline io::UniqueFd UnicastSocket() {
  io::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = Addr("0.0.0.0", 0);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  return fd;
}

// The next response (queries of other parties are skipped), or nothing.
// `arrived`, when given, is set to the time the kernel received it, which
// does not depend on when this thread came to read it.
inline std::optional<Bytes> NextResponse(int fd, std::chrono::milliseconds timeout,
                                         std::chrono::system_clock::time_point* arrived = nullptr) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    Bytes buf(9000);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &mh, 0);
    if (n < 12) continue;
    buf.resize(static_cast<size_t>(n));
    if (!(buf[2] & 0x80)) continue;
    if (arrived) {
      bool stamped = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
          timeval tv{};
          std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
          *arrived = std::chrono::system_clock::time_point(std::chrono::seconds(tv.tv_sec) +
                                                           std::chrono::microseconds(tv.tv_usec));
          stamped = true;
        }
      }
      EXPECT_TRUE(stamped) << "no receive time (SO_TIMESTAMP) on the socket";
    }
    return buf;
  }
}

inline void SendTo(int fd, const Bytes& msg, const char* ip, uint16_t port) {
  sockaddr_in to = Addr(ip, port);
  ASSERT_EQ(::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(msg.size()));
}

}  // namespace sumbra::dnstest
