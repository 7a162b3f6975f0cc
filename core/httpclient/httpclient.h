// The outgoing HTTP client (libcurl): http and https only, redirects
// followed, the proxy taken from the environment (http_proxy, https_proxy,
// no_proxy), certificates verified. One Client is shared by all online
// lookups of the Core; it is safe for concurrent use and reuses connections.
// Error texts name the address without its query: services take their keys
// as query values, and error texts reach logs and clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/httpclient/guard.h"

namespace sumbra::httpclient {

// The client's own time limit ran out ("Client.Timeout exceeded").
const Error& Timeout();
// The answer's body is larger than the request allows.
const Error& TooLarge();
// The answer's body brought nothing for the request's stall_timeout.
const Error& Stalled();

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // Overall limit of one request, redirects and body included; 0 for none.
  std::chrono::milliseconds timeout{0};
  // The local IP address (IPv4 or IPv6, numeric) that every outgoing
  // connection is bound to (the renderers' client); empty for any. It is
  // bound on the socket itself and never looked up: a name is refused, and
  // a destination of the other family is not connected.
  std::string local_address;
  int max_redirects = 10;
  // Limit of each connection's set-up (name resolution and TCP, and the TLS
  // handshake too unless tls_timeout gives it a limit of its own).
  std::chrono::milliseconds connect_timeout{30000};
  // Limit of the TLS handshake alone, counted once the TCP connection
  // stands; 0 for none of its own.
  std::chrono::milliseconds tls_timeout{0};
  // Most connections kept idle for reuse per remote address, with no overall
  // limit; 0 for libcurl's own pool size (a few connections in all).
  int max_idle_per_host = 0;
  // A connection idle this long is closed: when the pool is next used, or,
  // once the whole client has been quiet that long, by a task of the
  // client's own. 0 for libcurl's own age, checked at the next use only.
  std::chrono::seconds idle_close{0};
  // Limit from the request's start to the end of the final answer's
  // headers, for clients without an overall limit; 0 for none.
  std::chrono::milliseconds header_timeout{0};
  // TCP keep-alive probes at this interval; 0 for none.
  std::chrono::seconds keepalive{0};
  // Whether compressed answers are asked for (and inflated). A relay that
  // copies the host's length and ranges asks for the bytes as they are.
  bool compressed = true;
  // HTTP/1.1 only, HTTP/2 never offered.
  bool http1_only = false;
  // Answers may begin with an ICY status line ("ICY 200 OK", radio
  // stations' older dialect): its code becomes the answer's status and the
  // header lines up to the empty line (at most 16 KiB) its headers. An answer
  // neither HTTP nor ICY fails.
  bool icy = false;
  // Most bytes one read from the connection takes; 0 for libcurl's own
  // (16 KiB). A relay of large bodies reads as much as it writes at once,
  // each read costing a system call and a poll. Stream's `data` still gets
  // pieces of at most 16 KiB (CURL_MAX_WRITE_SIZE).
  size_t receive_buffer = 0;
  // A bundle of certificates trusted instead of the system's; only tests,
  // whose fake services have a certificate authority of their own, set it.
  std::string ca_file;
  // The outbound guard every connection passes (it outlives the client);
  // none for the clients of configured services only.
  const Guard* guard = nullptr;
};

