#include "core/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "core/base/text.h"

namespace sumbra::httpclient {

const Error& Timeout() {
  static const Error e = Error::Plain("Client.Timeout exceeded");
  return e;
}
const Error& TooLarge() {
  static const Error e = Error::Plain("réponse trop volumineuse");
  return e;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string Escape(std::string_view s, const char* blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out += blank;
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string WithoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

Result<std::string> HostPort(std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return Error::Plain("curl: initialisation impossible");
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error::Plain("adresse \"" + WithoutQuery(url) +
                        "\" invalide : " + curl_url_strerror(rc));
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return Error::Plain("adresse \"" + WithoutQuery(url) + "\" sans hôte");
  }
  std::unique_ptr<char, CurlFree> host(raw);
  std::string out = host.get();
  raw = nullptr;
  // Without CURLU_DEFAULT_PORT only a port written in the address comes back.
  if (curl_url_get(u.get(), CURLUPART_PORT, &raw, 0) == CURLUE_OK && raw != nullptr) {
    std::unique_ptr<char, CurlFree> port(raw);
    out += ":";
    out += port.get();
  }
  return out;
}

namespace {

using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

Result<URLHandle> ParseURL(std::string_view url) {
  GlobalInit();
  URLHandle u(curl_url());
  if (!u) return Error::Plain("curl: initialisation impossible");
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error::Plain("adresse \"" + WithoutQuery(url) +
                        "\" invalide : " + curl_url_strerror(rc));
  }
  return u;
}

// One part of a parsed address, "" when it has none.
std::string URLPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlFree> owned(raw);
  return owned.get();
}

}  // namespace

Result<std::string> AppendPath(std::string_view base, std::string_view path) {
  auto u = ParseURL(base);
  if (!u) return u.error();
  // The address's parser removes dot segments: "/dl" and "/../x" would give
  // "/x", outside the base's path.
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") {
      return Error::Plain("chemin \"" + std::string(path) + "\" hors de \"" + WithoutQuery(base) +
                          "\"");
    }
    at = end + 1;
  }
  std::string joined = URLPart(u->get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (joined.ends_with('/')) joined.pop_back();
  if (!path.starts_with('/')) joined += '/';
  joined += path;
  if (joined.find('\0') != std::string::npos) {
    return Error::Plain("chemin invalide pour \"" + WithoutQuery(base) + "\"");
  }
  if (curl_url_set(u->get(), CURLUPART_PATH, joined.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return Error::Plain("chemin invalide pour \"" + WithoutQuery(base) + "\"");
  }
  std::string out = URLPart(u->get(), CURLUPART_URL);
  // The address is read again as the transfer will read it: the path must
  // not have become a host.
  auto again = ParseURL(out);
  if (!again) return again.error();
  auto base_url = ParseURL(base);
  if (!base_url) return base_url.error();
  for (CURLUPart part :
       {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_HOST, CURLUPART_PORT}) {
    if (URLPart(again->get(), part, CURLU_DEFAULT_PORT) !=
        URLPart(base_url->get(), part, CURLU_DEFAULT_PORT)) {
      return Error::Plain("chemin \"" + std::string(path) + "\" hors de \"" + WithoutQuery(base) +
                          "\"");
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, "+"); }
std::string PathEscape(std::string_view s) {
  // A segment of dots alone would climb out of its place in the path.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  return Escape(s, "%20");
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

// The state of one transfer, seen by the callbacks.
struct Transfer {
  const Ctx* ctx = nullptr;
  Response resp;
  size_t max_body = 0;
  bool keep_body = true;  // Do keeps it; Stream hands it over
  const std::function<bool(const Response&)>* head = nullptr;
  const std::function<bool(std::string_view)>* data = nullptr;
  bool head_sent = false;
  bool stopped = false;  // a callback asked to stop: not an error
  Error err;             // set by a callback that failed the transfer
  CURL* easy = nullptr;

  bool SendHead() {
    if (head_sent) return true;
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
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

size_t OnHeader(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new answer (after a redirect or a 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnData(char* p, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  if (!t->SendHead()) return CURL_WRITEFUNC_ERROR;
  if (t->keep_body) {
    if (t->resp.body.size() + len > t->max_body) {
      t->err = TooLarge();
      return CURL_WRITEFUNC_ERROR;
    }
    t->resp.body.append(p, len);
    return len;
  }
  if (t->data != nullptr && !(*t->data)(std::string_view(p, len))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

// Connections, DNS answers and TLS sessions are shared between transfers.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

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

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* arg) {
    static_cast<Shared*>(arg)->locks[static_cast<size_t>(d)].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* arg) {
    static_cast<Shared*>(arg)->locks[static_cast<size_t>(d)].unlock();
  }
};

Client::Client(Options o) : options_(std::move(o)) {
  GlobalInit();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

namespace {

Status Perform(const Options& o, CURLSH* share, const Ctx& ctx, const Request& r, Transfer& t) {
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
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (o.timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (!o.local_address.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, o.local_address.c_str());
  // Compressed answers are asked for and inflated, unless the caller
  // speaks of encodings or ranges itself (a forwarded range must reach
  // the origin unchanged).
  if (!HasHeader(r.headers, "Accept-Encoding") && !HasHeader(r.headers, "Range")) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  }

  if (r.method == "HEAD") {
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

  CURLcode rc = curl_easy_perform(e);
  if (t.stopped) return Ok();
  if (t.err) return Error::Wrapping(prefix + t.err.Text(), t.err);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    return Error::Wrapping(prefix + ctx.Err().Text(), ctx.Err());
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && o.timeout.count() > 0) {
    return Error::Wrapping(prefix + Timeout().Text(), Timeout());
  }
  if (rc != CURLE_OK) return Error::Plain(prefix + curl_easy_strerror(rc));
  t.SendHead();  // an answer without a body
  return Ok();
}

}  // namespace

Result<Response> Client::Do(const Ctx& ctx, const Request& r) {
  Transfer t;
  t.max_body = r.max_body;
  if (Status st = Perform(options_, shared_->share, ctx, r, t); !st) return st.error();
  return std::move(t.resp);
}

Status Client::Stream(const Ctx& ctx, const Request& r,
                      const std::function<bool(const Response&)>& head,
                      const std::function<bool(std::string_view)>& data) {
  Transfer t;
  t.keep_body = false;
  t.head = &head;
  t.data = &data;
  return Perform(options_, shared_->share, ctx, r, t);
}

}  // namespace sumbra::httpclient
