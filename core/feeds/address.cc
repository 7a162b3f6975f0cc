// RFC 3986 reference resolution (section 5.2), written out in a normal form:
// scheme and host in lower case, dot segments removed, an empty path made
// "/", and the bytes an address may not carry (spaces, controls, non-ASCII,
// quotes and brackets) percent-escaped.
#include "core/feeds/address.h"

#include <cctype>
#include <optional>

#include "core/base/text.h"

namespace sumbra::feeds {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that IsHex accepts. Setting bit 0x20 lowers a letter, so "A" and "a" both give
// 10.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

struct Ref {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

// The length of the scheme at the start of s ("http" of "http:…"), or 0.
size_t SchemeLength(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return 0;
  }
  // A slash fails this test, so in "a/b:c" the colon belongs to the path.
  for (size_t i = 1; i < colon; i++) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return colon;
}

Ref Split(std::string_view s) {
  Ref r;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    r.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    r.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (size_t n = SchemeLength(s); n > 0) {
    r.scheme = ToLowerASCII(s.substr(0, n));
    s.remove_prefix(n + 1);
  }
  if (s.starts_with("//")) {
    size_t slash = s.find('/', 2);
    r.authority = std::string(s.substr(2, slash == std::string_view::npos ? s.npos : slash - 2));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  r.path = std::string(s);
  return r;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Leaves the second slash to start the next segment: "/./x" becomes "/x".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment written, along with its slash: for "/a/b/../c" the output shrinks
      // from "/a/b" to "/a" before "/c" is added. At the root there is nothing to drop, so "/../x"
      // gives "/x".
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Moves one segment with its leading slash. Searching from 1 past that slash takes at least
      // one byte, so the loop ends.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// RFC 3986, 5.2.3.
std::string Merge(const Ref& base, std::string_view path) {
  if (base.authority && base.path.empty()) return std::string("/").append(path);
  // Replaces what follows the last slash of the base: "/a/b" with "c" gives "/a/c".
  size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(path);
  return base.path.substr(0, slash + 1) + std::string(path);
}

// Escapes what an address may not carry; "%" stays, as escapes already made.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up compare and shift as positive numbers: 0xC3 becomes
    // "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' ||
        ch == '`' || ch == '{' || ch == '|' || ch == '}') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// The authority in lower case, or nothing when it is not one: a host of
// letters, digits, "-", "." and "_" (or an IPv6 address in brackets),
// optional user information, and a port of digits.
std::optional<std::string> NormalAuthority(std::string_view a) {
  std::string out;
  // The last "@" ends the user information, which is escaped but keeps its case: "User@Host"
  // becomes "User@host".
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    AppendEscaped(out, a.substr(0, at + 1));
    a.remove_prefix(at + 1);
  }
  std::string_view host = a;
  std::string_view port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    // After the bracket nothing but a colon and a port may follow.
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return std::nullopt;
      port = a.substr(close + 2);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsHex(c) && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    if (size_t colon = a.rfind(':'); colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
        return std::nullopt;
      }
    }
  }
  if (host.empty() || host == "[]") return std::nullopt;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (port.size() > 5) return std::nullopt;
  out += ToLowerASCII(host);
  // A colon without a port is dropped: "h:" becomes "h".
  if (!port.empty()) {
    out.push_back(':');
    out.append(port);
  }
  return out;
}

}  // namespace

// Splits both texts, picks each part from the reference or the base, then checks scheme and
// authority before writing the result. The base is consulted just for a reference without a
// scheme, so an absolute one resolves even with an empty base.
std::string resolveAddress(std::string_view base, std::string_view ref) {
  std::string_view text = TrimSpace(ref);
  if (text.empty()) return "";
  Ref r = Split(text);
  Ref b = Split(TrimSpace(base));
  Ref t;
  if (r.scheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    if (!b.scheme) return "";  // a relative reference needs an absolute base
    t.scheme = b.scheme;
    // "//cdn/x" takes nothing but the scheme from the base.
    if (r.authority) {
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        t.path = RemoveDotSegments(r.path.starts_with('/') ? r.path : Merge(b, r.path));
        t.query = r.query;
      }
    }
    t.fragment = r.fragment;
  }
  // Both branches above have set the scheme, and Split has lowered it, so "HTTP" passes.
  if (*t.scheme != "http" && *t.scheme != "https") return "";
  if (!t.authority) return "";
  auto authority = NormalAuthority(*t.authority);
  if (!authority) return "";
  std::string out = *t.scheme + "://" + *authority;
  if (t.path.empty() || t.path[0] != '/') out.push_back('/');
  AppendEscaped(out, t.path);
  if (t.query) {
    out.push_back('?');
    AppendEscaped(out, *t.query);
  }
  if (t.fragment) {
    out.push_back('#');
    AppendEscaped(out, *t.fragment);
  }
  return out;
}

bool URLPath(std::string_view ref, std::string* path) {
  Ref r = Split(ref);
  // "1a:b" is refused, while "./1a:b" passes because a slash comes before the colon.
  if (!r.scheme && ref.find(':') != std::string_view::npos &&
      ref.substr(0, ref.find(':')).find_first_of("/?#") == std::string_view::npos) {
    return false;  // "a:b" whose first segment is no scheme
  }
  // The refusal above leaves *path untouched; a bad escape below leaves in it what was decoded so
  // far.
  path->clear();
  for (size_t i = 0; i < r.path.size(); i++) {
    if (r.path[i] != '%') {
      path->push_back(r.path[i]);
      continue;
    }
    if (i + 2 >= r.path.size() || !IsHex(r.path[i + 1]) || !IsHex(r.path[i + 2])) return false;
    // Decodes once: "%2541" gives "%41". An escaped slash, "%2F", becomes 2 * 16 + 15 = 47 and
    // then looks like a separator.
    path->push_back(static_cast<char>(HexValue(r.path[i + 1]) * 16 + HexValue(r.path[i + 2])));
    i += 2;
  }
  return true;
}

}  // namespace sumbra::feeds
