#include "core/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/base/text.h"
#include "core/httpclient/curl_global.h"
#include "core/httpclient/events.h"
#include "core/msg/error.h"

namespace sumbra::httpclient {

const Error& Timeout() {
  static const Error e = Error::Plain("Client.Timeout exceeded");
  return e;
}
const Error& TooLarge() {
  static const Error e = Error::Plain("réponse trop volumineuse");
  return e;
}
const Error& Stalled() {
  static const Error e = Error::Plain("plus rien ne vient de l'hôte");
  return e;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& kv : h) {
    if (EqualFoldASCII(kv.first, name)) return true;
  }
  return false;
}

// Which connections may stay in the pool once their transfer ends: at most
// `max` per remote address, the others closed when done. A connection is
// named by its local address and port, which the prerequest callback and the
// closing of its socket both see.
struct IdlePool {
  int max = 0;
  std::mutex mu;
  std::map<std::string, std::set<std::string>> keepers;  // remote address: connections
  std::map<std::string, std::string> remote_of;          // connection: remote address

  bool Admit(const std::string& remote, const std::string& local) {
    std::lock_guard lock(mu);
    std::set<std::string>& kept = keepers[remote];
    if (kept.contains(local)) return true;
    if (static_cast<int>(kept.size()) >= max) return false;
    kept.insert(local);
    remote_of[local] = remote;
    return true;
  }
  void Closed(const std::string& local) {
    std::lock_guard lock(mu);
    auto it = remote_of.find(local);
    if (it == remote_of.end()) return;
    auto kept = keepers.find(it->second);
    if (kept != keepers.end()) {
      kept->second.erase(local);
      if (kept->second.empty()) keepers.erase(kept);
    }
    remote_of.erase(it);
  }
};

std::string Endpoint(std::string_view ip, int port) {
  return std::string(ip) + " " + std::to_string(port);
}

// The local end of a socket as Endpoint writes it; "" when unknown.
std::string LocalEndpoint(curl_socket_t fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return Endpoint(ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return Endpoint(ip, ntohs(a->sin6_port));
  }
  return "";
}

int OnCloseSocket(void* arg, curl_socket_t fd) {
  static_cast<IdlePool*>(arg)->Closed(LocalEndpoint(fd));
  return ::close(fd);
}

// The state of one transfer, seen by the callbacks.
struct Transfer {
  const Ctx* ctx = nullptr;
  Response resp;
  size_t max_body = 0;
  bool keep_body = true;  // Do keeps it; Stream hands it over
  const std::function<bool(const Response&)>* head = nullptr;
  const std::function<bool(std::string_view)>* data = nullptr;
  const std::function<bool()>* caught_up = nullptr;
  bool head_sent = false;
  bool head_done = false;  // the final answer's headers have all come
  bool nobody = false;     // a HEAD request: no answer has a body
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds header_timeout{0};
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::steady_clock::time_point last_byte;  // when the answer last brought some
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds tls_timeout{0};
  // When the TLS handshake under way was first seen; none outside one.
  std::optional<std::chrono::steady_clock::time_point> tls_since;
  IdlePool* pool = nullptr;
  std::vector<curl_socket_t> sockets;  // made for the first connection, while it is set up
  bool requested = false;              // a request went out: the first connection stands
  bool stopped = false;                // a callback asked to stop: not an error
  Error err;                           // set by a callback that failed the transfer
  CURL* easy = nullptr;
  bool icy = false;
  std::string icy_head;  // the bytes of an answer without an HTTP status line, until its head ends
  int icy_status = 0;
  const Guard* guard = nullptr;
  bool proxied = false;  // connections go to a proxy the environment names
  Error refused;         // the guard's last refusal
  const std::function<bool(const URLParts&)>* unguarded = nullptr;
  std::string_view device;  // the request's, for the guard
  // The local address every socket is bound to before it connects.
  std::optional<sockaddr_storage> local;
  Error unbound;  // the last socket that could not be bound
  // What the last action on a socket read; a stream that gathers its reads
  // looks at it.
  ReadCounts reads;

  // Whether the address being fetched (after any redirect) skips the guard.
  bool Unguarded() const {
    if (unguarded == nullptr || !*unguarded) return false;
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    auto parts = SplitURL(url != nullptr ? url : "");
    return parts && (*unguarded)(*parts);
  }

