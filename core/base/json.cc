#include "core/base/json.h"

#include <bit>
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

using Member = std::pair<std::string, Json>;

// The members of an object while it is read, until it ends, in chunks that
// never move once made (8, 16, 32… members), so that a member's value can be
// filled in place while the object grows; the object's own vector would copy
// each member, value and all, as it grows (its keys are const). Repeated
// keys are found once the object ends, over all its members at once.
class Members {
 public:
  size_t size() const { return size_; }
  Member& operator[](size_t i) {
    size_t k = std::bit_width((i >> 3) + 1) - 1;
    return chunks_[k][i - 8 * ((size_t(1) << k) - 1)];
  }
  Json* Add(std::string&& key) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      size_t capacity = size_t(8) << chunks_.size();
      chunks_.emplace_back().reserve(capacity);
    }
    ++size_;
    return &chunks_.back().emplace_back(std::move(key), nullptr).second;
  }

  // Moves the members into `object` in order; a repeated key keeps its first
  // place and takes its last value.
  void MoveInto(Json::object_t& object, size_t& compares) {
    std::vector<bool> dropped;  // made at the first repeated key
    auto repeat = [&](size_t first, size_t again) {
      (*this)[first].second = std::move((*this)[again].second);
      if (dropped.empty()) dropped.resize(size_);
      dropped[again] = true;
    };
    if (size_ < kIndexFrom) {
      for (size_t i = 1; i < size_; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (!dropped.empty() && dropped[j]) continue;
          ++compares;
          if ((*this)[j].first == (*this)[i].first) {
            repeat(j, i);
            break;
          }
        }
      }
    } else {
      // Open addressing over the positions, at most half full, so that a
      // key is compared only with those of the same hash.
      struct Slot {
        uint32_t at = 0;  // the member's position plus one; 0 for a free slot
        uint32_t hash = 0;
      };
      std::vector<Slot> slots(std::bit_ceil(2 * size_));
      size_t mask = slots.size() - 1;
      size_t i = 0;
      for (auto& chunk : chunks_) {
        for (Member& m : chunk) {
          auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(m.first));
          size_t at = hash & mask;
          for (; slots[at].at != 0; at = (at + 1) & mask) {
            if (slots[at].hash != hash) continue;
            ++compares;
            if ((*this)[slots[at].at - 1].first == m.first) break;
          }
          if (slots[at].at != 0) {
            repeat(slots[at].at - 1, i);
          } else {
            slots[at] = {uint32_t(i + 1), hash};
          }
          ++i;
        }
      }
    }
    object.reserve(size_);
    size_t i = 0;
    for (auto& chunk : chunks_) {
      for (Member& m : chunk) {
        if (dropped.empty() || !dropped[i])
          object.emplace_back(std::move(m.first), std::move(m.second));
        ++i;
      }
    }
  }

 private:
  static constexpr size_t kIndexFrom = 8;  // fewer members are compared one by one

  std::vector<std::vector<Member>> chunks_;
  size_t size_ = 0;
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
    f.slot = f.members.Add(std::move(k));
    return true;
  }
  bool end_object() {
    Frame& f = frames_.back();
    f.members.MoveInto(f.node->get_ref<Json::object_t&>(), stats_.key_compares);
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
