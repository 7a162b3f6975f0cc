#include "core/feeds/values.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/base/charset.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/feeds/address.h"

namespace sumbra::feeds {
namespace {

#include "core/feeds/html5_entities.inc"

std::string_view HTML5Name(std::string_view name) {
  const auto* it = std::lower_bound(std::begin(kHTML5Names), std::end(kHTML5Names), name,
                                    [](const auto& e, std::string_view n) { return e.first < n; });
  if (it == std::end(kHTML5Names) || it->first != name) return {};
  return it->second;
}

bool IsDecDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDecDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code point of a numeric reference's digits, saturated past U+10FFFF.
uint32_t NumericValue(std::string_view digits, int base) {
  uint64_t v = 0;
  for (char c : digits) {
    int d = IsDecDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    v = std::min<uint64_t>(v * base + d, 0x110000);
  }
  return static_cast<uint32_t>(v);
}

void AppendCharRef(std::string& out, uint32_t cp) {
  const auto* inv = std::lower_bound(std::begin(kInvalidCharRefs), std::end(kInvalidCharRefs), cp,
                                     [](const auto& e, uint32_t c) { return e.first < c; });
  if (inv != std::end(kInvalidCharRefs) && inv->first == cp) {
    charset::AppendUTF8(out, inv->second);
  } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    charset::AppendUTF8(out, charset::kReplacement);
  } else if (!std::binary_search(std::begin(kDroppedCodePoints), std::end(kDroppedCodePoints),
                                 cp)) {
    charset::AppendUTF8(out, cp);
  }
}

bool IsUTF8Start(unsigned char c) { return (c & 0xC0) != 0x80; }

// Unicode's White_Space characters.
bool IsSpaceCP(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at s[i] and its length; an invalid byte is one unit that is
// no space.
std::pair<uint32_t, size_t> CodePointAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (n == 1 || i + n > s.size()) return {0xFFFD, 1};
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// Appends the line with every run of white space made one space, trimmed.
void CollapseSpaces(std::string_view line, std::string& out) {
  bool pending = false;  // a space is owed before the next character
  bool any = false;
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x80; };  // ASCII, not a space
  for (size_t i = 0; i < line.size();) {
    if (plain(static_cast<unsigned char>(line[i]))) {
      // Words one space apart stay as they are, and are copied together.
      size_t end = i + 1;
      for (;;) {
        while (end < line.size() && plain(static_cast<unsigned char>(line[end]))) end++;
        if (end + 1 >= line.size() || line[end] != ' ' ||
            !plain(static_cast<unsigned char>(line[end + 1]))) {
          break;
        }
        end += 2;
      }
      if (pending) out.push_back(' ');
      pending = false;
      any = true;
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    auto [cp, n] = CodePointAt(line, i);
    if (IsSpaceCP(cp)) {
      pending = any;
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      any = true;
      out.append(line.substr(i, n));
    }
    i += n;
  }
}

// White space as RE2 reads "\s".
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The length of the tag at s[at] (its "<") that breaks a line: "<br>" and the
// ends of paragraphs, divisions, list items and headings, in any case, with
// white space and a closing "/" allowed; 0 when it is no such tag. What
// (?i)<\s*(br|/p|/div|/li|/h[1-6])\s*/?\s*> matches there.
size_t BreakTagLength(std::string_view s, size_t at) {
  size_t i = at + 1;
  auto spaces = [&] {
    while (i < s.size() && IsPatternSpace(s[i])) i++;
  };
  auto word = [&](std::string_view w) {
    if (s.size() - i < w.size() || !EqualFoldASCII(s.substr(i, w.size()), w)) return false;
    i += w.size();
    return true;
  };
  spaces();
  bool name = word("br") || word("/p") || word("/div") || word("/li") ||
              (word("/h") && i < s.size() && s[i] >= '1' && s[i] <= '6' && ++i);
  if (!name) return 0;
  spaces();
  if (i < s.size() && s[i] == '/') i++;
  spaces();
  if (i >= s.size() || s[i] != '>') return 0;
  return i + 1 - at;
}

// The text with its line-breaking tags made line feeds and then every tag
// removed, as the two patterns of cleanText replace them one after the
// other, in one pass each. Only for valid UTF-8, where "[^>]" takes every
// byte but ">".
std::string StripTags(std::string_view s) {
  std::string broken;
  broken.reserve(s.size());
  size_t copied = 0;
  for (size_t at = s.find('<'); at != std::string_view::npos;) {
    size_t n = BreakTagLength(s, at);
    if (n == 0) {
      at = s.find('<', at + 1);
      continue;
    }
    broken.append(s.substr(copied, at - copied));
    broken.push_back('\n');
    copied = at + n;
    at = s.find('<', copied);
  }
  broken.append(s.substr(copied));
  std::string out;
  out.reserve(broken.size());
  copied = 0;
  for (size_t at = broken.find('<'); at != std::string::npos;) {
    size_t gt = broken.find('>', at + 1);
    if (gt == std::string::npos) break;  // no tag ends after this "<"
    out.append(broken, copied, at - copied);
    copied = gt + 1;
    at = broken.find('<', copied);
  }
  out.append(broken, copied);
  return out;
}

}  // namespace

std::string unescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    size_t p = amp + 1;
    i = p;
    if (p < s.size() && s[p] == '#') {
      bool hex = p + 1 < s.size() && (s[p + 1] == 'x' || s[p + 1] == 'X');
      size_t d = p + (hex ? 2 : 1);
      size_t e = d;
      while (e < s.size() && (hex ? IsHexDigit(s[e]) : IsDecDigit(s[e]))) e++;
      if (e == d) {
        out.push_back('&');  // "&#" and "&#x" without digits stay
        continue;
      }
      AppendCharRef(out, NumericValue(s.substr(d, e - d), hex ? 16 : 10));
      i = e < s.size() && s[e] == ';' ? e + 1 : e;
      continue;
    }
    // A name: up to 32 characters other than tab, LF, FF, space, "<",
    // "&", "#" and ";", then an optional ";".
    size_t e = p;
    size_t chars = 0;
    size_t ascii = 0;  // leading ASCII bytes, which alone can spell a name
    while (e < s.size() && chars < 32) {
      char c = s[e];
      if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
          c == ';') {
        break;
      }
      if (ascii == e - p && static_cast<unsigned char>(c) < 0x80) ascii++;
      e++;
      while (e < s.size() && !IsUTF8Start(static_cast<unsigned char>(s[e]))) e++;
      chars++;
    }
    if (chars == 0) {
      out.push_back('&');
      continue;
    }
    bool semi = e < s.size() && s[e] == ';';
    size_t end = semi ? e + 1 : e;
    std::string_view name = s.substr(p, end - p);
    if (std::string_view v = HTML5Name(name); !v.empty()) {
      out.append(v);
      i = end;
      continue;
    }
    // The longest known name that the text begins with, of at least two
    // letters and shorter than the whole (semicolon included).
    size_t total = chars + (semi ? 1 : 0);
    bool found = false;
    for (size_t x = std::min(ascii, total - 1); x >= 2; x--) {
      if (std::string_view v = HTML5Name(s.substr(p, x)); !v.empty()) {
        out.append(v);
        i = p + x;
        found = true;
        break;
      }
    }
    if (!found) out.push_back('&');
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