  // Hands the head over once; false when it asked to stop.
  bool SendHead() {
    if (head_sent) return !stopped;
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    resp.status = icy_status > 0 ? icy_status : static_cast<int>(status);
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      resp.url = url;
    }
    if (head != nullptr && !(*head)(resp)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// Whether the answer whose head has just ended has no body to come: the
// transfer then ends by itself, its connection kept for the next.
bool NoBody(Transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (t->nobody || status == 204 || status == 304) return true;
  curl_off_t length = -1;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length == 0;
}

size_t OnHeader(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(p, size * n);
  t->reads.received += line.size();
  t->last_byte = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new answer (after a redirect or a 100 Continue)
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer or a redirect that will be followed is not the final one.
    if (status >= 200 && !(status >= 300 && status < 400)) t->head_done = true;
    // The head goes out as soon as it is whole, not with the first byte of
    // body: a caller that needs only the head is not kept waiting by a host
    // that sends nothing more.
    if (t->head_done && !t->SendHead() && !NoBody(t)) return 0;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

constexpr size_t kICYHeadLimit = 16 * 1024;

// libcurl reads an answer without an HTTP status line as HTTP/0.9, all of it
// body: an ICY head is read here. `rest` gets what follows the head, once it
// has all come; false fails the transfer.
bool ReadICYHead(Transfer* t, std::string_view data, std::string_view& rest, bool& done) {
  t->icy_head.append(data);
  std::string_view head = t->icy_head;
  constexpr std::string_view kICY = "ICY ";
  if (head.substr(0, kICY.size()) != kICY.substr(0, std::min(head.size(), kICY.size()))) {
    t->err = Error::Plain("réponse ni HTTP ni ICY");
    return false;
  }
  size_t end = head.find("\r\n\r\n");
  size_t skip = 4;
  if (size_t lf = head.find("\n\n"); lf != std::string_view::npos && lf < end) {
    end = lf;
    skip = 2;
  }
  if (end == std::string_view::npos) {
    if (head.size() > kICYHeadLimit) {
      t->err = Error::Plain("en-tête ICY trop long");
      return false;
    }
    done = false;
    return true;
  }
  if (end > kICYHeadLimit) {
    t->err = Error::Plain("en-tête ICY trop long");
    return false;
  }
  std::string_view lines = head.substr(0, end);
  size_t eol = lines.find('\n');
  std::string_view status = lines.substr(0, eol);
  status.remove_prefix(kICY.size());
  int code = 0;
  for (char c : status.substr(0, 3)) {
    if (c < '0' || c > '9') {
      t->err = Error::Plain("ligne d'état ICY invalide");
      return false;
    }
    code = code * 10 + (c - '0');
  }
  if (status.size() < 3) {
    t->err = Error::Plain("ligne d'état ICY invalide");
    return false;
  }
  t->icy_status = code;
  t->resp.headers.clear();
  while (eol != std::string_view::npos) {
    lines.remove_prefix(eol + 1);
    eol = lines.find('\n');
    std::string_view line = lines.substr(0, eol);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
    }
  }
  t->head_done = true;
  // The held bytes stay alive in icy_head until the transfer ends.
  rest = std::string_view(t->icy_head).substr(end + skip);
  done = true;
  return true;
}

size_t Deliver(Transfer* t, const char* p, size_t len);

size_t OnData(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  t->reads.received += len;
  t->last_byte = std::chrono::steady_clock::now();
  if (t->icy && !t->head_sent) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      std::string_view rest;
      bool done = false;
      if (!ReadICYHead(t, std::string_view(p, len), rest, done)) return CURL_WRITEFUNC_ERROR;
      if (!done) return len;
      if (!t->SendHead()) return CURL_WRITEFUNC_ERROR;
      if (!rest.empty() && Deliver(t, rest.data(), rest.size()) != rest.size()) {
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
  }
  return Deliver(t, p, len);
}

size_t Deliver(Transfer* t, const char* p, size_t len) {
  if (!t->SendHead()) return CURL_WRITEFUNC_ERROR;
  if (t->keep_body) {
    if (t->resp.body.size() + len > t->max_body) {
      t->err = TooLarge();
      return CURL_WRITEFUNC_ERROR;
    }
    t->resp.body.append(p, len);
    return len;
  }
  // A socket that always has more to read keeps libcurl reading (up to a
  // hundred reads) before its progress callback looks at the caller's end:
  // each piece looks at it first.
  if (t->ctx->Done()) return CURL_WRITEFUNC_ERROR;
  t->reads.delivered += len;
  if (t->data != nullptr && !(*t->data)(std::string_view(p, len))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// libcurl bounds the connection's set-up as a whole; a client with a TLS
// limit of its own bounds the TCP connection and the handshake apart.
int CheckConnectPhases(Transfer* t) {
  // Later connections (redirects) have libcurl's limit of both phases together.
  if (t->requested) return 0;
  auto now = std::chrono::steady_clock::now();
  // libcurl tells the TCP connection's time only once the handshake is
  // over too: a socket with a peer is connected.
  bool connected = false;
  for (curl_socket_t fd : t->sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) connected = true;
  }
  if (!connected) {
    if (now - t->start > t->connect_timeout) {
      t->err = Error::Plain("délai de connexion dépassé");
      return 1;
    }
    return 0;
  }
  char* url = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
  if (url == nullptr || !std::string_view(url).starts_with("https:")) return 0;
  if (!t->tls_since) t->tls_since = now;
  if (now - *t->tls_since > t->tls_timeout) {
    t->err = Error::Plain("délai de la négociation TLS dépassé");
    return 1;
  }
  return 0;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->ctx->Done()) return 1;
  auto now = std::chrono::steady_clock::now();
  // libcurl has no limit of the wait for the headers alone.
  if (t->header_timeout.count() > 0 && !t->head_done && now - t->start > t->header_timeout) {
    t->err = Timeout();
    return 1;
  }
  // Nor of a body that stops coming while its connection stays open.
  if (t->stall_timeout.count() > 0 && t->head_done && now - t->last_byte > t->stall_timeout) {
    t->err = Stalled();
    return 1;
  }
  if (t->tls_timeout.count() > 0 && !t->head_done) return CheckConnectPhases(t);
  return 0;
}

// The guard sees each address before a socket is made for it: a refused
// one is never connected, and the next address of the name is tried.
curl_socket_t OnOpenSocket(void* arg, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->guard != nullptr && !t->proxied && !t->Unguarded()) {
    if (Status st = t->guard->Check(&address->addr, t->device); !st) {
      t->refused = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  if (t->local && t->local->ss_family != address->family) {
    t->unbound = Error::Plain("adresse locale d'une autre famille que la destination");
    return CURL_SOCKET_BAD;
  }
  curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  // Bound here rather than by libcurl, which would look the address text up
  // in the name cache that the transfers share.
  if (t->local) {
#ifdef IP_BIND_ADDRESS_NO_PORT
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
#endif
    socklen_t len = t->local->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*t->local), len) != 0) {
      t->unbound = Error::Plain(std::string("liaison à l'adresse locale impossible : ") +
                                std::strerror(errno));
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
  }
  if (!t->requested) t->sockets.push_back(fd);
  return fd;
}

// Before every request, on a new or a reused connection, after every
// redirect: the address actually connected, or, through a proxy, the target
// as the address names it.
int OnPrereq(void* arg, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(arg);
  t->requested = true;
  if (t->pool != nullptr) {
    bool keep = t->pool->Admit(Endpoint(primary_ip != nullptr ? primary_ip : "", primary_port),
                               Endpoint(local_ip != nullptr ? local_ip : "", local_port));
    // Beyond the address's share of the pool, the connection closes when done.
    curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, keep ? 0L : 1L);
  }
  if (t->guard == nullptr || t->Unguarded()) return CURL_PREREQFUNC_OK;
  Status st;
  if (t->proxied) {
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    auto parts = SplitURL(url != nullptr ? url : "");
    if (!parts) {
      st = parts.error();
    } else {
      int port = parts->port.empty() ? (parts->scheme == "https" ? 443 : 80)
                                     : std::atoi(parts->port.c_str());
      st = t->guard->CheckName(parts->host, port, t->device);
    }
  } else {
    st = t->guard->Check(primary_ip != nullptr ? primary_ip : "", primary_port, t->device);
  }
  if (!st) {
    t->refused = st.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Whether the environment sends this address through a proxy, as libcurl
// reads it: the scheme's variable (only the lower-case one for http), then
// all_proxy, unless no_proxy names the host or a domain above it.
bool UsesProxy(std::string_view url) {
  auto parts = SplitURL(url);
  if (!parts) return false;
  std::string proxy =
      parts->scheme == "https"
          ? (EnvValue("https_proxy").empty() ? EnvValue("HTTPS_PROXY") : EnvValue("https_proxy"))
          : EnvValue("http_proxy");
  if (proxy.empty()) proxy = EnvValue("all_proxy");
  if (proxy.empty()) proxy = EnvValue("ALL_PROXY");
  if (proxy.empty()) return false;
  std::string no = EnvValue("no_proxy").empty() ? EnvValue("NO_PROXY") : EnvValue("no_proxy");
  std::string host = ToLowerASCII(parts->host);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  for (const std::string& raw : Split(no, ",")) {
    std::string entry = ToLowerASCII(TrimSpace(raw));
    if (entry == "*") return false;
    while (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry || host.ends_with("." + entry)) return false;
  }
  return true;
}

}  // namespace

// Connections, DNS answers and TLS sessions are shared between transfers.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  IdlePool pool;  // outlives the share, whose cleanup closes the pooled connections

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* arg) {
    static_cast<Shared*>(arg)->locks[static_cast<size_t>(d)].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* arg) {
    static_cast<Shared*>(arg)->locks[static_cast<size_t>(d)].unlock();
  }
};

