/*
 * Asks the local network for Cast devices and turns the DNS answers into Device values. Browse
 * sends the question, waits with poll until the deadline and hands each datagram to parseResponse,
 * which gets its records from parseRecords and the device's details from parseTXT. A datagram that
 * does not read adds no device and does not stop the search. Browse merges the devices by ID
 * across datagrams.
 */
#include "core/cast/browse.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <unordered_map>

#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/netif/sockets.h"

namespace sumbra::cast {
namespace {

const netif::UDPAddr kGroup{{224, 0, 0, 251}, 5353};

}  // namespace

const Error& ErrTruncated() {
  // One shared object, built on first use, that callers can compare errors against with Is.
  static const Error e = msg::New("mdns.truncated", "réponse mDNS tronquée");
  return e;
}

std::vector<uint8_t> buildQuery(std::string_view name, uint16_t type) {
  return dns::WriteQuery(dns::Name(name), type);
}

Result<std::vector<dns::Record>> parseRecords(std::span<const uint8_t> datagram) {
  auto m = dns::ReadMessage(datagram);
  if (!m) return ErrTruncated();
  std::vector<dns::Record> out;
  out.reserve(m->answers.size() + m->authority.size() + m->additional.size());
  // The sections are joined because the SRV, TXT and A records that complete a PTR answer usually
  // travel in the additional one.
  for (auto* section : {&m->answers, &m->authority, &m->additional}) {
    for (auto& r : *section) out.push_back(std::move(r));
  }
  return out;
}

std::map<std::string, std::string> parseTXT(const std::vector<std::string>& strings) {
  std::map<std::string, std::string> entries;
  for (const std::string& s : strings) {
    // The first "=" splits, so "x=a=b" gives the value "a=b".
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    entries[ToLowerASCII(std::string_view(s).substr(0, eq))] = s.substr(eq + 1);
  }
  return entries;
}

std::vector<Device> parseResponse(std::span<const uint8_t> datagram, const netif::IPv4& sender) {
  auto records = parseRecords(datagram);
  if (!records) return {};
  // Records may come in any order, so a first pass indexes them by owner and a second joins them:
  // PTR to SRV and TXT by instance, SRV to A by target. Keys are lower-cased because DNS names
  // ignore case. The TXT and SRV maps point into records, which must stay unchanged until the end.
  std::unordered_map<std::string, netif::IPv4> addrs;
  std::unordered_map<std::string, const std::vector<std::string>*> txts;
  std::unordered_map<std::string, const dns::SRV*> srvs;
  std::vector<std::string> instances;
  for (const dns::Record& r : *records) {
    std::string owner = r.name.Text();
    if (const auto* a = std::get_if<dns::A>(&r.data)) {
      addrs[ToLowerASCII(owner)] = a->address;
    } else if (const auto* t = std::get_if<dns::TXT>(&r.data)) {
      txts[ToLowerASCII(owner)] = &t->strings;
    } else if (const auto* s = std::get_if<dns::SRV>(&r.data)) {
      srvs[ToLowerASCII(owner)] = s;
    } else if (const auto* p = std::get_if<dns::PTR>(&r.data)) {
      if (ToLowerASCII(owner) == kServiceType) instances.push_back(p->target.Text());
    }
  }
  static const std::string kSuffix = std::string(".").append(kServiceType);
  std::vector<Device> out;
  for (const std::string& instance : instances) {
    std::string key = ToLowerASCII(instance);
    auto srv = srvs.find(key);
    // The port comes from the SRV record alone, so without one there is no address to give.
    if (srv == srvs.end()) continue;
    // Without an A record for the target, the device is taken to be at the address that sent the
    // answer.
    netif::IPv4 ip = sender;
    if (auto a = addrs.find(ToLowerASCII(srv->second->target.Text())); a != addrs.end())
      ip = a->second;
    std::map<std::string, std::string> entries;
    if (auto t = txts.find(key); t != txts.end()) entries = parseTXT(*t->second);
    Device d;
    d.Addr = netif::FormatIPv4(ip) + ":" + std::to_string(srv->second->port);
    d.ID = entries["id"];
    d.Name = entries["fn"];
    d.Model = entries["md"];
    // Browse merges by ID, so devices without one would all collapse into a single entry.
    if (d.ID.empty()) d.ID = instance;
    if (d.Name.empty()) {
      bool suffixed =
          instance.size() >= kSuffix.size() &&
          instance.compare(instance.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
      d.Name = suffixed ? instance.substr(0, instance.size() - kSuffix.size()) : instance;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<Device>> Browse(const Ctx& ctx, const std::optional<netif::Interface>& ifc,
                                   std::chrono::nanoseconds wait) {
  auto sock = netif::ListenUDP(ifc);
  if (!sock) return sock.error();
  // Closing the socket on every way out also ends the resending.
  struct Closer {
    const netif::UDPSocket& s;
    ~Closer() { s.Close(); }
  } closer{*sock};
  if (auto r = netif::Repeat(*sock, kGroup, {buildQuery(kServiceType, dns::kTypePTR)}); !r) {
    return r.error();
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (auto cd = ctx.Deadline(); cd && *cd < deadline) deadline = *cd;

  std::vector<std::string> order;
  std::map<std::string, Device> devices;
  std::vector<uint8_t> buf(kReceiveBuffer);
  for (;;) {
    // Rounding up keeps the loop from ending early: with 0.4 ms left, rounding down would give 0
    // and stop before the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock->Fd(), POLLIN, 0};
    int n = ::poll(&p, 1, left.count() > INT_MAX ? INT_MAX : int(left.count()));
    // A signal is no reason to stop; the time left is worked out again on the next turn.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    netif::UDPAddr from;
    auto got = sock->Receive(buf, &from);
    if (!got) break;
    for (Device& d : parseResponse(std::span(buf).first(*got), from.ip)) {
      d.From = netif::FormatIPv4(from.ip);
      // This must come before the device is stored, or a new ID would look known and never enter
      // order. A repeated answer replaces the data but keeps the place.
      if (!devices.contains(d.ID)) order.push_back(d.ID);
      std::string id = d.ID;
      devices[id] = std::move(d);
    }
  }
  std::vector<Device> out;
  out.reserve(order.size());
  for (const std::string& id : order) out.push_back(std::move(devices[id]));
  return out;
}

}  // namespace sumbra::cast
