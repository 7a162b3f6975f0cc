// The socket side of the HTTP platform: the listener, the connections'
// count and cap, and the order of a shutdown. Boost.Beast parses request
// heads and bodies (server_conn.cc); answers are framed by the connection's
// writer (conn_writer.cc) and written with sendmsg and sendfile on blocking
// sockets, by a pool of workers (server_pool.cc) that take the connections
// whose next request has come (see server_conn.h).
#include "core/http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "core/base/text.h"
#include "core/http/content.h"
#include "core/http/server_conn.h"

namespace sumbra::http {

namespace {

using Clock = std::chrono::steady_clock;

// A whole request arrives and is read within moments of its connection, or
// of the end of the one before: a connection that has waited on its client
// this long is slow, and one that has waited less keeps its place against a
// newcomer, which may be no faster.
constexpr Clock::duration kSlowAfter = std::chrono::milliseconds(250);

Error SysError(const char* op, int err) { return Error::Sys(op, "", err); }

}  // namespace

Result<ListenAddr> SplitHostPort(std::string_view addr) {
  auto bad = [&](const char* why) {
    return Error::Plain("address " + std::string(addr) + ": " + why);
  };
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return bad("missing port in address");
    return ListenAddr{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  return ListenAddr{std::string(host), std::string(addr.substr(colon + 1))};
}

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return SysError("getrlimit", errno);
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return SysError("setrlimit", errno);
    rl = raised;
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

namespace {

Result<io::UniqueFd> BindListener(const std::string& addr_text) {
  auto hp = SplitHostPort(addr_text);
  if (!hp) return hp.error();
  auto fail = [&](const char* op, int err) {
    return Error::Sys("listen tcp " + addr_text + ": " + op, "", err);
  };
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  // Every interface: the IPv6 wildcard, which takes IPv4 too.
  const char* node = hp->host.empty() ? "::" : hp->host.c_str();
  int gai = ::getaddrinfo(node, hp->port.c_str(), &hints, &res);
  if (gai != 0 && hp->host.empty()) {
    node = "0.0.0.0";
    gai = ::getaddrinfo(node, hp->port.c_str(), &hints, &res);
  }
  if (gai != 0) {
    return Error::Plain("listen tcp " + addr_text + ": lookup: " + ::gai_strerror(gai));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  int last = 0;
  const char* last_op = "socket";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    io::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last = errno;
      last_op = "socket";
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && hp->host.empty()) {
      ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errno;
      last_op = "bind";
      continue;
    }
    if (::listen(fd.Get(), SOMAXCONN) != 0) {
      last = errno;
      last_op = "listen";
      continue;
    }
    return fd;
  }
  return fail(last_op, last);
}

}  // namespace

TCPAddr FromSockaddr(const sockaddr_storage& ss) {
  TCPAddr a;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    a.ip.assign(b, b + 4);
    a.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    a.ip.assign(b, b + 16);
    a.port = ntohs(in6->sin6_port);
  }
  return a;
}

std::string AddressKey(const TCPAddr& a) {
  const std::vector<uint8_t>& ip = a.ip;
  if (a.IsV4Mapped()) return std::string(ip.end() - 4, ip.end());
  return std::string(ip.begin(), ip.end());
}

std::string NetworkKey(const TCPAddr& a) {
  std::string key = AddressKey(a);
  if (key.size() == 16) key.resize(8);
  return key;
}

TCPAddr LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss);
}

// ---- The server ---------------------------------------------------------------

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  std::tie(impl_->stop, impl_->stop_work) = WithCancel(Ctx::Background());
  if (!impl_->opts.logger) impl_->opts.logger = &log::Default();
  // A peer that closes while an answer is being written must give EPIPE, not
  // end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  // Here rather than with the last of the Impl, which a worker may let go of
  // while the process exits.
  impl_->stop_work.Cancel();
  Close();
  impl_->WaitConnections(std::chrono::seconds(5));
  impl_->StopMonitor();
}

const Error& Server::ServerClosed() {
  static const Error e = Error::Plain("http: Server closed");
  return e;
}

Status Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->listener.Valid()) return Ok();
  if (impl_->closing) return ServerClosed();
  auto fd = BindListener(impl_->opts.addr);
  if (!fd) return fd.error();
  impl_->bound = LocalAddr(fd->Get());
  impl_->listener = std::move(*fd);
  return Ok();
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound.Valid() ? impl_->bound.String() : "";
}