std::string cleanText(std::string_view text, size_t limit) {
  // Each pattern is compiled where it is first needed: most texts need none,
  // and a short-lived reader would pay for compiling all three.
  std::string s;
  if (text.find('<') == std::string_view::npos) {
    s = unescapeHTML(text);
  } else if (IsValidUTF8(text)) {
    s = StripTags(text);
    if (s.find('&') != std::string::npos) s = unescapeHTML(s);
  } else {
    static const RE2 kBreak(R"((?i)<\s*(br|/p|/div|/li|/h[1-6])\s*/?\s*>)");
    static const RE2 kTag(R"((?s)<[^>]*>)");
    s.assign(text);
    RE2::GlobalReplace(&s, kBreak, "\n");
    RE2::GlobalReplace(&s, kTag, "");
    s = unescapeHTML(s);
  }
  // Line by line, white space runs become one space and the line is trimmed.
  std::string joined;
  joined.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string_view line(s.data() + start, (nl == std::string::npos ? s.size() : nl) - start);
    if (start > 0) joined.push_back('\n');
    CollapseSpaces(line, joined);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (joined.find("\n\n\n") != std::string::npos) {
    static const RE2 kParagraphs(R"(\n\s*\n\s*(\n\s*)+)");
    RE2::GlobalReplace(&joined, kParagraphs, "\n\n");
  }
  std::string_view t = TrimSpace(joined);
  if (t.size() == joined.size() && t.size() <= limit) return joined;
  if (t.size() <= limit) return std::string(t);
  size_t cut = limit;
  while (cut > 0 && !IsUTF8Start(static_cast<unsigned char>(t[cut]))) cut--;
  std::string out(TrimSpace(t.substr(0, cut)));
  out += "\xE2\x80\xA6";
  return out;
}

