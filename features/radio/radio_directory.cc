// The radio directory: a public service answering the same JSON API on
// several mirrors. Answers are cached for an hour per exact request, and the
// mirror that answered last is asked first.
#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "features/model.h"
#include "features/radio/radio.h"
#include "features/radio/radio_internal.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

// The directory asks its clients to name themselves, and nothing more.
const httpclient::Headers kDirectoryHeaders = {{"User-Agent", "Sumbra/1.0"}};

// These caps bound how much of a reply is held in memory: the discovery list up to 1 MiB, one
// directory answer up to 16 MiB, and the reply to a click up to 64 KiB. Each is passed to
// fetchCapped as its limit, and the first two also bound the number of JSON values parsed.
constexpr size_t kDiscoveryLimit = size_t(1) << 20;
constexpr size_t kAnswerLimit = size_t(16) << 20;
constexpr size_t kClickLimit = 65536;
constexpr auto kCacheFor = 1h;
constexpr size_t kCacheEntries = 500;
// Most bytes of all cached answers together: 500 answers of 16 MiB would
// otherwise be 8 GiB.
constexpr size_t kCacheBytes = size_t(64) << 20;

// A non-200 status is still a fetched value and not an error, so a caller has to check status
// before it uses body.
struct fetched {
  int status = 0;
  std::string body;
};

// One GET whose body is read through `limit` bytes; what lies beyond is not
// read.
Result<fetched> fetchCapped(const Ctx& ctx, httpclient::Client& client, const std::string& url,
                            size_t limit) {
  fetched out;
  httpclient::Request req{.url = url, .headers = kDirectoryHeaders};
  Status st = client.Stream(
      ctx, req,
      [&](const httpclient::Response& head) {
        out.status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10
        // and 8 bytes held, a chunk of 5 adds 2 and the callback returns false to stop the stream.
        out.body.append(chunk.substr(0, limit - out.body.size()));
        return out.body.size() < limit;
      });
  // A transfer that breaks midway returns its error, and the part of the body already read is
  // dropped.
  if (!st) return st.error();
  return out;
}

// The process-wide generator of the mirrors' order: not cryptographic,
// seeded at random once.
template <typename T>
void shuffle(std::vector<T>& v) {
  // The engine changes its state with every draw and is not thread-safe, so the lock covers the
  // whole shuffle.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  std::shuffle(v.begin(), v.end(), gen);  // Fisher–Yates
}

// A mirror's name as the discovery list gives it is used only as a host with
// an optional port: anything else could change the scheme, the user part or
// the path of the addresses built from it.
bool hostName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':';
  });
}

// The names of the discovery answer, each once, in order; empty when the
// body does not read as a list of named servers.
std::vector<std::string> discoveredNames(std::string_view body) {
  // A value takes at least one byte, so a limit equal to the byte cap cannot refuse a list for its
  // length alone.
  auto j = ParseJSON(body, JSONLimits{.max_depth = 16, .max_values = kDiscoveryLimit});
  if (!j || !j->is_array()) return {};
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const Json& server : *j) {
    std::string name;
    // One entry without a usable name discards the whole list, and the caller then keeps the
    // configured mirrors. A name that is merely unfit as a host, or a repeat, loses only its own
    // entry below.
    if (!server.is_object() || !GetString(server, "name", name)) return {};
    if (!hostName(name) || !seen.insert(name).second) continue;
    names.push_back(std::move(name));
  }
  return names;
}

Error directoryError(const Error& cause) {
  return msg::New("radio.directoryError", "annuaire des radios : %@", cause);
}

// The query in form encoding, keys in ascending byte order.
std::string formQuery(const std::map<std::string, std::string>& query) {
  // The map's order makes the text the same for the same filters, which lets directoryGet use it
  // as a cache key. For example, order=votes and limit=50 give "limit=50&order=votes" in whichever
  // order they were set.
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += httpclient::QueryEscape(k) + "=" + httpclient::QueryEscape(v);
  }
  return out;
}

// One station of the directory's JSON.
struct rbStation {
  std::string stationuuid, name, url, url_resolved, homepage, favicon, tags, country, countrycode,
      language, codec;
  // A member absent from the answer leaves its zero here, and an empty string above.
  int64_t bitrate = 0, hls = 0, votes = 0, lastcheckok = 0;