Client::Client(Options o) : options_(std::move(o)) {
  CurlGlobalInit();
  auto shared = std::make_shared<Shared>();
  shared->pool.max = options_.max_idle_per_host;
  shared_ = std::move(shared);
  if (options_.idle_close.count() > 0) closer_ = std::thread([this] { closeIdle(); });
}

Client::~Client() {
  if (closer_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    closer_.join();
  }
}

std::shared_ptr<Client::Shared> Client::acquire() {
  ++active_;
  return shared_.load();
}

void Client::release() {
  last_ = std::chrono::steady_clock::now().time_since_epoch().count();
  --active_;
  // Only the first transfer after a sweep wakes the task: it keeps its own
  // time otherwise.
  if (!used_.exchange(true)) {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  }
}

// libcurl closes a connection past its age only when the pool is used
// again: a client that goes quiet would keep its connections for ever.
void Client::closeIdle() {
  using steady = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!used_) {
      wake_.wait(lock);
      continue;
    }
    auto now = steady::now();
    auto due = steady::time_point(steady::duration(last_.load())) + options_.idle_close;
    if (active_ > 0 || now < due) {
      // A transfer under way ends one idle time before its pool's sweep at
      // the earliest.
      wake_.wait_until(lock, active_ > 0 ? now + options_.idle_close : due);
      continue;
    }
    // The newest connection in the pool has been idle for the whole time:
    // closing them all closes only idle ones. A transfer that took the old
    // pool meanwhile keeps it alive until it ends.
    used_ = false;
    auto fresh = std::make_shared<Shared>();
    fresh->pool.max = options_.max_idle_per_host;
    std::shared_ptr<Shared> old = shared_.exchange(std::move(fresh));
    lock.unlock();
    old.reset();
    lock.lock();
  }
}

