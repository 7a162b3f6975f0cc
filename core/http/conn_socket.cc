// Blocking sends of a connection's answers.
#include "core/http/conn_socket.h"

#include <sys/socket.h>

namespace sumbra::http {

Error SendError(const char* op, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
  return Error::Sys(op, "", err);
}

Status SendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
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

Status SendString(int fd, std::string_view s) {
  iovec v{const_cast<char*>(s.data()), s.size()};
  return SendAll(fd, &v, 1);
}

}  // namespace sumbra::http
