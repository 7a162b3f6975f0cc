// The DNS messages of the mDNS responder (RFC 1035 as Multicast DNS, RFC 6762,
// and DNS-Based Service Discovery, RFC 6763, use it): the one record set it
// sends, and the reading of the queries it answers. Pure functions over bytes,
// so they can be tested and fuzzed without a socket.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra::bonjour {

inline constexpr std::string_view kServiceType = "_sumbra._tcp.local";
inline constexpr std::string_view kServiceEnumeration = "_services._dns-sd._udp.local";

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kCacheFlush =
    0x8000;  // in a record's class; the unicast bit in a question's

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

struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;
};

struct Query {
  uint16_t id = 0;
  std::vector<Question> questions;
};

// The TXT record's data: "key=value" strings in ascending key order, each cut
// to 255 bytes after its length byte; a single 0 byte for no keys.
std::vector<uint8_t> TxtData(const std::map<std::string, std::string>& txt);

// A name's labels: an instance name keeps everything before
// "._sumbra._tcp.local" as one label; other names split at every dot.
std::vector<std::string> SplitLabels(std::string_view name);

// Appends a name without compression: labels cut to 63 bytes, one trailing dot
// ignored.
void AppendName(std::vector<uint8_t>& out, std::string_view name);

// The full record set (PTR, enumeration PTR, SRV, TXT, A) with id and echoed
// questions. `ttl` overrides both lifetimes (0 for the goodbye). Multicast
// messages set the cache-flush bit on the SRV, TXT and A records.
std::vector<uint8_t> Response(const Service& s, uint16_t id, std::span<const Question> questions,
                              const std::array<uint8_t, 4>& address, bool multicast,
                              std::optional<uint32_t> ttl = std::nullopt);

// Reads a possibly compressed name at `offset`; sets `next` to the offset
// after it. Fails with "message mDNS tronqué" past the end or after 65 steps.
Result<std::string> ReadName(std::span<const uint8_t> packet, size_t offset, size_t* next);

// The questions of a query; nothing for a response, a packet shorter than a
// header, or one whose first announced question cannot be read.
std::optional<Query> ParseQuery(std::span<const uint8_t> packet);

// Whether any question asks for the service type, the service enumeration,
// the instance or the host.
bool Wanted(const Service& s, std::span<const Question> questions);

}  // namespace sumbra::bonjour
