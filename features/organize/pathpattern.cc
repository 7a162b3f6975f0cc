#include "features/organize/pathpattern.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "core/base/text.h"
#include "core/msg/error.h"
#include "features/library/library.h"
#include "features/library/tagfields.h"
#include "features/organize/naming.h"

namespace sumbra {
namespace {

// The tokens of a pattern: each tag field's (tagFieldTable), and "skip",
// which matches a path element without reading it.
bool isPatternToken(std::string_view name) {
  return name == "skip" || fieldByToken(name) != nullptr;
}
constexpr std::array<std::string_view, 6> kPatternFilters = {"upper",   "lower", "caps",
                                                             "initial", "nothe", "ascii"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

const RE2& LeadingArticle() {
  static const RE2 re("(?i)^(the|les|le|la|die|der|das|el|los|las|il) (.+)$", Quiet());
  return re;
}

const RE2& TrailingArticle() {
  static const RE2 re("(?i)^(.+), (the|les|le|la|l'|die|der|das|el|los|las|il|i)$", Quiet());
  return re;
}

icu::UnicodeString U(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string UTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string Lower(std::string_view s) {
  if (!IsValidUTF8(s)) return ToLowerASCII(s);
  icu::UnicodeString u = U(s);
  u.toLower(icu::Locale::getRoot());
  return UTF8(u);
}

std::string Upper(std::string_view s) {
  if (!IsValidUTF8(s)) return ToUpperASCII(s);
  icu::UnicodeString u = U(s);
  u.toUpper(icu::Locale::getRoot());
  return UTF8(u);
}

// The length in bytes of the code point at i; an invalid byte counts alone.
size_t CodePointLength(std::string_view s, size_t i) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
  if (c < 0) return 1;
  return static_cast<size_t>(at) - i;
}

// A decimal integer as the width and the zero padding read it: an optional
// sign and at least one digit, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- Parsing

struct Parser {
  std::string_view text;
  size_t pos = 0;

  // The nodes up to the end of the text (depth 0) or to the "]" that closes
  // the group being read.
  Result<std::vector<patternNode>> Nodes(int depth) {
    std::vector<patternNode> out;
    std::string buf;
    auto flush = [&] {
      if (buf.empty()) return;
      patternNode n;
      n.text = std::move(buf);
      buf.clear();
      out.push_back(std::move(n));
    };
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '\\') {
        ++pos;
        if (pos == text.size()) {
          buf += '\\';
          break;
        }
        size_t n = CodePointLength(text, pos);
        buf.append(text.substr(pos, n));
        pos += n;
      } else if (c == '{') {
        size_t close = text.find('}', pos + 1);
        if (close == std::string_view::npos)
          return msg::New("pattern.openBrace", "« { » sans « } »").As(ErrorCategory::kInvalid);
        flush();
        auto token = Token(text.substr(pos + 1, close - pos - 1));
        if (!token) return token.error();
        out.push_back(std::move(*token));
        pos = close + 1;
      } else if (c == '}') {
        return msg::New("pattern.closeBrace", "« } » sans « { »").As(ErrorCategory::kInvalid);
      } else if (c == '[') {
        flush();
        ++pos;
        auto inner = Nodes(depth + 1);
        if (!inner) return inner.error();
        patternNode g;
        g.isGroup = true;
        g.optional = std::move(*inner);
        out.push_back(std::move(g));
      } else if (c == ']') {
        if (depth == 0) {
          return msg::New("pattern.closeBracket", "« ] » sans « [ »").As(ErrorCategory::kInvalid);
        }
        ++pos;
        flush();
        return out;
      } else {
        size_t n = CodePointLength(text, pos);
        buf.append(text.substr(pos, n));
        pos += n;
      }
    }
    if (depth > 0)
      return msg::New("pattern.openBracket", "« [ » sans « ] »").As(ErrorCategory::kInvalid);
    flush();
    return out;
  }

