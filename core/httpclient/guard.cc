#include "core/httpclient/guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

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

// Whether the address is one of this machine's own.
bool local(const ip16& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    ip16 own{};
    if (i->ifa_addr->sa_family == AF_INET) {
      own[10] = own[11] = 0xff;
      std::memcpy(own.data() + 12, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(own.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    found = own == a;
  }
  freeifaddrs(list);
  return found;
}

Error forbidden(const std::string& where) {
  return msg::New("net.forbiddenAddress",
                  "adresse refusée : %@ (cette machine, lien local ou multidiffusion)", where);
}

}  // namespace

bool RefusedKind(std::string_view ip) {
  ip16 a{};
  return parseIP(ip, a) && refused(a);
}

void Guard::AddOwnPort(int port) {
  std::lock_guard lock(mu_);
  ports_.insert(port);
}

void Guard::AllowForTests(std::string ip_port) {
  std::lock_guard lock(mu_);
  allowed_.insert(std::move(ip_port));
}

Status Guard::Check(std::string_view ip, int port) const {
  ip16 a{};
  if (ip.starts_with('[') && ip.ends_with(']')) ip = ip.substr(1, ip.size() - 2);
  if (!parseIP(ip, a)) return forbidden(std::string(ip) + ":" + std::to_string(port));
  std::string where = text(a) + ":" + std::to_string(port);
  {
    std::lock_guard lock(mu_);
    if (allowed_.contains(where)) return Ok();
  }
  // Every port of this machine: besides the server's own, its other
  // services (a database, an administration page) are no one's to fetch.
  if (refused(a) || local(a)) return forbidden(where);
  return Ok();
}

Status Guard::Check(const sockaddr* address) const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return Check(buf, ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in->sin6_addr, buf, sizeof buf);
    return Check(buf, ntohs(in->sin6_port));
  }
  return forbidden("?");
}

Status Guard::CheckName(std::string_view host, int port) const {
  std::string name = ToLowerASCII(host);
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) {
    return forbidden(std::string(host) + ":" + std::to_string(port));
  }
  std::string_view ip = name;
  if (ip.starts_with('[') && ip.ends_with(']')) ip = ip.substr(1, ip.size() - 2);
  ip16 a{};
  if (!parseIP(ip, a)) return Ok();  // a name: the proxy resolves it
  return Check(ip, port);
}

}  // namespace sumbra::httpclient
