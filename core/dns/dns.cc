#include "core/dns/dns.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

#include "core/base/byte_reader.h"
#include "core/base/text.h"

namespace sumbra::dns {
namespace {

constexpr uint8_t kPointerBits = 0xC0;
constexpr uint16_t kPointerMask = 0x3FFF;
// Offsets a compression pointer can reach.
constexpr size_t kMaxPointerTarget = 0x3FFF;
constexpr size_t kMaxCount = std::numeric_limits<uint16_t>::max();
// Type, class, TTL and data length after a record's owner name.
constexpr size_t kRecordFixed = 10;
// Priority, weight and port before an SRV target, which takes at least a byte.
constexpr size_t kSrvFixed = 6;

// The labels as they can be written: cut to kMaxLabel bytes, the empty ones
// (as in "a..b") left out, since a zero length would end the name early.
std::vector<std::string_view> Writable(const Name& name) {
  std::vector<std::string_view> out;
  for (const std::string& label : name.Labels()) {
    if (label.empty()) continue;
    out.push_back(std::string_view(label).substr(0, kMaxLabel));
  }
  return out;
}

class Encoder {
 public:
  explicit Encoder(Compression c) : compress_(c == Compression::kNames) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    U8(uint8_t(v >> 8));
    U8(uint8_t(v));
  }
  void U32(uint32_t v) {
    U16(uint16_t(v >> 16));
    U16(uint16_t(v));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  void WriteName(const Name& name) {
    std::vector<std::string_view> labels = Writable(name);
    for (size_t i = 0; i < labels.size(); i++) {
      if (compress_) {
        // Compared byte for byte: pointing to a name that differs only in
        // case would change the case of this one.
        std::vector<std::string> suffix(labels.begin() + i, labels.end());
        auto it = suffixes_.find(suffix);
        if (it != suffixes_.end()) {
          U16(uint16_t(0xC000 | it->second));
          return;
        }
        if (out_.size() <= kMaxPointerTarget) {
          suffixes_.emplace(std::move(suffix), uint16_t(out_.size()));
        }
      }
      U8(uint8_t(labels[i].size()));
      Text(labels[i]);
    }
    U8(0);
  }

  Status WriteRecord(const Record& r) {
    WriteName(r.name);
    uint16_t type = r.type;
    std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, A>) type = kTypeA;
          if constexpr (std::is_same_v<T, AAAA>) type = kTypeAAAA;
          if constexpr (std::is_same_v<T, PTR>) type = kTypePTR;
          if constexpr (std::is_same_v<T, SRV>) type = kTypeSRV;
          if constexpr (std::is_same_v<T, TXT>) type = kTypeTXT;
        },
        r.data);
    U16(type);
    U16(r.cache_flush ? uint16_t(r.klass | kClassTopBit) : r.klass);
    U32(r.ttl);
    size_t length_at = out_.size();
    U16(0);  // the data's length, known once it is written
    std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, Raw>) Bytes(d.bytes);
          if constexpr (std::is_same_v<T, A> || std::is_same_v<T, AAAA>) Bytes(d.address);
          if constexpr (std::is_same_v<T, PTR>) WriteName(d.target);
          if constexpr (std::is_same_v<T, SRV>) {
            U16(d.priority);
            U16(d.weight);
            U16(d.port);
            WriteName(d.target);
          }
          if constexpr (std::is_same_v<T, TXT>) Bytes(TxtData(d.strings));
        },
        r.data);
    size_t length = out_.size() - length_at - 2;
    if (length > kMaxCount) {
      return Error::Plain("données d'enregistrement DNS trop longues").At(int64_t(length_at));
    }
    out_[length_at] = uint8_t(length >> 8);
    out_[length_at + 1] = uint8_t(length);
    return Ok();
  }

  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  bool compress_;
  std::vector<uint8_t> out_;
  std::map<std::vector<std::string>, uint16_t> suffixes_;  // name ending → its offset
};

uint16_t Without(uint16_t klass) { return klass & uint16_t(~kClassTopBit); }

