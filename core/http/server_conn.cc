// One connection: request heads read under the header time-out, the handler
// called with a socket response writer, the body drained or the connection
// closed, and round again while the connection is kept alive.
#include "core/http/server_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "core/base/text.h"
#include "core/http/conn_socket.h"
#include "core/http/conn_writer.h"
#include "core/http/content.h"

namespace sumbra::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// A body the handler left unread is skipped up to this size; past it the
// connection is closed instead of reading on.
constexpr size_t kMaxDrain = 256 * 1024;

// ---- The request body ---------------------------------------------------------------

// Beast keeps the length of a field's name and value in 16 bits and throws
// on a longer one; such a field (in the head or in a chunked body's trailer)
// fails the parse as a head too large instead.
class Parser final : public bhttp::request_parser<bhttp::buffer_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     boost::system::error_code& ec) override {
    constexpr size_t kMaxField = std::numeric_limits<uint16_t>::max() - 2;
    if (name_string.size() > kMaxField || value.size() > kMaxField) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

class ParserBody final : public Body {
 public:
  // What one receive may bring of a chunked body (the parser reads no more
  // at once).
  static constexpr size_t kBodyReadBytes = 64 * 1024;
  // The pipe a spliced body passes through: as large as the kernel allows
  // an unprivileged process by default, so that each splice moves much.
  static constexpr int kPipeBytes = 1 << 20;

  // How long the reads of a body may wait.
  struct Pace {
    Clock::duration grace{};  // the waits of the whole body, beyond what rate allows
    size_t rate = 0;          // bytes a second earning more; 0 for no minimum rate
    Clock::duration idle{};   // one read; 0 for no limit
  };

  // `server` and `id`: the connection, told when a read waits and when it
  // falls behind the rate.
  ParserBody(SockStream& s, beast::flat_buffer& buf, Parser& p, ConnWriter& w, int fd,
             bool send_continue, int64_t content_length, Pace pace, Server::Impl& server,
             uint64_t id)
      : s_(s),
        buf_(buf),
        p_(p),
        w_(w),
        fd_(fd),
        send_continue_(send_continue),
        length_(content_length),
        pace_(pace),
        server_(server),
        id_(id) {}
  ~ParserBody() override {
    if (told_) server_.BodyWaits(id_, std::nullopt);
  }

  io::ReadResult Read(std::span<uint8_t> dst) override {
    if (err_) return {0, err_};
    if (Done()) return {0, io::Eof()};
    if (dst.empty()) return {0, Error()};
    if (!SendContinue()) return {0, err_};
    if (length_ >= 0) return ReadLength(dst);
    // The buffer left by the head is small, and the parser reads at most its
    // free room at a time: a large body would arrive in 512-byte receives.
    if (buf_.capacity() < kBodyReadBytes) buf_.reserve(kBodyReadBytes);
    for (;;) {
      p_.get().body().data = dst.data();
      p_.get().body().size = dst.size();
      boost::system::error_code ec;
      Arm();
      bhttp::read(s_, buf_, p_, ec);
      Disarm();
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = dst.size() - p_.get().body().size;
      if (ec) return {n, Fail(ec)};
      read_ += n;
      if (n > 0) return {n, Error()};
      if (p_.is_done()) return {0, io::Eof()};
    }
  }

  // A chunked body has framing to take out; only one of known length is
  // moved as it is.
  bool CanSplice() const override { return length_ >= 0; }

