// Finding Cast devices on the local network: one multicast DNS question for
// their service type, resent while the answers are listened for on the same
// socket. The answers are read with the DNS codec of core/dns; what this unit
// adds is how an answer's records make devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/dns/dns.h"
#include "core/netif/netif.h"

namespace sumbra::cast {

inline constexpr std::string_view kServiceType = "_googlecast._tcp.local";
inline constexpr size_t kReceiveBuffer = 9000;

// One Cast device.
struct Device {
  std::string ID;     // the TXT entry "id", else the instance name
  std::string Name;   // "fn", else the instance name without the service type
  std::string Model;  // "md"
  std::string Addr;   // "a.b.c.d:port", what Session::Dial takes
  std::string From;   // "a.b.c.d", the address the answer came from (Browse's alone)

  bool operator==(const Device&) const = default;
};

// "réponse mDNS tronquée": the one error of a malformed answer.
const Error& ErrTruncated();

// Sends the question from the interface's address (any address without one)
// and collects the devices of the answers until `wait` has passed or the
// context's deadline, whichever comes first: one per ID, in the order each
// ID was first seen, with the data of its last answer. Fails only when the
// socket cannot be opened or the first sending fails.
Result<std::vector<Device>> Browse(const Ctx& ctx, const std::optional<netif::Interface>& ifc,
                                   std::chrono::nanoseconds wait);

// A query of one question (id 0, no flags, the unicast-response bit clear).
std::vector<uint8_t> buildQuery(std::string_view name, uint16_t type);

// Every record of the answer, question entries skipped; a message that does
// not read whole gives ErrTruncated() and no record.
Result<std::vector<dns::Record>> parseRecords(std::span<const uint8_t> datagram);

// "key=value" strings as entries: keys lower-cased, values as they are,
// strings without "=" skipped, a later key replacing an earlier one.
std::map<std::string, std::string> parseTXT(const std::vector<std::string>& strings);

// The devices one answer announces; none for an answer that does not read.
std::vector<Device> parseResponse(std::span<const uint8_t> datagram, const netif::IPv4& sender);

}  // namespace sumbra::cast
