/*
 * Turns a handler's calls into one framed HTTP answer. The status is fixed first, by WriteHeader
 * or by the first write, and body bytes then gather in a buffer until they overflow it, a flush or
 * file comes, or Finish runs. SendHead picks the framing once from what is known at that moment,
 * and later sends follow it. The first socket error is kept in err_ and stops further sends.
 * Finish must run last, since it sends a head still pending or ends a chunked body, and decides
 * whether the connection can be reused.
 */
#include "core/http/conn_writer.h"

#include <sys/uio.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "core/base/text.h"
#include "core/http/content.h"

namespace sumbra::http {

namespace {

// Answers bigger than this, or flushed, go out chunked (or with the length
// the handler declared); smaller ones get a Content-Length and leave in one
// send, which is most JSON answers (a page of 50 tracks is about 17 KB).
constexpr size_t kBufferSize = 64 * 1024;

// The Date header's value, made once a second per thread.
const std::string& DateNow() {
  // Per-thread copies need no lock; the returned reference stays valid, but its text changes on a
  // later call in another second.
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHTTPTime(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

bool BodyAllowedForStatus(int code) {
  // HTTP gives 1xx, 204 and 304 answers no body, so the client would read any bytes sent as the
  // start of the next answer.
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

// Accepts only visible ASCII without HTTP's separators. SendHead drops a header whose name fails,
// without an error.
bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

// A line break in a value would start a header of the handler's choosing.
void AppendValue(std::string& out, std::string_view v) {
  // Each break becomes one space, so "a\r\nb" turns into "a", two spaces, "b".
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

std::string ChunkHead(size_t n) {
  char buf[24];
  // Two bytes are kept free for the line break; a 64-bit size needs at most 16 hex digits. 17408
  // gives "4400" and the break.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 2, n, 16);
  *end++ = '\r';
  *end++ = '\n';
  return std::string(buf, end);
}

}  // namespace

void ConnWriter::WriteHeader(int code) {
  // The first status wins; later calls are ignored.
  if (wrote_header_) return;
  if (code < 100 || code > 999) code = 500;
  wrote_header_ = true;
  status_ = code;
  if (std::string_view cl = header_.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value must be a non-negative number: "12a" stops early and "-1" is negative, so
    // both are dropped and the framing is chosen as if no length had been given.
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
}

Status ConnWriter::Write(std::span<const uint8_t> data) {
  if (!wrote_header_) WriteHeader(200);
  if (err_) return err_;
  if (!BodyAllowedForStatus(status_)) return BodyNotAllowed();
  if (Status st = Count(data.size()); !st) return st;
  if (head_request_) {
    // Nothing is sent, but the start is kept to sniff the type from.
    if (!head_sent_) {
      // held_ counts all the bytes, though few are kept, so that the head can state the full
      // length.
      held_ += data.size();
      size_t room = buf_.size() < kSniffLen ? kSniffLen - buf_.size() : 0;
      buf_.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
    }
    return Ok();
  }
  if (!head_sent_) {
    // With 60000 bytes held, a write of 10000 exceeds 65536: the head leaves with the 60000, then
    // the new data follows separately.
    if (buf_.size() + data.size() <= kBufferSize) {
      buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return Ok();
    }
    if (Status st = SendHead(false); !st) return st;
  }
  return SendBody(data);
}

Status ConnWriter::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (err_) return err_;
  if (!head_sent_) return SendHead(false);
  return Ok();
}

Status ConnWriter::SendFile(int fd, int64_t offset, int64_t length) {
  if (!wrote_header_) WriteHeader(200);
  if (err_) return err_;
  if (!BodyAllowedForStatus(status_)) return BodyNotAllowed();
  // An empty range must not reach the chunk code, where a size of 0 would end the body.
  if (length <= 0) return Ok();
  if (Status st = Count(static_cast<size_t>(length)); !st) return st;
  if (head_request_) return Ok();
  // The head leaves in the same segments as the file's first bytes: the
  // client wakes once per answer rather than once for a lone head.
  if (!head_sent_) {
    if (Status st = SendHead(false, /*more=*/true); !st) return st;
  }
  // The range's length is known, so it travels as a single chunk: size line, file bytes, closing
  // line break.
  if (chunked_) {
    if (Status st = SendString(fd_, ChunkHead(static_cast<size_t>(length)), /*more=*/true, watch_);
        !st) {
      return Fail(st);
    }
  }
  if (Status st = s_.SendFile(fd, offset, length, watch_); !st) return Fail(st);
  if (chunked_) {
    if (Status st = SendString(fd_, "\r\n", false, watch_); !st) return Fail(st);
  }
  return Ok();
}

void ConnWriter::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (!err_ && !head_sent_) {
    (void)SendHead(true);
  } else if (!err_ && chunked_) {
    (void)Fail(SendString(fd_, "0\r\n\r\n", false, watch_));
  }
  // With 100 declared and 90 written, reusing the connection would make the client take the next
  // answer's first 10 bytes as body.
  if (declared_ >= 0 && written_ < declared_ && !head_request_ && BodyAllowedForStatus(status_)) {
    close_ = true;  // the client still waits for bytes that never come
  }
}

const Error& ConnWriter::BodyNotAllowed() {
  static const Error e =
      Error::Plain("http: request method or response status code does not allow body");
  return e;
}

const Error& ConnWriter::TooLong() {
  static const Error e = Error::Plain("http: wrote more than the declared Content-Length");
  return e;
}

Status ConnWriter::Count(size_t n) {
  // A write that would pass the length is refused whole and not counted: at 90 of 100, 20 more
  // bytes leave written_ at 90.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(n) > declared_) return TooLong();
  written_ += static_cast<int64_t>(n);
  return Ok();
}

Status ConnWriter::Fail(Status st) {
  // Only the first error is kept, yet the caller still gets its own status back.
  if (!st && !err_) err_ = st.error();
  return st;
}

Status ConnWriter::SendHead(bool final, bool more) {
  // Set before sending, so a failed head is never tried again.
  head_sent_ = true;
  bool body_allowed = BodyAllowedForStatus(status_);
  bool has_te = header_.Has("Transfer-Encoding");
  if (final && declared_ < 0 && body_allowed && !has_te) {
    size_t n = head_request_ ? held_ : buf_.size();
    // A HEAD answer whose handler wrote nothing gets no length, rather than a claim of 0.
    if (!head_request_ || n > 0) {
      header_.Set("Content-Length", std::to_string(n));
      declared_ = static_cast<int64_t>(n);
    }
  }
  if (head_request_ || !body_allowed) {
    // nothing to frame
  } else if (declared_ >= 0) {
    // A known length excludes chunked framing; both headers together would contradict each other.
    header_.Del("Transfer-Encoding");
  } else if (version_ >= 11) {
    header_.Set("Transfer-Encoding", "chunked");
    chunked_ = true;
  } else {
    close_ = true;  // HTTP/1.0 without a length: the close ends the body
    header_.Del("Transfer-Encoding");
  }
  if (chunked_) header_.Del("Content-Length");
  if (body_allowed) {
    // A body with a Content-Encoding is not sniffed, as its first bytes show the encoding and not
    // the content.
    if (!header_.Has("Content-Type") && header_.Get("Content-Encoding").empty() && !has_te &&
        !buf_.empty()) {
      header_.Set("Content-Type", DetectContentType(std::span(
                                      reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size())));
    }
  } else {
    if (status_ == 304) header_.Del("Content-Type");
    header_.Del("Content-Length");
    header_.Del("Transfer-Encoding");
  }
  if (EqualFoldASCII(header_.Get("Connection"), "close")) close_ = true;
  if (!keep_alive_ || closing_.load()) close_ = true;

  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  std::string_view text = StatusText(status_);
  head += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
  head += "\r\n";
  for (const auto& [k, v] : header_) {
    // The handler's Connection header is read above but not copied; the line below is written from
    // close_ instead.
    if (!ValidHeaderName(k) || EqualFoldASCII(k, "Connection")) continue;
    head += k;
    head += ": ";
    AppendValue(head, v);
    head += "\r\n";
  }
  if (!header_.Has("Date")) {
    head += "Date: ";
    head += DateNow();
    head += "\r\n";
  }
  if (close_) {
    head += "Connection: close\r\n";
  } else if (version_ < 11) {
    // HTTP/1.0 closes by default, so keeping the connection must be said; HTTP/1.1 keeps it
    // unasked.
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";

  std::string chunk_head;
  iovec v[4];
  int n = 0;
  v[n++] = {head.data(), head.size()};
  // For HEAD the buffer served only for sniffing and stays unsent. Otherwise at most four pieces
  // go out: head, chunk size, data, line break.
  if (!buf_.empty() && !head_request_ && body_allowed) {
    if (chunked_) {
      chunk_head = ChunkHead(buf_.size());
      v[n++] = {chunk_head.data(), chunk_head.size()};
    }
    v[n++] = {buf_.data(), buf_.size()};
    if (chunked_) v[n++] = {const_cast<char*>("\r\n"), 2};
  }
  Status st = SendAll(fd_, v, n, more, watch_);
  // Cleared only after the send, because the pieces point into it.
  buf_.clear();
  if (final && st && chunked_) st = SendString(fd_, "0\r\n\r\n", false, watch_);
  if (final) chunked_ = false;  // the terminating chunk went with the head
  return Fail(st);
}

Status ConnWriter::SendBody(std::span<const uint8_t> data) {
  // An empty chunk would read as the end of the body.
  if (data.empty()) return Ok();
  if (!chunked_) {
    iovec v{const_cast<uint8_t*>(data.data()), data.size()};
    return Fail(SendAll(fd_, &v, 1, false, watch_));
  }
  std::string ch = ChunkHead(data.size());
  iovec v[3] = {{ch.data(), ch.size()},
                {const_cast<uint8_t*>(data.data()), data.size()},
                {const_cast<char*>("\r\n"), 2}};
  return Fail(SendAll(fd_, v, 3, false, watch_));
}

}  // namespace sumbra::http