  io::ReadResult SpliceTo(int fd, size_t max) override {
    if (!CanSplice()) return Body::SpliceTo(fd, max);
    if (err_) return {0, err_};
    if (Done()) return {0, io::Eof()};
    if (max == 0) return {0, Error()};
    if (!SendContinue()) return {0, err_};
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(max, static_cast<uint64_t>(length_) - read_));
    if (buf_.size() > 0) {  // what came with the head
      size_t n = std::min(want, buf_.size());
      auto bytes = std::span(static_cast<const uint8_t*>(buf_.data().data()), n);
      if (Status st = io::WriteAll(fd, bytes, ""); !st) {
        err_ = st.error();
        return {0, err_};
      }
      buf_.consume(n);
      read_ += n;
      return {n, Error()};
    }
    if (!pipe_r_.Valid()) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        err_ = Error::Sys("pipe", "", errno);
        return {0, err_};
      }
      pipe_r_.Reset(p[0]);
      pipe_w_.Reset(p[1]);
      int size = ::fcntl(p[1], F_SETPIPE_SZ, kPipeBytes);
      if (size <= 0) size = ::fcntl(p[1], F_GETPIPE_SZ);
      pipe_bytes_ = size > 0 ? static_cast<size_t>(size) : 4096;
    }
    // The pipe is empty between calls: one splice fills at most all of it,
    // and the next empties it into the file.
    boost::system::error_code ec;
    Arm();
    size_t n = s_.SpliceTo(pipe_w_.Get(), std::min(want, pipe_bytes_), ec);
    Disarm();
    if (ec) return {0, Fail(ec)};
    for (size_t left = n; left > 0;) {
      ssize_t m = ::splice(pipe_r_.Get(), nullptr, fd, nullptr, left, SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) {
        // What came from the socket is lost with the pipe: the body is broken.
        err_ = Error::Sys("write", "", m < 0 ? errno : EIO);
        return {0, err_};
      }
      left -= static_cast<size_t>(m);
    }
    read_ += n;
    return {n, Error()};
  }

  // Every byte of the body has been read.
  bool Done() const {
    return length_ >= 0 ? read_ == static_cast<uint64_t>(length_) : p_.is_done();
  }

  // Reads and drops what the handler left, up to `limit` bytes and until
  // `deadline`; false when more is left or the body is broken (the
  // connection can't be reused).
  bool Drain(size_t limit, Clock::time_point deadline) {
    if (Done()) return !err_;
    // A client still waiting for 100 Continue sends nothing more.
    if (send_continue_) return false;
    if (length_ >= 0 && static_cast<uint64_t>(length_) - read_ > limit) return false;
    uint8_t scratch[16 * 1024];
    size_t total = 0;
    drain_deadline_ = deadline;
    struct Clear {
      std::optional<Clock::time_point>& d;
      ~Clear() { d.reset(); }
    } clear{drain_deadline_};
    while (!Done()) {
      if (err_ || total > limit) return false;
      auto rr = Read(scratch);
      total += rr.n;
      if (rr.err) return Is(rr.err, io::Eof());
    }
    return !err_;
  }

 private:
  // Sets the deadline of the socket reads about to run: none waits past the
  // idle time-out, and with the waits before they stay within the grace and
  // what the bytes read so far earned. A client that drips its body keeps its
  // place for the grace and little more, whatever its pace.
  void Arm() {
    armed_ = Clock::now();
    std::optional<Clock::time_point> deadline = drain_deadline_;
    auto sooner = [&](Clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    if (pace_.idle.count() > 0) sooner(armed_ + pace_.idle);
    if (pace_.rate > 0) {
      auto earned = std::chrono::microseconds(static_cast<int64_t>(
          std::min<uint64_t>(read_, uint64_t(1) << 40) * 1000000 / pace_.rate));
      sooner(armed_ + pace_.grace + earned - waited_);
      // Once this read has used up the time its bytes earned, its client is
      // no faster than a dripping one: from then on, at the cap, it may give
      // its place. A read whose credit outlasts the idle time-out never gets
      // there, so a body that keeps up does not tell.
      const Clock::duration credit = earned - waited_;
      if (pace_.idle.count() == 0 || credit < pace_.idle) {
        server_.BodyWaits(id_, armed_ + std::max(credit, Clock::duration::zero()));
        told_ = true;
      }
    }
    if (deadline) {
      s_.SetDeadline(*deadline);
    } else {
      s_.ClearDeadline();
    }
  }
  void Disarm() {
    waited_ += Clock::now() - armed_;
    s_.ClearDeadline();
    if (told_) {
      server_.BodyWaits(id_, std::nullopt);
      told_ = false;
    }
  }

  // Asks for the body on the first read, when the client waits for that;
  // false when the socket failed.
  bool SendContinue() {
    if (!send_continue_) return true;
    send_continue_ = false;
    // Only while the answer has not started: a client waiting for it sends
    // the body now.
    if (w_.HeadSent()) return true;
    if (Status st = SendString(fd_, "HTTP/1.1 100 Continue\r\n\r\n"); !st) {
      err_ = st.error();
      return false;
    }
    return true;
  }

  // A body that stops short, stalls or is malformed is the client's doing.
  Error Fail(const boost::system::error_code& ec) {
    err_ = ec == asio::error::eof || ec == bhttp::error::partial_message
               ? BodyCutShort()
               : Error::Plain("http: " + ec.message()).As(ErrorCategory::kInvalid);
    return err_;
  }

  // A body of known length has no framing to parse: it goes from the socket
  // straight into the caller's buffer, in receives as large as that buffer,
  // rather than through the parser's buffer and a copy. What came with the
  // head is handed over first. Nothing past the body is read, so a request
  // that follows on the connection stays whole for the next parse.
  io::ReadResult ReadLength(std::span<uint8_t> dst) {
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(dst.size(), static_cast<uint64_t>(length_) - read_));
    size_t n = 0;
    if (buf_.size() > 0) {
      n = std::min(want, buf_.size());
      std::memcpy(dst.data(), buf_.data().data(), n);
      buf_.consume(n);
    } else {
      boost::system::error_code ec;
      Arm();
      n = s_.read_some(asio::buffer(dst.data(), want), ec);
      Disarm();
      if (ec) return {n, Fail(ec)};
    }
    read_ += n;
    return {n, Error()};
  }

  SockStream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  ConnWriter& w_;
  int fd_;
  bool send_continue_;
  int64_t length_;  // -1 when chunked
  Pace pace_;
  Server::Impl& server_;
  uint64_t id_;
  bool told_ = false;                                // the server knows the current reads wait
  Clock::time_point armed_;                          // when the current reads began
  Clock::duration waited_{};                         // the reads' waits so far
  std::optional<Clock::time_point> drain_deadline_;  // while Drain runs
  uint64_t read_ = 0;                                // body bytes read so far
  io::UniqueFd pipe_r_, pipe_w_;                     // made by the first splice
  size_t pipe_bytes_ = 0;
  Error err_;
};

