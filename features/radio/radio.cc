/*
 * Turns stations, directory facets, heard titles and favourite journal payloads into JSON, reads
 * stations and payloads back, and checks station addresses. A payload holds its station as JSON
 * text: to_json parses that text into a nested object, and readPayload dumps the object to text
 * again, neither passing through Station's fields. No state is kept between calls.
 */
#include "features/radio/radio.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "features/journal/journal.h"
#include "features/model.h"

namespace sumbra {

std::string Station::key() const { return uuid.empty() ? "url:" + url : uuid; }

void to_json(Json& j, const Station& s) {
  j = Json::object();
  if (s.id != 0) j["id"] = s.id;
  SetOpt(j, "uuid", s.uuid);
  j["name"] = s.name;
  j["url"] = s.url;
  SetOpt(j, "homepage", s.homepage);
  SetOpt(j, "favicon", s.favicon);
  SetOpt(j, "country", s.country);
  SetOpt(j, "countryCode", s.countryCode);
  SetOpt(j, "language", s.language);
  SetOpt(j, "tags", s.tags);
  SetOpt(j, "codec", s.codec);
  SetOpt(j, "bitrate", s.bitrate);
  if (s.hls) j["hls"] = true;
  SetOpt(j, "votes", s.votes);
  j["favorite"] = s.favorite;
  SetOpt(j, "lastPlayed", s.lastPlayed);
}

bool decodeJSON(const Json& j, Station& out) {
  JSONFields f(j);
  f.Get("id", out.id)
      .Get("uuid", out.uuid)
      .Get("name", out.name)
      .Get("url", out.url)
      .Get("homepage", out.homepage)
      .Get("favicon", out.favicon)
      .Get("country", out.country)
      .Get("countryCode", out.countryCode)
      .Get("language", out.language)
      .Get("tags", out.tags)
      .Get("codec", out.codec)
      .Get("bitrate", out.bitrate)
      .Get("hls", out.hls)
      .Get("votes", out.votes)
      .Get("favorite", out.favorite)
      .Get("lastPlayed", out.lastPlayed);
  return f.ok();
}

void to_json(Json& j, const RadioFacet& f) {
  j = Json::object();
  SetOpt(j, "code", f.code);
  j["name"] = f.name;
  j["stations"] = f.stations;
}

void to_json(Json& j, const RadioTitle& t) { j = Json{{"title", t.title}, {"at", t.at}}; }

void to_json(Json& j, const radioData& d) {
  // Text that does not parse, or parses to something like a list, is written as {}, so "station"
  // is an object in every payload.
  auto station = ParseJSON(d.station);
  j = Json{{"user", d.user},
           {"station", station && station->is_object() ? *station : Json::object()}};
}

bool readPayload(std::string_view text, radioData& out) {
  Json j;
  if (!payloadObject(text, j)) return false;
  JSONFields f(j);
  if (!f.Get("user", out.user).ok()) return false;
  const Json* station = f.Find("station");
  // A missing or null station still succeeds and leaves out.station as the caller had it; a string
  // or a list fails, with out.user already read.
  if (station != nullptr && !station->is_null()) {
    if (!station->is_object()) return false;
    out.station = DumpJSON(*station);
  }
  return true;
}

Result<std::string> validStationURL(std::string_view text) {
  std::string trimmed(TrimSpace(text));
  auto bad = [&] {
    return msg::New("radio.badURL", "adresse de radio invalide : « %@ » (http ou https attendu)",
                    trimmed)
        .As(ErrorCategory::kInvalid);
  };
  // Callers should keep the returned text, not their input: it comes from the split address, while
  // the error quotes the trimmed input.
  auto u = httpclient::SplitURL(trimmed);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return bad();
  return u->text;
}

}  // namespace sumbra
