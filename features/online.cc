/*
 * Sends the GETs to the online services and reads their JSON answers. Both fetchJSON and
 * fetchAnswered go through fetchWith: the first uses the shared client and parses the body, the
 * second uses the guarded client and exempts the service's own places. Failures come back as
 * values in FetchResult or Status. The readers in answer turn a missing or mistyped member into an
 * empty result, so callers can look up members without checking each step.
 */
#include "features/online.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/base/text.h"
#include "core/msg/error.h"

namespace sumbra {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only a hyphen starts a new word: "USER-agent" gives "User-Agent".
    upper = c == '-';
  }
  return out;
}

namespace answer {

// A null or non-object input gives nullptr, so calls can be nested to walk down an answer. The
// pointer leads into j and is valid only as long as that value is.
const Json* Member(const Json* j, std::string_view key) {
  if (j == nullptr || !j->is_object()) return nullptr;
  if (auto it = j->find(std::string(key)); it != j->end()) return &*it;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string Text(const Json* j, std::string_view key) {
  const Json* v = Member(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<int64_t> Int(const Json* j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) {
    // Unsigned values count as integers too; one above INT64_MAX would turn negative in the
    // conversion below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Below 9e15, which is under 2^53, a double holds whole numbers exactly. 5.0 gives 5, and 5.5
    // gives nullopt.
    if (d == std::trunc(d) && std::abs(d) < 9e15) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

double Number(const Json* j, std::string_view key) {
  const Json* v = Member(j, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0;
}

bool Bool(const Json* j, std::string_view key) {
  const Json* v = Member(j, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The span views the array inside j without copying it, so j must outlive it.
std::span<const Json> List(const Json* j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr || !v->is_array()) return {};
  const auto& arr = v->get_ref<const Json::array_t&>();
  return {arr.data(), arr.size()};
}

}  // namespace answer

namespace {

// The port of an address, its scheme's when it writes none.
std::string portOf(const httpclient::URLParts& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace

bool ServicePlaces::Holds(const httpclient::URLParts& u) const {
  std::string host = ToLowerASCII(u.host);
  if (host.empty()) return false;
  for (const std::string& base : bases) {
    auto b = httpclient::SplitURL(base);
    if (!base.empty() && b && ToLowerASCII(b->host) == host && portOf(*b) == portOf(u)) {
      return true;
    }
  }
  for (const std::string& d : domains) {
    // The added dot keeps the match on a label boundary: for "mzstatic.com", "a.mzstatic.com"
    // passes, while "notmzstatic.com" and the bare domain do not.
    if (!d.empty() && host.ends_with(std::string(".").append(ToLowerASCII(d)))) return true;
  }
  for (const std::string& h : hosts) {
    if (!h.empty() && host == ToLowerASCII(h)) return true;
  }
  return false;
}

namespace {

// The options hold the guard as a bare pointer, so it must outlive the client made here.
std::unique_ptr<httpclient::Client> guardedLike(const httpclient::Client& client,
                                                const httpclient::Guard* guard) {
  httpclient::Options o = client.options();
  o.guard = guard;
  return std::make_unique<httpclient::Client>(std::move(o));
}

}  // namespace

// Members are built in the order the class declares them, and each of ownGuard_, ownGuarded_ and
// guarded_ needs the one before. Destruction runs backwards, so the own client goes before its
// guard.
Online::Online(httpclient::Client& client, OnlineServices services, Clock& clock,
               httpclient::Client* guarded)
    : client_(client),
      ownGuard_(guarded == nullptr ? std::make_unique<httpclient::Guard>() : nullptr),
      ownGuarded_(guarded == nullptr ? guardedLike(client, ownGuard_.get()) : nullptr),
      guarded_(guarded != nullptr ? *guarded : *ownGuarded_),
      services_(std::move(services)),
      itunesPacer_(clock, kITunesInterval),
      musicBrainzPacer_(clock, kMusicBrainzInterval) {}

FetchResult Online::fetchAnswered(const Ctx& ctx, const std::string& url,
                                  const ServicePlaces& own) {
  // The places are captured by copy, so the check does not depend on the caller's object.
  return fetchWith(ctx, guarded_, url, {},
                   [own](const httpclient::URLParts& u) { return own.Holds(u); });
}

Error Online::BadShape() {
  static const Error e = Error::Plain("json: réponse d'une autre forme qu'attendu");
  return e;
}

FetchResult Online::fetchWith(const Ctx& ctx, httpclient::Client& client, const std::string& url,
                              const httpclient::Headers& headers,
                              std::function<bool(const httpclient::URLParts&)> unguarded) {
  FetchResult out;
  // Parsed before anything is sent: a bad address fails here, and the host is needed for the
  // status error below.
  auto host = httpclient::HostPort(url);
  if (!host) {
    out.error = host.error();
    return out;
  }
  httpclient::Request req;
  req.url = url;
  req.unguarded = std::move(unguarded);
  // Added first so that a caller's User-Agent, in whatever case, finds it and replaces it.
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  for (const auto& [k, v] : headers) {
    std::string key = CanonicalHeaderKey(k);
    bool replaced = false;
    for (auto& kv : req.headers) {
      if (kv.first == key) {
        kv.second = v;
        replaced = true;
      }
    }
    if (!replaced) req.headers.emplace_back(std::move(key), v);
  }

  // Streamed so that no more than the limit is ever held, whatever the
  // answer announces; stopping at the limit is not an error.
  int status = 0;
  Status st = client.Stream(
      ctx, req,
      [&](const httpclient::Response& r) {
        status = r.status;
        return true;
      },
      [&](std::string_view chunk) {
        // The body never grows past kFetchLimit, so this subtraction cannot wrap.
        size_t room = kFetchLimit - out.body.size();
        if (chunk.size() > room) {
          out.body.append(chunk.substr(0, room));
          return false;
        }
        out.body.append(chunk);
        return true;
      });
  if (!st) {
    // Drops whatever part arrived before the failure, so that it is not taken for an answer.
    out.body.clear();
    out.error = st.error();
    return out;
  }
  if (status < 200 || status > 299) {
    out.error =
        msg::New("http.hostStatus", "%1$@ : erreur %2$lld", *host, static_cast<int64_t>(status));
  }
  return out;
}

Status Online::fetchJSON(const Ctx& ctx, const std::string& url, const httpclient::Headers& headers,
                         Json& target) {
  FetchResult r = fetchWith(ctx, client_, url, headers);
  if (!r) return r.error;
  // A body cut at the limit arrives here as a success, so it is up to the parser to refuse it.
  auto j = ParseJSON(r.body, kFetchJSONTree);
  if (!j) return j.error();
  // Assigned last: after a failure the target keeps its old value.
  target = std::move(*j);
  return Ok();
}

}  // namespace sumbra
