#include "core/httpclient/guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include "core/base/text.h"
#include "core/msg/error.h"

namespace sumbra::httpclient {
namespace {

// An address as 16 bytes: IPv4 in its IPv4-mapped IPv6 form.
using ip16 = std::array<uint8_t, 16>;

bool parseIP(std::string_view text, ip16& out) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out = {};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

bool isMapped(const ip16& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

bool refused(const ip16& a) {
  if (isMapped(a)) {
    uint8_t b0 = a[12], b1 = a[13];
    return b0 == 127 || b0 == 0 || (b0 == 169 && b1 == 254) || (b0 >= 224 && b0 <= 239);
  }
  bool zero_to_14 = true;
  for (int i = 0; i < 15; ++i) zero_to_14 = zero_to_14 && a[i] == 0;
  if (zero_to_14 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;     // fe80::/10
  return a[0] == 0xff;                                        // ff00::/8
}

std::string text(const ip16& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isMapped(a)) {
    inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return std::string("[") + buf + "]";
}

std::string_view unbracketed(std::string_view ip) {
  if (ip.starts_with('[') && ip.ends_with(']')) return ip.substr(1, ip.size() - 2);
  return ip;
}

// Why an address is refused: a service of this machine is the
// administrator's to open; the other kinds stay refused whatever is allowed.
// A device's request is not told how to open the port it named: opened, it
// would be open to every device and every member, not to that one.
enum class Refusal { kKind, kOwnService, kNotTheDevices };

Error forbidden(const std::string& where, Refusal why = Refusal::kKind) {
  msg::Msg reason;
  switch (why) {
    case Refusal::kOwnService:
      reason = msg::Make("net.ownService",
                         "un service de cette machine : SUMBRA_LOCAL_SERVICES peut l'ouvrir");
      break;
    case Refusal::kNotTheDevices:
      reason = msg::Make("net.notDevicesService",
                         "un service de cette machine, qui n'est pas celui de l'appareil");
      break;
    case Refusal::kKind:
      reason = msg::Make("net.refusedKind", "cette machine, lien local ou multidiffusion");
      break;
  }
  return msg::New("net.forbiddenAddress", "adresse refusée : %1$@ (%2$@)", where, reason);
}

// A socket the kernel tells of every address added to or removed from an
// interface; -1 when none can be had.
int watchAddresses() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the watch said anything since it was last drained. A notice
// dropped for want of room (ENOBUFS) is a change all the same.
bool changed(int fd) {
  bool any = false;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      any = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == ENOBUFS) {
      any = true;
    } else {
      return any;
    }
  }
}

}  // namespace

// This machine's addresses, read once and kept until they may have changed.
// The device guards share their base's.
struct Guard::Addresses {
  AddressReader read;  // empty: the system's, watched through netlink
  std::chrono::nanoseconds reread;
  std::mutex mu;
  bool fresh = false;                        // GUARDED_BY(mu): `list` may be used
  std::vector<ip16> list;                    // GUARDED_BY(mu)
  std::chrono::steady_clock::time_point at;  // GUARDED_BY(mu): when it was read
  bool watch_tried = false;                  // GUARDED_BY(mu)
  int watch = -1;                            // GUARDED_BY(mu)

  ~Addresses() {
    if (watch >= 0) ::close(watch);
  }

  // Whether `a` is one of them; an error when they cannot be read.
  Result<bool> Contains(const ip16& a) {
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (!read) {
      // Opened by the first check rather than at construction, so that it
      // watches the network the checks are made in; opened before the
      // first reading, so that no change between the two goes unseen.
      if (!watch_tried) {
        watch_tried = true;
        watch = watchAddresses();
      }
      if (watch >= 0 && changed(watch)) fresh = false;
    }
    if (fresh && now - at >= reread) fresh = false;
    if (!fresh) {
      auto got = read ? read() : MachineAddresses();
      if (!got) return got.error();  // not kept: the next check reads again
      list.clear();
      for (const std::string& s : *got) {
        ip16 own{};
        if (parseIP(unbracketed(s), own)) list.push_back(own);
      }
      fresh = true;
      at = now;
    }
    return std::find(list.begin(), list.end(), a) != list.end();
  }
};

bool RefusedKind(std::string_view ip) {
  ip16 a{};
  return parseIP(ip, a) && refused(a);
}

Result<std::vector<std::string>> MachineAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Error::Plain(std::string("adresses de cette machine illisibles : ") +
                        std::strerror(errno));
  }
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf,
                sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

Result<std::vector<std::string>> ParseLocalServices(std::string_view list) {
  std::vector<std::string> out;
  auto bad = [](std::string_view entry, const char* why) {
    return msg::New("net.badLocalService", "service local « %@ » : %@", std::string(entry),
                    std::string(why));
  };
  for (std::string_view entry : Split(list, ",")) {
    entry = TrimSpace(entry);
    if (entry.empty()) continue;
    std::string_view host, port;
    if (entry.starts_with('[')) {
      size_t close = entry.find("]:");
      if (close == std::string_view::npos) {
        return bad(entry, "adresse IP et port attendus (192.168.1.20:8000, [fd00::20]:8000)");
      }
      host = entry.substr(1, close - 1);
      port = entry.substr(close + 2);
    } else {
      size_t colon = entry.rfind(':');
      if (colon == std::string_view::npos ||
          entry.substr(0, colon).find(':') != std::string::npos) {
        return bad(entry, "adresse IP et port attendus (192.168.1.20:8000, [fd00::20]:8000)");
      }
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    ip16 a{};
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535 ||
        !parseIP(host, a)) {
      return bad(entry, "adresse IP et port attendus (192.168.1.20:8000, [fd00::20]:8000)");
    }
    if (refused(a)) {
      return bad(entry, "boucle locale, lien local et multidiffusion restent refusés");
    }
    out.push_back(text(a) + ":" + std::to_string(n));
  }
  return out;
}

