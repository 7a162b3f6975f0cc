// What the mDNS responder says and hears, over the DNS codec of core/dns: the
// one record set it sends, and the queries it answers. Pure functions over
// bytes, so they can be tested and fuzzed without a socket.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dns/dns.h"

namespace sumbra::bonjour {

inline constexpr std::string_view kServiceType = "_sumbra._tcp.local";
inline constexpr std::string_view kServiceEnumeration = "_services._dns-sd._udp.local";

// Record lifetimes: shared and descriptive records, then host-bound ones.
inline constexpr uint32_t kTTLLong = 4500;
inline constexpr uint32_t kTTLShort = 120;

// What is announced.
struct Service {
  std::string Instance;  // one label, dots and spaces included
  std::string Host;      // the host label, without ".local"
  uint16_t Port = 0;
  std::map<std::string, std::string> TXT;
};

// Names derived from a service.
struct Names {
  std::string instance;  // Instance + "._sumbra._tcp.local"
  std::string host;      // Host + ".local"
};
Names NamesOf(const Service& s);

using dns::Question;

struct Query {
  uint16_t id = 0;
  std::vector<Question> questions;
};

// A name as it is written: an instance name keeps everything before
// "._sumbra._tcp.local" as one label; other names split at every dot, one
// trailing dot ignored.
dns::Name ServiceName(std::string_view name);

// The full record set (PTR, enumeration PTR, SRV, TXT, A) with id and echoed
// questions. `ttl` overrides both lifetimes (0 for the goodbye). Multicast
// messages set the cache-flush bit on the SRV, TXT and A records. Names are
// not compressed. Empty only when the TXT record outgrows its length field.
std::vector<uint8_t> Response(const Service& s, uint16_t id, std::span<const Question> questions,
                              const std::array<uint8_t, 4>& address, bool multicast,
                              std::optional<uint32_t> ttl = std::nullopt);

// The questions of a query; nothing for a response, a packet shorter than a
// header, or one whose first announced question cannot be read.
std::optional<Query> ParseQuery(std::span<const uint8_t> packet);

// Whether any question asks for the service type, the service enumeration,
// the instance or the host.
bool Wanted(const Service& s, std::span<const Question> questions);

}  // namespace sumbra::bonjour
