#include "server/bonjour/message.h"

#include "core/base/text.h"

namespace sumbra::bonjour {
namespace {

constexpr uint16_t kFlagsResponse = dns::kFlagResponse | dns::kFlagAuthoritative;

std::string_view TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

Names NamesOf(const Service& s) {
  return {s.Instance + "." + std::string(kServiceType), s.Host + ".local"};
}

dns::Name ServiceName(std::string_view name) {
  name = TrimDot(name);
  if (name.empty()) return {};
  std::string suffix = "." + std::string(kServiceType);
  if (name.size() > suffix.size() && name.ends_with(suffix)) {
    return dns::Name::FromLabels(
        {std::string(name.substr(0, name.size() - suffix.size())), "_sumbra", "_tcp", "local"});
  }
  return dns::Name(name);
}

std::vector<uint8_t> Response(const Service& s, uint16_t id, std::span<const Question> questions,
                              const std::array<uint8_t, 4>& address, bool multicast,
                              std::optional<uint32_t> ttl) {
  Names names = NamesOf(s);
  dns::Name instance = ServiceName(names.instance);
  dns::Name host = ServiceName(names.host);
  uint32_t t1 = ttl.value_or(kTTLLong);
  uint32_t t2 = ttl.value_or(kTTLShort);

  dns::Message m;
  m.id = id;
  m.flags = kFlagsResponse;
  for (const Question& q : questions) {
    // Echoed as the text it was read as, so an instance name is written as
    // this responder writes it; the unicast-response bit is not echoed.
    m.questions.push_back({ServiceName(q.name.Text()), q.type, q.klass, false});
  }
  auto record = [&](dns::Name name, uint32_t ttl, bool unique, dns::RData data) {
    dns::Record r;
    r.name = std::move(name);
    r.cache_flush = unique && multicast;
    r.ttl = ttl;
    r.data = std::move(data);
    m.answers.push_back(std::move(r));
  };
  record(ServiceName(kServiceType), t1, false, dns::PTR{instance});
  record(ServiceName(kServiceEnumeration), t1, false, dns::PTR{ServiceName(kServiceType)});
  record(instance, t2, true, dns::SRV{0, 0, s.Port, host});
  record(instance, t1, true, dns::TXT{dns::KeyValueStrings(s.TXT)});
  record(host, t2, true, dns::A{address});
  auto out = dns::WriteMessage(m);
  if (!out) return {};
  return std::move(*out);
}

std::optional<Query> ParseQuery(std::span<const uint8_t> packet) {
  auto header = dns::ReadHeader(packet);
  if (!header || header->IsResponse()) return std::nullopt;
  Query q;
  q.id = header->id;
  size_t off = dns::kHeaderSize;
  for (size_t i = 0; i < header->questions; i++) {
    auto question = dns::ReadQuestion(packet, off, &off);
    if (!question) break;
    q.questions.push_back(std::move(*question));
  }
  if (q.questions.size() < header->questions && q.questions.empty()) return std::nullopt;
  return q;
}

bool Wanted(const Service& s, std::span<const Question> questions) {
  Names names = NamesOf(s);
  for (const Question& q : questions) {
    std::string text = q.name.Text();
    std::string_view name = TrimDot(text);
    bool ptr = q.type == dns::kTypePTR || q.type == dns::kTypeANY;
    if (ptr && (EqualFoldASCII(name, kServiceType) || EqualFoldASCII(name, kServiceEnumeration))) {
      return true;
    }
    if (EqualFoldUnicode(name, names.instance) || EqualFoldUnicode(name, names.host)) return true;
  }
  return false;
}

}  // namespace sumbra::bonjour
