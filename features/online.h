// The shared road of every online lookup: the deployment settings of the
// online services (their base addresses and the default OpenSubtitles key),
// one GET with the server's identity, a size cap and one rule for failed
// statuses (fetchWith), and the same followed by JSON decoding (fetchJSON).
// Retries and pacing belong to the callers. Safe for concurrent use.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/httpclient/httpclient.h"
#include "core/httpclient/pacer.h"

namespace sumbra {

// Where the online services are reached. An address may carry a path
// ("http://127.0.0.1:8080/tmdb"); the request paths are appended to it. An
// empty address is a service not asked: a Core opened without addresses (a
// tool, a test) never leaves the machine; the server's entry starts from
// PublicOnlineServices. No key is built in: without a deployment key,
// OpenSubtitles has only the openSubtitlesKey setting.
struct OnlineServices {
  std::string tmdbAPI;
  std::string tmdbImages;
  std::string omdbAPI;
  std::string fanartAPI;
  std::string wikipediaAPI;
  std::string wikidataAPI;
  std::string openSubtitlesAPI;
  std::string subdlAPI;
  std::string subdlDownload;
  std::string subsourceAPI;
  // The radio directory: the base address of the name that lists its
  // mirrors, and the mirror host names used when that list cannot be had
  // (comma-separated, each may carry ":port"; reached as "https://" + name).
  std::string radioDiscovery;
  std::string radioMirrors;
  // iTunes Search (the search is its "/search"), the domain of its artwork
  // servers, the MusicBrainz web service (its root "/ws/2/") and the Cover
  // Art Archive (its release groups under "/release-group/").
  std::string itunesAPI;
  std::string itunesArtworkDomain;
  std::string musicBrainzAPI;
  std::string coverArtAPI;
  // Artist photos: the Deezer API (its artist search is "/search/artist"),
  // the domain whose hosts serve Deezer's pictures, Wikimedia Commons (its
  // files under "/wiki/Special:FilePath/") and the host of Wikimedia's file
  // servers, to which Commons sends its files. Wikidata is wikidataAPI.
  std::string deezerAPI;
  std::string deezerPictureDomain;
  std::string commonsAPI;
  std::string commonsFileHost;
  std::string openSubtitlesKey;  // used when the setting is empty
};

// The services' public addresses.
inline OnlineServices PublicOnlineServices() {
  return {.tmdbAPI = "https://api.themoviedb.org",
          .tmdbImages = "https://image.tmdb.org",
          .omdbAPI = "https://www.omdbapi.com",
          .fanartAPI = "https://webservice.fanart.tv",
          .wikipediaAPI = "https://en.wikipedia.org",
          .wikidataAPI = "https://www.wikidata.org",
          .openSubtitlesAPI = "https://api.opensubtitles.com",
          .subdlAPI = "https://api.subdl.com",
          .subdlDownload = "https://dl.subdl.com",
          .subsourceAPI = "https://api.subsource.net",
          .radioDiscovery = "https://all.api.radio-browser.info",
          .radioMirrors =
              "de1.api.radio-browser.info,nl1.api.radio-browser.info,"
              "at1.api.radio-browser.info",
          .itunesAPI = "https://itunes.apple.com",
          .itunesArtworkDomain = "mzstatic.com",
          .musicBrainzAPI = "https://musicbrainz.org",
          .coverArtAPI = "https://coverartarchive.org",
          .deezerAPI = "https://api.deezer.com",
          .deezerPictureDomain = "dzcdn.net",
          .commonsAPI = "https://commons.wikimedia.org",
          .commonsFileHost = "upload.wikimedia.org"};
}

// The environment variables of the server's entry, in the order of the
// fields above (the key last), each with the field it sets.
struct OnlineVariable {
  const char* name;
  std::string OnlineServices::*field;
};
inline constexpr OnlineVariable kOnlineVariables[] = {
    {"SUMBRA_TMDB_API", &OnlineServices::tmdbAPI},
    {"SUMBRA_TMDB_IMAGES", &OnlineServices::tmdbImages},
    {"SUMBRA_OMDB_API", &OnlineServices::omdbAPI},
    {"SUMBRA_FANART_API", &OnlineServices::fanartAPI},
    {"SUMBRA_WIKIPEDIA_API", &OnlineServices::wikipediaAPI},
    {"SUMBRA_WIKIDATA_API", &OnlineServices::wikidataAPI},
    {"SUMBRA_OPENSUBTITLES_API", &OnlineServices::openSubtitlesAPI},
    {"SUMBRA_SUBDL_API", &OnlineServices::subdlAPI},
    {"SUMBRA_SUBDL_DOWNLOAD", &OnlineServices::subdlDownload},
    {"SUMBRA_SUBSOURCE_API", &OnlineServices::subsourceAPI},
    {"SUMBRA_RADIO_DISCOVERY", &OnlineServices::radioDiscovery},
    {"SUMBRA_RADIO_MIRRORS", &OnlineServices::radioMirrors},
    {"SUMBRA_ITUNES_API", &OnlineServices::itunesAPI},
    {"SUMBRA_ITUNES_ARTWORK_DOMAIN", &OnlineServices::itunesArtworkDomain},
    {"SUMBRA_MUSICBRAINZ_API", &OnlineServices::musicBrainzAPI},
    {"SUMBRA_COVERART_API", &OnlineServices::coverArtAPI},
    {"SUMBRA_DEEZER_API", &OnlineServices::deezerAPI},
    {"SUMBRA_DEEZER_PICTURE_DOMAIN", &OnlineServices::deezerPictureDomain},
    {"SUMBRA_COMMONS_API", &OnlineServices::commonsAPI},
    {"SUMBRA_COMMONS_FILE_HOST", &OnlineServices::commonsFileHost},
    {"SUMBRA_OPENSUBTITLES_KEY", &OnlineServices::openSubtitlesKey},
};

// The most of an answer's body that is kept; the rest is not read.
inline constexpr size_t kFetchLimit = size_t(32) << 20;
// What fetchJSON may build of an answer: a few times the answer's limit in
// memory, and no service answers anywhere near that many values.
inline constexpr JSONLimits kFetchJSONTree{.max_depth = 64, .max_values = kFetchLimit / 32};
// The server's identity towards the services.
inline constexpr std::string_view kUserAgent = "Sumbra/1.0 (sumbra-server@example.org)";

// The body of an answer and its failure. A status outside 2xx keeps the body
// beside the error; a transport or read failure has no body.
struct FetchResult {
  std::string body;
  Error error;  // nil on success

