// Tuning: a station's address followed through its playlists to the stream,
// its type settled, and the result kept in memory under a random id for the
// relay and the renderers.
#include "features/radio/radio_tune.h"

#include <algorithm>
#include <chrono>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "features/model.h"
#include "features/radio/radio.h"
#include "features/radio/radio_directory.h"
#include "features/radio/radio_internal.h"
#include "features/radio/radio_stations.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

// Counts the addresses asked, the one of the stream included: three playlists and then a stream
// pass, while a fourth playlist ends in "radio.nested".
constexpr int kMaxPlaylists = 4;
constexpr size_t kPlaylistLimit = 65536;
// Reaching this count makes the next tuning push out the least recently used one.
constexpr size_t kMaxTunings = 32;
// Counted from a tuning's last use, not from its making, and checked only when another station is
// tuned.
constexpr auto kTuningLife = 6h;

// Compared byte for byte with what baseType returns, so an entry here has to be in lower case and
// without parameters.
constexpr std::string_view kPlaylistTypes[] = {
    "audio/mpegurl",           "audio/x-mpegurl",
    "audio/x-scpls",           "video/x-mpegurl",
    "application/pls+xml",     "application/x-mpegurl",
    "video/vnd.apple.mpegurl", "application/vnd.apple.mpegurl"};

bool playlistType(std::string_view type) {
  return std::find(std::begin(kPlaylistTypes), std::end(kPlaylistTypes), type) !=
         std::end(kPlaylistTypes);
}

// The type up to its first ";", trimmed, in lower case.
std::string baseType(std::string_view type) {
  // Without a ";" find gives npos and substr keeps the whole text. "Audio/X-SCPLS; charset=x"
  // becomes "audio/x-scpls".
  return ToLowerASCII(TrimSpace(type.substr(0, type.find(';'))));
}

// The extension of the address's path (of the whole text when it is no
// address), with its dot, in lower case; "" when none.
std::string extension(std::string_view address) {
  std::string_view path = address;
  if (httpclient::SplitURL(address)) {
    path = path.substr(0, path.find_first_of("?#"));
    size_t scheme = path.find("://");
    // The search for the path starts after "://", or its slashes would be taken for the path's
    // first. An address with no path gives "", so the dots of a host name are not read as an
    // extension.
    size_t slash = path.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return LowerPathExt(path);
}

}  // namespace

void to_json(Json& j, const Tuning& t) {
  j = Json{{"id", t.id}, {"station", t.station}, {"stream", t.stream}};
  SetOpt(j, "direct", t.direct);
  j["mime"] = t.mime;
  j["device"] = t.device;
  if (!t.reason.empty()) msg::PutText(j, "reason", t.reason, t.reasonMsg);
  j["title"] = t.title;
  SetOpt(j, "titleSince", t.titleSince);
  if (!t.history.empty()) j["history"] = t.history;
}

// Reads M3U and PLS alike, line by line, and returns the first entry that resolves to an http or
// https address, in the order of the text and not of the FileN numbers. Returns "" when no line
// gives one.
std::string firstPlaylistEntry(std::string_view text, std::string_view base) {
  // The byte-order mark would otherwise stick to the first line and hide its "#", its "[" or the
  // start of its address.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t at = 0;
  // The last line may lack a newline: end is then the text's size and at goes one past it, which
  // ends the loop. An empty text gives one empty line, skipped below.
  while (at <= text.size()) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = TrimSpace(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.starts_with('#') || line.starts_with('[')) continue;
    std::string_view candidate = line;
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      std::string key = ToLowerASCII(line.substr(0, eq));
      if (key.starts_with("file")) {
        candidate = TrimSpace(line.substr(eq + 1));
      } else if (key.find('/') == std::string::npos) {
        continue;
      }
    }
    auto resolved = httpclient::ResolveURL(base, candidate);
    if (!resolved) continue;
    auto parts = httpclient::SplitURL(*resolved);
    if (parts && (parts->scheme == "http" || parts->scheme == "https")) return parts->text;
  }
  return "";
}

