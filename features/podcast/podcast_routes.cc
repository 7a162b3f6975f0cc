// The podcast routes and the play positions of tracks. Every route is open
// to members; the user is the request's, 0 when there is none.
#include <cstdint>
#include <optional>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/accounts/auth.h"
#include "features/model.h"
#include "features/podcast/podcast.h"

namespace sumbra {
namespace {

// Any member may send these bodies: one that long is refused rather than held.
constexpr size_t kBodyLimit = size_t(1) << 20;

// A request without a user is not refused here. It acts as user 0, an owner id like any other,
// whose podcasts and positions are kept apart from those of the members.
int64_t userOf(const http::Request& r) {
  auto u = requestUser(r);
  return u ? u->id : 0;
}

struct subscribeRequest {
  std::string feedUrl;
};

// One of several overloads told apart by the type they fill. False means that the body does not
// fit that type.
bool decodeJSON(const Json& j, subscribeRequest& out) {
  return JSONFields(j).Get("feedUrl", out.feedUrl).ok();
}

// A progress report: absent and null both mean "not given".
struct progressRequest {
  // Optional because 0 is a real position, the start of the episode, and must not be confused with
  // a report that gives none.
  std::optional<double> position;
  double duration = 0;
  // Three states: marked as played, marked as not played, or left out of the report.
  std::optional<bool> played;
};

// The position is read by hand, so that null counts as absent while another type still fails.
// {"position":null,"played":true} leaves the position unset and goes on; {"position":"12"} is
// refused. Whole numbers are accepted and become doubles.
bool decodeJSON(const Json& j, progressRequest& out) {
  JSONFields f(j);
  f.Get("duration", out.duration).Get("played", out.played);
  if (const Json* p = f.Find("position"); p != nullptr && !p->is_null()) {
    if (!p->is_number()) return false;
    out.position = p->get<double>();
  }
  return f.ok();
}

struct playedRequest {
  bool played = false;
};

bool decodeJSON(const Json& j, playedRequest& out) {
  return JSONFields(j).Get("played", out.played).ok();
}

struct positionBody {
  double position = 0;
};

bool decodeJSON(const Json& j, positionBody& out) {
  return JSONFields(j).Get("position", out.position).ok();
}

}  // namespace

// The handlers keep references to both objects, so these must outlive the mux. A handler reads the
// path's id first, then the body if there is one, and returns at the first failure, so a bad id is
// answered without reading the body. When readJSON returns false it has already answered, and
// nothing more may be written.
void RegisterPodcastRoutes(http::Mux& m, Podcasts& podcasts, PodcastEpisodes& episodes) {
  m.Handle("GET /api/v1/podcasts", [&podcasts](http::ResponseWriter& w, http::Request& r) {
    std::string refresh = r.QueryValue("refresh");
    // "1" hands RefreshPodcasts one hour and "force" hands it zero. Any other value, such as
    // "true", gets the plain list without a refresh and without an error.
    auto list = refresh == "1" ? podcasts.RefreshPodcasts(r.ctx, userOf(r), std::chrono::hours(1))
                : refresh == "force"
                    ? podcasts.RefreshPodcasts(r.ctx, userOf(r), std::chrono::seconds(0))
                    : podcasts.List(r.ctx, userOf(r));
    if (!list) return replyError(w, failedAs(list.error(), ErrorCategory::kInternal));
    writeJSON(w, 200, *list);
  });
  m.Handle("POST /api/v1/podcasts", [&podcasts](http::ResponseWriter& w, http::Request& r) {
    subscribeRequest req;
    if (!readJSON(w, r, req, kBodyLimit)) return;
    auto sub = podcasts.Subscribe(r.ctx, userOf(r), req.feedUrl);
    if (!sub) {
      // A feed that cannot be subscribed to is the feed host's failure, even
      // when it is missing or the database's.
      const bool badURL = msg::Is(sub.error(), "podcast.badURL");
      // everyFailureAs overrides the category the error already has, which failedAs would not do.
      // Only an address that is itself wrong is put down to the client.
      return replyError(w, everyFailureAs(sub.error(), badURL ? ErrorCategory::kInvalid
                                                              : ErrorCategory::kUpstream));
    }
    // An existing subscription is as much an answer as a new one: never 201.
    writeJSON(w, 200, *sub);
  });
  // This path also fits "GET /api/v1/podcasts/{id}" below. It works because the mux prefers the
  // literal segment; otherwise "search" would be taken for an id and refused as invalid.
  m.Handle("GET /api/v1/podcasts/search", [&podcasts](http::ResponseWriter& w, http::Request& r) {
    // The catalogue is an outside party: every failure is 502.
    auto list =
        podcasts.SearchPodcasts(r.ctx, userOf(r), r.QueryValue("term"), r.QueryValue("country"));
    if (!list) return replyError(w, everyFailureAs(list.error(), ErrorCategory::kUpstream));
    writeJSON(w, 200, *list);
  });
  m.Handle("GET /api/v1/podcasts/episodes", [&episodes](http::ResponseWriter& w, http::Request& r) {
    // The largest signed 32-bit number, used as the upper bound for the podcast's id and for the
    // offset.
    constexpr int64_t kMaxID = 2147483647;
    // 0 stands for every podcast of the user, a negative id too.
    int64_t podcast = queryInt(r, "podcast", 0, 0, kMaxID);
    // The last three arguments are the default and the two bounds: 200 episodes when the client
    // names no limit, and between 1 and 5000 in one answer.
    int64_t limit = queryInt(r, "limit", 200, 1, 5000);
    int64_t offset = queryInt(r, "offset", 0, 0, kMaxID);
    auto list = episodes.Episodes(r.ctx, userOf(r), podcast, r.QueryValue("only"), limit, offset);
    if (!list) return replyError(w, failedAs(list.error(), ErrorCategory::kInternal));
    writeJSON(w, 200, *list);
  });
  m.Handle("GET /api/v1/podcasts/episodes/{id}",
           [&episodes](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             // The error of pathID is sent as it is: an id such as "x" is the client's mistake,
             // answered with 400, and needs no category from here.
             if (!id) return replyError(w, id.error());
             auto e = episodes.episode(r.ctx, userOf(r), *id);
             if (!e) return replyError(w, failedAs(e.error(), ErrorCategory::kInternal));
             writeJSON(w, 200, *e);
           });
  m.Handle("PUT /api/v1/podcasts/episodes/{id}/progress",
           [&episodes](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             progressRequest req;
             if (!readJSON(w, r, req, kBodyLimit)) return;
             // The call gives back the episode, so the client sees the resulting state without
             // asking again. Position and played go through as optionals, which lets
             // SetEpisodeProgress tell a value that was not given from 0 or false.
             auto e = episodes.SetEpisodeProgress(r.ctx, userOf(r), *id, req.position, req.played,
                                                  req.duration);
             if (!e) return replyError(w, failedAs(e.error(), ErrorCategory::kInternal));
             writeJSON(w, 200, *e);
           });
  m.Handle("GET /api/v1/podcasts/episodes/{id}/chapters",
           [&episodes](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             // The chapters host is an outside party: its failures are 502.
             auto list = episodes.EpisodeChapters(r.ctx, userOf(r), *id);
             if (!list) return replyError(w, failedAs(list.error(), ErrorCategory::kUpstream));
             writeJSON(w, 200, *list);
           });
  // streamEpisode writes the whole answer itself, errors included, because the status and headers
  // depend on the media host and the body goes out while it is still arriving. HEAD requests for
  // this path come here too.
  m.Handle(
      "GET /api/v1/podcasts/episodes/{id}/stream",
      [&episodes](http::ResponseWriter& w, http::Request& r) { episodes.streamEpisode(w, r); });
  m.Handle("GET /api/v1/podcasts/{id}", [&podcasts](http::ResponseWriter& w, http::Request& r) {
    auto id = pathID(r);
    if (!id) return replyError(w, id.error());
    auto p = podcasts.podcast(r.ctx, userOf(r), *id);
    if (!p) return replyError(w, failedAs(p.error(), ErrorCategory::kInternal));
    writeJSON(w, 200, *p);
  });
  m.Handle("POST /api/v1/podcasts/{id}/refresh",
           [&podcasts](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             // A failing feed is no failure here: it comes back in the podcast.
             auto p = podcasts.RefreshPodcast(r.ctx, userOf(r), *id);
             // What is left to fail here concerns the podcast itself, for example an id the user
             // does not have.
             if (!p) return replyError(w, failedAs(p.error(), ErrorCategory::kInternal));
             writeJSON(w, 200, *p);
           });
  m.Handle("POST /api/v1/podcasts/{id}/played",
           [&episodes](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             playedRequest req;
             if (!readJSON(w, r, req, kBodyLimit)) return;
             Status st = episodes.MarkPodcastPlayed(r.ctx, userOf(r), *id, req.played);
             if (!st) return replyError(w, failedAs(st.error(), ErrorCategory::kInternal));
             // Success has no body, so the client must not try to parse one.
             w.WriteHeader(204);
           });
  m.Handle("DELETE /api/v1/podcasts/{id}", [&podcasts](http::ResponseWriter& w, http::Request& r) {
    auto id = pathID(r);
    if (!id) return replyError(w, id.error());
    Status st = podcasts.Unsubscribe(r.ctx, userOf(r), *id);
    if (!st) return replyError(w, failedAs(st.error(), ErrorCategory::kInternal));
    w.WriteHeader(204);
  });
  m.Handle("GET /api/v1/tracks/{id}/position",
           [&episodes](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             auto at = episodes.TrackPosition(r.ctx, userOf(r), *id);
             if (!at) return replyError(w, failedAs(at.error(), ErrorCategory::kInternal));
             // An object of the same shape as the body the PUT below takes, such as
             // {"position":12.5}, so a client can send back what it has read.
             Json j = Json::object();
             j["position"] = secondsJSON(*at);
             writeJSON(w, 200, j);
           });
  m.Handle("PUT /api/v1/tracks/{id}/position",
           [&episodes](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             positionBody req;
             if (!readJSON(w, r, req, kBodyLimit)) return;
             // The position is handed on as received; no range is checked in this handler.
             Status st = episodes.SetTrackPosition(r.ctx, userOf(r), *id, req.position);
             if (!st) return replyError(w, failedAs(st.error(), ErrorCategory::kInternal));
             w.WriteHeader(204);
           });
}

}  // namespace sumbra
