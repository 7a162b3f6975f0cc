// Sends of a connection's answers: without blocking, waiting for room in
// between as long as the peer keeps taking bytes.
#include "core/http/conn_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/base/io.h"

namespace sumbra::http {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for room looks whether the peer took anything meanwhile.
constexpr std::chrono::milliseconds kStallStep{1000};

// The send time-out the connection was given (SO_SNDTIMEO); 0 for none.
std::chrono::microseconds SendTimeout(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return {};
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// Bytes of the send queue the peer has not acknowledged yet.
int Queued(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

}  // namespace

Error SendError(const char* op, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
  return Error::Sys(op, "", err);
}

int WaitForRoom(int fd, SendWatch* watch) {
  const std::chrono::microseconds timeout = SendTimeout(fd);
  // Room that frees up means the peer took bytes: each wait starts afresh.
  // A peer that takes nothing for the whole time-out has stopped reading,
  // however the sends before were split; one that takes a little at a time
  // only waits longer.
  Clock::time_point since = Clock::now();
  int queued = Queued(fd);
  // The watch hears of a peer that took nothing for a whole step: one that
  // reads steadily, however slowly, takes some in every step and is never
  // told of.
  bool told = false;
  struct Untell {
    SendWatch* watch;
    const bool& told;
    ~Untell() {
      if (told) watch->Stalled(std::nullopt);
    }
  } untell{watch, told};
  for (;;) {
    std::chrono::microseconds step = kStallStep;
    if (timeout.count() > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(since + timeout - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      step = std::min<std::chrono::microseconds>(step, left);
    }
    pollfd p{fd, POLLOUT, 0};
    int r =
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r > 0) return 0;  // room, or an error the next send reports
    int now_queued = Queued(fd);
    if (now_queued >= 0 && now_queued < queued) {
      queued = now_queued;
      since = Clock::now();
      if (told) {
        told = false;
        watch->Stalled(std::nullopt);
      }
    } else if (watch != nullptr && !told) {
      told = true;
      watch->Stalled(since);
    }
  }
}

Status SendAll(int fd, iovec* iov, int count, bool more, SendWatch* watch) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &m, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int err = WaitForRoom(fd, watch); err != 0) return SendError("write", err);
        continue;
      }
      return SendError("write", errno);
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return Ok();
}

Status SendString(int fd, std::string_view s, bool more, SendWatch* watch) {
  iovec v{const_cast<char*>(s.data()), s.size()};
  return SendAll(fd, &v, 1, more, watch);
}

bool SockStream::SetNonBlocking(bool on) {
  if (flags_ < 0) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return false;
    flags_ = flags & ~O_NONBLOCK;
    nonblocking_ = (flags & O_NONBLOCK) != 0;
  }
  if (nonblocking_ == on) return true;
  if (::fcntl(fd_, F_SETFL, on ? flags_ | O_NONBLOCK : flags_) != 0) return false;
  nonblocking_ = on;
  return true;
}

Status SockStream::SendFile(int fd, int64_t offset, int64_t length, SendWatch* watch) {
  // The socket's reads happen on this same thread, never during a send.
  if (!SetNonBlocking(true)) return SendError("sendfile", errno);
  return SendFileRange(fd_, fd, offset, length, watch);
}

Status SendFileRange(int sock, int fd, int64_t offset, int64_t length, SendWatch* watch) {
  while (length > 0) {
    off_t off = static_cast<off_t>(offset);
    size_t want = static_cast<size_t>(std::min<int64_t>(length, int64_t(1) << 30));
    ssize_t n = ::sendfile(sock, fd, &off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (int err = WaitForRoom(sock, watch); err != 0) return SendError("sendfile", err);
        continue;
      }
      return SendError("sendfile", errno);
    }
    if (n == 0) return io::UnexpectedEOF();  // the file shrank
    offset += n;
    length -= n;
  }
  return Ok();
}

}  // namespace sumbra::http