// Reads the request target: origin form ("/p?q"), absolute form
// ("http://h/p?q"), or "*". False on a malformed escape.
bool ParseTarget(std::string_view target, Request& req) {
  std::string_view path = target;
  if (!target.empty() && target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view rest = target.substr(scheme + 3);
    size_t end = rest.find_first_of("/?");
    if (req.host.empty()) req.host = std::string(rest.substr(0, end));
    path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  }
  std::string_view raw = path;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    raw = path.substr(0, q);
    req.raw_query = std::string(path.substr(q + 1));
  }
  if (raw.empty()) raw = "/";
  if (!Unescape(raw, req.path)) return false;
  if (EscapePath(req.path) != raw) req.raw_path = std::string(raw);
  return true;
}

void WriteRaw(int fd, int code, std::string_view text) {
  std::string s = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                  std::to_string(code) + " " + std::string(text);
  (void)SendString(fd, s);
}

std::string_view Std(beast::string_view s) { return {s.data(), s.size()}; }

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

struct ConnIO {
  ConnIO(uint64_t conn_id, io::UniqueFd f, TCPAddr from, std::chrono::microseconds idle)
      : id(conn_id), fd(std::move(f)), remote(std::move(from)), s(fd.Get(), idle) {}
  uint64_t id;
  io::UniqueFd fd;
  TCPAddr remote;
  TCPAddr local;
  SockStream s;
  beast::flat_buffer buf;  // what came past the last request
  Clock::time_point head_deadline;
  ConnState* state = nullptr;  // in Impl::conns, as long as the connection
};