std::vector<std::string> ServicesElsewhere(const std::vector<std::string>& services,
                                           const std::vector<std::string>& machine) {
  std::vector<ip16> own;
  for (const std::string& m : machine) {
    ip16 a{};
    if (parseIP(unbracketed(m), a)) own.push_back(a);
  }
  std::vector<std::string> out;
  for (const std::string& s : services) {
    ip16 a{};
    size_t colon = s.rfind(':');
    std::string_view host = unbracketed(std::string_view(s).substr(0, colon));
    if (colon == std::string::npos || !parseIP(host, a) ||
        std::find(own.begin(), own.end(), a) == own.end()) {
      out.push_back(s);
    }
  }
  return out;
}

Guard::Guard() : Guard(AddressReader(), kRereadAfter) {}

Guard::Guard(AddressReader read, std::chrono::nanoseconds reread)
    : own_(std::make_shared<Addresses>()) {
  own_->read = std::move(read);
  own_->reread = reread;
}

Guard::Guard(const Guard* base, std::shared_ptr<Addresses> own)
    : base_(base), own_(std::move(own)), devices_on_(true) {}

Guard::~Guard() = default;

std::unique_ptr<Guard> Guard::ForDevices() const {
  return std::unique_ptr<Guard>(new Guard(this, own_));
}

void Guard::AllowLocalServices(const std::vector<std::string>& ip_ports) {
  std::lock_guard lock(mu_);
  services_.insert(ip_ports.begin(), ip_ports.end());
}

void Guard::AllowDevice(std::string_view device, std::string_view ip, int port) {
  ip16 a{};
  if (!devices_on_ || device.empty() || !parseIP(unbracketed(ip), a) || refused(a)) return;
  // Another machine is reached without an opening. Addresses that cannot
  // be read keep it: it may be this machine's once they can.
  if (auto own = own_->Contains(a); own && !*own) return;
  Opening key{std::string(device), text(a) + ":" + std::to_string(port)};
  std::lock_guard lock(mu_);
  if (auto it = openings_.find(key); it != openings_.end()) {
    opened_.splice(opened_.end(), opened_, it->second);
    return;
  }
  opened_.push_back(key);
  openings_.emplace(std::move(key), std::prev(opened_.end()));
  if (opened_.size() > kMaxDevices) {
    openings_.erase(opened_.front());
    opened_.pop_front();
  }
}

void Guard::AllowForTests(std::string ip_port) {
  std::lock_guard lock(mu_);
  allowed_.insert(std::move(ip_port));
}

bool Guard::allowedForTests(const std::string& where) const {
  {
    std::lock_guard lock(mu_);
    if (allowed_.contains(where)) return true;
  }
  return base_ != nullptr && base_->allowedForTests(where);
}

bool Guard::allowedService(const std::string& where, std::string_view device) const {
  {
    std::lock_guard lock(mu_);
    if (services_.contains(where)) return true;
    if (!device.empty() && openings_.contains(Opening{std::string(device), where})) return true;
  }
  return base_ != nullptr && base_->allowedService(where, {});
}

Status Guard::Check(std::string_view ip, int port, std::string_view device) const {
  ip16 a{};
  ip = unbracketed(ip);
  if (!parseIP(ip, a)) return forbidden(std::string(ip) + ":" + std::to_string(port));
  std::string where = text(a) + ":" + std::to_string(port);
  if (allowedForTests(where)) return Ok();
  if (refused(a)) return forbidden(where);
  // Every port of this machine but those opened: besides the server's own,
  // its other services (a database, an administration page) are no one's
  // to fetch.
  auto own = own_->Contains(a);
  if (!own) return forbidden(where);
  if (*own && !allowedService(where, device)) {
    return forbidden(where, device.empty() ? Refusal::kOwnService : Refusal::kNotTheDevices);
  }
  return Ok();
}

Status Guard::Check(const sockaddr* address, std::string_view device) const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return Check(buf, ntohs(in->sin_port), device);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    return Check(buf, ntohs(in->sin6_port), device);
  }
  return forbidden("?");
}

Status Guard::CheckName(std::string_view host, int port, std::string_view device) const {
  std::string name = ToLowerASCII(host);
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) {
    return forbidden(std::string(host) + ":" + std::to_string(port));
  }
  std::string_view ip = unbracketed(name);
  ip16 a{};
  if (!parseIP(ip, a)) return Ok();  // a name: the proxy resolves it
  return Check(ip, port, device);
}

}  // namespace sumbra::httpclient
