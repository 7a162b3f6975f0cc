// Internet radio: the directory search through its mirrors, each user's
// favourite and hidden stations, the titles heard on each station, and the
// radio routes, tunings and the stream relay, and the stations' logos kept in
// the data folder. The journal kinds of favourites ("radio_add",
// "radio_remove") are registered here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/msg/msg.h"

namespace sumbra {

namespace http {
class Mux;
struct Request;
class ResponseWriter;
}  // namespace http
namespace httpclient {
class Client;
}
namespace io {
class FileSystem;
}
namespace sqlite {
class DB;
}
class Journal;

// One station, from the directory or from a user's favourites.
struct Station {
  int64_t id = 0;    // the favourite's row id when it is one of the user's favourites
  std::string uuid;  // the directory's id; "" for a station entered by address
  std::string name;
  std::string url;  // the address to tune: a stream or a playlist
  std::string homepage;
  std::string favicon;
  std::string country;
  std::string countryCode;  // ISO 3166-1 alpha-2, upper case
  std::string language;
  std::string tags;  // comma-separated, as the directory gives them
  std::string codec;
  int64_t bitrate = 0;  // kbit/s
  bool hls = false;
  int64_t votes = 0;
  bool favorite = false;
  std::string lastPlayed;  // RFC 3339, UTC; "" when never tuned

  // The station's identity wherever stations are compared: its uuid, else
  // "url:" and its address.
  std::string key() const;
};
void to_json(nlohmann::ordered_json& j, const Station& s);
// Reads a station sent by a client or stored in a journal payload; false
// when a member has another type.
bool decodeJSON(const nlohmann::ordered_json& j, Station& out);

// One entry of a filter list of the directory.
struct RadioFacet {
  std::string code;  // left out when empty
  std::string name;
  int64_t stations = 0;
};
void to_json(nlohmann::ordered_json& j, const RadioFacet& f);

// One title heard on a station.
struct RadioTitle {
  std::string title;
  std::string at;  // RFC 3339, UTC
};
void to_json(nlohmann::ordered_json& j, const RadioTitle& t);

// A station turned into something a player can use: the stream behind its
// playlists, its type and whether the client's own player can play it,
// kept in memory under a short random id.
struct Tuning {
  std::string id;  // 16 lower-case hex digits
  Station station;
  std::string stream;  // the relay path, below the server's base address
  std::string direct;  // an HLS stream's playlist, which players open themselves
  std::string mime;
  bool device = false;
  std::string reason;  // why the device's player cannot play it
  std::optional<msg::Msg> reasonMsg;
  std::string title;  // on air now; "" when none is known
  std::string titleSince;
  std::vector<RadioTitle> history;  // filled only in answers
};
void to_json(nlohmann::ordered_json& j, const Tuning& t);

// ---- Stream resolution and playability, the plain rules

// The first http or https entry of a PLS or M3U playlist, resolved against
// `base`; "" when there is none.
std::string firstPlaylistEntry(std::string_view text, std::string_view base);
// Whether an answer of that type from that address is a playlist.
bool isPlaylist(std::string_view type, std::string_view address);
// The stream's audio type, from its Content-Type and, when that says
// nothing, from the address's extension.
std::string normalizeMIME(std::string_view type, std::string_view address);
struct playability {
  bool device = false;
  std::optional<msg::Msg> reason;
};
// Whether the client device's own player can play the stream.
playability deviceCanPlay(std::string_view type, std::string_view direct);
// The stream title of an ICY metadata block; none when the block carries
// no title (a title of "" clears the current one).
std::optional<std::string> icyTitle(std::string_view block);

// "radio_add" and "radio_remove": the favourite station as added, or as it
// was before its removal.
struct radioData {
  int64_t user = 0;
  std::string station;  // the Station object as JSON text
};
void to_json(nlohmann::ordered_json& j, const radioData& d);
// False when the text does not read as the kinds' payload.
bool readPayload(std::string_view text, radioData& out);

// "radio.badURL" (400) unless the trimmed text is an http or https address
// with a host; the address in normal form otherwise.
Result<std::string> validStationURL(std::string_view text);

// Where the directory is reached: the base address of its load-balanced name
// that lists the mirrors ("" asks no list) and the mirror host names used
// when that list cannot be had (each may carry ":port").
struct RadioDirectory {
  std::string discovery;
  std::vector<std::string> mirrors;
};

// Splits a comma-separated list of mirror host names, blanks trimmed and
// empty names skipped.
std::vector<std::string> radioMirrorList(std::string_view text);

// The bounds of the logo folder (tests lower them).
struct LogoLimits {
  // Most bytes of one logo.
  int64_t file_bytes = int64_t(2) << 20;
  // Most bytes of all logos together, and most logos and markers together:
  // storing beyond either removes the oldest entries first.
  int64_t folder_bytes = int64_t(64) << 20;
  size_t entries = 10000;
  // How long a failure that may pass keeps a logo from being fetched again.
  std::chrono::seconds retry_after = std::chrono::hours(6);
};

class Radio {
 public:
  // Runs work on a thread of its own that the owner waits for (Core::Go).
  using GoFn = std::function<void(std::function<void()>)>;

