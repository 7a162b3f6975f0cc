// The radio routes. Every route is open to members; the user is the
// request's, 0 when there is none. Failures of the directory and of stations
// answer 502.
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/accounts/auth.h"
#include "features/journal/journal.h"
#include "features/model.h"
#include "features/radio/radio.h"

namespace sumbra {
namespace {

// Any member may send these bodies: one that long is refused rather than held.
constexpr size_t kBodyLimit = size_t(1) << 20;

int64_t userOf(const http::Request& r) {
  auto u = requestUser(r);
  return u ? u->id : 0;
}

// The body as one JSON value, through kBodyLimit bytes; false, having
// answered 400 "api.badJSON", otherwise.
bool radioBody(http::ResponseWriter& w, http::Request& r, Json& out) {
  auto body = http::ReadBody(r, kBodyLimit);
  Result<Json> j =
      body ? ParseJSON(ValidUTF8(*body), JSONLimits{.max_depth = 64, .max_values = kBodyLimit / 2})
           : Result<Json>(body.error());
  if (!j) {
    writeError(w, 400, ErrBadJSON());
    return false;
  }
  out = std::move(*j);
  return true;
}

template <typename T>
bool radioBody(http::ResponseWriter& w, http::Request& r, T& out) {
  Json j;
  if (!radioBody(w, r, j)) return false;
  if (!decodeJSON(j, out)) {
    writeError(w, 400, ErrBadJSON());
    return false;
  }
  return true;
}

struct hideRequest {
  Station station;
  bool hidden = false;
};

bool decodeJSON(const Json& j, hideRequest& out) {
  JSONFields f(j);
  f.Get("hidden", out.hidden);
  const Json* station = f.Find("station");
  if (station != nullptr && !station->is_null() && !sumbra::decodeJSON(*station, out.station)) {
    return false;
  }
  return f.ok();
}

struct orderRequest {
  std::vector<int64_t> ids;
};

bool decodeJSON(const Json& j, orderRequest& out) { return JSONFields(j).Get("ids", out.ids).ok(); }

// The answer of a route whose documented failures are not found (404), a
// feature not built yet (501) and `other` for the rest.
void replyStatus(http::ResponseWriter& w, const Error& err, int other) {
  ErrorCategory c = err.Category();
  if (c == ErrorCategory::kNotFound) return writeError(w, 404, err);
  if (c == ErrorCategory::kNotBuilt) return writeError(w, 501, err);
  writeError(w, other, err);
}

}  // namespace

void RegisterRadioRoutes(http::Mux& m, Radio& radio) {
  m.Handle("GET /api/v1/radio/search", [&radio](http::ResponseWriter& w, http::Request& r) {
    auto found =
        radio.SearchStations(r.ctx, userOf(r), r.QueryValue("name"), r.QueryValue("country"),
                             r.QueryValue("language"), r.QueryValue("tag"), r.QueryValue("order"),
                             queryInt(r, "limit", 50, 1, 200), queryInt(r, "offset", 0, 0, 100000));
    if (!found) return writeError(w, 502, found.error());
    writeJSON(w, 200, *found);
  });
  m.Handle("GET /api/v1/radio/facets/{kind}", [&radio](http::ResponseWriter& w, http::Request& r) {
    auto facets = radio.StationFacets(r.ctx, r.PathValue("kind"));
    if (!facets) {
      return writeError(w, msg::Is(facets.error(), "radio.unknownList") ? 404 : 502,
                        facets.error());
    }
    writeJSON(w, 200, *facets);
  });
  m.Handle("GET /api/v1/radio/favorites", [&radio](http::ResponseWriter& w, http::Request& r) {
    auto list = radio.FavoriteStations(r.ctx, userOf(r));
    if (!list) return replyStatus(w, list.error(), 500);
    writeJSON(w, 200, *list);
  });
  m.Handle("POST /api/v1/radio/favorites", [&radio](http::ResponseWriter& w, http::Request& r) {
    Station station;
    if (!radioBody(w, r, station)) return;
    Ctx ctx =
        withBatch(r.ctx, radio.journal(),
                  msg::Make("journal.radioAddedTitle", "Radio ajoutée aux favoris"), "manual");
    auto added = radio.AddFavoriteStation(ctx, userOf(r), std::move(station));
    if (!added) return writeError(w, 400, added.error());
    writeJSON(w, 200, *added);
  });
  m.Handle("PUT /api/v1/radio/favorites/order",
           [&radio](http::ResponseWriter& w, http::Request& r) {
             orderRequest req;
             if (!radioBody(w, r, req)) return;
             Status st = radio.ReorderFavoriteStations(r.ctx, userOf(r), req.ids);
             if (!st) return replyStatus(w, st.error(), 500);
             w.WriteHeader(204);
           });
  m.Handle(
      "DELETE /api/v1/radio/favorites/{id}", [&radio](http::ResponseWriter& w, http::Request& r) {
        auto id = pathID(r);
        if (!id) return writeError(w, 400, id.error());
        Ctx ctx = withBatch(r.ctx, radio.journal(),
                            msg::Make("journal.radioRemovedTitle", "Radio retirée des favoris"),
                            "manual");
        Status st = radio.RemoveFavoriteStation(ctx, userOf(r), *id);
        if (!st) return replyStatus(w, st.error(), 500);
        w.WriteHeader(204);
      });
  m.Handle("GET /api/v1/radio/hidden", [&radio](http::ResponseWriter& w, http::Request& r) {
    auto list = radio.HiddenStations(r.ctx, userOf(r));
    if (!list) return replyStatus(w, list.error(), 500);
    writeJSON(w, 200, *list);
  });
  m.Handle("POST /api/v1/radio/hidden", [&radio](http::ResponseWriter& w, http::Request& r) {
    hideRequest req;
    if (!radioBody(w, r, req)) return;
    if (req.station.uuid.empty() && req.station.url.empty()) {
      return writeError(w, 400, msg::New("radio.noStation", "station sans identifiant ni adresse"));
    }
    Status st = radio.HideStation(r.ctx, userOf(r), req.hidden, req.station);
    if (!st) return replyStatus(w, st.error(), 500);
    w.WriteHeader(204);
  });
  m.Handle("POST /api/v1/radio/tune", [&radio](http::ResponseWriter& w, http::Request& r) {
    Station station;
    if (!radioBody(w, r, station)) return;
    auto tuned = radio.Tune(r.ctx, userOf(r), station);
    if (!tuned) {
      if (msg::Is(tuned.error(), "radio.badURL")) return writeError(w, 400, tuned.error());
      return replyStatus(w, tuned.error(), 502);
    }
    writeJSON(w, 200, *tuned);
  });
  m.Handle("GET /api/v1/radio/tunings/{id}", [&radio](http::ResponseWriter& w, http::Request& r) {
    auto status = radio.TuningStatus(r.ctx, r.PathValue("id"));
    if (!status) return replyStatus(w, status.error(), 500);
    writeJSON(w, 200, *status);
  });
  m.Handle("GET /api/v1/radio/stream/{id}",
           [&radio](http::ResponseWriter& w, http::Request& r) { radio.streamRadio(w, r); });
  m.Handle("GET /api/v1/radio/logo",
           [&radio](http::ResponseWriter& w, http::Request& r) { radio.stationLogo(w, r); });
}

}  // namespace sumbra
