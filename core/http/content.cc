// Seekable content with byte ranges (RFC 9110, section 14) and conditional
// requests (section 13).
#include "core/http/content.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace sumbra::http {

namespace {

// Equal to kSniffLen in the header, the most that DetectContentType looks at, so a single read at
// offset 0 gives it everything it can use.
constexpr size_t kSniffReadLen = 512;
constexpr size_t kCopyChunk = 256 * 1024;
// A request for more ranges than this is served whole: every part costs a
// header, and a long list of tiny ranges would make a small request cost a
// large answer.
constexpr size_t kMaxRanges = 100;

// The result is a view into the same bytes, so it lives no longer than they do. A string of blanks
// alone comes back empty.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The digit check comes first because from_chars would accept a minus sign, and "bytes=--1" would
// then read as a suffix of -1 bytes. A number too large for int64_t, such as 99999999999999999999,
// gives nullopt too, so callers see it as malformed rather than clamped.
std::optional<int64_t> ParseDigits(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

const Error& InvalidRange() {
  static const Error e = Error::Plain("invalid range");
  return e;
}

// ---- Entity tags --------------------------------------------------------------

// The entity tag at the start of s (strong or "W/" weak) and what follows it;
// an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOWS(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  // A tag needs at least its two quotes. The subtraction can't wrap, since start is 2 only when
  // those two bytes are there.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The tag keeps its quotes and any "W/", so the match functions can tell weak from strong. The
    // rest starts right after the closing quote, usually at a comma.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Since a and b are equal, looking at the first byte of a covers both. A weak tag starts with 'W',
// so W/"v1" doesn't match even itself.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

// Drops the weak mark on both sides, so W/"v1" and "v1" count as the same version.
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// ---- Conditions ---------------------------------------------------------------

enum class Cond { kNone, kTrue, kFalse };

// A time within the epoch second counts as unknown, just like an absent one: no Last-Modified is
// sent and the date conditions don't apply.
bool IsZeroTime(const std::optional<SysTime>& t) {
  return !t || std::chrono::system_clock::to_time_t(*t) == 0;
}

// HTTP dates carry whole seconds. Comparing anything finer would make a client that echoes our own
// Last-Modified look out of date.
int64_t Seconds(SysTime t) { return std::chrono::system_clock::to_time_t(t); }

// Whether a list of entity tags ("*", or tags separated by commas) names the
// current one under `match`; a malformed entry ends the list.
template <typename Match>
bool ListNames(std::string_view list, Match match) {
  for (;;) {
    list = TrimOWS(list);
    if (list.empty()) return false;
    // Stray commas and empty entries are skipped. Each pass returns, drops a comma or consumes a
    // tag, so the loop ends.
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // "*" matches without calling match, so it holds even when the response has no Etag.
    if (list[0] == '*') return true;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return false;
    if (match(tag)) return true;
    list = rest;
  }
}

// kNone means the header is absent, which lets CheckPreconditions fall back to the date condition.
// The tag is read from the response headers, so the caller has to set Etag before ServeContent
// runs; without one, only "*" can match here.
Cond CheckIfMatch(ResponseWriter& w, Request& r) {
  std::string_view im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string_view etag = w.Header().Get("Etag");
  return ListNames(im, [&](std::string_view t) { return StrongMatch(t, etag); }) ? Cond::kTrue
                                                                                 : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(Request& r, const std::optional<SysTime>& modtime) {
  std::string_view ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPTime(ius);
  // A date that can't be parsed is ignored, as if the header had not been sent.
  if (!t) return Cond::kNone;
  return Seconds(*modtime) <= Seconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string_view inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string_view etag = w.Header().Get("Etag");
  return ListNames(inm, [&](std::string_view t) { return WeakMatch(t, etag); }) ? Cond::kFalse
                                                                                : Cond::kTrue;
}

Cond CheckIfModifiedSince(Request& r, const std::optional<SysTime>& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string_view ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::kNone;
  // kFalse means not modified, and equal seconds count as that: a client sending back the exact
  // Last-Modified gets a 304.
  return Seconds(*modtime) <= Seconds(*t) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(ResponseWriter& w, Request& r, const std::optional<SysTime>& modtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string_view ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  if (!tag.empty()) {
    return StrongMatch(tag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  // The value is no entity tag, so it is tried as a date. Any doubt gives kFalse, which costs only
  // a full answer, while a wrong kTrue would let a client join pieces of two versions. For the
  // same reason the dates have to be equal, not merely ordered.
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseHTTPTime(ir);
  if (!t) return Cond::kFalse;
  return Seconds(*t) == Seconds(*modtime) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // With an Etag present the tag alone identifies the version, so Last-Modified is dropped. All
  // these changes have to come before WriteHeader.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers what the conditions decide; otherwise gives the Range header that
// still applies ("" when If-Range ruled it out).
bool CheckPreconditions(ResponseWriter& w, Request& r, const std::optional<SysTime>& modtime,
                        std::string& range) {
  // The order matters: the date conditions are consulted only when their tag counterparts are
  // absent. If-None-Match with another tag therefore lets the request through even when
  // If-Modified-Since alone would have given a 304.
  Cond c = CheckIfMatch(w, r);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(r, modtime);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = std::string(r.header.Get("Range"));
  // A failed If-Range is not an error. Clearing the range makes ServeContent send the whole
  // current content with 200.
  if (!range.empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range.clear();
  return false;
}

// An error of the content server: the validators describe a content that
// is not being sent.
void ServeError(ResponseWriter& w, std::string_view text, int code) {
  w.Header().Del("Etag");
  w.Header().Del("Last-Modified");
  TextError(w, text, code);
}

Status CopyRange(ResponseWriter& w, io::ReadableFile& f, int64_t start, int64_t length) {
  // A descriptor lets the writer use its own way of sending files; the loop below serves contents
  // that exist only behind ReadAt.
  if (int fd = f.Fd(); fd >= 0) return w.SendFile(fd, start, length);
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, kCopyChunk)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kCopyChunk));
    auto rr = f.ReadAt(std::span(buf.data(), want), start);
    if (rr.n > 0) {
      // Bytes that arrive together with an error are sent before the error is looked at.
      if (Status st = w.Write(std::span(buf.data(), rr.n)); !st) return st;
    }
    if (rr.err) return Is(rr.err, io::Eof()) ? io::UnexpectedEOF() : rr.err;
    start += static_cast<int64_t>(rr.n);
    length -= static_cast<int64_t>(rr.n);
  }
  return Ok();
}

}  // namespace

// The last position is inclusive, hence the -1: start 15 and length 5 of 20 give "bytes 15-19/20".
// The length has to be at least 1, which ParseRange ensures for the ranges it returns.
std::string ByteRange::ContentRange(int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

const Error& NoOverlap() {
  static const Error e = Error::Plain("invalid range: failed to overlap");
  return e;
}

Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return InvalidRange();
  // Tells a header whose ranges were all dropped from one that named none. "bytes=,," leaves this
  // false and gives an empty list without an error, so the content is served whole.
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = TrimOWS(rest.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return InvalidRange();
      std::string_view start = TrimOWS(ra.substr(0, dash));
      std::string_view end = TrimOWS(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        auto n = ParseDigits(end);
        if (!n) return InvalidRange();
        // A suffix longer than the content means all of it: "-50" of 20 bytes gives length 20 and
        // start 0.
        int64_t len = std::min(*n, size);
        r.start = size - len;
        r.length = len;
      } else {
        auto s = ParseDigits(start);
        if (!s) return InvalidRange();
        r.start = *s;
        if (end.empty()) {
          // Negative when start lies past the end; the check below drops such a range.
          r.length = size - r.start;
        } else {
          auto e = ParseDigits(end);
          if (!e || *s > *e) return InvalidRange();
          // The end is inclusive and is cut to the last byte: "5-100" of 20 bytes gives min(100,
          // 19) - 5 + 1 = 15.
          r.length = std::min(*e, size - 1) - r.start + 1;
        }
      }
      // Past the end, or nothing at all (a zero suffix, any range of an
      // empty content): no overlap.
      if (r.start >= size || r.length <= 0) {
        no_overlap = true;
      } else {
        ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (no_overlap && ranges.empty()) return NoOverlap();
  return ranges;
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                  std::optional<SysTime> modtime, io::ReadableFile& f) {
  // Set before the conditions are checked, so that a 304 without an Etag still carries the date.
  if (!IsZeroTime(modtime)) w.Header().Set("Last-Modified", FormatHTTPTime(*modtime));
  std::string range_header;
  if (CheckPreconditions(w, r, modtime, range_header)) return;

  std::string ctype(w.Header().Get("Content-Type"));
  // Has rather than Get: a Content-Type that the caller set to an empty value also switches off
  // the lookup and the sniffing.
  if (!w.Header().Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      uint8_t buf[kSniffReadLen];
      auto rr = f.ReadAt(buf, 0);
      // A content shorter than the buffer may report Eof here, which is no failure; the rr.n bytes
      // that came are sniffed.
      if (rr.err && !Is(rr.err, io::Eof())) {
        ServeError(w, rr.err.Text(), 500);
        return;
      }
      ctype = DetectContentType(std::span(buf, rr.n));
    }
    w.Header().Set("Content-Type", ctype);
  }
  auto size_or = f.Size();
  if (!size_or) {
    ServeError(w, size_or.error().Text(), 500);
    return;
  }
  int64_t size = *size_or;

  auto parsed = ParseRange(range_header, size);
  std::vector<ByteRange> ranges;
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (size > 0) {
    // An empty content ignores ranges altogether: some clients ask every
    // file with a Range header, and 200 with nothing is the right answer.
    if (Is(parsed.error(), NoOverlap())) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    }
    ServeError(w, parsed.error().Text(), 416);
    return;
  }
  int64_t total = 0;
  for (const auto& ra : ranges) total += ra.length;
  // Overlapping ranges can ask for more than the content holds: "0-15,5-19" of 20 bytes adds up to
  // 16 + 15 = 31. Clearing the list turns the answer into a plain 200.
  if (total > size || ranges.size() > kMaxRanges) ranges.clear();

  int code = 200;
  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    w.Header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = io::RandomHex(60);
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a later boundary belongs to the delimiter, not to the part before
      // it, so the first head goes without one. The heads are built before anything is sent
      // because Content-Length has to count them.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                         "\r\nContent-Range: " + ranges[i].ContentRange(size) +
                         "\r\nContent-Type: " + ctype + "\r\n\r\n";
      send_size += static_cast<int64_t>(head.size()) + ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    part_heads.push_back("\r\n--" + boundary + "--\r\n");
    send_size += static_cast<int64_t>(part_heads.back().size());
    // Replaces the content's own type, which by now stands in the head of each part.
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(code);
  // HEAD leaves only here, so its status and Content-Length are those that GET would get.
  if (r.method == "HEAD") return;

  if (ranges.size() <= 1) {
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    (void)CopyRange(w, f, start, send_size);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The status line is already out, so a failure can no longer become an error answer; sending
    // just stops.
    if (!w.WriteString(part_heads[i])) return;
    if (!CopyRange(w, f, ranges[i].start, ranges[i].length)) return;
  }
  (void)w.WriteString(part_heads.back());
}

}  // namespace sumbra::http