  // Registers the journal kinds "radio_add" and "radio_remove". `client` is
  // the shared client of online lookups, `stream` the guarded client of
  // stations, `guarded` the guarded client of logos, which are kept in
  // "radio-logos" of `data_dir` on `files`; `clock` dates the directory's
  // cached answers and the tunings' last use.
  Radio(sqlite::DB& db, Journal& journal, httpclient::Client& client, httpclient::Client& stream,
        httpclient::Client& guarded, io::FileSystem& files, const std::string& data_dir,
        RadioDirectory directory, GoFn go, Clock& clock = Clock::Real());

  Journal& journal() { return journal_; }

  // ---- The directory

  // The mirrors as base addresses ("https://" + name), in the order of
  // preference: worked out once (from the discovery list, else the defaults),
  // shuffled, and kept for the life of the process. The names of the
  // discovery list are another party's choice: they are fetched through the
  // guard, those of the configuration through the shared client.
  std::vector<std::string> radioServers(const Ctx& ctx);
  // The body of a directory answer of `path` and `query`, from the cache of
  // the last hour or from the first mirror that answers 200. The cache is
  // emptied whole when it would pass 500 answers or 64 MiB.
  Result<std::string> directoryGet(const Ctx& ctx, const std::string& path,
                                   const std::map<std::string, std::string>& query);
  Result<std::vector<Station>> SearchStations(const Ctx& ctx, int64_t user, const std::string& name,
                                              const std::string& country,
                                              const std::string& language, const std::string& tag,
                                              const std::string& order, int64_t limit,
                                              int64_t offset);
  // "countries", "languages" or "tags".
  Result<std::vector<RadioFacet>> StationFacets(const Ctx& ctx, const std::string& kind);
  // Tells the directory that a station was tuned, from a task of its own.
  void countClick(const std::string& uuid);

  // ---- Favourites, hidden stations and heard titles

  Result<std::vector<Station>> FavoriteStations(const Ctx& ctx, int64_t user);
  // "radio.notFavorite" (not found) when the favourite is not the user's.
  Result<Station> favoriteStation(const Ctx& ctx, int64_t user, int64_t id);
  // The key of each favourite of the user, with its id.
  Result<std::map<std::string, int64_t>> favoriteKeys(const Ctx& ctx, int64_t user);
  // The stored favourite; an address already among the favourites answers
  // the stored one and records nothing.
  Result<Station> AddFavoriteStation(const Ctx& ctx, int64_t user, Station station);
  Status RemoveFavoriteStation(const Ctx& ctx, int64_t user, int64_t id);
  Status ReorderFavoriteStations(const Ctx& ctx, int64_t user, const std::vector<int64_t>& ids);
  // Dates the user's favourites that are this station; failures are ignored.
  void markPlayed(const Ctx& ctx, int64_t user, const Station& station);
  Status HideStation(const Ctx& ctx, int64_t user, bool hidden, const Station& station);
  Result<std::set<std::string>> hiddenStations(const Ctx& ctx, int64_t user);
  Result<std::vector<Station>> HiddenStations(const Ctx& ctx, int64_t user);
  // Appends a title heard on the station unless it is the newest already;
  // keeps the 50 newest. Gives up when the database keeps it waiting 5 s;
  // failures are ignored.
  void recordTitle(const std::string& title, const Station& station);
  // The station's titles, newest first, at most 50.
  Result<std::vector<RadioTitle>> StationHistory(const Ctx& ctx, const Station& station);

