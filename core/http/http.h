// The HTTP platform's socket-free side: a request, a response writer and a
// handler. The server (server.h) adapts sockets to these; memoryResponse
// (memory_response.h) collects an answer in memory, so the route table can be
// called in-process. Light on purpose: no Beast, no Asio, no JSON here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::http {

// Header fields: names compared without regard to ASCII case, several values
// per name, order kept as added.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, "" when absent.
  std::string_view Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  bool Empty() const { return fields_.empty(); }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// A request body, read once front to back. Read gives 0 bytes with io::Eof()
// at the end, and another error when the body is malformed or the client went
// away.
class Body {
 public:
  virtual ~Body() = default;
  virtual io::ReadResult Read(std::span<uint8_t> dst) = 0;

  // Whether SpliceTo can move this body's bytes.
  virtual bool CanSplice() const { return false; }
  // Moves up to `max` bytes of the body into the open file `fd`, at its
  // offset, without passing them through memory of ours (the kernel moves
  // them from the socket); otherwise as Read. An error for a body that
  // cannot (CanSplice false); a failed write to `fd` breaks the body.
  virtual io::ReadResult SpliceTo(int fd, size_t max);
};

// A body over bytes in memory (replayed requests, tests).
std::shared_ptr<Body> BytesBody(std::string bytes);

// An IP address (4 or 16 bytes) and a port.
struct TCPAddr {
  std::vector<uint8_t> ip;
  uint16_t port = 0;

  bool Valid() const { return ip.size() == 4 || ip.size() == 16; }
  bool IsLoopback() const;
  bool IsUnspecified() const;
  // 16 bytes holding an IPv4 address (::ffff:a.b.c.d).
  bool IsV4Mapped() const;
  // The address's text: dotted IPv4, or RFC 5952 IPv6 (a mapped IPv4 stays
  // in its IPv6 form).
  std::string IPText() const;
  // IPText, a colon and the port, an IPv6 text in brackets.
  std::string String() const;
};

// Parses "1.2.3.4" or an IPv6 text (no brackets, no zone) into its bytes.
std::optional<std::vector<uint8_t>> ParseIP(std::string_view text);

// Query values: keys in order of first appearance, each with its values.
class Query {
 public:
  // Parses a raw query ("a=1&b=x+y"): "+" is a blank, percent-escapes are
  // resolved, and pairs holding a ";" or a bad escape are skipped.
  static Query Parse(std::string_view raw);

  // The first value of the key, "" when absent.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

struct Request {
  std::string method;
  // The request path, percent-escapes resolved ("/api/v1/tracks/7").
  std::string path;
  // The path as it came on the wire when its escaped form is not the plain
  // escaping of `path` (e.g. "/a%2Fb"); empty otherwise.
  std::string raw_path;
  std::string raw_query;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string host;
  Headers header;
  // -1 when unknown (chunked); 0 when there is no body.
  int64_t content_length = 0;
  std::shared_ptr<Body> body;
  // Cancelled when the client goes away or the server shuts down.
  Ctx ctx;
  // The peer and the local end of the connection; empty when not over TCP.
  TCPAddr remote_addr;
  TCPAddr local_addr;
  // How long the connection may make no progress before the server ends it
  // (ServerOptions::idle_timeout); 0 when no server limits it.
  std::chrono::milliseconds idle_timeout{0};

  // The value of a named wildcard of the matched route, decoded; "" when the
  // route has no such wildcard.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // The parsed query (parsed on first use).
  const Query& URLQuery() const;
  // The first value of a query key, "" when absent.
  std::string QueryValue(std::string_view key) const { return URLQuery().Get(key); }

  // The escaped path: raw_path when set, else `path` escaped.
  std::string EscapedPath() const;

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
  mutable std::shared_ptr<const Query> query_;
};

// Reads the whole body, failing with BodyTooLarge() past `limit` bytes.
Result<std::string> ReadBody(Request& r, size_t limit);
// "http: request body too large", of the too-large category (413).
const Error& BodyTooLarge();
// "unexpected EOF": a request body that ended before its length or its last
// chunk. The client's fault, of the invalid category (400), as are the other
// failures of a body on its way (one that stalls, or whose framing is
// wrong); Is io::UnexpectedEOF() too.
const Error& BodyCutShort();

// Where a handler writes its answer. Headers set after the status was sent
// are ignored; Write sends status 200 first when none was sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header map of the answer, the same every time.
  virtual Headers& Header() = 0;
  // Sends the status and the headers; later calls change nothing.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; fails when the client went away (the rest of the
  // answer may then be skipped).
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Sends what is buffered so far to the client at once.
  virtual Status Flush() { return Ok(); }
  // Copies `length` bytes of the open file `fd` from `offset` to the body; the
  // socket writer does it with sendfile, others through large reads.
  virtual Status SendFile(int fd, int64_t offset, int64_t length);

  Status WriteString(std::string_view s) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

// Passes everything on to another writer and flushes after each write, for
// answers that stream (audio made on the fly, relays): the client gets each
// piece as soon as it is written.
class FlushingWriter final : public ResponseWriter {
 public:
  explicit FlushingWriter(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::span<const uint8_t> data) override;
  Status Flush() override { return w_.Flush(); }
  Status SendFile(int fd, int64_t offset, int64_t length) override;

 private:
  ResponseWriter& w_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Status texts ("Not Found"); "" for an unknown code.
std::string_view StatusText(int code);

// Answers `code` with a plain-text body of `text` and a line feed
// (text/plain; charset=utf-8, nosniff).
void TextError(ResponseWriter& w, std::string_view text, int code);
// The router's plain-text "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to `location` (resolved against the request path when relative).
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int code);

// Percent-escaping of a path (keeps "/", escapes what a path segment can't
// hold) and unescaping (false on a malformed escape).
std::string EscapePath(std::string_view path);
bool Unescape(std::string_view in, std::string& out, bool plus_is_space = false);

}  // namespace sumbra::http