// The record's data by kind; `data` is the data's offset in the packet.
Result<RData> ReadData(std::span<const uint8_t> packet, uint16_t type, size_t data,
                       std::span<const uint8_t> bytes) {
  size_t next = 0;
  switch (type) {
    case kTypeA:
      if (bytes.size() != 4) break;
      {
        A a;
        std::copy(bytes.begin(), bytes.end(), a.address.begin());
        return RData(a);
      }
    case kTypeAAAA:
      if (bytes.size() != 16) break;
      {
        AAAA a;
        std::copy(bytes.begin(), bytes.end(), a.address.begin());
        return RData(a);
      }
    case kTypePTR: {
      auto target = ReadName(packet, data, &next);
      if (!target) return target.error();
      return RData(PTR{std::move(*target)});
    }
    case kTypeSRV: {
      if (bytes.size() <= kSrvFixed) return ErrTruncated().At(int64_t(data));
      ByteReader r(bytes);
      SRV srv;
      srv.priority = *r.U16be();  // the size was checked above
      srv.weight = *r.U16be();
      srv.port = *r.U16be();
      auto target = ReadName(packet, data + kSrvFixed, &next);
      if (!target) return target.error();
      srv.target = std::move(*target);
      return RData(std::move(srv));
    }
    case kTypeTXT: {
      TXT txt;
      ByteReader r(bytes);
      while (!r.AtEnd()) {
        uint8_t n = *r.U8();
        auto s = r.Text(n);
        if (!s) break;  // a string past the data ends them; those read stay
        txt.strings.emplace_back(*s);
      }
      return RData(std::move(txt));
    }
    default:
      break;
  }
  return RData(Raw{std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

}  // namespace

const Error& ErrTruncated() {
  static const Error e = Error::Plain("message mDNS tronqué");
  return e;
}

Name::Name(std::string_view dotted) {
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  if (!dotted.empty()) labels_ = Split(dotted, ".");
}

Name Name::FromLabels(std::vector<std::string> labels) {
  Name n;
  n.labels_ = std::move(labels);
  return n;
}

std::string Name::Text() const {
  std::string out;
  for (const std::string& label : labels_) {
    if (!out.empty()) out += '.';
    out += label;
  }
  return out;
}

Result<std::vector<uint8_t>> WriteMessage(const Message& m, Compression compression) {
  const std::vector<Record>* sections[] = {&m.answers, &m.authority, &m.additional};
  if (m.questions.size() > kMaxCount) return Error::Plain("trop de questions DNS");
  for (const auto* s : sections) {
    if (s->size() > kMaxCount) return Error::Plain("trop d'enregistrements DNS");
  }
  Encoder e(compression);
  e.U16(m.id);
  e.U16(m.flags);
  e.U16(uint16_t(m.questions.size()));
  for (const auto* s : sections) e.U16(uint16_t(s->size()));
  for (const Question& q : m.questions) {
    e.WriteName(q.name);
    e.U16(q.type);
    e.U16(q.unicast ? uint16_t(q.klass | kClassTopBit) : q.klass);
  }
  for (const auto* s : sections) {
    for (const Record& r : *s) {
      if (Status st = e.WriteRecord(r); !st) return st.error();
    }
  }
  return e.Take();
}

std::vector<uint8_t> WriteQuery(const Name& name, uint16_t type, bool unicast) {
  Message m;
  m.questions.push_back({name, type, kClassIN, unicast});
  // A single question cannot outgrow the counts.
  return *WriteMessage(m);
}

void AppendName(std::vector<uint8_t>& out, const Name& name) {
  Encoder e(Compression::kNone);
  e.WriteName(name);
  std::vector<uint8_t> b = e.Take();
  out.insert(out.end(), b.begin(), b.end());
}

std::vector<std::string> KeyValueStrings(const std::map<std::string, std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries) out.push_back(key + "=" + value);
  return out;
}

std::vector<uint8_t> TxtData(std::span<const std::string> strings) {
  if (strings.empty()) return {0};
  ByteWriter w;
  for (const std::string& s : strings) {
    size_t n = std::min(s.size(), kMaxTxtString);
    w.U8(uint8_t(n)).Text(std::string_view(s).substr(0, n));
  }
  return w.Take();
}

Result<Header> ReadHeader(std::span<const uint8_t> packet) {
  ByteReader r(packet);
  if (r.Remaining() < kHeaderSize) return ErrTruncated().At(int64_t(packet.size()));
  Header h;
  // The size was checked above.
  h.id = *r.U16be();
  h.flags = *r.U16be();
  h.questions = *r.U16be();
  h.answers = *r.U16be();
  h.authority = *r.U16be();
  h.additional = *r.U16be();
  return h;
}

Result<Name> ReadName(std::span<const uint8_t> packet, size_t offset, size_t* next) {
  const ByteReader r(packet);
  std::vector<std::string> labels;
  int64_t off = static_cast<int64_t>(offset);
  std::optional<int64_t> after_pointer;
  for (int step = 0; step < kMaxNameSteps; step++) {
    auto b = r.U8At(off);
    if (!b) return ErrTruncated().At(off);
    if (*b == 0) {
      *next = static_cast<size_t>(after_pointer.value_or(off + 1));
      return Name::FromLabels(std::move(labels));
    }
    if (*b >= kPointerBits) {
      auto pointer = r.U16beAt(off);
      if (!pointer) return ErrTruncated().At(off);
      if (!after_pointer) after_pointer = off + 2;
      off = *pointer & kPointerMask;
      continue;
    }
    auto label = r.BytesAt(off + 1, *b);
    if (!label) return ErrTruncated().At(off);
    labels.emplace_back(reinterpret_cast<const char*>(label->data()), label->size());
    off += 1 + *b;
  }
  return ErrTruncated().At(off);
}

Result<Question> ReadQuestion(std::span<const uint8_t> packet, size_t offset, size_t* next) {
  size_t after = 0;
  auto name = ReadName(packet, offset, &after);
  if (!name) return name.error();
  const ByteReader r(packet);
  auto type = r.U16beAt(int64_t(after));
  auto klass = r.U16beAt(int64_t(after) + 2);
  if (!type || !klass) return ErrTruncated().At(int64_t(after));
  *next = after + 4;
  return Question{std::move(*name), *type, Without(*klass), (*klass & kClassTopBit) != 0};
}

Result<Record> ReadRecord(std::span<const uint8_t> packet, size_t offset, size_t* next) {
  size_t after = 0;
  auto name = ReadName(packet, offset, &after);
  if (!name) return name.error();
  ByteReader r(packet);
  auto fixed = r.SubAt(int64_t(after), kRecordFixed);
  if (!fixed) return ErrTruncated().At(int64_t(after));
  Record rec;
  rec.name = std::move(*name);
  // The fixed part holds all ten bytes.
  rec.type = *fixed->U16be();
  uint16_t klass = *fixed->U16be();
  rec.klass = Without(klass);
  rec.cache_flush = (klass & kClassTopBit) != 0;
  rec.ttl = *fixed->U32be();
  size_t length = *fixed->U16be();
  size_t data = after + kRecordFixed;
  auto bytes = r.BytesAt(int64_t(data), length);
  if (!bytes) return ErrTruncated().At(int64_t(data));
  auto rdata = ReadData(packet, rec.type, data, *bytes);
  if (!rdata) return rdata.error();
  rec.data = std::move(*rdata);
  *next = data + length;
  return rec;
}

Result<Message> ReadMessage(std::span<const uint8_t> packet) {
  auto h = ReadHeader(packet);
  if (!h) return h.error();
  Message m;
  m.id = h->id;
  m.flags = h->flags;
  // Each question and record takes bytes of the message, so its size bounds
  // the work whatever the counts say.
  size_t off = kHeaderSize;
  for (size_t i = 0; i < h->questions; i++) {
    auto q = ReadQuestion(packet, off, &off);
    if (!q) return q.error();
    m.questions.push_back(std::move(*q));
  }
  std::pair<uint16_t, std::vector<Record>*> sections[] = {
      {h->answers, &m.answers}, {h->authority, &m.authority}, {h->additional, &m.additional}};
  for (auto [count, records] : sections) {
    for (size_t i = 0; i < count; i++) {
      auto rec = ReadRecord(packet, off, &off);
      if (!rec) return rec.error();
      records->push_back(std::move(*rec));
    }
  }
  return m;
}

}  // namespace sumbra::dns
