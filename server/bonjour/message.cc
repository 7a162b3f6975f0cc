#include "server/bonjour/message.h"

#include "core/base/bytes.h"
#include "core/base/text.h"

namespace sumbra::bonjour {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxTxtString = 255;
// Length and pointer bytes followed while reading one name: enough for any
// real name, and a pointer loop ends after this many steps.
constexpr int kMaxNameSteps = 65;
constexpr uint16_t kFlagsResponse = 0x8400;  // response, authoritative answer
constexpr uint8_t kResponseBit = 0x80;       // in the header's third byte
constexpr uint16_t kUnicastBit = 0x8000;     // in a question's class
constexpr size_t kAnswerCount = 5;

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, uint16_t(v >> 16));
  PutU16(out, uint16_t(v));
}

std::string_view TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Appends one record: owner, type, class, TTL, then the data behind its length.
void AppendRecord(std::vector<uint8_t>& out, std::string_view owner, uint16_t type, uint16_t klass,
                  uint32_t ttl, std::span<const uint8_t> data) {
  AppendName(out, owner);
  PutU16(out, type);
  PutU16(out, klass);
  PutU32(out, ttl);
  PutU16(out, uint16_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

const Error& Truncated() {
  static const Error e = Error::Plain("message mDNS tronqué");
  return e;
}

}  // namespace

Names NamesOf(const Service& s) {
  return {s.Instance + "." + std::string(kServiceType), s.Host + ".local"};
}

std::vector<uint8_t> TxtData(const std::map<std::string, std::string>& txt) {
  if (txt.empty()) return {0};
  std::vector<uint8_t> out;
  for (const auto& [key, value] : txt) {  // std::map: ascending byte order
    std::string entry = key + "=" + value;
    if (entry.size() > kMaxTxtString) entry.resize(kMaxTxtString);
    out.push_back(uint8_t(entry.size()));
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

std::vector<std::string> SplitLabels(std::string_view name) {
  std::string suffix = "." + std::string(kServiceType);
  if (name.size() > suffix.size() && name.ends_with(suffix)) {
    return {std::string(name.substr(0, name.size() - suffix.size())), "_sumbra", "_tcp", "local"};
  }
  return Split(name, ".");
}

void AppendName(std::vector<uint8_t>& out, std::string_view name) {
  name = TrimDot(name);
  if (!name.empty()) {
    for (const std::string& label : SplitLabels(name)) {
      // A zero length would end the name in the middle; an empty label (as
      // in "a..b") cannot be written and is left out.
      if (label.empty()) continue;
      size_t n = std::min(label.size(), kMaxLabel);
      out.push_back(uint8_t(n));
      out.insert(out.end(), label.begin(), label.begin() + n);
    }
  }
  out.push_back(0);
}

std::vector<uint8_t> Response(const Service& s, uint16_t id, std::span<const Question> questions,
                              const std::array<uint8_t, 4>& address, bool multicast,
                              std::optional<uint32_t> ttl) {
  Names names = NamesOf(s);
  uint32_t t1 = ttl.value_or(kTTLLong);
  uint32_t t2 = ttl.value_or(kTTLShort);
  uint16_t unique_class = multicast ? (kClassIN | kCacheFlush) : kClassIN;

  std::vector<uint8_t> out;
  out.reserve(512);
  PutU16(out, id);
  PutU16(out, kFlagsResponse);
  PutU16(out, uint16_t(questions.size()));
  PutU16(out, kAnswerCount);
  PutU16(out, 0);
  PutU16(out, 0);
  for (const Question& q : questions) {
    AppendName(out, q.name);
    PutU16(out, q.type);
    PutU16(out, q.klass & ~kUnicastBit);
  }

  std::vector<uint8_t> data;
  AppendName(data, names.instance);
  AppendRecord(out, kServiceType, kTypePTR, kClassIN, t1, data);
  data.clear();
  AppendName(data, kServiceType);
  AppendRecord(out, kServiceEnumeration, kTypePTR, kClassIN, t1, data);
  data.clear();
  PutU16(data, 0);  // priority
  PutU16(data, 0);  // weight
  PutU16(data, s.Port);
  AppendName(data, names.host);
  AppendRecord(out, names.instance, kTypeSRV, unique_class, t2, data);
  AppendRecord(out, names.instance, kTypeTXT, unique_class, t1, TxtData(s.TXT));
  AppendRecord(out, names.host, kTypeA, unique_class, t2, address);
  return out;
}

Result<std::string> ReadName(std::span<const uint8_t> packet, size_t offset, size_t* next) {
  std::string name;
  size_t off = offset;
  std::optional<size_t> after_pointer;
  for (int step = 0; step < kMaxNameSteps; step++) {
    if (off >= packet.size()) return Truncated().At(static_cast<int64_t>(off));
    uint8_t b = packet[off];
    if (b == 0) {
      *next = after_pointer.value_or(off + 1);
      return name;
    }
    if (b >= 0xC0) {
      if (off + 1 >= packet.size()) return Truncated().At(static_cast<int64_t>(off));
      if (!after_pointer) after_pointer = off + 2;
      off = LoadU16be(&packet[off]) & 0x3FFF;
      continue;
    }
    size_t len = b;
    if (len > packet.size() - off - 1) return Truncated().At(static_cast<int64_t>(off));
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&packet[off + 1]), len);
    off += 1 + len;
  }
  return Truncated().At(static_cast<int64_t>(off));
}

std::optional<Query> ParseQuery(std::span<const uint8_t> packet) {
  if (packet.size() < kHeaderSize || (packet[2] & kResponseBit) != 0) return std::nullopt;
  Query q;
  q.id = LoadU16be(&packet[0]);
  size_t count = LoadU16be(&packet[4]);
  size_t off = kHeaderSize;
  for (size_t i = 0; i < count; i++) {
    size_t next = 0;
    auto name = ReadName(packet, off, &next);
    if (!name || packet.size() - next < 4) break;
    q.questions.push_back(
        {std::move(*name), LoadU16be(&packet[next]), LoadU16be(&packet[next + 2])});
    off = next + 4;
  }
  if (q.questions.size() < count && q.questions.empty()) return std::nullopt;
  return q;
}

bool Wanted(const Service& s, std::span<const Question> questions) {
  Names names = NamesOf(s);
  for (const Question& q : questions) {
    std::string_view name = TrimDot(q.name);
    bool ptr = q.type == kTypePTR || q.type == kTypeANY;
    if (ptr && (EqualFoldASCII(name, kServiceType) || EqualFoldASCII(name, kServiceEnumeration))) {
      return true;
    }
    if (EqualFoldUnicode(name, names.instance) || EqualFoldUnicode(name, names.host)) return true;
  }
  return false;
}

}  // namespace sumbra::bonjour