  // ---- Tunings and the relay

  // Follows the station's address to its stream and keeps the tuning; the
  // answer carries the station's history.
  Result<Tuning> Tune(const Ctx& ctx, int64_t user, Station station);
  // The tuning as it is now, with its station's history; "radio.expired"
  // (not found) for an id not kept.
  Result<Tuning> TuningStatus(const Ctx& ctx, const std::string& id);
  // The tuning as kept, without history, its last use renewed: a renderer
  // is about to play it. "radio.expired" (not found) for an id not kept.
  Result<Tuning> UseTuning(const std::string& id);
  // The relay route: the station's audio without its metadata, or a
  // redirect to an HLS tuning's playlist.
  void streamRadio(http::ResponseWriter& w, http::Request& r);

  // ---- Station logos

  // The path of the cached logo of that address, downloaded on the first
  // request; "radio.badURL" for an address that is no station address,
  // "radio.noLogo" and "radio.badLogo" (not found) for a dead logo.
  Result<std::string> StationLogo(const Ctx& ctx, const std::string& url);
  // The logo route: the cached file's bytes, cacheable for 30 days.
  void stationLogo(http::ResponseWriter& w, http::Request& r);
  void setLogoLimits(LogoLimits limits) { logo_limits_ = limits; }
  const std::string& logoDir() const { return logo_dir_; }

 private:
  struct tuning;
  struct resolved {
    std::string url;
    bool hls = false;
    std::string mime;
  };
  // The stream behind an address: playlists followed (three at most).
  Result<resolved> resolveStream(const Ctx& ctx, std::string address);
  // The tuning of that id, as kept; its last use is not renewed.
  Result<std::shared_ptr<tuning>> findTuning(const std::string& id);
  Result<Tuning> status(const Ctx& ctx, const tuning& t);

  // The directory's JSON list at `path`; "radio.directoryError" when the
  // answer is not a list.
  Result<nlohmann::ordered_json> directoryList(const Ctx& ctx, const std::string& path,
                                               const std::map<std::string, std::string>& query);
  // The client of the mirrors: the guarded one when their names came from
  // the discovery list.
  httpclient::Client& mirrorClient();
  // Removes the user's favourite of that id, when it still is `expected`
  // (by key) if given; "journal.favoriteChangedSince" when another station
  // holds the id.
  Status removeFavorite(const Ctx& ctx, int64_t user, int64_t id, const Station* expected);

  sqlite::DB& db_;
  Journal& journal_;
  httpclient::Client& client_;
  RadioDirectory directory_;
  GoFn go_;
  Clock& clock_;

  struct cached {
    Clock::TimePoint at;
    std::shared_ptr<const std::string> body;
  };
  std::mutex mu_;  // the directory lock: guards servers_, discovered_ and the cache
  std::vector<std::string> servers_;
  bool discovered_ = false;  // servers_ came from the discovery list
  std::map<std::string, cached> cache_;
  size_t cache_bytes_ = 0;  // of the bodies in cache_

  httpclient::Client& guarded_;
  io::FileSystem& files_;
  std::string logo_dir_;
  LogoLimits logo_limits_;
  // Keeps two stores from evicting the same entries at once.
  std::mutex logo_mu_;
  // Stores a logo or a marker, evicting the oldest entries to make room.
  Status storeLogo(const std::string& path, std::string_view bytes);

  httpclient::Client& stream_;
  // The tunings lock, always taken before a tuning's own.
  std::mutex tunings_mu_;
  std::map<std::string, std::shared_ptr<tuning>> tunings_;
};

void RegisterRadioRoutes(http::Mux& m, Radio& radio);

}  // namespace sumbra