// Either sign is enough, the type or the extension, since many playlists come with a general type
// or none. resolveStream narrows this for answers typed as audio.
bool isPlaylist(std::string_view type, std::string_view address) {
  if (playlistType(baseType(type))) return true;
  std::string ext = extension(address);
  return ext == ".m3u" || ext == ".m3u8" || ext == ".pls";
}

// Brings the spellings of one format to a single name, which deviceCanPlay then compares exactly.
// A type outside these lists comes back as baseType left it.
std::string normalizeMIME(std::string_view type, std::string_view address) {
  std::string t = baseType(type);
  auto in = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  if (in({"audio/mpeg", "audio/mp3", "audio/mpg", "audio/mpeg3", "audio/x-mpeg"})) {
    return "audio/mpeg";
  }
  if (in({"audio/aac", "audio/aacp", "audio/x-aac", "audio/x-aacp", "audio/aac-adts"})) {
    return "audio/aac";
  }
  if (in({"audio/mp4", "audio/m4a", "audio/x-m4a"})) return "audio/mp4";
  if (in({"audio/ogg", "audio/opus", "audio/vorbis", "audio/x-ogg", "application/ogg"})) {
    return "audio/ogg";
  }
  if (in({"audio/flac", "audio/x-flac"})) return "audio/flac";
  // These types say nothing of the format, so the extension decides, and MP3 is assumed when it
  // does not help: "application/octet-stream" with "/s.opus" gives "audio/ogg", with "/s"
  // "audio/mpeg".
  if (in({"", "text/plain", "audio/x-unknown", "application/octet-stream"})) {
    std::string ext = extension(address);
    if (ext == ".aac" || ext == ".aacp") return "audio/aac";
    if (ext == ".oga" || ext == ".ogg" || ext == ".opus") return "audio/ogg";
    if (ext == ".flac") return "audio/flac";
    return "audio/mpeg";
  }
  return t;
}

// A non-empty direct address means HLS, and its scheme alone decides, whatever the type. Otherwise
// the type has to come from normalizeMIME, and each refusal carries the reason shown to the user.
playability deviceCanPlay(std::string_view type, std::string_view direct) {
  if (!direct.empty()) {
    if (direct.starts_with("https://")) return {true, std::nullopt};
    return {false, msg::Make("radio.httpHLS",
                             "flux HLS non chiffré (http) : lisible seulement par une enceinte")};
  }
  if (type == "audio/aac" || type == "audio/mp4" || type == "audio/mpeg" || type == "audio/x-m4a") {
    return {true, std::nullopt};
  }
  if (type == "audio/ogg" || type == "application/ogg") {
    return {
        false,
        msg::Make("radio.ogg",
                  "flux Ogg (Vorbis ou Opus) : le lecteur de l'appareil ne le lit pas en direct")};
  }
  if (type == "audio/flac") {
    return {false, msg::Make("radio.flac",
                             "flux FLAC : le lecteur de l'appareil ne le lit pas en direct")};
  }
  return {false,
          msg::Make("radio.unknownFormat", "format du flux non reconnu (%@)", std::string(type))};
}

Error radioNoAnswer(const Error& cause) {
  return msg::New("radio.noAnswer", "la station ne répond pas : %@", cause);
}

Error httpStatusError(int status) {
  // The cast matches the "%lld" of the message, which takes a 64-bit argument.
  return msg::New("http.status", "réponse %lld", int64_t{status});
}

httpclient::Options StationClientOptions(const httpclient::Guard* guard) {
  using std::chrono::seconds;
  return {.connect_timeout = seconds(10),
          .tls_timeout = seconds(10),
          .max_idle_per_host = 2,
          .header_timeout = seconds(15),
          .keepalive = seconds(30),
          .compressed = false,
          .http1_only = true,
          .icy = true,
          // Half the relay's 64 KiB copy buffer: as fast as a whole one in
          // the relay bench, and 32 KiB less per listener.
          .receive_buffer = 32 * 1024,
          .guard = guard};
}

// "Icy-MetaData: 1" asks an ICY server to put its titles between stretches of audio, at the
// interval it announces in icy-metaint.
httpclient::Request stationRequest(const std::string& url) {
  return httpclient::Request{
      .url = url,
      .headers = {{"User-Agent", "Sumbra/1.0"}, {"Icy-MetaData", "1"}, {"Accept", "*/*"}}};
}

