// The socket of one connection: blocking reads under the request head's
// deadline or the idle time-out, as Beast's parser and the body readers need
// them, and sends that wait for room while the peer reads. Only the
// connection's units (server_conn.cc, conn_writer.cc, conn_socket.cc)
// include this.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "core/base/result.h"

namespace sumbra::http {

// Told of a send that waits on a peer which takes nothing: once a step of
// the wait has passed without a byte taken, since when the peer has taken
// none; nothing when the send goes on. The server counts such a connection
// against its client, as it does one that drips its request.
class SendWatch {
 public:
  virtual void Stalled(std::optional<std::chrono::steady_clock::time_point> since) = 0;

 protected:
  ~SendWatch() = default;
};

// A blocking socket as Beast's SyncReadStream. Reads give up at the deadline
// while one is set (the request head), and otherwise when one read waits
// longer than the idle time-out (a body that stalls).
class SockStream {
 public:
  SockStream(int fd, std::chrono::microseconds idle) : fd_(fd), idle_(idle) {}

  void SetDeadline(std::chrono::steady_clock::time_point t) {
    deadline_ = t;
    has_deadline_ = true;
  }
  void ClearDeadline() { has_deadline_ = false; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() != 0) return Recv(b.data(), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Moves up to `n` bytes from the socket into the pipe `to`, under the
  // time-outs of a read (splice from a socket keeps SO_RCVTIMEO).
  size_t SpliceTo(int to, size_t n, boost::system::error_code& ec) {
    ec = {};
    return Transfer([&] { return ::splice(fd_, nullptr, to, nullptr, n, SPLICE_F_MOVE); }, ec);
  }

  // SendFileRange on this socket. The socket is left non-blocking: the next
  // read makes it blocking again only when it finds nothing, so a kept-alive
  // connection whose next request is there when it is read changes no flag
  // between its answers.
  Status SendFile(int fd, int64_t offset, int64_t length, SendWatch* watch = nullptr);

 private:
  // Sets or clears O_NONBLOCK; false when the socket refused.
  bool SetNonBlocking(bool on);

  // SO_RCVTIMEO bounds each recv; it is set only when it differs by more
  // than a little from what the socket has, so that a kept-alive connection
  // reading head after head pays no extra system call.
  void SetTimeout(std::chrono::microseconds d) {
    constexpr std::chrono::milliseconds kSlack{50};
    if (d == timeout_ ||
        (d.count() != 0 && timeout_.count() != 0 && d <= timeout_ && timeout_ - d < kSlack)) {
      return;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    timeout_ = d;
  }

  size_t Recv(void* p, size_t n, boost::system::error_code& ec) {
    return Transfer([&] { return ::recv(fd_, p, n, 0); }, ec);
  }

  template <class Op>
  size_t Transfer(const Op& op, boost::system::error_code& ec) {
    for (;;) {
      if (has_deadline_) {
        auto left = std::chrono::ceil<std::chrono::microseconds>(deadline_ -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
        SetTimeout(left);
      } else {
        SetTimeout(idle_);
      }
      ssize_t r = op();
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && nonblocking_) {
        // Left so by the last file sent: nothing has come yet, and the read
        // waits as a blocking one.
        if (!SetNonBlocking(false)) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
        continue;
      }
      if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && has_deadline_)) {
        continue;  // the loop checks the deadline again
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = boost::asio::error::timed_out;  // nothing came for the idle time-out
        return 0;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  int fd_;
  std::chrono::microseconds idle_;
  std::chrono::steady_clock::time_point deadline_;
  bool has_deadline_ = false;
  std::chrono::microseconds timeout_{0};  // what SO_RCVTIMEO holds; 0 for none
  int flags_ = -1;                        // the socket's flags but O_NONBLOCK, once read
  bool nonblocking_ = false;              // O_NONBLOCK is set
};

// The connection's idle time-out is its socket's SO_SNDTIMEO: a send fails
// with ETIMEDOUT once the peer has taken no byte for that long, however the
// answer is split into sends; a peer that keeps taking bytes is never cut.
Error SendError(const char* op, int err);
// Waits until the socket has room for more; 0, or the error (ETIMEDOUT for a
// peer that took nothing for the idle time-out). `watch`, if any, is told
// while the peer takes nothing.
int WaitForRoom(int fd, SendWatch* watch = nullptr);
// Sends every byte of the buffers; the error of the socket otherwise.
// `more`: bytes of the same answer follow at once (a file), so the kernel
// holds a partial segment back to fill it with them (MSG_MORE).
Status SendAll(int fd, iovec* iov, int count, bool more = false, SendWatch* watch = nullptr);
Status SendString(int fd, std::string_view s, bool more = false, SendWatch* watch = nullptr);
// Sends `length` bytes of the file fd from `offset` on a non-blocking socket
// (sendfile has no per-call flag); io::UnexpectedEOF() when the file ends
// before.
Status SendFileRange(int sock, int fd, int64_t offset, int64_t length, SendWatch* watch = nullptr);

}  // namespace sumbra::http
