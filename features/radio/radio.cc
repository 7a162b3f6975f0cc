#include "features/radio/radio.h"

#include "core/base/json.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/model.h"
#include "features/organize/journal.h"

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

Radio::Radio(Journal& journal) {
  journal.Register(entryKind<radioData>{
      "radio_add",
      readPayload,
      [](const Ctx&, int64_t, const radioData& d) {
        return msg::Make("journal.radioAdded", "Radio ajoutée aux favoris : %@", stationName(d));
      },
      [this](undoWalk& walk, int64_t, radioData& d) -> Result<undoCount> {
        int64_t station = 0;
        if (auto j = ParseJSON(d.station); j && j->is_object()) (void)GetInt(*j, "id", station);
        Status st = RemoveFavoriteStation(walk.Quiet(), d.user, station);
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
        Json station = ParseJSON(d.station).value_or(Json::object());
        if (station.is_object()) station["id"] = 0;
        if (Status st = AddFavoriteStation(walk.Quiet(), d.user, DumpJSON(station)); !st) {
          return st.error();
        }
        return undoCount::kNow;
      },
  });
}

Status Radio::AddFavoriteStation(const Ctx&, int64_t, const std::string&) { return ErrNotBuilt(); }

Status Radio::RemoveFavoriteStation(const Ctx&, int64_t, int64_t) { return ErrNotBuilt(); }

void RegisterRadioRoutes(http::Mux& m, Radio&) {
  m.Handle("GET /api/v1/radio/search", notBuilt);
  m.Handle("GET /api/v1/radio/facets/{kind}", notBuilt);
  m.Handle("GET /api/v1/radio/favorites", notBuilt);
  m.Handle("POST /api/v1/radio/favorites", notBuilt);
  m.Handle("PUT /api/v1/radio/favorites/order", notBuilt);
  m.Handle("DELETE /api/v1/radio/favorites/{id}", notBuilt);
  m.Handle("GET /api/v1/radio/hidden", notBuilt);
  m.Handle("POST /api/v1/radio/hidden", notBuilt);
  m.Handle("POST /api/v1/radio/tune", notBuilt);
  m.Handle("GET /api/v1/radio/tunings/{id}", notBuilt);
  m.Handle("GET /api/v1/radio/stream/{id}", notBuilt);
  m.Handle("GET /api/v1/radio/logo", notBuilt);
}

}  // namespace sumbra
