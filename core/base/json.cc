#include "core/base/json.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/ascii_scan.h"

namespace sumbra {

std::string DumpJSON(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The length of the UTF-8 sequence at s[i] (RFC 3629: no overlong form, no
// surrogate, nothing past U+10FFFF), or 0 when the bytes are not one.
size_t UTF8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (c < 0xC2 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F) || (c == 0xF0 && b(1) < 0x90) ||
      (c == 0xF4 && b(1) > 0x8F)) {
    return 0;
  }
  return n;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  size_t mark = out.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    i += PrintableASCIIPrefix(s.substr(i), '"', '\\');
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = UTF8Length(s, i);
      if (n == 0) {
        // The library's own replacement rules for what is not UTF-8.
        out.resize(mark);
        out += DumpJSON(Json(std::string(s)));
        return;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      i++;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    run = ++i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

namespace {

// The members of an object while it is read, until it ends: a deque neither
// moves nor copies them as it grows, where the object's own vector would copy
// each member, value and all (its keys are const).
using Members = std::deque<std::pair<std::string, Json>>;

// The members by key: open addressing over their positions, so that a key
// is compared only with those of the same hash. Small objects are searched
// in place; the table is built once an object reaches kIndexFrom members.
class KeyIndex {
 public:
  static constexpr size_t kIndexFrom = 8;

  // The member named key, added (null) when it is new.
  Json* Member(Members& members, std::string&& key, size_t& compares) {
    if (members.size() < kIndexFrom) {
      for (auto& [k, v] : members) {
        ++compares;
        if (k == key) return &v;
      }
      members.emplace_back(std::move(key), nullptr);
      if (members.size() == kIndexFrom) {
        slots_.assign(4 * kIndexFrom, Slot{});
        for (size_t m = 0; m < members.size(); ++m) Put({uint32_t(m + 1), Hash(members[m].first)});
      }
      return &members.back().second;
    }
    uint32_t hash = Hash(key);
    size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (; slots_[i].at != 0; i = (i + 1) & mask) {
      if (slots_[i].hash != hash) continue;
      ++compares;
      auto& member = members[slots_[i].at - 1];
      if (member.first == key) return &member.second;
    }
    members.emplace_back(std::move(key), nullptr);
    slots_[i] = {uint32_t(members.size()), hash};
    // At most half full, so that a miss ends after a few slots.
    if (2 * members.size() > slots_.size()) Grow();
    return &members.back().second;
  }

 private:
  struct Slot {
    uint32_t at = 0;  // the member's position plus one; 0 for a free slot
    uint32_t hash = 0;
  };

  static uint32_t Hash(std::string_view key) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
  }

  void Put(Slot s) {
    size_t mask = slots_.size() - 1;
    size_t i = s.hash & mask;
    while (slots_[i].at != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }

  void Grow() {
    std::vector<Slot> old(2 * slots_.size());
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.at != 0) Put(s);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size
};

// Builds the tree from the reader's events, as the library's own reader
// would, within the limits.
class TreeBuilder {
 public:
  TreeBuilder(Json& root, const JSONLimits& limits, JSONParseStats& stats)
      : root_(root), limits_(limits), stats_(stats) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v) != nullptr; }
  bool string(Json::string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(size_t) { return Open(Json::object()); }
  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    f.slot = f.keys.Member(f.members, std::move(k), stats_.key_compares);
    return true;
  }
  bool end_object() {
    Frame& f = frames_.back();
    auto& object = f.node->get_ref<Json::object_t&>();
    object.reserve(f.members.size());
    for (auto& [k, v] : f.members) object.emplace_back(std::move(k), std::move(v));
    frames_.pop_back();
    return true;
  }
  bool start_array(size_t) { return Open(Json::array()); }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const Json::exception&) {
    error_ = Error::Plain("JSON invalide");
    return false;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  // An open container. A child's node lies in its parent's members (or
  // array), which does not grow while the child is open.
  struct Frame {
    Json* node;
    Json* slot = nullptr;  // the value of the object's last key
    Members members;       // an object's, until it ends
    KeyIndex keys;
  };

  // Places the value where the text has it; null past a limit. The open
  // containers cannot move meanwhile: only the innermost one grows.
  Json* Put(Json&& v) {
    if (++stats_.values > limits_.max_values) {
      error_ = Error::Plain("JSON trop grand");
      return nullptr;
    }
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      auto& a = f.node->get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }

  bool Open(Json&& container) {
    if (frames_.size() >= limits_.max_depth) {
      error_ = Error::Plain("JSON trop imbriqué");
      return false;
    }
    Json* node = Put(std::move(container));
    if (node == nullptr) return false;
    frames_.push_back(Frame{node});
    return true;
  }

  Json& root_;
  const JSONLimits& limits_;
  JSONParseStats& stats_;
  std::deque<Frame> frames_;  // a deque: a frame never moves, nor do the members it holds
  std::optional<Error> error_;
};

Result<Json> Parse(std::string_view text, const JSONLimits& limits, JSONParseStats* stats,
                   bool strict) {
  JSONParseStats local;
  Json root;
  TreeBuilder builder(root, limits, stats ? *stats : local);
  bool ok = Json::sax_parse(text, &builder, Json::input_format_t::json, strict);
  if (builder.error()) return *builder.error();
  if (!ok) return Error::Plain("JSON invalide");
  return root;
}

}  // namespace

Result<Json> ParseJSON(std::string_view text, const JSONLimits& limits, JSONParseStats* stats) {
  return Parse(text, limits, stats, true);
}

Result<Json> ParseFirstJSON(std::string_view text, const JSONLimits& limits,
                            JSONParseStats* stats) {
  return Parse(text, limits, stats, false);
}

void SetOpt(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void SetOpt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

bool GetString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool GetInt(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool GetBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace sumbra