// Makes one request per address. The headers decide whether it is a stream, whose body is left
// unread, or a playlist, whose first usable entry becomes the next address.
Result<RadioTuner::resolved> RadioTuner::resolveStream(const Ctx& ctx, std::string address) {
  for (int followed = 0;; ++followed) {
    if (followed >= kMaxPlaylists) return msg::New("radio.nested", "trop de listes imbriquées");
    int status = 0;
    bool playlist = false;
    std::string type, final_url, body;
    httpclient::Request req = stationRequest(address);
    // A playlist's answer has, body included, the time its headers have: a
    // playlist that stops coming or trickles is given up (the stations'
    // client has no overall limit, for the relay's long streams). Each
    // address followed has its own, as its headers have.
    req.timeout = stream_.options().header_timeout;
    Status st = stream_.Stream(
        ctx, req,
        [&](const httpclient::Response& head) {
          // Stays 0 when no headers came, which is how a silent station is told from one that
          // refused.
          status = head.status;
          if (status != 200 && status != 206) return false;
          type = baseType(head.Header("Content-Type"));
          final_url = head.url.empty() ? address : head.url;
          // An audio answer from an address that only looks like a playlist
          // is a stream.
          bool audio = type.starts_with("audio/mpeg") || type.starts_with("audio/aac");
          // "audio/mpegurl" also starts with "audio/mpeg", hence the second look at the playlist
          // types: "/live.m3u" sent as audio/mpeg is a stream, sent as audio/mpegurl a playlist.
          playlist = isPlaylist(type, address) && !(audio && !playlistType(type));
          return playlist;
        },
        [&](std::string_view chunk) {
          // Keeps the body within the limit even when a piece crosses it: with 65000 bytes held, a
          // piece of 1000 adds 536 and reading stops.
          body.append(chunk.substr(0, kPlaylistLimit - body.size()));
          return body.size() < kPlaylistLimit;
        });
    // The status is looked at before st, because the header callback itself cuts the exchange
    // short for streams and refusals. st counts only once a playlist's body was wanted.
    if (status == 0) return radioNoAnswer(st ? Error::Plain("pas de réponse") : st.error());
    if (status != 200 && status != 206) return radioNoAnswer(httpStatusError(status));
    // The result is the address asked, not the one redirects led to.
    if (!playlist) return resolved{address, false, normalizeMIME(type, address)};
    if (!st) {
      return msg::New("radio.playlistUnreadable", "liste de la station illisible : %@", st.error());
    }
    // An "#EXT-X-" tag marks an HLS playlist, which is itself what a player opens. Followed like
    // the others, it would lead to a single segment such as "x.ts".
    if (body.find("#EXT-X-") != std::string::npos) {
      return resolved{address, true, "application/x-mpegurl"};
    }
    // Relative entries are resolved against the address that answered: "/moved" redirected to
    // "/dir/list.pls" turns "s.opus" into "/dir/s.opus".
    std::string entry = firstPlaylistEntry(body, final_url);
    if (entry.empty()) {
      return msg::New("radio.playlistEmpty", "liste de la station vide ou illisible");
    }
    // An entry comes from the station, so it passes the same check as an address given by the
    // user.
    auto valid = validStationURL(entry);
    if (!valid) return valid.error();
    address = *valid;
  }
}

// Keeps references only: the client, stations, directory and clock have to outlive the tuner.
RadioTuner::RadioTuner(httpclient::Client& stream, RadioStations& stations,
                       RadioDirectory& directory, Clock& clock)
    : stream_(stream), stations_(stations), directory_(directory), clock_(clock) {}

// True only when the title changed, so a caller can tell a repeat from a new one. A repeat still
// renews the last use and leaves titleSince alone.
bool RadioTuner::tuning::setTitle(const std::string& title, Clock::TimePoint now) {
  std::lock_guard lock(mu);
  used = now;
  if (title == t.title) return false;
  t.title = title;
  t.titleSince = NowText();
  return true;
}