void ConnIODelete::operator()(ConnIO* c) const { delete c; }

ConnIOPtr NewConnIO(uint64_t id, io::UniqueFd fd, TCPAddr remote, const ServerOptions& opts,
                    Clock::time_point now) {
  // A client that stops reading an answer holds its connection for the idle
  // time-out at most.
  auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(opts.idle_timeout);
  int sock = fd.Get();
  if (idle_us.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(idle_us.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(idle_us.count() % 1000000);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A stream written as it comes (a relay) never fills the socket's
    // buffer of megabytes within the time-out, so its writes would go on
    // long after the client stopped: the kernel ends a connection whose
    // bytes the client has neither acknowledged nor made room for that long.
    unsigned user_ms =
        static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(idle_us).count());
    ::setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_ms, sizeof user_ms);
  }
  ConnIOPtr c(new ConnIO(id, std::move(fd), std::move(remote), idle_us));
  c->local = LocalAddr(sock);
  c->head_deadline = now + opts.read_header_timeout;
  return c;
}

void SetConnId(ConnIO& c, uint64_t id, ConnState* state) {
  c.id = id;
  c.state = state;
}

void Server::Impl::Park(ConnIO& c, bool first) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &c;
  if (::epoll_ctl(ready.Get(), first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd.Get(), &ev) != 0) {
    // No worker would ever see it again.
    opts.logger->Error("http: epoll_ctl", {{"err", std::strerror(errno)}});
    EndConnection(c.id, c.fd.Get());
  }
}

bool Server::Impl::ServeConnection(ConnIO& c) {
  // Nothing thrown while serving may end the process: a connection that
  // meets an exception is logged and closed, and the server goes on.
  bool keep = false;
  try {
    do {
      keep = ServeRequest(c);
      // A request that came with the last one is served at once: the socket
      // has nothing more to tell of it.
    } while (keep && c.buf.size() > 0);
  } catch (const std::exception& e) {
    opts.logger->Error("http: connection", {{"remote", c.remote.String()}, {"err", e.what()}});
    keep = false;
  } catch (...) {
    opts.logger->Error("http: connection", {{"remote", c.remote.String()}});
    keep = false;
  }
  if (!keep) EndConnection(c.id, c.fd.Get());
  return keep;
}

