// DNS messages in their wire format (RFC 1035 §4), as Multicast DNS (RFC 6762)
// and DNS-Based Service Discovery (RFC 6763) use them: names with compression,
// the header, questions, and the records an mDNS responder or browser needs
// (A, AAAA, PTR, SRV, TXT; any other kind is kept as its bytes). Pure functions
// over bytes, so they can be tested and fuzzed without a socket.
//
// Every read is bounded by the message: a name takes at most kMaxNameSteps
// steps, and whatever would run past the end fails with ErrTruncated() at the
// offset of the failed read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace sumbra::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
// The top bit of the class: in a record the cache-flush bit, in a question the
// unicast-response bit (RFC 6762 §10.2 and §5.4).
inline constexpr uint16_t kClassTopBit = 0x8000;

inline constexpr uint16_t kFlagResponse = 0x8000;       // QR
inline constexpr uint16_t kFlagAuthoritative = 0x0400;  // AA

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxTxtString = 255;
// Length and pointer bytes followed while reading one name: enough for any
// real name, and a pointer loop ends after this many steps.
inline constexpr int kMaxNameSteps = 65;

// "message mDNS tronqué": the one error of every read, at the offset where
// the message fell short (or where a name's steps ran out).
const Error& ErrTruncated();

// A name as its labels. Made from text it is split at every dot, one trailing
// dot dropped; a label that holds a dot itself (a DNS-SD instance name) is
// given through FromLabels. Labels are compared byte for byte.
class Name {
 public:
  Name() = default;
  Name(std::string_view dotted);  // NOLINT(google-explicit-constructor): names are written as text
  Name(const std::string& dotted) : Name(std::string_view(dotted)) {}  // NOLINT
  Name(const char* dotted) : Name(std::string_view(dotted)) {}         // NOLINT
  static Name FromLabels(std::vector<std::string> labels);

  const std::vector<std::string>& Labels() const { return labels_; }
  // The labels joined by "." byte for byte: a dot inside a label is not
  // escaped, so two names may give the same text.
  std::string Text() const;

  bool operator==(const Name&) const = default;

 private:
  std::vector<std::string> labels_;
};

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t questions = 0;
  uint16_t answers = 0;
  uint16_t authority = 0;
  uint16_t additional = 0;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
  bool operator==(const Header&) const = default;
};

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;  // without the unicast-response bit
  bool unicast = false;

  bool operator==(const Question&) const = default;
};

// Record data by kind. A and AAAA data of another length than the address's
// is read as Raw.
struct A {
  std::array<uint8_t, 4> address{};
  bool operator==(const A&) const = default;
};
struct AAAA {
  std::array<uint8_t, 16> address{};
  bool operator==(const AAAA&) const = default;
};
struct PTR {
  Name target;
  bool operator==(const PTR&) const = default;
};
struct SRV {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
  bool operator==(const SRV&) const = default;
};
// The character strings of a TXT record; for DNS-SD, "key=value" entries
// (RFC 6763 §6.3), of which the record's reader makes nothing more.
struct TXT {
  std::vector<std::string> strings;
  bool operator==(const TXT&) const = default;
};
// The data of any other kind, as it stands in the message (a name in it may
// be a pointer into that message).
struct Raw {
  std::vector<uint8_t> bytes;
  bool operator==(const Raw&) const = default;
};
using RData = std::variant<Raw, A, AAAA, PTR, SRV, TXT>;

struct Record {
  Name name;
  // For the kinds of RData other than Raw, the kind's type: the writer takes
  // it from the data.
  uint16_t type = 0;
  uint16_t klass = kClassIN;  // without the cache-flush bit
  bool cache_flush = false;
  uint32_t ttl = 0;
  RData data;

  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;

  bool operator==(const Message&) const = default;
};

enum class Compression { kNone, kNames };

// The message with its counts taken from its sections. With kNames, a name
// (owners, PTR and SRV targets) whose ending was written before points to it
// (RFC 1035 §4.1.4). Labels longer than kMaxLabel are cut and empty labels
// left out, since neither can be written. Fails when a section or a record's
// data outgrows its 16-bit count or length.
Result<std::vector<uint8_t>> WriteMessage(const Message& m,
                                          Compression compression = Compression::kNone);

// A one-question query (id 0, no flags), as a browser sends it.
std::vector<uint8_t> WriteQuery(const Name& name, uint16_t type, bool unicast = false);

// Appends a name without compression.
void AppendName(std::vector<uint8_t>& out, const Name& name);

// "key=value" strings in ascending key order.
std::vector<std::string> KeyValueStrings(const std::map<std::string, std::string>& entries);

// A TXT record's data: each string after its length byte, cut to
// kMaxTxtString bytes; a single empty string for none (RFC 6763 §6.1).
std::vector<uint8_t> TxtData(std::span<const std::string> strings);

Result<Header> ReadHeader(std::span<const uint8_t> packet);

// Reads a possibly compressed name at `offset`; sets `next` to the offset
// after it (after the first pointer, when one was followed). Labels are
// taken byte for byte; lengths from 64 to 191 are read as lengths.
Result<Name> ReadName(std::span<const uint8_t> packet, size_t offset, size_t* next);

// One question or record at `offset`; `next` is set to the offset after it.
// Names inside record data are read from the message at the data's offset,
// so they may point anywhere before it. A TXT string running past the data
// ends the strings; SRV data shorter than 7 bytes is truncated.
Result<Question> ReadQuestion(std::span<const uint8_t> packet, size_t offset, size_t* next);
Result<Record> ReadRecord(std::span<const uint8_t> packet, size_t offset, size_t* next);

// The whole message, or the error of its first unreadable part: none of its
// records are given then.
Result<Message> ReadMessage(std::span<const uint8_t> packet);

}  // namespace sumbra::dns
