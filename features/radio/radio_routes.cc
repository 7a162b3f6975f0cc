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
#include "features/radio/radio_directory.h"
#include "features/radio/radio_logo.h"
#include "features/radio/radio_stations.h"
#include "features/radio/radio_tune.h"

namespace sumbra {
namespace {

// Any member may send these bodies: one that long is refused rather than held.
constexpr size_t kBodyLimit = size_t(1) << 20;

// RadioStations filters its rows by user_id, so requests without a user all address the rows of
// user 0.
int64_t userOf(const http::Request& r) {
  auto u = requestUser(r);
  return u ? u->id : 0;
}

// The flag starts false, which HideStation takes as showing the station again: it deletes the
// hidden row.
struct hideRequest {
  Station station;
  bool hidden = false;
};

// A missing or null station is let through and leaves out.station empty; the route then refuses it
// for having neither uuid nor url. A station that is there but does not decode fails the whole
// body.
bool decodeJSON(const Json& j, hideRequest& out) {
  JSONFields f(j);
  f.Get("hidden", out.hidden);
  const Json* station = f.Find("station");
  if (station != nullptr && !station->is_null() && !sumbra::decodeJSON(*station, out.station)) {
    return false;
  }
  // The result of reading "hidden" is not looked at above; a failure there comes out here.
  return f.ok();
}

// The favourites' ids in the order wanted, first to last. The list may be partial:
// ReorderFavoriteStations puts the favourites it does not name after the ones it does.
struct orderRequest {
  std::vector<int64_t> ids;
};

bool decodeJSON(const Json& j, orderRequest& out) { return JSONFields(j).Get("ids", out.ids).ok(); }

}  // namespace

// The handlers keep references to the services and the journal, so all of them must outlive the
// mux. Each handler reads its input, calls one service and turns a failure into a category, which
// decides the status.
void RegisterRadioRoutes(http::Mux& m, RadioDirectory& directory, RadioStations& stations,
                         RadioTuner& tuner, StationLogos& logos, Journal& journal) {
  m.Handle("GET /api/v1/radio/search", [&directory](http::ResponseWriter& w, http::Request& r) {
    // A page holds 50 stations by default and from 1 to 200 on request; the offset starts at 0 and
    // is bounded at 100000.
    auto found = directory.SearchStations(
        r.ctx, userOf(r), r.QueryValue("name"), r.QueryValue("country"), r.QueryValue("language"),
        r.QueryValue("tag"), r.QueryValue("order"), queryInt(r, "limit", 50, 1, 200),
        queryInt(r, "offset", 0, 0, 100000));
    // The search answers 502 for every failure, the database's included.
    if (!found) return replyError(w, everyFailureAs(found.error(), ErrorCategory::kUpstream));
    writeJSON(w, 200, *found);
  });
  m.Handle(
      "GET /api/v1/radio/facets/{kind}", [&directory](http::ResponseWriter& w, http::Request& r) {
        auto facets = directory.StationFacets(r.ctx, r.PathValue("kind"));
        if (!facets) {
          // The code has to be looked at before everyFailureAs gives the error its one category: a
          // list name the directory does not know is a 404, anything else a 502.
          const bool unknown = msg::Is(facets.error(), "radio.unknownList");
          return replyError(w, everyFailureAs(facets.error(), unknown ? ErrorCategory::kNotFound
                                                                      : ErrorCategory::kUpstream));
        }
        writeJSON(w, 200, *facets);
      });
  m.Handle("GET /api/v1/radio/favorites", [&stations](http::ResponseWriter& w, http::Request& r) {
    auto list = stations.FavoriteStations(r.ctx, userOf(r));
    if (!list) return replyError(w, failedAs(list.error(), ErrorCategory::kInternal));
    writeJSON(w, 200, *list);
  });
  m.Handle("POST /api/v1/radio/favorites",
           [&stations, &journal](http::ResponseWriter& w, http::Request& r) {
             Station station;
             // readJSON holds the writer and answers a bad body itself, so the handler only has to
             // return.
             if (!readJSON(w, r, station, kBodyLimit)) return;
             // The batch travels in the context: the addition must be given ctx, not r.ctx, for
             // its journal entry to come under this title.
             Ctx ctx = withBatch(r.ctx, journal,
                                 msg::Make("journal.radioAddedTitle", "Radio ajoutée aux favoris"),
                                 "manual");
             // A station that is already a favourite is no failure: the stored one comes back,
             // with 200 as for a new one.
             auto added = stations.AddFavoriteStation(ctx, userOf(r), std::move(station));
             // Every failure of an addition answers 400, the database's included.
             if (!added)
               return replyError(w, everyFailureAs(added.error(), ErrorCategory::kInvalid));
             writeJSON(w, 200, *added);
           });
  m.Handle("PUT /api/v1/radio/favorites/order",
           [&stations](http::ResponseWriter& w, http::Request& r) {
             orderRequest req;
             if (!readJSON(w, r, req, kBodyLimit)) return;
             // Ids that are not among the user's favourites have no effect, so the list is not
             // checked here.
             Status st = stations.ReorderFavoriteStations(r.ctx, userOf(r), req.ids);
             if (!st) return replyError(w, failedAs(st.error(), ErrorCategory::kInternal));
             w.WriteHeader(204);
           });
  m.Handle("DELETE /api/v1/radio/favorites/{id}",
           [&stations, &journal](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             Ctx ctx = withBatch(
                 r.ctx, journal,
                 msg::Make("journal.radioRemovedTitle", "Radio retirée des favoris"), "manual");
             // The user goes with the id, so the id of another user's favourite is answered as not
             // found and that favourite stays.
             Status st = stations.RemoveFavoriteStation(ctx, userOf(r), *id);
             if (!st) return replyError(w, failedAs(st.error(), ErrorCategory::kInternal));
             w.WriteHeader(204);
           });
  m.Handle("GET /api/v1/radio/hidden", [&stations](http::ResponseWriter& w, http::Request& r) {
    auto list = stations.HiddenStations(r.ctx, userOf(r));
    if (!list) return replyError(w, failedAs(list.error(), ErrorCategory::kInternal));
    writeJSON(w, 200, *list);
  });
  m.Handle("POST /api/v1/radio/hidden", [&stations](http::ResponseWriter& w, http::Request& r) {
    hideRequest req;
    if (!readJSON(w, r, req, kBodyLimit)) return;
    // Hidden stations are filed under their key, and without a uuid or a url nothing would tell
    // one station from another.
    if (req.station.uuid.empty() && req.station.url.empty()) {
      return replyError(w, msg::New("radio.noStation", "station sans identifiant ni adresse")
                               .As(ErrorCategory::kInvalid));
    }
    // Hiding and showing share this call. Showing a station that was not hidden succeeds too,
    // since deleting no row is no error.
    Status st = stations.HideStation(r.ctx, userOf(r), req.hidden, req.station);
    if (!st) return replyError(w, failedAs(st.error(), ErrorCategory::kInternal));
    w.WriteHeader(204);
  });
  m.Handle("POST /api/v1/radio/tune", [&tuner](http::ResponseWriter& w, http::Request& r) {
    Station station;
    if (!readJSON(w, r, station, kBodyLimit)) return;
    auto tuned = tuner.Tune(r.ctx, userOf(r), station);
    if (!tuned) {
      // A bad address is the caller's mistake and answers 400; other failures are put down to the
      // station, hence the upstream category below.
      if (msg::Is(tuned.error(), "radio.badURL")) {
        return replyError(w, everyFailureAs(tuned.error(), ErrorCategory::kInvalid));
      }
      return replyError(w, failedAs(tuned.error(), ErrorCategory::kUpstream));
    }
    writeJSON(w, 200, *tuned);
  });
  m.Handle("GET /api/v1/radio/tunings/{id}", [&tuner](http::ResponseWriter& w, http::Request& r) {
    // The tuning is asked for by the id in the path; no user id goes with it.
    auto status = tuner.TuningStatus(r.ctx, r.PathValue("id"));
    if (!status) return replyError(w, failedAs(status.error(), ErrorCategory::kInternal));
    writeJSON(w, 200, *status);
  });
  // The tuner is handed the writer itself, as the body is a stream and not one JSON value; nothing
  // may be written to w after it.
  m.Handle("GET /api/v1/radio/stream/{id}",
           [&tuner](http::ResponseWriter& w, http::Request& r) { tuner.streamRadio(w, r); });
  m.Handle("GET /api/v1/radio/logo",
           [&logos](http::ResponseWriter& w, http::Request& r) { logos.stationLogo(w, r); });
}

}  // namespace sumbra
