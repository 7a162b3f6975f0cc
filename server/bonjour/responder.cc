#include "server/bonjour/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/text.h"

namespace sumbra::bonjour {
namespace {

constexpr std::array<uint8_t, 4> kGroup = {224, 0, 0, 251};
constexpr uint16_t kPort = 5353;
constexpr size_t kReadBuffer = 9000;  // longer datagrams are cut
constexpr int kMulticastTTL = 255;
// Seconds between the announcements at start: at 0, 1 and 3 s.
constexpr int kAnnounceDelays[] = {0, 1, 2};

// Adapters of containers, virtual machines, tunnels and the peer-to-peer
// links of some systems: the client app is never on the other side.
constexpr std::string_view kSkippedPrefixes[] = {"docker", "veth",    "br-",       "utun", "bridge",
                                                 "vmnet",  "vboxnet", "tailscale", "zt",   "awdl",
                                                 "llw",    "anpi",    "ap1"};

bool Skipped(const std::string& name) {
  std::string lower = ToLowerASCII(name);
  for (auto p : kSkippedPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

sockaddr_in GroupAddr() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  std::memcpy(&sa.sin_addr.s_addr, kGroup.data(), 4);
  return sa;
}

ip_mreqn MembershipOn(int index) {
  ip_mreqn m{};
  std::memcpy(&m.imr_multiaddr.s_addr, kGroup.data(), 4);
  m.imr_ifindex = index;
  return m;
}

}  // namespace

InterfaceMap SelectInterfaces(const std::vector<netif::SystemInterface>& list) {
  InterfaceMap out;
  for (const auto& si : list) {
    if (!si.up || !si.multicast || si.loopback || si.pointToPoint || Skipped(si.name)) continue;
    for (const auto& a : si.addresses) {
      auto ip = a.ToV4();
      if (ip && netif::IsPrivate(*ip)) {
        out[si.index] = *ip;
        break;
      }
    }
  }
  return out;
}

InterfaceMap Interfaces() { return SelectInterfaces(netif::List()); }

Result<std::unique_ptr<Responder>> Responder::Start(const std::string& instance,
                                                    const std::string& host, uint16_t port,
                                                    std::map<std::string, std::string> txt) {
  InterfaceMap ifaces = Interfaces();
  if (ifaces.empty()) {
    return Error::Plain("aucune interface réseau locale pour l'annonce Bonjour");
  }
  io::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Error::Sys("socket", "udp4", errno);
  int on = 1;
  // Another mDNS responder of the machine may hold the port too.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Error::Sys("setsockopt", "SO_REUSEADDR", errno);
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return Error::Sys("bind", "0.0.0.0:5353", errno);
  }
  if (::setsockopt(fd.Get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return Error::Sys("setsockopt", "IP_PKTINFO", errno);
  }
  int joined = 0;
  for (const auto& [index, ip] : ifaces) {
    ip_mreqn m = MembershipOn(index);
    if (::setsockopt(fd.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) joined++;
  }
  if (joined == 0) return Error::Plain("impossible de rejoindre le groupe mDNS");
  int ttl = kMulticastTTL;
  ::setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);

  std::unique_ptr<Responder> r(new Responder());
  r->wake_ = io::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake_.Valid()) return Error::Sys("eventfd", "", errno);
  r->fd_ = std::move(fd);
  r->ifaces_ = std::move(ifaces);
  r->service_ = Service{instance, host, port, std::move(txt)};
  r->serve_thread_ = std::thread([p = r.get()] { p->Serve(); });
  r->announce_thread_ = std::thread([p = r.get()] { p->Announce(); });
  return r;
}

Responder::~Responder() { Close(); }

Service Responder::Snapshot() {
  std::lock_guard lock(mu_);
  return service_;
}

void Responder::Announce() {
  for (int delay : kAnnounceDelays) {
    std::unique_lock lock(done_mu_);
    if (done_cv_.wait_for(lock, std::chrono::seconds(delay), [&] { return done_; })) return;
    lock.unlock();
    Send(std::nullopt);
  }
}

void Responder::SendMulticast(int index, const std::vector<uint8_t>& msg) {
  if (msg.empty()) return;  // a record set that could not be written
  ip_mreqn m{};
  m.imr_ifindex = index;
  // An interface that has gone away since the start is skipped.
  if (::setsockopt(fd_.Get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return;
  sockaddr_in to = GroupAddr();
  // Failures are left to the next announcement or query.
  ::sendto(fd_.Get(), msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

void Responder::Send(std::optional<uint32_t> ttl, bool goodbye) {
  Service s = Snapshot();
  std::lock_guard lock(send_mu_);
  if (closed_) return;
  if (goodbye) closed_ = true;
  for (const auto& [index, ip] : ifaces_) {
    SendMulticast(index, Response(s, 0, {}, ip, true, ttl));
  }
}

void Responder::Serve() {
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    {
      std::lock_guard lock(done_mu_);
      if (done_) return;
    }
    // A pending error (an ICMP answer to an earlier reply) is cleared by the read.
    if (n <= 0 || fds[0].revents == 0) continue;

    sockaddr_in from{};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd_.Get(), &mh, MSG_DONTWAIT);
    if (got < 0) continue;  // a read error: read again unless closed (checked above)
    if (mh.msg_namelen < sizeof(sockaddr_in) || from.sin_family != AF_INET) continue;

    int index = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        index = pi.ipi_ifindex;
      }
    }
    auto ifc = ifaces_.find(index);
    if (ifc == ifaces_.end()) continue;

    auto query = ParseQuery(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
    if (!query) continue;
    Service s = Snapshot();
    if (!Wanted(s, query->questions)) continue;

    std::lock_guard lock(send_mu_);
    if (closed_) return;
    if (ntohs(from.sin_port) == kPort) {
      // The unicast-response bit is not honoured: everyone on the link may
      // as well refresh its cache.
      SendMulticast(index, Response(s, 0, {}, ifc->second, true));
    } else {
      // A legacy resolver (RFC 6762 §6.7) expects a plain DNS answer at its
      // own port, with its id and questions.
      auto reply = Response(s, query->id, query->questions, ifc->second, false);
      if (reply.empty()) continue;
      ::sendto(fd_.Get(), reply.data(), reply.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
  }
}

void Responder::Update(std::map<std::string, std::string> txt) {
  {
    std::lock_guard lock(mu_);
    service_.TXT = std::move(txt);
  }
  std::lock_guard lock(updates_mu_);
  {
    std::lock_guard done(done_mu_);
    if (done_) return;
  }
  updates_.emplace_back([this] { Send(std::nullopt); });
}

void Responder::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    Send(0, /*goodbye=*/true);
    if (serve_thread_.joinable()) serve_thread_.join();
    if (announce_thread_.joinable()) announce_thread_.join();
    std::vector<std::thread> updates;
    {
      std::lock_guard lock(updates_mu_);
      updates.swap(updates_);
    }
    for (auto& t : updates) t.join();
    fd_.Reset();
  });
}

}  // namespace sumbra::bonjour