Status Server::Serve() {
  if (Status st = Listen(); !st) return st;
  if (Status st = impl_->StartMonitor(); !st) return st;
  return impl_->AcceptLoop();
}

bool Server::Shutdown(std::chrono::milliseconds timeout) {
  impl_->BeginShutdown(false);
  return WaitRequests(timeout);
}

bool Server::EndWork(std::chrono::milliseconds timeout) {
  impl_->BeginShutdown(false);
  std::vector<std::shared_ptr<Canceler>> cancels;
  {
    std::lock_guard lock(impl_->mu);
    impl_->ending = true;
    for (auto& [id, c] : impl_->conns) {
      std::lock_guard conn_lock(c.m);
      if (c.cancel) cancels.push_back(c.cancel);
    }
  }
  impl_->stop_work.Cancel();
  for (auto& c : cancels) c->Cancel();
  return WaitRequests(timeout);
}

void Server::Close() { impl_->BeginShutdown(true); }

bool Server::WaitRequests(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->active.load() == 0; });
}

size_t Server::WaitingOnClients() const {
  const auto now = Clock::now() - kSlowAfter;
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  // Fix moves keys within an address's set, and no address comes or goes.
  for (auto& [network, net] : impl_->networks) {
    for (auto& [address, of] : net.addresses) {
      for (auto it = of.waiting.begin(); it != of.waiting.end() && it->first <= now;) {
        const WaitKey key = *it;
        ConnState& c = impl_->conns.at(key.second);
        std::lock_guard conn_lock(c.m);
        if (!impl_->Fix(key, c)) {
          it = of.waiting.lower_bound(key);
          continue;
        }
        ++n;
        ++it;
      }
    }
  }
  return n;
}

// ---- Impl ---------------------------------------------------------------------

void Server::Impl::BeginShutdown(bool hard) {
  std::vector<std::shared_ptr<Canceler>> cancels;
  {
    std::lock_guard lock(mu);
    closing = true;
    if (hard) closed = true;
    if (wake.Valid()) {
      uint64_t one = 1;
      (void)!::write(wake.Get(), &one, sizeof one);
    }
    for (auto& [id, c] : conns) {
      std::lock_guard conn_lock(c.m);
      if (hard || c.idle) ::shutdown(c.fd, SHUT_RDWR);
      if (hard && c.cancel) cancels.push_back(c.cancel);
    }
  }
  for (auto& c : cancels) c->Cancel();
  cv.notify_all();
}

void Server::Impl::WaitConnections(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, timeout, [&] { return live == 0; });
}