  Station station() const {
    Station s;
    s.uuid = stationuuid;
    s.name = std::string(TrimSpace(name));
    // The resolved address wins when the directory gives one. If both are empty the station has no
    // address, and SearchStations drops it.
    s.url = url_resolved.empty() ? url : url_resolved;
    s.homepage = homepage;
    s.favicon = favicon;
    s.country = country;
    s.countryCode = ToUpperASCII(countrycode);
    s.language = language;
    s.tags = tags;
    s.codec = codec;
    s.bitrate = bitrate;
    s.hls = hls == 1;
    s.votes = votes;
    return s;
  }
};

// A member of another type fails; a null counts as absent.
bool decodeJSON(const Json& j, rbStation& out) {
  if (!j.is_object()) return false;
  JSONFields f(j);
  f.Get("stationuuid", out.stationuuid)
      .Get("name", out.name)
      .Get("url", out.url)
      .Get("url_resolved", out.url_resolved)
      .Get("homepage", out.homepage)
      .Get("favicon", out.favicon)
      .Get("tags", out.tags)
      .Get("country", out.country)
      .Get("countrycode", out.countrycode)
      .Get("language", out.language)
      .Get("codec", out.codec)
      .Get("bitrate", out.bitrate)
      .Get("hls", out.hls)
      .Get("votes", out.votes)
      .Get("lastcheckok", out.lastcheckok);
  // The reads are chained without a check between them, so this one result speaks for all the
  // members above.
  return f.ok();
}

// One row of a filter list. The same shape serves countries, languages and tags; a code that the
// answer does not carry stays empty.
struct rbFacet {
  std::string name, iso_3166_1, iso_639;
  int64_t stationcount = 0;
};

bool decodeJSON(const Json& j, rbFacet& out) {
  if (!j.is_object()) return false;
  JSONFields f(j);
  f.Get("name", out.name)
      .Get("iso_3166_1", out.iso_3166_1)
      .Get("iso_639", out.iso_639)
      .Get("stationcount", out.stationcount);
  return f.ok();
}