// All network work comes before the tuning is made, and the tuning enters the map only once filled
// in, so no other thread sees it half built.
Result<Tuning> RadioTuner::Tune(const Ctx& ctx, int64_t user, Station station) {
  // An id alone fetches the favourite. When an address is given too, the address is used as sent.
  if (station.id > 0 && TrimSpace(station.url).empty()) {
    auto favorite = stations_.favoriteStation(ctx, user, station.id);
    if (!favorite) return favorite.error();
    station = std::move(*favorite);
  }
  auto url = validStationURL(station.url);
  if (!url) return url.error();
  station.url = *url;
  auto stream = resolveStream(ctx, station.url);
  if (!stream) return stream.error();
  // Eight bytes give an id of 16 hexadecimal digits.
  auto random = RandomBytes(8);
  if (!random) return random.error();

  auto t = std::make_shared<tuning>();
  Tuning& tu = t->t;
  tu.id = HexEncode(*random);
  tu.stream = "/api/v1/radio/stream/" + tu.id;
  t->upstream = stream->url;
  tu.mime = stream->mime;
  if (stream->hls) {
    tu.direct = stream->url;
    tu.mime = "application/x-mpegurl";
    station.hls = true;
  }
  playability p = deviceCanPlay(tu.mime, tu.direct);
  tu.device = p.device;
  tu.reasonMsg = p.reason;
  if (p.reason) tu.reason = p.reason->French();
  // Finds a favourite even when the station came from a search without its id. If the keys cannot
  // be read, the tuning goes on without the mark.
  if (auto keys = stations_.favoriteKeys(ctx, user); keys) {
    if (auto it = keys->find(station.key()); it != keys->end()) {
      station.id = it->second;
      station.favorite = true;
    }
  }
  // Copied only now, after hls, id and favorite were set on the local station.
  tu.station = station;
  Clock::TimePoint now = clock_.Now();
  t->used = now;
  {
    std::lock_guard lock(tunings_mu_);
    // Takes each tuning's own lock while tunings_mu_ is held, in the order the header states.
    auto last = [](const tuning& x) {
      std::lock_guard own(x.mu);
      return x.used;
    };
    std::erase_if(tunings_, [&](const auto& kv) { return now - last(*kv.second) > kTuningLife; });
    // Leaves at most 31, so the new one makes 32. The map holds shared pointers, so a tuning
    // dropped here stays valid for whoever still has it.
    while (tunings_.size() >= kMaxTunings) {
      auto oldest = std::min_element(
          tunings_.begin(), tunings_.end(),
          [&](const auto& a, const auto& b) { return last(*a.second) < last(*b.second); });
      tunings_.erase(oldest);
    }
    tunings_[tu.id] = t;
  }
  // Outside the block above, since tunings_mu_ may not be held during calls to the other classes.
  directory_.countClick(station.uuid);
  stations_.markPlayed(ctx, user, station);
  return status(ctx, *t);
}

Result<std::shared_ptr<RadioTuner::tuning>> RadioTuner::findTuning(const std::string& id) {
  std::lock_guard lock(tunings_mu_);
  auto it = tunings_.find(id);
  if (it == tunings_.end()) {
    // Wraps NotFound, so the error answers both to its own code and to the general kind.
    return msg::Wrap(msg::NotFound(), "radio.expired",
                     "radio inconnue ou expirée : relance la station");
  }
  return it->second;
}

Result<Tuning> RadioTuner::UseTuning(const std::string& id) {
  auto t = findTuning(id);
  if (!t) return t.error();
  // The map's lock is already released here. The copy returned is made before this one is, so a
  // title change cannot be seen halfway.
  std::lock_guard lock((*t)->mu);
  (*t)->used = clock_.Now();
  return (*t)->t;
}

Result<Tuning> RadioTuner::status(const Ctx& ctx, const tuning& t) {
  Tuning out;
  {
    // Held for the copy alone; the history is then read from the database without a lock.
    std::lock_guard lock(t.mu);
    out = t.t;
  }
  auto history = stations_.StationHistory(ctx, out.station);
  if (!history) return history.error();
  out.history = std::move(*history);
  return out;
}

// Does not renew the last use, so asking for the status does not keep a tuning from expiring.
Result<Tuning> RadioTuner::TuningStatus(const Ctx& ctx, const std::string& id) {
  auto t = findTuning(id);
  if (!t) return t.error();
  return status(ctx, **t);
}

}  // namespace sumbra