int64_t parseSize(std::string_view text) {
  std::string_view t = TrimSpace(text);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  uint64_t v = 0;
  bool over = false;
  for (char c : t) {
    if (!IsDecDigit(c)) return 0;
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) over = true;
    if (!over) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (neg) return 0;
  if (over || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(v);
}

namespace {

// A finite non-negative decimal number: sign, digits, fraction, exponent.
bool ParseDecimal(std::string_view t, double* out) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  size_t i = 0;
  size_t digits = 0;
  while (i < t.size() && IsDecDigit(t[i])) i++, digits++;
  if (i < t.size() && t[i] == '.') {
    i++;
    while (i < t.size() && IsDecDigit(t[i])) i++, digits++;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) j++;
    size_t k = j;
    while (k < t.size() && IsDecDigit(t[k])) k++;
    if (k == j) return false;
    i = k;
  }
  if (i != t.size()) return false;
  std::string plain(t);
  if (plain[0] == '.') plain.insert(plain.begin(), '0');
  double v = 0;
  auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
  if (ptr != plain.data() + plain.size() || !std::isfinite(v)) {
    // Out of range: an exponent too large is not finite, one too small is 0.
    if (ec != std::errc::result_out_of_range || v != 0) return false;
  }
  if (neg && v != 0) return false;
  *out = v;
  return true;
}

}  // namespace

int64_t parseDuration(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return 0;
  double total = 0;
  size_t parts = 0;
  for (size_t start = 0;;) {
    size_t colon = t.find(':', start);
    std::string_view part =
        t.substr(start, colon == std::string_view::npos ? t.size() - start : colon - start);
    if (++parts > 3) return 0;
    double v;
    if (!ParseDecimal(TrimSpace(part), &v)) return 0;
    total = total * 60 + v;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  double ns = total * 1e9;
  if (!(ns < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ns);
}

std::string pathExt(std::string_view address) {
  std::string path;
  if (!URLPath(address, &path)) path.assign(address);
  return std::string(PathExt(path));
}

bool isMediaType(std::string_view type, std::string_view address) {
  std::string t = ToLowerASCII(type);
  if (t.starts_with("audio/") || t.starts_with("video/")) return true;
  static constexpr std::string_view kExts[] = {".mp3", ".mp4",  ".m4a",  ".m4v", ".aac",
                                               ".ogg", ".opus", ".flac", ".wav", ".mov"};
  std::string ext = ToLowerASCII(pathExt(address));
  return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

std::string mediaTypeFor(std::string_view type, std::string_view address) {
  std::string t = ToLowerASCII(TrimSpace(type.substr(0, type.find(';'))));
  if (t.starts_with("audio/") || t.starts_with("video/")) {
    if (t == "audio/mp3" || t == "audio/mpeg3" || t == "audio/x-mpeg") return "audio/mpeg";
    if (t == "audio/x-m4a") return "audio/mp4";
    return t;
  }
  std::string ext = ToLowerASCII(pathExt(address));
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".m4a" || ext == ".aac") return "audio/mp4";
  if (ext == ".ogg" || ext == ".opus") return "audio/ogg";
  return "audio/mpeg";
}

}  // namespace sumbra::feeds