// Decodes all or nothing: a single element of the wrong shape fails the whole list. The element
// type picks the decodeJSON overload, so a new type needs one of its own.
template <typename T>
Result<std::vector<T>> decodeList(const Json& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const Json& e : list) {
    T item;
    if (!decodeJSON(e, item)) {
      return directoryError(Error::Plain("json: réponse d'une autre forme qu'attendu"));
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// Only the six ASCII blanks separate words; other bytes, those of a no-break space included, are
// kept as part of a word. "  Radio \t One " becomes "Radio One", and a text of blanks alone
// becomes empty.
std::string collapseSpace(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // After trailing blanks the scan ends with an empty word, which must not add a blank to the
    // result.
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// Returns a copy, so callers can walk the list without the lock while another request reorders
// servers_. The lock is not recursive: a caller must not already hold mu_.
std::vector<std::string> Radio::radioServers(const Ctx& ctx) {
  // Held through the discovery: one runs at a time, and the requests that
  // come meanwhile wait for its list.
  std::lock_guard lock(mu_);
  // An empty list means not worked out yet. Once the configured names have been stored after a
  // failed discovery, they are kept too and the discovery is not asked again.
  if (!servers_.empty()) return servers_;
  std::vector<std::string> names = directory_.mirrors;
  if (!directory_.discovery.empty()) {
    auto r = fetchCapped(ctx, client_, directory_.discovery + "/json/servers", kDiscoveryLimit);
    if (r && r->status == 200) {
      if (auto found = discoveredNames(r->body); !found.empty()) {
        names = std::move(found);
        // Set under the same lock that fills servers_, so the choice of client always matches
        // where the names came from.
        discovered_ = true;
      }
    }
  }
  shuffle(names);
  for (const std::string& name : names) servers_.push_back("https://" + name);
  return servers_;
}

// Call it after radioServers, which is what sets discovered_; before that it would answer with the
// shared client whatever the names turn out to be.
httpclient::Client& Radio::mirrorClient() {
  std::lock_guard lock(mu_);
  return discovered_ ? guarded_ : client_;
}

// Looks in the cache, then asks the mirrors one after another without holding the lock. Two
// callers may therefore fetch the same key at once, and the later answer replaces the earlier.
Result<std::string> Radio::directoryGet(const Ctx& ctx, const std::string& path,
                                        const std::map<std::string, std::string>& query) {
  // The key holds path and query but no mirror, so an answer from one mirror serves requests that
  // would have gone to another. It is also the tail of the address asked.
  std::string key = path;
  if (!query.empty()) key += "?" + formQuery(query);
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key);
        it != cache_.end() && clock_.Now() - it->second.at < kCacheFor) {
      return *it->second.body;
    }
  }
  std::vector<std::string> servers = radioServers(ctx);
  httpclient::Client& client = mirrorClient();
  Error last;
  for (const std::string& server : servers) {
    std::string url = server + key;
    // An address that does not parse ends the request at once instead of moving on to the next
    // mirror.
    if (auto parsed = httpclient::SplitURL(url); !parsed) return parsed.error();
    auto r = fetchCapped(ctx, client, url, kAnswerLimit);
    if (!r) {
      // Once the caller's context is over, the other mirrors are not tried, and the context's own
      // error is returned rather than the mirror's.
      if (ctx.Done()) return ctx.Err();
      last = r.error();
      continue;
    }
    if (r->status != 200) {
      last = msg::New("radio.directoryStatus", "annuaire des radios : réponse %lld",
                      int64_t{r->status});
      continue;
    }
    auto body = std::make_shared<const std::string>(std::move(r->body));
    {
      std::lock_guard lock(mu_);
      // Crude, as the count's bound: the cache starts afresh rather than
      // keeping track of what is oldest.
      if (auto old = cache_.find(key); old != cache_.end()) {
        // The old body's size has to leave the total before its entry goes, or the total would
        // drift upwards with each refresh.
        cache_bytes_ -= old->second.body->size();
        cache_.erase(old);
      }
      if (cache_.size() > kCacheEntries || cache_bytes_ + body->size() > kCacheBytes) {
        cache_.clear();
        // The total restarts with the map. With 60 MiB held, a new body of 5 MiB would make 65, so
        // everything is dropped and the total becomes 5 MiB. One body is at most 16 MiB and so
        // fits an empty cache.
        cache_bytes_ = 0;
      }
      // Dated on arrival, so the hour does not include the time spent fetching.
      cache_[key] = cached{clock_.Now(), body};
      cache_bytes_ += body->size();
      // Looked up again by name, because another request may have reordered servers_ since the
      // copy was taken. If c answers in [a, b, c], the list becomes [c, b, a].
      auto at = std::find(servers_.begin(), servers_.end(), server);
      if (at != servers_.end() && at != servers_.begin()) std::iter_swap(servers_.begin(), at);
    }
    return *body;
  }
  // No error was recorded if there was no mirror to ask, so the message below still needs a cause.
  if (!last) last = msg::New("radio.directoryDown", "annuaire des radios injoignable");
  return msg::New("radio.directoryUnreachable", "annuaire des radios injoignable : %@", last);
}

Result<Json> Radio::directoryList(const Ctx& ctx, const std::string& path,
                                  const std::map<std::string, std::string>& query) {
  auto body = directoryGet(ctx, path, query);
  if (!body) return body.error();
  // In a flat array a value takes about two bytes with its comma, so half the byte cap, 8388608
  // values, leaves room for a full answer.
  auto j = ParseJSON(*body, JSONLimits{.max_depth = 16, .max_values = kAnswerLimit / 2});
  if (!j) return directoryError(j.error());
  if (!j->is_array()) {
    return directoryError(Error::Plain("json: réponse d'une autre forme qu'attendu"));
  }
  return std::move(*j);
}