bool Server::Impl::ServeRequest(ConnIO& c) {
  const int fd = c.fd.Get();
  const uint64_t id = c.id;
  const TCPAddr& remote = c.remote;
  SockStream& s = c.s;
  beast::flat_buffer& buf = c.buf;
  const uint32_t header_limit =
      static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX));
  bool keep = true;
  Parser p;
  p.header_limit(header_limit);
  // Uploads may be large; handlers set their own limits.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  if (opts.before_read_for_tests) opts.before_read_for_tests(remote);
  // The time spent waiting for the head counts from the end of the last
  // request (or from the accept).
  s.SetDeadline(c.head_deadline);
  bhttp::read_header(s, buf, p, ec);
  s.ClearDeadline();
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      WriteRaw(fd, 431, "Request Header Fields Too Large");
    } else if (IsParseError(ec)) {
      WriteRaw(fd, 400, "Bad Request");
    }
    return false;
  }
  auto& msg = p.get();

  Request req;
  req.method = Std(msg.method_string());
  req.version = static_cast<int>(msg.version());
  for (const auto& f : msg) req.header.Add(Std(f.name_string()), Std(f.value()));
  req.host = std::string(req.header.Get("Host"));
  std::string_view target(msg.target().data(), msg.target().size());
  if (target == "*") {
    if (req.method != "OPTIONS") {
      WriteRaw(fd, 400, "Bad Request");
      return false;
    }
    target = "/";
    req.path = "*";
  }
  if (req.version >= 11 && !req.header.Has("Host")) {
    WriteRaw(fd, 400, "Bad Request: missing required Host header");
    return false;
  }
  if (req.path != "*" && !ParseTarget(target, req)) {
    WriteRaw(fd, 400, "Bad Request");
    return false;
  }
  bool has_body = !p.is_done();
  req.content_length = p.chunked() ? -1 : static_cast<int64_t>(p.content_length().value_or(0));
  bool send_continue = false;
  if (std::string_view expect = req.header.Get("Expect"); !expect.empty()) {
    if (!EqualFoldASCII(expect, "100-continue")) {
      WriteRaw(fd, 417, "Expectation Failed");
      return false;
    }
    send_continue = req.version >= 11 && has_body;
  }
  req.remote_addr = remote;
  req.local_addr = c.local;
  req.idle_timeout = opts.idle_timeout;
  // A root of its own: Close cancels the running requests one by one, so
  // requests share no lock through a common parent.
  auto [ctx, cancel] = WithCancel(Ctx::Background().WithStop(stop));
  auto canceler = std::make_shared<Canceler>(std::move(cancel));
  req.ctx = ctx;
  bool peer_gone = false;
  ConnState& state = *c.state;
  if (!BeginRequest(state, canceler, &peer_gone)) return false;
  // The request counts as running until EndRequest, whatever happens.
  struct Running {
    Server::Impl* impl;
    uint64_t id;
    ConnState& state;
    Canceler& cancel;
    bool ended = false;
    bool End(Clock::time_point now) {
      ended = true;
      return impl->EndRequest(id, state, now);
    }
    ~Running() {
      if (!ended) (void)impl->EndRequest(id, state, Clock::now());
      cancel.Cancel();  // the request is over; release what waits on its Ctx
    }
  } running{this, id, state, *canceler};
  if (peer_gone) canceler->Cancel();

  // The answer's sends tell the server while its client takes nothing: at
  // the cap, such a connection counts against its client as a dripping one
  // does.
  struct Watch final : SendWatch {
    Server::Impl* impl;
    uint64_t id;
    Watch(Server::Impl* i, uint64_t conn) : impl(i), id(conn) {}
    void Stalled(std::optional<Clock::time_point> since) override { impl->AnswerWaits(id, since); }
  } watch{this, id};
  ConnWriter w(s, fd, req, p.keep_alive(), closing, &watch);
  auto body = std::make_shared<ParserBody>(
      s, buf, p, w, fd, send_continue, req.content_length,
      ParserBody::Pace{opts.read_header_timeout, opts.min_body_rate, opts.idle_timeout}, *this, id);
  req.body = body;
  if (req.path == "*") {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(200);
  } else {
    try {
      opts.handler(w, req);
    } catch (const std::exception& e) {
      opts.logger->Error("http: panic serving request",
                         {{"remote", remote.String()}, {"err", e.what()}});
      if (!w.HeadSent()) TextError(w, "Internal Server Error", 500);
      keep = false;
    } catch (...) {
      opts.logger->Error("http: panic serving request", {{"remote", remote.String()}});
      if (!w.HeadSent()) TextError(w, "Internal Server Error", 500);
      keep = false;
    }
  }
  w.Finish();
  Clock::time_point ended = Clock::now();
  bool open = running.End(ended);
  c.head_deadline = ended + opts.read_header_timeout;
  keep = keep && open && !w.CloseAfter() && p.keep_alive();
  if (keep) {
    const bool left = !body->Done();
    if (!body->Drain(kMaxDrain, ended + opts.read_header_timeout)) {
      keep = false;
    } else if (left) {
      // The next head's time starts once the rest of this body is read.
      ended = Clock::now();
      Rested(id, state, ended);
      c.head_deadline = ended + opts.read_header_timeout;
    }
  }
  req.body.reset();
  return keep;
}

}  // namespace sumbra::http
