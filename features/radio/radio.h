// Internet radio: what its classes share (the station, the tuning, the plain
// rules of streams and addresses) and its routes. The classes are one per
// job: `RadioDirectory` (radio_directory.h) searches the directory through
// its mirrors, `RadioStations` (radio_stations.h) keeps each user's
// favourite and hidden stations and the titles heard, `RadioTuner`
// (radio_tune.h) tunes stations and relays them, `StationLogos`
// (radio_logo.h) keeps the stations' logos in the data folder.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/msg/msg.h"

namespace sumbra {

// What the radio's classes are given or answer with, declared once for all
// of their headers.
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
class RadioDirectory;
class RadioStations;
class RadioTuner;
class StationLogos;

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

// The radio's routes, on the classes that answer them; the journal is the
// one whose batches the favourites' changes are recorded in.
void RegisterRadioRoutes(http::Mux& m, RadioDirectory& directory, RadioStations& stations,
                         RadioTuner& tuner, StationLogos& logos, Journal& journal);

}  // namespace sumbra
