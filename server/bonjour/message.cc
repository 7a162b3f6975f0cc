#include "server/bonjour/message.h"

#include "core/base/byte_reader.h"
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

std::string_view TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

void AppendLabels(ByteWriter& w, std::string_view name) {
  name = TrimDot(name);
  if (!name.empty()) {
    for (const std::string& label : SplitLabels(name)) {
      // A zero length would end the name in the middle; an empty label (as
      // in "a..b") cannot be written and is left out.
      if (label.empty()) continue;
      size_t n = std::min(label.size(), kMaxLabel);
      w.U8(uint8_t(n)).Text(std::string_view(label).substr(0, n));
    }
  }
  w.U8(0);
}

// Appends one record: owner, type, class, TTL, then the data behind its length.
void AppendRecord(ByteWriter& w, std::string_view owner, uint16_t type, uint16_t klass,
                  uint32_t ttl, std::span<const uint8_t> data) {
  AppendLabels(w, owner);
  w.U16be(type).U16be(klass).U32be(ttl).U16be(uint16_t(data.size())).Bytes(data);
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
  ByteWriter w;
  for (const auto& [key, value] : txt) {  // std::map: ascending byte order
    std::string entry = key + "=" + value;
    if (entry.size() > kMaxTxtString) entry.resize(kMaxTxtString);
    w.U8(uint8_t(entry.size())).Text(entry);
  }
  return w.Take();
}

std::vector<std::string> SplitLabels(std::string_view name) {
  std::string suffix = "." + std::string(kServiceType);
  if (name.size() > suffix.size() && name.ends_with(suffix)) {
    return {std::string(name.substr(0, name.size() - suffix.size())), "_sumbra", "_tcp", "local"};
  }
  return Split(name, ".");
}

void AppendName(std::vector<uint8_t>& out, std::string_view name) {
  ByteWriter w;
  AppendLabels(w, name);
  out.insert(out.end(), w.Data().begin(), w.Data().end());
}

std::vector<uint8_t> Response(const Service& s, uint16_t id, std::span<const Question> questions,
                              const std::array<uint8_t, 4>& address, bool multicast,
                              std::optional<uint32_t> ttl) {
  Names names = NamesOf(s);
  uint32_t t1 = ttl.value_or(kTTLLong);
  uint32_t t2 = ttl.value_or(kTTLShort);
  uint16_t unique_class = multicast ? (kClassIN | kCacheFlush) : kClassIN;

  ByteWriter w;
  w.U16be(id).U16be(kFlagsResponse).U16be(uint16_t(questions.size())).U16be(kAnswerCount);
  w.U16be(0).U16be(0);
  for (const Question& q : questions) {
    AppendLabels(w, q.name);
    w.U16be(q.type).U16be(q.klass & ~kUnicastBit);
  }

  ByteWriter data;
  AppendLabels(data, names.instance);
  AppendRecord(w, kServiceType, kTypePTR, kClassIN, t1, data.Take());
  data = ByteWriter();
  AppendLabels(data, kServiceType);
  AppendRecord(w, kServiceEnumeration, kTypePTR, kClassIN, t1, data.Take());
  data = ByteWriter();
  data.U16be(0).U16be(0).U16be(s.Port);  // priority, weight, port
  AppendLabels(data, names.host);
  AppendRecord(w, names.instance, kTypeSRV, unique_class, t2, data.Take());
  AppendRecord(w, names.instance, kTypeTXT, unique_class, t1, TxtData(s.TXT));
  AppendRecord(w, names.host, kTypeA, unique_class, t2, address);
  return w.Take();
}

Result<std::string> ReadName(std::span<const uint8_t> packet, size_t offset, size_t* next) {
  const ByteReader r(packet);
  std::string name;
  int64_t off = static_cast<int64_t>(offset);
  std::optional<int64_t> after_pointer;
  for (int step = 0; step < kMaxNameSteps; step++) {
    auto b = r.U8At(off);
    if (!b) return Truncated().At(off);
    if (*b == 0) {
      *next = static_cast<size_t>(after_pointer.value_or(off + 1));
      return name;
    }
    if (*b >= 0xC0) {
      auto pointer = r.U16beAt(off);
      if (!pointer) return Truncated().At(off);
      if (!after_pointer) after_pointer = off + 2;
      off = *pointer & 0x3FFF;
      continue;
    }
    auto label = r.BytesAt(off + 1, *b);
    if (!label) return Truncated().At(off);
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(label->data()), label->size());
    off += 1 + *b;
  }
  return Truncated().At(off);
}

std::optional<Query> ParseQuery(std::span<const uint8_t> packet) {
  ByteReader r(packet);
  auto header = r.Sub(kHeaderSize);
  if (!header) return std::nullopt;
  Query q;
  q.id = *header->U16be();  // the header holds all twelve bytes
  if ((*header->U8() & kResponseBit) != 0) return std::nullopt;
  (void)header->Skip(1);
  size_t count = *header->U16be();
  size_t off = kHeaderSize;
  for (size_t i = 0; i < count; i++) {
    size_t next = 0;
    auto name = ReadName(packet, off, &next);
    if (!name || !r.Seek(next)) break;
    auto type = r.U16be();
    auto klass = r.U16be();
    if (!type || !klass) break;
    q.questions.push_back({std::move(*name), *type, *klass});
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
