#include "features/radio/radio.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "features/journal/journal.h"
#include "features/model.h"

namespace sumbra {
namespace {

// The name of the payload's station; "" when it has none.
std::string stationName(const radioData& d) {
  std::string name;
  if (auto station = ParseJSON(d.station); station && station->is_object()) {
    (void)GetString(*station, "name", name);
  }
  return name;
}

}  // namespace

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
  auto u = httpclient::SplitURL(trimmed);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return bad();
  return u->text;
}

std::vector<std::string> radioMirrorList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& part : Split(text, ",")) {
    std::string_view name = TrimSpace(part);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

Radio::Radio(sqlite::DB& db, Journal& journal, httpclient::Client& client,
             httpclient::Client& stream, httpclient::Client& guarded, io::FileSystem& files,
             const std::string& data_dir, RadioDirectory directory, GoFn go, Clock& clock)
    : db_(db),
      journal_(journal),
      client_(client),
      directory_(std::move(directory)),
      go_(std::move(go)),
      clock_(clock),
      guarded_(guarded),
      files_(files),
      logo_dir_(data_dir + "/radio-logos"),
      stream_(stream) {
  journal.Register(entryKind<radioData>{
      "radio_add",
      readPayload,
      [](const Ctx&, int64_t, const radioData& d) {
        return msg::Make("journal.radioAdded", "Radio ajoutée aux favoris : %@", stationName(d));
      },
      [this](undoWalk& walk, int64_t, radioData& d) -> Result<undoCount> {
        Station added;
        if (auto j = ParseJSON(d.station); !j || !decodeJSON(*j, added)) {
          return ErrUnreadableEntry();
        }
        // Ids are used again after a removal: the favourite under that id
        // must still be the station added, or it is another one's.
        Status st = removeFavorite(walk.Quiet(), d.user, added.id, &added);
        if (!st && !Is(st.error(), msg::NotFound())) return st.error();
        return undoCount::kNow;
      },
  });
  journal.Register(entryKind<radioData>{
      "radio_remove",
      readPayload,
      [](const Ctx&, int64_t, const radioData& d) {
        return msg::Make("journal.radioRemoved", "Radio retirée des favoris : %@", stationName(d));
      },
      [this](undoWalk& walk, int64_t, radioData& d) -> Result<undoCount> {
        // The station comes back as a new favourite, at the end of the list.
        Station station;
        if (auto j = ParseJSON(d.station); !j || !decodeJSON(*j, station)) {
          return ErrUnreadableEntry();
        }
        station.id = 0;
        if (auto added = AddFavoriteStation(walk.Quiet(), d.user, std::move(station)); !added) {
          return added.error();
        }
        return undoCount::kNow;
      },
  });
}

}  // namespace sumbra
