/*
 * Runs the client side of TLS over a non-blocking socket, so that one thread can read while others
 * write and any thread can close. Drive is the common loop: it tries one OpenSSL call under
 * ssl_mu_ and, when that needs the network, polls the socket together with an eventfd after
 * releasing the lock. ReadFull and Write repeat it until their buffer is done. Close only marks,
 * wakes and shuts down; the destructor frees the objects and must come after all calls have
 * returned.
 */
#include "core/cast/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <string>

namespace sumbra::cast {
namespace {

// The text of OpenSSL's oldest queued error, or of errno.
Error SSLError(std::string_view op, int ssl_err) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return Error::Plain(std::string(op) + ": " + buf);
  }
  if (ssl_err == SSL_ERROR_SYSCALL && errno != 0) return Error::Sys(op, "TLS", errno);
  // Neither a queued error nor an errno: the peer ended the stream without the TLS closing
  // message.
  return io::UnexpectedEOF();
}

// Gives poll's argument: -1 waits without limit and 0 means the deadline has passed. Rounding up
// turns 0.4 ms into 1, so the loop does not spin or give up early.
int PollTimeout(std::optional<TLSConn::TimePoint> deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : int(left.count());
}

}  // namespace

Result<std::unique_ptr<TLSConn>> TLSConn::Client(io::UniqueFd fd, const Ctx& ctx,
                                                 TimePoint deadline) {
  std::unique_ptr<TLSConn> c(new TLSConn());
  c->fd_ = std::move(fd);
  c->wake_ = io::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wake_.Valid()) return Error::Sys("eventfd", "", errno);
  int flags = ::fcntl(c->fd_.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(c->fd_.Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error::Sys("fcntl", "", errno);
  }
  // OpenSSL writes with write(2): a peer gone must give an error, not end
  // the process (the HTTP server makes the same choice).
  ::signal(SIGPIPE, SIG_IGN);
  c->sslctx_ = SSL_CTX_new(TLS_client_method());
  if (c->sslctx_ == nullptr) return SSLError("SSL_CTX_new", SSL_ERROR_SSL);
  SSL_CTX_set_min_proto_version(c->sslctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(c->sslctx_, SSL_VERIFY_NONE, nullptr);
  c->ssl_ = SSL_new(c->sslctx_);
  if (c->ssl_ == nullptr) return SSLError("SSL_new", SSL_ERROR_SSL);
  if (SSL_set_fd(c->ssl_, c->fd_.Get()) != 1) return SSLError("SSL_set_fd", SSL_ERROR_SSL);
  SSL_set_connect_state(c->ssl_);
  // The context's end closes the connection, which ends the handshake's wait.
  TLSConn* raw = c.get();
  auto hook = ctx.OnDone([raw] { (void)raw->Close(); });
  auto r = c->Drive(Op::kHandshake, {}, {}, deadline, &ctx);
  // The hook holds a bare pointer, so it goes before c is handed out or destroyed.
  hook.reset();
  if (!r) return r.error();
  return c;
}

// Either pointer is null when Client failed midway. The socket is closed by fd_, since SSL_set_fd
// does not take it over.
TLSConn::~TLSConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (sslctx_ != nullptr) SSL_CTX_free(sslctx_);
}

Result<size_t> TLSConn::Drive(Op op, std::span<uint8_t> rbuf, std::span<const uint8_t> wbuf,
                              std::optional<TimePoint> deadline, const Ctx* ctx) {
  for (;;) {
    if (closed_) {
      if (ctx != nullptr && ctx->Done()) return ctx->Err();
      return io::Closed();
    }
    int n = 0;
    int err = 0;
    {
      // An SSL object must not be used by two threads at once. The lock covers just the
      // non-blocking attempt, so a waiting reader does not hold up a writer.
      std::lock_guard<std::mutex> lock(ssl_mu_);
      // SSL_get_error also looks at this thread's error queue, where a leftover entry would
      // falsify the result.
      ERR_clear_error();
      errno = 0;
      switch (op) {
        case Op::kHandshake:
          n = SSL_do_handshake(ssl_);
          break;
        case Op::kRead:
          n = SSL_read(ssl_, rbuf.data(), int(std::min<size_t>(rbuf.size(), INT_MAX)));
          break;
        case Op::kWrite:
          n = SSL_write(ssl_, wbuf.data(), int(std::min<size_t>(wbuf.size(), INT_MAX)));
          break;
      }
      if (n > 0) return size_t(n);
      err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        if (closed_) return io::Closed();
        if (err == SSL_ERROR_ZERO_RETURN) return io::Eof();
        return SSLError(op == Op::kHandshake ? "TLS handshake"
                        : op == Op::kRead    ? "TLS read"
                                             : "TLS write",
                        err);
      }
    }
    // The direction is the one OpenSSL asked for, not that of op: a read may have to write first.
    pollfd fds[2] = {{fd_.Get(), short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                     {wake_.Get(), POLLIN, 0}};
    int timeout = PollTimeout(deadline);
    int p = ::poll(fds, 2, timeout);
    if (p < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("poll", "TLS", errno);
    }
    // Reads pass no deadline and cannot get here, so two names are enough.
    if (p == 0) return Error::Sys(op == Op::kWrite ? "TLS write" : "TLS handshake", "", ETIMEDOUT);
  }
}

Result<void> TLSConn::ReadFull(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = Drive(Op::kRead, buf.subspan(done), {}, std::nullopt, nullptr);
    if (!n) {
      // An end at a message boundary stays Eof; after 2 of 4 bytes it is an unexpected one.
      if (done > 0 && Is(n.error(), io::Eof())) return io::UnexpectedEOF();
      return n.error();
    }
    done += *n;
  }
  return {};
}

Result<void> TLSConn::Write(std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> lock(write_mu_);
  // A write cut short leaves part of a record with OpenSSL, which only the
  // same bytes could finish: the connection writes nothing more.
  if (write_err_) return write_err_;
  // The deadline is taken once and covers the whole buffer, not each part.
  std::optional<TimePoint> d;
  if (write_deadline_ != TimePoint{}) d = write_deadline_;
  size_t done = 0;
  while (done < data.size()) {
    auto n = Drive(Op::kWrite, {}, data.subspan(done), d, nullptr);
    if (!n) {
      write_err_ = n.error();
      return n.error();
    }
    done += *n;
  }
  return {};
}

void TLSConn::SetWriteDeadline(TimePoint when) {
  std::lock_guard<std::mutex> lock(write_mu_);
  write_deadline_ = when;
}

Result<void> TLSConn::Close() {
  // The first caller does the work; later ones get Closed.
  if (closed_.exchange(true)) return io::Closed();
  // Nothing reads the eventfd back, so it stays readable and wakes later polls too.
  uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
  // Shutdown keeps the descriptor number reserved while other threads may still poll it.
  if (::shutdown(fd_.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Error::Sys("shutdown", "TLS", errno);
  }
  return {};
}

}  // namespace sumbra::cast