  static Result<patternNode> Token(std::string_view token) {
    std::vector<std::string> pieces = Split(token, "|");
    std::string head(TrimSpace(pieces[0]));
    patternNode n;
    if (size_t colon = head.find(':'); colon != std::string::npos) {
      auto width = ParseInt(TrimSpace(std::string_view(head).substr(colon + 1)));
      if (!width || *width < 1 || *width > 6) {
        return msg::New("pattern.badWidth", "largeur invalide : {%@}", std::string(token))
            .As(ErrorCategory::kInvalid);
      }
      n.width = static_cast<int>(*width);
      head.resize(colon);
    }
    for (const std::string& piece : Split(head, ",")) {
      std::string name = Lower(TrimSpace(piece));
      if (!isPatternToken(name))
        return msg::New("pattern.unknownToken", "jeton inconnu : {%@}", name)
            .As(ErrorCategory::kInvalid);
      n.names.push_back(std::move(name));
    }
    // Only a number field has a width.
    if (const tagField* f = fieldByToken(n.names[0]);
        n.width > 0 && (f == nullptr || !f->IsNumber())) {
      return msg::New("pattern.widthOnly", "{%@} : la largeur ne vaut que pour track, disc et year",
                      std::string(token))
          .As(ErrorCategory::kInvalid);
    }
    if (n.names[0] == "skip" && (n.names.size() > 1 || n.width > 0 || pieces.size() > 1)) {
      return msg::New("pattern.skipPlain", "{skip} ne prend ni repli, ni largeur, ni filtre")
          .As(ErrorCategory::kInvalid);
    }
    for (size_t i = 1; i < pieces.size(); ++i) {
      std::string filter = Lower(TrimSpace(pieces[i]));
      if (!In(kPatternFilters, filter)) {
        return msg::New("pattern.unknownFilter",
                        "filtre inconnu : |%@ (upper, lower, caps, initial, nothe, ascii)", filter)
            .As(ErrorCategory::kInvalid);
      }
      n.filters.push_back(std::move(filter));
    }
    return n;
  }
};

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// ---- Walking the nodes

template <typename F>
void EachToken(const std::vector<patternNode>& nodes, F&& f) {
  for (const patternNode& n : nodes) {
    if (n.isGroup) {
      EachToken(n.optional, f);
    } else if (n.isToken()) {
      f(n);
    }
  }
}

// ---- Rendering

std::string TokenValue(const patternNode& n, const Track& t) {
  std::string v;
  for (const std::string& name : n.names) {
    v = std::string(TrimSpace(trackValue(name, t)));
    if (!v.empty()) break;
  }
  if (n.width > 0) {
    if (auto number = ParseInt(v); number && *number >= 0) {
      std::string digits = std::to_string(*number);
      if (static_cast<int>(digits.size()) < n.width) digits.insert(0, n.width - digits.size(), '0');
      v = std::move(digits);
    }
  }
  for (const std::string& f : n.filters) v = applyFilter(v, f);
  std::replace(v.begin(), v.end(), '/', '-');
  std::replace(v.begin(), v.end(), '\\', '-');
  return v;
}

// Renders nodes into out; false when a token of these nodes (not of a
// nested group) had no value. Missing tokens are listed only at the top.
bool RenderNodes(const std::vector<patternNode>& nodes, const Track& t, std::string& out,
                 std::vector<std::string>* missing) {
  bool complete = true;
  for (const patternNode& n : nodes) {
    if (n.isGroup) {
      std::string inner;
      if (RenderNodes(n.optional, t, inner, nullptr)) out += inner;
    } else if (n.isToken()) {
      std::string v = TokenValue(n, t);
      if (v.empty()) {
        complete = false;
        if (missing != nullptr) {
          std::string names;
          for (const std::string& name : n.names) {
            if (!names.empty()) names += ',';
            names += name;
          }
          missing->push_back(std::move(names));
        }
      }
      out += v;
    } else {
      out += n.text;
    }
  }
  return complete;
}

// ---- Reading expression

// Only the metacharacters are escaped, so that the expression stays
// readable: "/", "-" and spaces are written as they are.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

Status RegexpBody(const std::vector<patternNode>& nodes, std::string& out,
                  std::vector<std::string>& names) {
  for (const patternNode& n : nodes) {
    if (n.isGroup) {
      out += "(?:";
      if (Status st = RegexpBody(n.optional, out, names); !st) return st;
      out += ")?";
    } else if (!n.isToken()) {
      out += QuoteMeta(n.text);
    } else if (n.names[0] == "skip") {
      out += "(?:[^/]*?)";
    } else if (std::find(n.filters.begin(), n.filters.end(), "initial") != n.filters.end()) {
      out += "(?:[^/])";
    } else {
      const std::string& name = n.names[0];
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        return msg::New("pattern.duplicate", "jeton en double : {%@}", name)
            .As(ErrorCategory::kInvalid);
      }
      names.push_back(name);
      const char* body = name == "track"  ? "\\d{1,3}"
                         : name == "disc" ? "\\d{1,2}"
                         : name == "year" ? "\\d{4}"
                                          : "[^/]+?";
      out += "(?P<" + name + ">" + body + ")";
    }
  }
  return Ok();
}

// ---- Filters

// The one character that files a value under its initial, or "".
std::string Initial(std::string_view value) {
  std::string v(TrimSpace(value));
  std::string rest;
  std::string_view look = v;
  if (RE2::FullMatch(v, LeadingArticle(), nullptr, &rest)) {
    look = rest;
  } else if (look.size() >= 2 && (look[0] == 'l' || look[0] == 'L') && look[1] == '\'') {
    look.remove_prefix(2);
  }
  for (size_t i = 0; i < look.size();) {
    int32_t at = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(look.data(), at, static_cast<int32_t>(look.size()), c);
    std::string_view ch = look.substr(i, static_cast<size_t>(at) - i);
    i = static_cast<size_t>(at);
    if (c < 0) continue;
    if (u_isdigit(c)) return "#";
    if (!u_isalpha(c)) continue;
    std::string letter(ch);
    std::string folded = foldAccents(letter);
    if (!folded.empty() && CodePointLength(folded, 0) == folded.size()) letter = folded;
    return Upper(letter);
  }
  return "";
}