namespace {

// Descriptors kept free of connections, for the files and the database that
// requests open.
constexpr size_t kReservedFds = 256;
// Connections shut down to make room whose threads may still hold their
// descriptors, beyond the cap: a small part of the reserve above. A
// newcomer from a client far lighter than the heaviest may still take a
// place of the heaviest's up to the second bound, whatever the others do.
constexpr size_t kEvictingMax = 64;
constexpr size_t kEvictingMost = 2 * kEvictingMax;
// Connections a newcomer looks at for one to take, at most, and the heavy
// networks, and the heavy addresses of each, whose connections it looks at.
constexpr size_t kLookMax = 64;
constexpr size_t kHeaviestTried = 4;
// How often a network's newcomers may take the place that has waited longest
// (a few at once, then one a second): clients that reopen at once what was
// taken from them would otherwise take places from one another as fast as
// they connect, until every connection is a fresh one and a newcomer
// connected a moment ago has waited longest.
constexpr Clock::duration kRoomEvery = std::chrono::seconds(1);
constexpr int kRoomBurst = 4;

// Whether bytes have come on the connection that no worker has read yet: one
// waiting for its request head with its request there waits on the server,
// not on its client.
bool Unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// Answers a connection beyond the cap without reading from it or waiting
// on it, and closes it.
void Refuse(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
  (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

size_t ConnectionCap(size_t max_connections, uint64_t fd_limit) {
  if (fd_limit == RLIM_INFINITY) return max_connections;
  // A connection may hold a file beside its socket (a stream, an upload),
  // and so may those shut down to make room that have not ended yet; the
  // reserve stays for the rest. A small limit gives connections a quarter.
  uint64_t room = fd_limit / 4;
  if (fd_limit > kReservedFds + 2 * kEvictingMost) {
    room = std::max<uint64_t>(room, (fd_limit - kReservedFds) / 2 - kEvictingMost);
  }
  return static_cast<size_t>(std::min<uint64_t>(max_connections, std::max<uint64_t>(1, room)));
}

Status Server::Impl::AcceptLoop() {
  int backoff_ms = 0;
  rlimit rl{};
  const size_t cap = ::getrlimit(RLIMIT_NOFILE, &rl) == 0
                         ? ConnectionCap(opts.max_connections, rl.rlim_cur)
                         : opts.max_connections;
  // The share of one address shrinks with the cap when the descriptor limit
  // lowers it.
  size_t address_cap = opts.max_connections_per_address;
  if (cap < opts.max_connections) {
    address_cap =
        std::max<size_t>(1, address_cap * cap / std::max<size_t>(1, opts.max_connections));
  }
  Clock::time_point last_refusal_log{};
  for (;;) {
    pollfd pf[2] = {{listener.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    {
      std::lock_guard lock(mu);
      if (closing) break;
    }
    int pr = ::poll(pf, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    if (pf[1].revents != 0) break;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait a little rather than spin.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        opts.logger->Error("http: accept", {{"err", std::strerror(err)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        continue;
      }
      return SysError("accept", err);
    }
    backoff_ms = 0;
    TCPAddr remote = FromSockaddr(ss);
    bool full, crowded, made_room = false;
    {
      std::lock_guard lock(mu);
      NetworkConns* net = nullptr;
      AddressConns* of = nullptr;
      if (auto it = networks.find(NetworkKey(remote)); it != networks.end()) {
        net = &it->second;
        auto at = net->addresses.find(AddressKey(remote));
        if (at != net->addresses.end()) of = &at->second;
      }
      crowded = of && of->held >= address_cap;
      full = conns.size() - evicting >= cap;
      if (full && !crowded && MakeRoom(net, of)) {
        full = false;
        made_room = true;
      }
    }
    if (full || crowded || made_room) {
      if (auto now = Clock::now(); now - last_refusal_log >= std::chrono::minutes(1)) {
        last_refusal_log = now;
        if (made_room) {
          opts.logger->Warn(
              "http: too many connections, some of those waiting on their clients "
              "closed",
              {{"max", std::to_string(cap)}});
        } else if (full) {
          opts.logger->Warn("http: too many connections, new ones refused",
                            {{"max", std::to_string(cap)}});
        } else {
          opts.logger->Warn("http: too many connections from one client, new ones refused",
                            {{"remote", remote.String()}, {"max", std::to_string(address_cap)}});
        }
      }
    }
    if (full || crowded) {
      Refuse(fd);
      continue;
    }
    StartConnection(io::UniqueFd(fd), std::move(remote));
  }
  std::lock_guard lock(mu);
  listener.Reset();
  return Server::ServerClosed();
}

void Server::Impl::StartConnection(io::UniqueFd fd, TCPAddr remote) {
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Dead peers of long answers are found by TCP keep-alive.
  int idle = 15;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  const int sock = fd.Get();
  const auto now = Clock::now();
  std::string address = AddressKey(remote);
  std::string network = NetworkKey(remote);
  ConnIOPtr io = NewConnIO(0, std::move(fd), std::move(remote), opts, now);
  ConnIO* conn = io.get();
  uint64_t id;
  {
    std::lock_guard lock(mu);
    id = next_id++;
    ConnState& c = conns[id];
    c.fd = sock;
    c.net = &networks[network];
    c.of = &c.net->addresses[address];
    ++c.net->held;
    ++c.of->held;
    c.address = std::move(address);
    c.network = std::move(network);
    c.idle_since = now;
    c.io = std::move(io);
    {
      std::lock_guard conn_lock(c.m);
      Requeue(id, c);
    }
    ++live;
    SetConnId(*conn, id, &c);
    ArmTimer(now + opts.read_header_timeout);
    StartWorkers();
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, sock, &ev);
  Park(*conn, true);
}

void Server::Impl::EndConnection(uint64_t id, int fd) {
  ::epoll_ctl(epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
  // Closed once it is out of `conns`, where nothing can shut down another
  // socket that took its number.
  ConnIOPtr gone;
  {
    std::lock_guard lock(mu);
    if (auto it = conns.find(id); it != conns.end()) {
      ConnState& c = it->second;
      {
        std::lock_guard conn_lock(c.m);
        SetKey(c, std::nullopt, false);
      }
      if (--c.of->held == 0) c.net->addresses.erase(c.address);
      if (--c.net->held == 0) networks.erase(c.network);
      if (c.evicted) --evicting;
      gone = std::move(it->second.io);
      conns.erase(it);
      Recount();
    }
    --live;
  }
  gone.reset();
  cv.notify_all();
}

bool Server::Impl::BeginRequest(ConnState& c, std::shared_ptr<Canceler> cancel, bool* peer_gone) {
  std::lock_guard lock(c.m);
  if (c.evicted) return false;
  // Its key stays in `waiting` (see there).
  c.idle = false;
  c.cancel = std::move(cancel);
  // After EndWork or Close a request that slipped in is cancelled at once.
  *peer_gone = c.peer_gone || closed.load() || ending.load();
  ++active;
  return true;
}

bool Server::Impl::EndRequest(uint64_t id, ConnState& c, Clock::time_point now) {
  std::shared_ptr<Canceler> cancel;
  bool listed;
  {
    std::lock_guard lock(c.m);
    cancel = std::move(c.cancel);
    c.idle = true;
    c.idle_since = now;
    // A key no later than `now` stands for this wait too, and the timer is
    // armed for it.
    listed = c.queued && c.in_waiting && c.queued->first <= now;
  }
  if (!listed) {
    std::lock_guard lock(mu);
    std::lock_guard conn_lock(c.m);
    Requeue(id, c);
    ArmTimer(now + opts.read_header_timeout);
  }
  // Counted out before `closing` is read: a Shutdown that saw this request
  // still running had set `closing` before, and is told under mu, where it
  // either has not looked yet or already waits.
  const bool last = --active == 0;
  const bool keep = !closing.load();
  if (last && !keep) {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  return keep;
}

void Server::Impl::Rested(uint64_t id, ConnState& c, Clock::time_point now) {
  std::lock_guard lock(mu);
  std::lock_guard conn_lock(c.m);
  if (!c.idle) return;
  c.idle_since = now;
  Requeue(id, c);
  ArmTimer(now + opts.read_header_timeout);
}

// At the cap, a connection waiting on its client gives its place: clients
// that drip their requests or leave their answers unread, from however many
// addresses, never keep out one that sends its request whole. A request
// being served keeps its place.
//
// A newcomer whose network holds far less than the network with the most
// connections waiting on it takes the place of the longest waiting of that
// one's heaviest address, even one within its grace, and even while many
// taken places are still ending: clients that reopen at once what was taken
// from them, which keep the places full of fresh connections, still leave
// room for everyone else. Within its own network, a newcomer whose address
// holds far less than the address with the most waiting takes that one's
// place the same way: a household shares one IPv6 /64, and a device that
// fills the places keeps out none of its neighbours. Addresses are weighed
// against one another only within their network, where a host that spreads
// over many addresses holds few on each and so outweighs no one.
// Otherwise the connection that has waited longest, of whichever client,
// gives its place, as often as the newcomer's network may take one.
bool Server::Impl::MakeRoom(NetworkConns* net, AddressConns* of) {
  size_t looks = kLookMax;
  if (evicting < kEvictingMost) {
    // Far more: at least twice what the newcomer's network would hold, so
    // that heavy networks taking places from one another never get here.
    // The next heaviest are tried when one's are all being read.
    const size_t held = net ? net->held : 0;
    std::string heavy[kHeaviestTried];
    size_t n = 0;
    for (auto it = by_waiting.rbegin();
         it != by_waiting.rend() && it->first >= 2 * (held + 1) && n < kHeaviestTried; ++it) {
      heavy[n++] = it->second;
    }
    for (size_t i = 0; i < n; ++i) {
      if (EvictHeaviest(networks.at(heavy[i]), 1, looks)) return true;
    }
    if (net && EvictHeaviest(*net, 2 * ((of ? of->held : 0) + 1), looks)) return true;
  }
  if (evicting >= kEvictingMax) return false;
  const auto now = Clock::now();
  // A network without connections has every right yet.
  Clock::time_point used{};
  if (net) {
    used = std::max(net->room_used, now - kRoomBurst * kRoomEvery);
    if (used + kRoomEvery > now) return false;
  }
  // No wait is earlier than its key.
  if (!EvictFirst(waiting, now - kSlowAfter, looks)) return false;
  if (net) net->room_used = used + kRoomEvery;
  return true;
}

bool Server::Impl::EvictHeaviest(NetworkConns& net, size_t least, size_t& looks) {
  // Named first: a key put right moves its address within `by_waiting`.
  std::string heavy[kHeaviestTried];
  size_t n = 0;
  for (auto it = net.by_waiting.rbegin();
       it != net.by_waiting.rend() && it->first >= least && n < kHeaviestTried; ++it) {
    heavy[n++] = it->second;
  }
  for (size_t i = 0; i < n; ++i) {
    auto& keys = net.addresses.at(heavy[i]).waiting;
    if (EvictFirst(keys, Clock::time_point::max(), looks)) return true;
  }
  return false;
}

bool Server::Impl::EvictFirst(std::set<WaitKey>& keys, Clock::time_point until, size_t& looks) {
  for (auto it = keys.begin(); it != keys.end() && it->first <= until && looks > 0; --looks) {
    const WaitKey key = *it;
    ConnState& c = conns.at(key.second);
    std::lock_guard conn_lock(c.m);
    if (!Fix(key, c)) {
      it = keys.lower_bound(key);
      continue;
    }
    if (c.idle && Unread(c.fd)) {
      ++it;
      continue;
    }
    Evict(key.second, c);
    return true;
  }
  return false;
}

void Server::Impl::Evict(uint64_t id, ConnState& c) {
  if (!c.idle && c.answer_stalled_since) {
    // An answer its client does not read would stay queued in the kernel
    // after the close, until the client's time-out: the close drops it and
    // resets the connection.
    linger now{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::shutdown(c.fd, SHUT_RDWR);
  c.evicted = true;
  ++evicting;
  Requeue(id, c);
}

void Server::Impl::BodyWaits(uint64_t id, std::optional<Clock::time_point> behind_at) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  std::lock_guard conn_lock(it->second.m);
  it->second.body_behind_at = behind_at;
  Requeue(id, it->second);
}

void Server::Impl::AnswerWaits(uint64_t id, std::optional<Clock::time_point> since) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  std::lock_guard conn_lock(it->second.m);
  it->second.answer_stalled_since = since;
  Requeue(id, it->second);
}

std::optional<WaitKey> Server::Impl::KeyOf(uint64_t id, const ConnState& c) {
  if (c.evicted || c.expired) return std::nullopt;  // shut down: it gives no more room
  if (c.idle) return WaitKey{c.idle_since, id};
  if (c.body_behind_at) return WaitKey{*c.body_behind_at, id};
  if (c.answer_stalled_since) return WaitKey{*c.answer_stalled_since, id};
  return std::nullopt;
}

bool Server::Impl::Fix(const WaitKey& key, ConnState& c) {
  if (KeyOf(key.second, c) == key) return true;
  Requeue(key.second, c);
  return false;
}

void Server::Impl::Requeue(uint64_t id, ConnState& c) {
  std::optional<WaitKey> key = KeyOf(id, c);
  // An answer not taken gives its place only to a client far lighter than
  // its own (see MakeRoom): its client holds it against its share.
  SetKey(c, key, key && (c.idle || c.body_behind_at));
}

void Server::Impl::SetKey(ConnState& c, std::optional<WaitKey> key, bool in_waiting) {
  if (key == c.queued && in_waiting == c.in_waiting) return;
  std::set<WaitKey>& own = c.of->waiting;
  const size_t before = own.size();
  if (c.queued) {
    if (c.in_waiting) waiting.erase(*c.queued);
    own.erase(*c.queued);
  }
  if (key) {
    if (in_waiting) waiting.insert(*key);
    own.insert(*key);
  }
  c.queued = key;
  c.in_waiting = key && in_waiting;
  if (own.size() == before) return;
  NetworkConns& net = *c.net;
  if (before > 0) net.by_waiting.erase({before, c.address});
  if (!own.empty()) net.by_waiting.insert({own.size(), c.address});
  const size_t net_before = net.waiting;
  net.waiting = net.waiting - before + own.size();
  if (net_before > 0) by_waiting.erase({net_before, c.network});
  if (net.waiting > 0) by_waiting.insert({net.waiting, c.network});
}

}  // namespace sumbra::http
