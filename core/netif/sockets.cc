/*
 * Opens UDP and TCP sockets bound to an interface's address and repeats datagrams in the
 * background. Copies of a UDPSocket share one State, so closing one of them closes it for all.
 * Close sets the flag first, then wakes a blocked Receive through the eventfd and the wait of a
 * Repeat through the condition variable. The descriptors themselves stay open as long as the State
 * does, so a thread still using one cannot meet a reused number.
 */
#include "core/netif/sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace sumbra::netif {
namespace {

constexpr auto kRepeatInterval = std::chrono::milliseconds(500);
constexpr int kListenBacklog = 128;

sockaddr_in ToSockaddr(const IPv4& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, ip.data(), 4);
  return sa;
}

UDPAddr FromSockaddr(const sockaddr_in& sa) {
  UDPAddr a;
  std::memcpy(a.ip.data(), &sa.sin_addr.s_addr, 4);
  a.port = ntohs(sa.sin_port);
  return a;
}

IPv4 LocalIP(const std::optional<Interface>& ifc) { return ifc ? ifc->IP : IPv4{0, 0, 0, 0}; }

std::string Describe(const IPv4& ip, uint16_t port) {
  return FormatIPv4(ip) + ":" + std::to_string(port);
}

Status Bind(int fd, const IPv4& ip, uint16_t port) {
  sockaddr_in sa = ToSockaddr(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Error::Sys("bind", Describe(ip, port), errno);
  }
  return Ok();
}

}  // namespace

struct UDPSocket::State {
  io::UniqueFd fd;
  io::UniqueFd wake;  // an eventfd made readable by Close
  // Atomic, because SendTo and Receive read it without the lock.
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable cv;  // Close wakes the waits of a Repeat
};

UDPSocket::UDPSocket(io::UniqueFd fd) : s_(std::make_shared<State>()) {
  s_->fd = std::move(fd);
  s_->wake = io::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Status UDPSocket::SendTo(std::span<const uint8_t> data, const UDPAddr& to) const {
  if (s_->closed) return io::Closed();
  sockaddr_in sa = ToSockaddr(to.ip, to.port);
  ssize_t n = ::sendto(s_->fd.Get(), data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return Error::Sys("sendto", Describe(to.ip, to.port), errno);
  return Ok();
}

// One call takes one datagram. A datagram longer than buf is cut to its size, and an empty one
// gives 0, which does not mean the end.
Result<size_t> UDPSocket::Receive(std::span<uint8_t> buf, UDPAddr* from) const {
  for (;;) {
    if (s_->closed) return io::Closed();
    pollfd fds[2] = {{s_->fd.Get(), POLLIN, 0}, {s_->wake.Get(), POLLIN, 0}};
    // If the eventfd could not be made, only the socket is polled.
    int nfds = s_->wake.Valid() ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("poll", "udp", errno);
    }
    // The eventfd is not read back, so it stays readable after Close and wakes each thread blocked
    // here; the flag then tells them why.
    if (s_->closed) return io::Closed();
    if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Another receiver may take the datagram between poll and this call. A blocking read would
    // then hang where the eventfd cannot wake it; this one gives EAGAIN and the loop polls again.
    ssize_t n = ::recvfrom(s_->fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Error::Sys("recvfrom", "udp", errno);
    }
    if (from != nullptr) *from = FromSockaddr(sa);
    return static_cast<size_t>(n);
  }
}

Result<UDPAddr> UDPSocket::LocalAddr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s_->fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Error::Sys("getsockname", "udp", errno);
  }
  return FromSockaddr(sa);
}

void UDPSocket::Close() const {
  {
    // The flag changes under the lock so that WaitClosed cannot check it, miss the notification
    // and then sleep for its full time.
    std::lock_guard lock(s_->mu);
    // Only the first Close goes on; later ones find the flag set and return.
    if (s_->closed.exchange(true)) return;
  }
  s_->cv.notify_all();
  if (s_->wake.Valid()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s_->wake.Get(), &one, sizeof one);
  }
  // Also ends a receive that some caller runs on Fd() directly.
  ::shutdown(s_->fd.Get(), SHUT_RDWR);
}

bool UDPSocket::Closed() const { return s_->closed; }

// Returns true once the socket is closed and false when d has passed. The predicate covers
// spurious wakeups and a Close that came before the wait.
bool UDPSocket::WaitClosed(std::chrono::milliseconds d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->closed.load(); });
}

int UDPSocket::Fd() const { return s_->fd.Get(); }

Result<UDPSocket> ListenUDP(const std::optional<Interface>& ifc) {
  io::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Error::Sys("socket", "udp", errno);
  if (Status st = Bind(fd.Get(), LocalIP(ifc), 0); !st) return st.error();
  return UDPSocket(std::move(fd));
}

Result<io::UniqueFd> ListenPort(const std::optional<Interface>& ifc, uint16_t port) {
  io::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Error::Sys("socket", "tcp", errno);
  // A restarted server gets its port back although connections of the
  // previous run linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  IPv4 ip = LocalIP(ifc);
  if (Status st = Bind(fd.Get(), ip, port); !st) return st.error();
  if (::listen(fd.Get(), kListenBacklog) != 0) {
    return Error::Sys("listen", Describe(ip, port), errno);
  }
  return fd;
}

Result<io::UniqueFd> Dial(const std::optional<Interface>& ifc, const UDPAddr& to,
                          std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once and the poll below can apply the timeout.
  io::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return Error::Sys("socket", "tcp", errno);
  // Port 0 fixes the source address only. Without an interface the system picks the address too.
  if (ifc) {
    if (Status st = Bind(fd.Get(), ifc->IP, 0); !st) return st.error();
  }
  std::string dest = Describe(to.ip, to.port);
  sockaddr_in sa = ToSockaddr(to.ip, to.port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return Error::Sys("connect", dest, errno);
    pollfd p{fd.Get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Error::Sys("connect", dest, ETIMEDOUT);
    if (r < 0) return Error::Sys("poll", dest, errno);
    // A socket turns writable when the connection fails as well, so the outcome has to be read
    // from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error::Sys("connect", dest, err);
  }
  // The caller gets a blocking socket; non-blocking mode was needed only for the timeout.
  int flags = ::fcntl(fd.Get(), F_GETFL);
  ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Status Repeat(const UDPSocket& sock, const UDPAddr& to, std::vector<std::vector<uint8_t>> packets) {
  for (const auto& p : packets) {
    // The first round goes out on the caller's thread, so a failure is returned before a thread
    // exists.
    if (Status st = sock.SendTo(p, to); !st) return st;
  }
  // The detached thread holds its own copies of the socket handle, the address and the packets, so
  // it can outlive this call. It runs until the socket is closed or a send fails.
  std::thread([sock, to, packets = std::move(packets)]() {
    while (!sock.WaitClosed(kRepeatInterval)) {
      for (const auto& p : packets) {
        if (!sock.SendTo(p, to)) return;
      }
    }
  }).detach();
  return Ok();
}

}  // namespace sumbra::netif