  explicit operator bool() const { return error.IsNil(); }
};

// The canonical form of a header name: each hyphen-separated word with its
// first letter in upper case and the rest in lower case ("x-api-key" gives
// "X-Api-Key").
std::string CanonicalHeaderKey(std::string_view name);

// Reading the services' answers: members are found without regard to case
// (exactly first), and a member of another type reads as absent.
namespace answer {
const Json* Member(const Json* j, std::string_view key);
std::string Text(const Json* j, std::string_view key);
// A whole number; nullopt when absent or of another kind.
std::optional<int64_t> Int(const Json* j, std::string_view key);
double Number(const Json* j, std::string_view key);
bool Bool(const Json* j, std::string_view key);
// A list member; empty when absent or of another type.
std::span<const Json> List(const Json* j, std::string_view key);
}  // namespace answer

// The places one service's answers may send the client to without the
// outbound guard: the host and port of its configured addresses, the hosts
// under its picture domains and its file hosts. Only tests put them on this
// machine; the guard lets any other public host through as well.
struct ServicePlaces {
  std::vector<std::string> bases;    // addresses, compared by host and port
  std::vector<std::string> domains;  // any host that ends with "." and one of them
  std::vector<std::string> hosts;    // host names, compared whole
  bool Holds(const httpclient::URLParts& u) const;
};

// The spacing of the paced services' requests.
inline constexpr std::chrono::milliseconds kITunesInterval{4000};
inline constexpr std::chrono::milliseconds kMusicBrainzInterval{1500};

class Online {
 public:
  // The pacers run on `clock`. `guarded` fetches the addresses that answers
  // choose (the Core's client with the outbound guard); without one, a
  // client of the shared one's options and a guard of its own does.
  Online(httpclient::Client& client, OnlineServices services, Clock& clock = Clock::Real(),
         httpclient::Client* guarded = nullptr);

  const OnlineServices& services() const { return services_; }
  // The shared client (20 s per request).
  httpclient::Client& client() { return client_; }
  // The request slots of iTunes Search and of the MusicBrainz web service at
  // its default address, shared by every feature that asks them.
  httpclient::Pacer& itunesPacer() { return itunesPacer_; }
  httpclient::Pacer& musicBrainzPacer() { return musicBrainzPacer_; }

  // One GET of `url` through `client`, bound to ctx. User-Agent is kUserAgent
  // unless `headers` sets it; each header of `headers` replaces one of the
  // same name. The body is cut at kFetchLimit without error. A status outside
  // 2xx gives "http.hostStatus" with the host (and port) and the status.
  static FetchResult fetchWith(const Ctx& ctx, httpclient::Client& client, const std::string& url,
                               const httpclient::Headers& headers,
                               std::function<bool(const httpclient::URLParts&)> unguarded = {});
  // fetchWith of an address that a service's answer chose, or that a client
  // picked among such answers: every connection and redirect passes the
  // outbound guard, except those to the service's own places, so that an
  // answer cannot lead the server to itself.
  FetchResult fetchAnswered(const Ctx& ctx, const std::string& url, const ServicePlaces& own);

  // fetchWith through the shared client, then the body decoded as one JSON
  // value. Any fetch error comes back unchanged, without decoding.
  Status fetchJSON(const Ctx& ctx, const std::string& url, const httpclient::Headers& headers,
                   Json& target);
  // The same into a record with an ADL `bool decodeJSON(const Json&, T&)`
  // written with JSONFields: members match without regard to case, unknown
  // members are ignored, and a member of another type fails.
  template <typename T>
  requires requires(const Json& j, T& t) {
    { decodeJSON(j, t) } -> std::same_as<bool>;
  }
  Status fetchJSON(const Ctx& ctx, const std::string& url, const httpclient::Headers& headers,
                   T& target) {
    Json j;
    if (Status st = fetchJSON(ctx, url, headers, j); !st) return st;
    if (!decodeJSON(j, target)) return BadShape();
    return Ok();
  }

 private:
  // "json: réponse d'une autre forme qu'attendu".
  static Error BadShape();

  httpclient::Client& client_;
  // Made only when the Online is given no guarded client.
  std::unique_ptr<httpclient::Guard> ownGuard_;
  std::unique_ptr<httpclient::Client> ownGuarded_;
  httpclient::Client& guarded_;
  OnlineServices services_;
  httpclient::Pacer itunesPacer_;
  httpclient::Pacer musicBrainzPacer_;
};

}  // namespace sumbra