namespace {

// A numeric local address with port 0; none for a text that is no IP address.
std::optional<sockaddr_storage> LocalAddress(std::string_view text) {
  std::string ip(text);
  if (ip.starts_with('[') && ip.ends_with(']')) ip = ip.substr(1, ip.size() - 2);
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return ss;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return ss;
  }
  return std::nullopt;
}

// What one transfer's multi handle waits for: its sockets, each with
// CURL_POLL_IN, _OUT or _INOUT, and when libcurl wants to be called anyway.
Status Perform(const Options& o, CURLSH* share, IdlePool& pool, const Ctx& ctx, const Request& r,
               Transfer& t) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error::Plain("curl: initialisation impossible");
  CURL* e = easy.get();
  t.ctx = &ctx;
  t.easy = e;
  std::string prefix = r.method + " \"" + WithoutQuery(r.url) + "\": ";
  if (ctx.Done()) return Error::Wrapping(prefix + ctx.Err().Text(), ctx.Err());

  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  // With a TLS limit of its own, the progress callback bounds each phase.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((o.connect_timeout + o.tls_timeout).count()));
  t.connect_timeout = o.connect_timeout;
  t.tls_timeout = o.tls_timeout;
  if (o.max_idle_per_host > 0) {
    t.pool = &pool;
    // Each address keeps its own share; the pool as a whole has no limit.
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 100000L);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &pool);
  }
  if (o.idle_close.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_close.count()));
  }
  if (o.keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepalive.count()));
  }
  if (o.http1_only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (o.receive_buffer > 0) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(o.receive_buffer));
  }
  if (o.icy) {
    t.icy = true;
    curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 1L);
  }
  t.start = std::chrono::steady_clock::now();
  t.header_timeout = o.header_timeout;
  t.stall_timeout = r.stall_timeout;
  // The shorter of the client's limit and the request's own.
  std::chrono::milliseconds limit = o.timeout;
  if (r.timeout.count() > 0 && (limit.count() == 0 || r.timeout < limit)) limit = r.timeout;
  if (limit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (!o.local_address.empty()) {
    t.local = LocalAddress(o.local_address);
    if (!t.local) return Error::Plain(prefix + "adresse locale invalide : " + o.local_address);
  }
  if (r.unguarded) t.unguarded = &r.unguarded;
  if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
  if (o.guard != nullptr) {
    t.guard = o.guard;
    t.device = r.device;
    t.proxied = UsesProxy(r.url);
  }
  if (o.guard != nullptr || o.tls_timeout.count() > 0 || t.local) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }
  if (o.guard != nullptr || t.pool != nullptr || o.tls_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
  // Compressed answers are asked for and inflated, unless the caller
  // speaks of encodings or ranges itself (a forwarded range must reach
  // the origin unchanged).
  if (o.compressed && !HasHeader(r.headers, "Accept-Encoding") && !HasHeader(r.headers, "Range")) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  }

  if (r.method == "HEAD") {
    t.nobody = true;
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;
    (void)list.release();  // the same list, one item longer
    list.reset(head);
    return true;
  };
  for (const auto& [k, v] : r.headers) {
    // A name or value that carries a line break would add headers of its own.
    if (k.empty() || k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      return Error::Plain(prefix + "en-tête invalide");
    }
    if (!append(v.empty() ? k + ";" : k + ": " + v))
      return Error::Plain(prefix + "mémoire insuffisante");
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!r.body.empty() && !append("Expect:")) return Error::Plain(prefix + "mémoire insuffisante");
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  // A stream lives long and moves its body a piece at a time.
  CURLcode rc = CURLE_OK;
  if (t.keep_body) {
    rc = curl_easy_perform(e);
  } else {
    std::function<bool()> caught_up;
    if (t.caught_up != nullptr && *t.caught_up) {
      caught_up = [&t] {
        if (!t.stopped && !(*t.caught_up)()) t.stopped = true;
        return !t.stopped;
      };
    }
    rc = PerformOnEvents(
        e, {.ctx = ctx,
            .reads = t.reads,
            .stopped = [&t] { return OnProgress(&t, 0, 0, 0, 0) != 0; },
            .gather = r.gather,
            .buffer = o.receive_buffer > 0 ? o.receive_buffer : size_t(CURL_MAX_WRITE_SIZE),
            .caught_up = std::move(caught_up)});
  }
  if (t.stopped) return Ok();
  // The guard's refusal is the reason, not the failed connection it caused.
  if (rc != CURLE_OK && t.refused) return t.refused;
  if (rc != CURLE_OK && t.unbound) return Error::Wrapping(prefix + t.unbound.Text(), t.unbound);
  if (t.err) return Error::Wrapping(prefix + t.err.Text(), t.err);
  if ((rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_WRITE_ERROR) && ctx.Done()) {
    return Error::Wrapping(prefix + ctx.Err().Text(), ctx.Err());
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && limit.count() > 0) {
    return Error::Wrapping(prefix + Timeout().Text(), Timeout());
  }
  if (rc != CURLE_OK) return Error::Plain(prefix + curl_easy_strerror(rc));
  if (t.icy && !t.icy_head.empty() && t.icy_status == 0) {
    return Error::Plain(prefix + "réponse ICY incomplète");
  }
  t.SendHead();  // an answer without a body
  return Ok();
}

}  // namespace

Result<Response> Client::Do(const Ctx& ctx, const Request& r) {
  Transfer t;
  t.max_body = r.max_body;
  std::shared_ptr<Shared> shared = acquire();
  Status st = Perform(options_, shared->share, shared->pool, ctx, r, t);
  release();
  if (!st) return st.error();
  return std::move(t.resp);
}

Status Client::Stream(const Ctx& ctx, const Request& r,
                      const std::function<bool(const Response&)>& head,
                      const std::function<bool(std::string_view)>& data,
                      const std::function<bool()>& caught_up) {
  Transfer t;
  t.keep_body = false;
  t.head = &head;
  t.data = &data;
  t.caught_up = &caught_up;
  std::shared_ptr<Shared> shared = acquire();
  Status st = Perform(options_, shared->share, shared->pool, ctx, r, t);
  release();
  return st;
}

}  // namespace sumbra::httpclient
