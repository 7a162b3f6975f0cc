/*
 * Implements the pieces that HTTP handlers work with: header fields, request bodies, addresses,
 * percent-escaping, query strings and the common answers for errors and redirects. Header and
 * query lookups scan small lists in the order the entries came, with header names compared without
 * regard to case. Decoding builds on Unescape, which both the query parser and the escaped-path
 * check use. Answers follow one order: change the headers, call WriteHeader, then write the body.
 */
#include "core/http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/base/text.h"

namespace sumbra::http {

// ---- Headers ----------------------------------------------------------------

std::string_view Headers::Get(std::string_view name) const {
  // Returns the first match as a view into the stored string, so it is good only until the headers
  // change. An absent field and an empty one look alike here; Has tells them apart.
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// Removes every field of that name, whatever its case, before adding one. The new field therefore
// goes to the end of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// ---- Bodies -----------------------------------------------------------------

namespace {

class StringBody final : public Body {
 public:
  explicit StringBody(std::string b) : bytes_(std::move(b)) {}
  io::ReadResult Read(std::span<uint8_t> dst) override {
    // The end is reported by a read of its own, after the last bytes have gone out; an empty body
    // reports it at once.
    if (pos_ >= bytes_.size()) return {0, io::Eof()};
    size_t n = std::min(dst.size(), bytes_.size() - pos_);
    std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

}  // namespace

// The default for bodies that can't splice: it fails without reading, so nothing of the body is
// lost and Read can still be used.
io::ReadResult Body::SpliceTo(int, size_t) {
  static const Error e = Error::Plain("http: this body cannot be spliced");
  return {0, e};
}

std::shared_ptr<Body> BytesBody(std::string bytes) {
  return std::make_shared<StringBody>(std::move(bytes));
}

const Error& BodyTooLarge() {
  static const Error e = Error::Plain("http: request body too large").As(ErrorCategory::kTooLarge);
  return e;
}

// Wrapping keeps UnexpectedEOF as the cause, while the category marks the failure as invalid
// input.
const Error& BodyCutShort() {
  static const Error e =
      Error::Wrapping(io::UnexpectedEOF().Text(), io::UnexpectedEOF()).As(ErrorCategory::kInvalid);
  return e;
}

Result<std::string> ReadBody(Request& r, size_t limit) {
  std::string out;
  // A request without a body reads as an empty string, not as an error.
  if (!r.body) return out;
  uint8_t buf[64 * 1024];
  for (;;) {
    auto rr = r.body->Read(buf);
    // Checked before appending, so out doesn't grow past the limit. A body of exactly limit bytes
    // passes, because the read that reports its end adds nothing.
    if (out.size() + rr.n > limit) return BodyTooLarge();
    out.append(reinterpret_cast<const char*>(buf), rr.n);
    if (rr.err) {
      // Eof is looked at after the append, so bytes that arrive together with it are kept. Any
      // other error discards what was read so far.
      if (Is(rr.err, io::Eof())) return out;
      return rr.err;
    }
  }
}

// ---- Addresses --------------------------------------------------------------

namespace {
// Ten zero bytes and two of 0xff start an IPv6 address that carries an IPv4 one in its last four
// bytes, as in ::ffff:127.0.0.1.
constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

bool TCPAddr::IsV4Mapped() const {
  return ip.size() == 16 && std::memcmp(ip.data(), kV4MappedPrefix, 12) == 0;
}

bool TCPAddr::IsLoopback() const {
  if (ip.size() == 4) return ip[0] == 127;
  // In a mapped address the IPv4 part starts at byte 12, so the test for 127 moves there.
  // Otherwise only ::1 counts: fifteen zero bytes and a final 1.
  if (IsV4Mapped()) return ip[12] == 127;
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool TCPAddr::IsUnspecified() const {
  // Has to come first: all_of is true for an empty list, which would make an address without bytes
  // count as unspecified.
  if (!Valid()) return false;
  if (IsV4Mapped()) return ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

std::string TCPAddr::IPText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    // By hand: glibc's inet_ntop formats IPv4 with sprintf, and some answers
    // give an address on every request.
    std::string out;
    out.reserve(15);
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      char digits[3];
      // Three digits are enough for a byte. to_chars writes no terminating zero, so the end it
      // returns marks what to append.
      char* end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(ip[i])).ptr;
      out.append(digits, end);
    }
    return out;
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

std::string TCPAddr::String() const {
  std::string host = IPText();
  // An IPv6 address contains colons, so it gets brackets to keep the port apart: "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::optional<std::vector<uint8_t>> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string s(text);
  std::vector<uint8_t> out(16);
  // The buffer holds 16 bytes for either family and is cut to 4 for IPv4. That length is what the
  // address methods use to tell the families apart.
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// ---- Escaping ---------------------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The slash stays, so a whole path can be escaped without losing its segments. '%', '?' and '#'
// fall to the default and are escaped, since raw they would change how the URL is read.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15: byte 0xE9 becomes "%E9",
  // where a signed char would give a negative index.
  for (unsigned char c : path) {
    if (KeepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool Unescape(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits have to be there: "%4" fails at i = 0 because 0 + 2 reaches the size. On
      // failure out holds what was decoded so far, so callers should use it only after true.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // The digits of "%41" give 4 << 4 | 1 = 65, which is 'A'. The loop then skips both of them.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

// ---- Query ------------------------------------------------------------------

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair that is empty, contains a raw ';' or has a broken escape is dropped by itself; the
    // pairs around it still count.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // Splitting comes before decoding, so an escaped "%26" or "%3D" ends up inside a key or value
    // instead of acting as a separator. A pair without '=' is a key with an empty value.
    if (!Unescape(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), value, true)) continue;
    // Values are grouped under the first appearance of their key: "a=1&b=2&a=3" gives a with 1 and
    // 3, then b with 2.
    auto it = std::find_if(q.entries_.begin(), q.entries_.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it == q.entries_.end()) {
      q.entries_.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
    } else {
      it->second.push_back(std::move(value));
    }
  }
  return q;
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    // front() is fine here because Parse creates each entry with its first value.
    if (k == key) return v.front();
  }
  return {};
}

std::vector<std::string> Query::Values(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

bool Query::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return e.first == key; });
}

// ---- Request ----------------------------------------------------------------

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    // A name keeps a single value: setting it again replaces the old one in place.
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

const Query& Request::URLQuery() const {
  // Parsed on the first call and kept, so a change to raw_query after that doesn't show in the
  // result.
  if (!query_) query_ = std::make_shared<const Query>(Query::Parse(raw_query));
  return *query_;
}

std::string Request::EscapedPath() const {
  if (!raw_path.empty()) {
    std::string decoded;
    // The raw form is used only while it still decodes to path. With path "/a/b" and raw "/a%2Fb"
    // the escaped slash survives, which EscapePath couldn't restore; once path has been changed to
    // something else, the raw form no longer fits and path is escaped anew.
    if (Unescape(raw_path, decoded) && decoded == path) return raw_path;
  }
  return EscapePath(path);
}

// ---- Writers ----------------------------------------------------------------

Status ResponseWriter::SendFile(int fd, int64_t offset, int64_t length) {
  constexpr size_t kChunk = 256 * 1024;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, kChunk)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kChunk));
    // pread takes its own offset and leaves the descriptor's position alone. It may return less
    // than asked, so the loop advances by what really came.
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", "", errno);
    }
    // The file ended before length bytes were read. That is an error, because the caller may
    // already have announced the length.
    if (n == 0) return io::UnexpectedEOF();
    if (Status st = Write(std::span(buf.data(), static_cast<size_t>(n))); !st) return st;
    offset += n;
    length -= n;
  }
  return Ok();
}

