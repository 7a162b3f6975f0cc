/*
 * Builds messages and renders them in French by filling placeholders. French picks the singular or
 * the general text and Render fills it, coming back to French for each nested message it prints.
 * joined and Capitalize store text that is already rendered, with its percent signs doubled so
 * that a later Render gives it back unchanged, and keep the source messages as arguments. The
 * detail functions turn floats and errors into arguments.
 */
#include "core/msg/msg.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/msg/error.h"

namespace sumbra::msg {

// Defined here because Msg is still incomplete where the header declares Arg.
Arg::Arg(const Msg& m) : v_(std::make_shared<const Msg>(m)) {}

bool Arg::operator==(const Arg& o) const {
  if (v_.index() != o.v_.index()) return false;
  // The variant's own comparison would compare pointers, so nested messages are compared by
  // content.
  if (IsMsg()) return Nested() == o.Nested();
  return v_ == o.v_;
}

Msg MakeV(std::string code, std::string fr, std::vector<Arg> args) {
  Msg m;
  m.code_ = std::move(code);
  m.fr_ = std::move(fr);
  m.args_ = std::move(args);
  return m;
}

Msg PluralV(std::string code, std::string one, std::string fr, std::vector<Arg> args) {
  Msg m = MakeV(std::move(code), std::move(fr), std::move(args));
  m.one_ = std::move(one);
  return m;
}

class MsgAccess {
 public:
  static const std::string& Fr(const Msg& m) { return m.fr_; }
  static const std::string& One(const Msg& m) { return m.one_; }
};

namespace {

void AppendArg(std::string& out, const Arg& a) {
  if (a.IsText()) {
    out += a.Text();
  } else if (a.IsInt()) {
    out += std::to_string(a.Int());
  } else {
    out += a.Nested().French();
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Replaces every match of %(?:(\d+)\$)?(@|lld|%) left to right.
std::string Render(std::string_view text, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(text.size() + 16);
  // Only placeholders without a number advance it: "%2$@ %@" takes args[1], then args[0].
  size_t counter = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    // Optional "(\d+)\$" group: taken only when the digits are followed by '$'
    // and the verb after it matches; otherwise the group is skipped.
    size_t j = i + 1;
    bool has_pos = false;
    uint64_t pos = 0;
    size_t k = j;
    while (k < text.size() && IsDigit(text[k])) ++k;
    // Length of the verb at that position, or 0. The position may equal text.size() but not exceed
    // it, or substr throws.
    auto verb_len = [&](size_t at) -> size_t {
      if (at < text.size() && (text[at] == '@' || text[at] == '%')) return 1;
      if (text.substr(at, 3) == "lld") return 3;
      return 0;
    };
    size_t vstart = j;
    if (k > j && k < text.size() && text[k] == '$' && verb_len(k + 1) > 0) {
      has_pos = true;
      bool overflow = false;
      for (size_t d = j; d < k; ++d) {
        if (pos > (UINT64_MAX - 9) / 10) overflow = true;
        if (!overflow) pos = pos * 10 + static_cast<uint64_t>(text[d] - '0');
      }
      // A number too large to hold becomes the maximum, which fails the range check below, so
      // nothing is printed for it.
      if (overflow) pos = UINT64_MAX;
      vstart = k + 1;
    }
    size_t vl = verb_len(vstart);
    // A percent sign that starts no placeholder is kept as text: "%d" stays "%d".
    if (vl == 0) {
      out += c;
      ++i;
      continue;
    }
    if (text[vstart] == '%') {
      out += '%';
    } else {
      size_t index;
      bool valid = true;
      if (has_pos) {
        if (pos == 0 || pos > args.size()) valid = false;
        index = static_cast<size_t>(pos - 1);
      } else {
        index = counter++;
        if (index >= args.size()) valid = false;
      }
      if (valid) AppendArg(out, args[index]);
    }
    i = vstart + vl;
  }
  return out;
}

// Makes a finished text fit to be rendered again: "5%" becomes "5%%", which Render turns back into
// "5%".
std::string DoublePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

std::string Msg::French() const {
  std::string_view text = fr_;
  if (!one_.empty()) {
    // The first integer argument alone decides: 1 then 30 gives the singular, 30 then 1 the
    // general text.
    for (const Arg& a : args_) {
      if (a.IsInt()) {
        if (a.Int() == 0 || a.Int() == 1) text = one_;
        break;
      }
    }
  }
  if (text.empty() && code_ == "text") text = "%@";
  // A capitalised empty rendering stays empty rather than showing its code.
  if (text.empty() && code_ == "capitalized" && !args_.empty()) return "";
  if (text.empty()) return code_;
  return Render(text, args_);
}

Msg Raw(std::string text) { return Make("text", "%@", std::move(text)); }

Msg joined(std::string code, std::string_view sep, const std::vector<Msg>& list) {
  std::string fr;
  std::vector<Arg> args;
  args.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // The separator goes in unescaped, so it must hold no percent sign.
    if (i > 0) fr += sep;
    fr += DoublePercent(list[i].French());
    args.emplace_back(list[i]);
  }
  return MakeV(std::move(code), std::move(fr), std::move(args));
}

Msg Join(const std::vector<Msg>& list) { return joined("list", ", ", list); }

std::vector<std::string> Texts(const std::vector<Msg>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Msg& m : list) out.push_back(m.French());
  return out;
}

Msg Capitalize(const Msg& m) {
  std::string r = m.French();
  if (!r.empty()) {
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(r.data()), i, static_cast<int32_t>(r.size()), c);
    // Ill-formed UTF-8 gives a negative c and leaves the text as it is; otherwise i is now the
    // byte length of the first character.
    if (c >= 0) {
      UChar32 up = u_toupper(c);
      if (up != c) {
        char buf[4];
        int32_t n = 0;
        UBool err = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, up, err);
        if (!err) r = std::string(buf, static_cast<size_t>(n)) + r.substr(static_cast<size_t>(i));
      }
    }
  }
  std::vector<Arg> args;
  args.emplace_back(m);
  return MakeV("capitalized", DoublePercent(r), std::move(args));
}

namespace detail {

// Go's %v of a float64: shortest digits, exponent form below 1e-4 or from 1e21.
std::string GoFloat(double v) {
  // NaN and infinities leave first, because to_chars writes them without the 'e' that is split on
  // below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Gives the shortest digits that read back as v: 1234.5 becomes "1.2345e+03", hence digits
  // "12345" and exp 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += std::string_view(digits).substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  // 0.05 has digits "5" and exp -2, so one zero goes between "0." and the digit.
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 1500 has digits "15" and exp 3: four places are needed, so two zeros follow.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

void ConvertErrorArg(Converted& out, const Error& e) {
  if (!e) {
    out.args.emplace_back(std::string("<nil>"));
    return;
  }
  out.args.emplace_back(Of(e));
  // Collected beside its message so that New can wrap it; a nil error leaves only its placeholder
  // text.
  out.errors.push_back(e);
}

}  // namespace detail
}  // namespace sumbra::msg
