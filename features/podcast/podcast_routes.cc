// The podcast routes and the play positions of tracks. Every route is open
// to members; the user is the request's, 0 when there is none.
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

int64_t userOf(const http::Request& r) {
  auto u = requestUser(r);
  return u ? u->id : 0;
}

struct subscribeRequest {
  std::string feedUrl;
};

bool decodeJSON(const Json& j, subscribeRequest& out) {
  return JSONFields(j).Get("feedUrl", out.feedUrl).ok();
}

// The body decoded through kBodyLimit bytes; false, having answered 400
// "api.badJSON", otherwise.
template <typename T>
bool podcastBody(http::ResponseWriter& w, http::Request& r, T& out) {
  auto body = http::ReadBody(r, kBodyLimit);
  Result<Json> j =
      body ? ParseJSON(ValidUTF8(*body), JSONLimits{.max_depth = 64, .max_values = kBodyLimit / 2})
           : Result<Json>(body.error());
  if (!j || !decodeJSON(*j, out)) {
    writeError(w, 400, ErrBadJSON());
    return false;
  }
  return true;
}

// Not found (and what wraps it) answers 404, the rest `other`.
void replyStatus(http::ResponseWriter& w, const Error& err, int other) {
  ErrorCategory c = err.Category();
  if (c == ErrorCategory::kNotFound) return writeError(w, 404, err);
  if (c == ErrorCategory::kNotBuilt) return writeError(w, 501, err);
  writeError(w, other, err);
}

}  // namespace

void RegisterPodcastRoutes(http::Mux& m, Podcasts& podcasts) {
  m.Handle("GET /api/v1/podcasts", [&podcasts](http::ResponseWriter& w, http::Request& r) {
    std::string refresh = r.QueryValue("refresh");
    auto list = refresh == "1" ? podcasts.RefreshPodcasts(r.ctx, userOf(r), std::chrono::hours(1))
                : refresh == "force"
                    ? podcasts.RefreshPodcasts(r.ctx, userOf(r), std::chrono::seconds(0))
                    : podcasts.List(r.ctx, userOf(r));
    if (!list) return replyStatus(w, list.error(), 500);
    writeJSON(w, 200, *list);
  });
  m.Handle("POST /api/v1/podcasts", [&podcasts](http::ResponseWriter& w, http::Request& r) {
    subscribeRequest req;
    if (!podcastBody(w, r, req)) return;
    auto sub = podcasts.Subscribe(r.ctx, userOf(r), req.feedUrl);
    if (!sub) {
      if (msg::Is(sub.error(), "podcast.badURL")) return writeError(w, 400, sub.error());
      return writeError(w, 502, sub.error());
    }
    // An existing subscription is as much an answer as a new one: never 201.
    writeJSON(w, 200, *sub);
  });
  m.Handle("GET /api/v1/podcasts/search", notBuilt);
  m.Handle("GET /api/v1/podcasts/episodes", notBuilt);
  m.Handle("GET /api/v1/podcasts/episodes/{id}", notBuilt);
  m.Handle("PUT /api/v1/podcasts/episodes/{id}/progress", notBuilt);
  m.Handle("GET /api/v1/podcasts/episodes/{id}/chapters", notBuilt);
  m.Handle("GET /api/v1/podcasts/episodes/{id}/stream", notBuilt);
  m.Handle("GET /api/v1/podcasts/{id}", [&podcasts](http::ResponseWriter& w, http::Request& r) {
    auto id = pathID(r);
    if (!id) return writeError(w, 400, id.error());
    auto p = podcasts.podcast(r.ctx, userOf(r), *id);
    if (!p) return replyStatus(w, p.error(), 500);
    writeJSON(w, 200, *p);
  });
  m.Handle("POST /api/v1/podcasts/{id}/refresh",
           [&podcasts](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return writeError(w, 400, id.error());
             // A failing feed is no failure here: it comes back in the podcast.
             auto p = podcasts.RefreshPodcast(r.ctx, userOf(r), *id);
             if (!p) return replyStatus(w, p.error(), 500);
             writeJSON(w, 200, *p);
           });
  m.Handle("POST /api/v1/podcasts/{id}/played", notBuilt);
  m.Handle("DELETE /api/v1/podcasts/{id}", [&podcasts](http::ResponseWriter& w, http::Request& r) {
    auto id = pathID(r);
    if (!id) return writeError(w, 400, id.error());
    Status st = podcasts.Unsubscribe(r.ctx, userOf(r), *id);
    if (!st) return replyStatus(w, st.error(), 500);
    w.WriteHeader(204);
  });
  m.Handle("GET /api/v1/tracks/{id}/position", notBuilt);
  m.Handle("PUT /api/v1/tracks/{id}/position", notBuilt);
}

}  // namespace sumbra