Status FlushingWriter::Write(std::span<const uint8_t> data) {
  if (Status st = w_.Write(data); !st) return st;
  return w_.Flush();
}

Status FlushingWriter::SendFile(int fd, int64_t offset, int64_t length) {
  // Hands the file to the inner writer's own SendFile and flushes once at the end. The inherited
  // version would go through Write and flush after each chunk.
  if (Status st = w_.SendFile(fd, offset, length); !st) return st;
  return w_.Flush();
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // An unlisted code gives an empty text rather than an error.
      return "";
  }
}

void TextError(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.Header();
  // A length set earlier would describe another body than the text sent here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.WriteString(body);
}

void NotFound(ResponseWriter& w, Request& r) { TextError(w, "404 page not found", 404); }

namespace {

// Escapes bytes that a header value can't carry raw.
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Spaces and control characters are covered too, so a line break can't end the header early.
    // '%' stays as it is, which keeps escapes already in the text from being escaped twice.
    if (c >= 0x80 || c < 0x21 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string_view location, int code) {
  std::string url(location);
  bool has_scheme = url.find("://") != std::string::npos;
  if (!has_scheme && !url.empty() && url[0] != '/') {
    const size_t slash = r.path.rfind('/');
    // A relative location is joined to the directory of the request path: "c" asked from "/a/b"
    // becomes "/a/c".
    url = (slash == std::string::npos ? std::string("/") : r.path.substr(0, slash + 1)) + url;
  }
  Headers& h = w.Header();
  // Taken before the headers change. A caller that set its own type is taken to send its own body,
  // so neither type nor link is added for it.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // HEAD gets the type above but no body. The link uses the unescaped url, so it goes through
  // EscapeMarkup before it is put inside the quoted attribute.
  if (!had_type && r.method == "GET") {
    (void)w.WriteString("<a href=\"" + EscapeMarkup(url) + "\">" + std::string(StatusText(code)) +
                        "</a>.\n\n");
  }
}

}  // namespace sumbra::http
