// A raw HTTP client for tests and fuzzers of the server: bytes in, bytes out,
// over loopback or within a test's network namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace sumbra::http::testing {

// A connected loopback socket to 127.0.0.1:port, closed when destroyed.
class RawConn {
 public:
  // `from`: the loopback address to connect from (127.0.0.1 when 0), as
  // another client on the same machine.
  explicit RawConn(uint16_t port, uint32_t from = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(from);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // From the address `from` to `to`, both IP texts of one family: another
  // client of a network namespace that holds both.
  RawConn(const std::string& to, uint16_t port, const std::string& from) {
    sockaddr_storage dst{}, src{};
    socklen_t len = 0;
    auto* dst4 = reinterpret_cast<sockaddr_in*>(&dst);
    auto* dst6 = reinterpret_cast<sockaddr_in6*>(&dst);
    auto* src4 = reinterpret_cast<sockaddr_in*>(&src);
    auto* src6 = reinterpret_cast<sockaddr_in6*>(&src);
    if (::inet_pton(AF_INET, to.c_str(), &dst4->sin_addr) == 1 &&
        ::inet_pton(AF_INET, from.c_str(), &src4->sin_addr) == 1) {
      dst4->sin_family = src4->sin_family = AF_INET;
      dst4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, to.c_str(), &dst6->sin6_addr) == 1 &&
               ::inet_pton(AF_INET6, from.c_str(), &src6->sin6_addr) == 1) {
      dst6->sin6_family = src6->sin6_family = AF_INET6;
      dst6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      return;
    }
    fd_ = ::socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), len) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
      Close();
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // No more bytes from this side.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes or `timeout` passes; `closed` tells which.
  std::string ReadAll(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }

  // Reads until `marker` has been seen `count` times (or time runs out).
  std::string ReadUntil(std::string_view marker, int count, std::chrono::milliseconds timeout) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int seen = 0;
      for (size_t at = out.find(marker); at != std::string::npos;
           at = out.find(marker, at + marker.size())) {
        ++seen;
      }
      if (seen >= count) return out;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

inline uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

}  // namespace sumbra::http::testing