// The directory filters, sorts and pages; hidden stations and twins are taken out afterwards. A
// page may thus hold fewer stations than the limit without being the last one.
Result<std::vector<Station>> Radio::SearchStations(const Ctx& ctx, int64_t user,
                                                   const std::string& name,
                                                   const std::string& country,
                                                   const std::string& language,
                                                   const std::string& tag, const std::string& order,
                                                   int64_t limit, int64_t offset) {
  std::map<std::string, std::string> q;
  if (std::string n(TrimSpace(name)); !n.empty()) q["name"] = n;
  if (!country.empty()) q["countrycode"] = ToUpperASCII(country);
  if (!language.empty()) {
    q["language"] = ToLowerUnicode(language);
    q["languageExact"] = "true";
  }
  if (!tag.empty()) {
    q["tag"] = ToLowerUnicode(tag);
    q["tagExact"] = "true";
  }
  // Names run in ascending order; the other orders are reversed, to put the highest count or
  // latest change first. An unknown order falls back to clicks.
  if (order == "name") {
    q["order"] = "name";
  } else {
    q["order"] = order == "votes" ? "votes" : order == "recent" ? "lastchangetime" : "clickcount";
    q["reverse"] = "true";
  }
  q["hidebroken"] = "true";
  // A limit of 0 asks for 1 station and one of 1000 asks for 200.
  q["limit"] = std::to_string(std::clamp<int64_t>(limit, 1, 200));
  if (offset > 0) q["offset"] = std::to_string(offset);

  auto list = directoryList(ctx, "/json/stations/search", q);
  if (!list) return list.error();
  auto found = decodeList<rbStation>(*list);
  if (!found) return found.error();
  auto hidden = hiddenStations(ctx, user);
  if (!hidden) return hidden.error();
  auto favorites = favoriteKeys(ctx, user);
  if (!favorites) return favorites.error();

  std::vector<Station> out;
  std::set<std::string> seen;
  for (const rbStation& rb : *found) {
    Station s = rb.station();
    // Hidden stations go before the twin check, so hiding one entry does not also remove a visible
    // twin of it.
    if (s.url.empty() || hidden->contains(s.key())) continue;
    // Entries alike in name, country, codec and bitrate count as one station, and the first in the
    // directory's order stays. "Radio  One" in FR with MP3 at 128 gives "radio one|FR|mp3|128".
    std::string twin = ToLowerUnicode(collapseSpace(s.name)) + "|" + s.countryCode + "|" +
                       ToLowerUnicode(s.codec) + "|" + std::to_string(s.bitrate);
    if (!seen.insert(twin).second) continue;
    if (auto it = favorites->find(s.key()); it != favorites->end()) {
      s.id = it->second;
      s.favorite = true;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<RadioFacet>> Radio::StationFacets(const Ctx& ctx, const std::string& kind) {
  std::map<std::string, std::string> q{
      {"hidebroken", "true"}, {"order", "stationcount"}, {"reverse", "true"}};
  std::string path;
  if (kind == "countries") {
    path = "/json/countries";
  } else if (kind == "languages" || kind == "tags") {
    path = "/json/" + kind;
    q["limit"] = "300";
  } else {
    // An unknown kind fails before anything is sent, so only the three fixed names ever reach the
    // path.
    return msg::Wrap(msg::NotFound(), "radio.unknownList", "liste inconnue : %@", kind);
  }
  auto list = directoryList(ctx, path, q);
  if (!list) return list.error();
  auto found = decodeList<rbFacet>(*list);
  if (!found) return found.error();
  std::vector<RadioFacet> out;
  for (rbFacet& f : *found) {
    if (TrimSpace(f.name).empty() || f.stationcount <= 0) continue;
    RadioFacet facet{.name = std::move(f.name), .stations = f.stationcount};
    // Countries and languages take their code from different members; tags have none.
    if (kind == "countries") facet.code = ToUpperASCII(f.iso_3166_1);
    if (kind == "languages") facet.code = std::move(f.iso_639);
    out.push_back(std::move(facet));
  }
  return out;
}

// Best effort: the caller does not wait, the outcome is dropped, and only the preferred mirror is
// asked. The uuid is captured by copy because the task can outlive the call.
void Radio::countClick(const std::string& uuid) {
  if (uuid.empty()) return;
  go_([this, uuid] {
    // The ten seconds cover a first discovery as well as the click itself.
    auto [ctx, cancel] = WithTimeout(Ctx(), 10s);
    std::vector<std::string> servers = radioServers(ctx);
    // front() on an empty list would be undefined.
    if (servers.empty()) return;
    (void)fetchCapped(ctx, mirrorClient(),
                      servers.front() + "/json/url/" + httpclient::PathEscape(uuid), kClickLimit);
  });
}

}  // namespace sumbra