std::string NoThe(std::string_view value) {
  std::string lower = Lower(value);
  if (lower.starts_with("l'") && value.size() > 2) {
    return std::string(value.substr(2)) + ", " + std::string(value.substr(0, 2));
  }
  std::string article, rest;
  if (RE2::FullMatch(value, LeadingArticle(), &article, &rest)) return rest + ", " + article;
  return std::string(value);
}

}  // namespace

Result<pathPattern> parsePathPattern(std::string_view text) {
  std::string_view trimmed = TrimSlashes(TrimSpace(text));
  if (trimmed.empty()) return msg::New("pattern.empty", "modèle vide").As(ErrorCategory::kInvalid);
  Parser parser{trimmed};
  auto nodes = parser.Nodes(0);
  if (!nodes) return nodes.error();
  pathPattern p{std::move(*nodes)};
  if (fields(p, false).empty()) {
    return msg::New("pattern.noTag", "le modèle ne contient aucun tag, par exemple {title}")
        .As(ErrorCategory::kInvalid);
  }
  return p;
}

std::vector<std::string> fields(const pathPattern& p, bool all_names) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& name) {
    if (name == "skip" || std::find(out.begin(), out.end(), name) != out.end()) return;
    out.push_back(name);
  };
  EachToken(p.nodes, [&](const patternNode& n) {
    if (!all_names) return add(n.names[0]);
    for (const std::string& name : n.names) add(name);
  });
  return out;
}

renderedPath render(const pathPattern& p, const Track& t) {
  renderedPath out;
  RenderNodes(p.nodes, t, out.path, &out.missing);
  return out;
}

Result<pathRegexp> regexp(const pathPattern& p) {
  std::string body;
  pathRegexp out;
  if (Status st = RegexpBody(p.nodes, body, out.names); !st) return st.error();
  if (out.names.empty()) {
    return msg::New("pattern.noTag", "le modèle ne contient aucun tag, par exemple {title}")
        .As(ErrorCategory::kInvalid);
  }
  auto re = std::make_shared<const RE2>("(?:^|/)" + body + "$", Quiet());
  if (!re->ok()) {
    return msg::New("pattern.invalid", "modèle invalide : %@", re->error())
        .As(ErrorCategory::kInvalid);
  }
  out.re = std::move(re);
  return out;
}

std::map<std::string, std::vector<std::string>> readFilters(const pathPattern& p) {
  std::map<std::string, std::vector<std::string>> out;
  EachToken(p.nodes, [&](const patternNode& n) { out[n.names[0]] = n.filters; });
  return out;
}

std::string trackValue(std::string_view name, const Track& t) {
  const tagField* f = fieldByToken(name);
  return f == nullptr ? std::string() : f->Of(t);
}

std::string applyFilter(std::string_view value, std::string_view filter) {
  if (filter == "upper") return Upper(value);
  if (filter == "lower") return Lower(value);
  if (filter == "caps") return titleCase(value);
  if (filter == "ascii") return foldAccents(value);
  if (filter == "nothe") return NoThe(value);
  if (filter == "initial") return Initial(value);
  return std::string(value);
}

std::string foldAccents(std::string_view text) {
  std::string s(text);
  if (IsValidUTF8(text)) {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(ec);
    const icu::Normalizer2* nfc = U_SUCCESS(ec) ? icu::Normalizer2::getNFCInstance(ec) : nullptr;
    if (U_SUCCESS(ec)) {
      icu::UnicodeString d = nfd->normalize(U(text), ec);
      if (U_SUCCESS(ec)) {
        icu::UnicodeString kept;
        for (int32_t i = 0; i < d.length(); i = d.moveIndex32(i, 1)) {
          UChar32 c = d.char32At(i);
          if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        }
        icu::UnicodeString c = nfc->normalize(kept, ec);
        if (U_SUCCESS(ec)) s = UTF8(c);
      }
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kReplacements = {{
      {"ß", "ss"},
      {"æ", "ae"},
      {"Æ", "AE"},
      {"œ", "oe"},
      {"Œ", "OE"},
      {"ø", "o"},
      {"Ø", "O"},
      {"đ", "d"},
      {"ł", "l"},
      {"Ł", "L"},
  }};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kReplacements) {
      if (std::string_view(s).substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

std::string undoNoThe(std::string_view text) {
  std::string rest, article;
  if (!RE2::FullMatch(text, TrailingArticle(), &rest, &article)) return std::string(text);
  return article + (article.ends_with('\'') ? "" : " ") + rest;
}

Error ErrSkipReadOnly() {
  return msg::New("pattern.skipReadOnly", "{skip} ne sert qu'à lire un chemin")
      .As(ErrorCategory::kInvalid);
}

bool hasSkip(const pathPattern& p) {
  bool found = false;
  EachToken(p.nodes, [&](const patternNode& n) { found = found || n.names[0] == "skip"; });
  return found;
}

}  // namespace sumbra