// An absolute address as the transfers read it: its scheme (lower case), its
// host (an IPv6 address in brackets), the port written in it ("" when none)
// and the whole address written out in normal form.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string text;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Most bytes of body that Do keeps in memory; more fails with TooLarge().
  size_t max_body = size_t(64) << 20;
  // The addresses this request reaches without the client's guard: each
  // connection and request (redirects included) to an address it accepts
  // skips the guard, every other one passes it. Unset: every one does.
  std::function<bool(const URLParts&)> unguarded;
  // The renderer the request is made for, named as the renderers' guard
  // names it (Guard::AllowDevice): on a client with that guard, the request
  // may also reach what was opened to this device, and to no other.
  std::string device;
  // Stream only: once a read has brought less than the receive buffer
  // holds, the next read waits this long, so that it takes at once what
  // came meanwhile (the kernel keeps it). A station that sends its stream a
  // segment or two at a time otherwise costs a wake-up, a read and a write
  // of each segment. The first read of body and the one after a full read
  // do not wait; the request's context ends the wait at once. 0: no wait.
  std::chrono::milliseconds gather{0};
  // Once the final answer's headers are in, a body from which nothing comes
  // for this long fails the transfer with Stalled(): a host gone silent is
  // let go. 0: a body may pause as long as it likes.
  std::chrono::milliseconds stall_timeout{0};
  // Limit of this request, from its start to the end of the answer's body,
  // redirects included, for a request of a client without an overall limit
  // (a short answer fetched through the client of long streams): a body
  // that trickles in, each byte in time for the stall limit, still ends.
  // Fails with Timeout(); the client's own limit, when shorter, holds. 0:
  // none of its own.
  std::chrono::milliseconds timeout{0};
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, in order
  std::string body;
  std::string url;  // the final address, after redirects

  // The first value of a header, compared without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
};

// The address without its query and fragment, as error texts name it.
std::string WithoutQuery(std::string_view url);
// The host of an absolute address, with ":port" when the address gives a
// port ("127.0.0.1:8080", "[::1]:80", "example.org"); an error for an
// address that cannot be parsed.
Result<std::string> HostPort(std::string_view url);
// The address `base` with `path` added after its own path ("/" put in front
// when missing, every character but letters, digits, "-._~" and "/"
// escaped), for a service that names a file by its path. The text can only
// ever be a path: an error when the result would reach another scheme, host
// or port than the base's (user information and "//" included), or when a
// segment of the text is "." or "..", which would climb out of the base's
// path.
Result<std::string> AppendPath(std::string_view base, std::string_view path);
// The parts of an absolute address.
Result<URLParts> SplitURL(std::string_view url);
// The reference `ref` (absolute or relative) resolved against the absolute
// address `base`, in normal form.
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);
// Escapes a text as one query component: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// Escapes a text as one path segment: as QueryEscape, but a blank becomes
// "%20" and a segment of dots alone is escaped too, so that the text never
// leaves its segment.
std::string PathEscape(std::string_view s);

class Client {
 public:
  explicit Client(Options o = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Any status is a success;
  // failures are transport errors, ctx's error (wrapped) when it ends first,
  // Timeout() and TooLarge().
  Result<Response> Do(const Ctx& ctx, const Request& r);

  // Sends the request and hands the answer over as it comes: `head` once
  // with the status and headers (body empty) as soon as they are all in,
  // before any byte of body has come, then `data` per chunk. `caught_up`,
  // when given, is called each time `data` has had all that one read from
  // the host brought, before the transfer waits for more: a caller that
  // gathers the pieces to pass them on together passes on what it holds
  // there, so that a host that sends slowly is not held back until the
  // caller's buffer fills. Any of them returning false ends the transfer
  // without error.
  Status Stream(const Ctx& ctx, const Request& r, const std::function<bool(const Response&)>& head,
                const std::function<bool(std::string_view)>& data,
                const std::function<bool()>& caught_up = nullptr);

  const Options& options() const { return options_; }

 private:
  struct Shared;
  // The pool a transfer uses, counted as in use until release().
  std::shared_ptr<Shared> acquire();
  void release();
  // With idle_close: once no transfer has run for that long, the pool is
  // replaced, which closes every connection it kept.
  void closeIdle();

  Options options_;
  // Transfers take no lock: the pool and the counts are atomics; the lock
  // serves the closing task's waits.
  std::atomic<std::shared_ptr<Shared>> shared_;
  std::atomic<int> active_{0};
  std::atomic<bool> used_{false};                        // a transfer ran since the pool was made
  std::atomic<std::chrono::steady_clock::rep> last_{0};  // when the last one ended
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread closer_;
};

}  // namespace sumbra::httpclient
