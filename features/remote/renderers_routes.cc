// The renderer routes and, after them, the queue routes.
#include "core/base/io.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

// The renderer and queue routes read bodies up to 4 MiB: a 40,000-entry
// queue with its original order fits.
constexpr size_t kRendererBodyLimit = size_t(4) << 20;

struct playOnRequest {
  int64_t TrackID = 0;
  double Position = 0;
  std::string Tuning;
  int64_t EpisodeID = 0;
};

bool decodeJSON(const Json& j, playOnRequest& out) {
  JSONFields f(j);
  f.Get("trackId", out.TrackID)
      .Get("position", out.Position)
      .Get("tuning", out.Tuning)
      .Get("episodeId", out.EpisodeID);
  return f.ok();
}

// One JSON value of at most kRendererBodyLimit bytes; a longer body is
// refused whole rather than cut.
Result<Json> readLimitedJSON(http::Request& r) {
  std::string body;
  if (r.body) {
    uint8_t buf[16 * 1024];
    while (body.size() <= kRendererBodyLimit) {
      auto rr = r.body->Read(std::span(buf, sizeof buf));
      body.append(reinterpret_cast<const char*>(buf), rr.n);
      if (rr.err) {
        if (Is(rr.err, io::Eof())) break;
        return rr.err;
      }
    }
  }
  if (body.size() > kRendererBodyLimit) return ErrBadJSON();
  constexpr JSONLimits kTree{.max_depth = 64, .max_values = kRendererBodyLimit / 2};
  return ParseFirstJSON(ValidUTF8(body), kTree);
}

struct seekRequest {
  double Position = 0;
};
bool decodeJSON(const Json& j, seekRequest& out) {
  JSONFields f(j);
  f.Get("position", out.Position);
  return f.ok();
}

struct volumeRequest {
  int64_t Volume = 0;
};
bool decodeJSON(const Json& j, volumeRequest& out) {
  JSONFields f(j);
  f.Get("volume", out.Volume);
  return f.ok();
}

struct groupRequest {
  std::vector<std::string> Members;
};
bool decodeJSON(const Json& j, groupRequest& out) {
  JSONFields f(j);
  f.Get("members", out.Members);
  return f.ok();
}

void answer(http::ResponseWriter& w, const Status& st) {
  if (!st) return writeError(w, rendererErrorStatus(st.error()), st.error());
  w.WriteHeader(204);
}

template <typename T>
bool readBody(http::ResponseWriter& w, http::Request& r, T& out) {
  Result<Json> j = readLimitedJSON(r);
  if (!j || !decodeJSON(*j, out)) {
    writeError(w, 400, ErrBadJSON());
    return false;
  }
  return true;
}

void RegisterQueueRoutes(http::Mux& m) {
  m.Handle("GET /api/v1/renderers/queues", notBuilt);
  m.Handle("GET /api/v1/renderers/{rid}/queue", notBuilt);
  m.Handle("PUT /api/v1/renderers/{rid}/queue", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/jump", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/remove", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/move", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/next", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/previous", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/insert", notBuilt);
  m.Handle("POST /api/v1/renderers/{rid}/queue/mode", notBuilt);
}

}  // namespace

int rendererErrorStatus(const Error& err) {
  if (Is(err, ErrBadJSON())) return 400;
  if (Is(err, ErrNotBuilt())) return 501;
  if (Is(err, msg::NotFound())) return 404;
  return 502;
}

void RegisterRendererRoutes(http::Mux& m, Renderers& renderers) {
  m.Handle("GET /api/v1/renderers", [&renderers](http::ResponseWriter& w, http::Request& r) {
    auto list = renderers.List(r.ctx, r.QueryValue("refresh") == "1");
    if (!list) return writeError(w, 503, list.error());
    Json out = Json::array();
    for (const Renderer& x : *list) out.push_back(x);
    writeJSON(w, 200, out);
  });
  m.Handle("PUT /api/v1/renderers/hints", [&renderers](http::ResponseWriter& w, http::Request& r) {
    RendererHints hints;
    if (!readJSON(w, r, hints)) return;
    renderers.SetRendererHints(std::move(hints.DLNA), std::move(hints.Cast));
    w.WriteHeader(204);
  });
  m.Handle("POST /api/v1/renderers/{rid}/play",
           [&renderers](http::ResponseWriter& w, http::Request& r) {
             playOnRequest req;
             if (!readBody(w, r, req)) return;
             std::string rid = r.PathValue("rid");
             Status st = Ok();
             if (!req.Tuning.empty()) {
               st = renderers.PlayStationOn(r.ctx, rid, req.Tuning);
             } else if (req.EpisodeID > 0) {
               st = ErrNotBuilt();  // episodes play once podcasts can relay them
             } else {
               st = renderers.PlayOn(r.ctx, rid, req.TrackID, req.Position);
             }
             if (!st) return writeError(w, rendererErrorStatus(st.error()), st.error());
             w.WriteHeader(204);
           });
  for (const char* command : {"pause", "resume", "stop"}) {
    m.Handle(std::string("POST /api/v1/renderers/{rid}/") + command,
             [&renderers, command](http::ResponseWriter& w, http::Request& r) {
               answer(w, renderers.RemoteCommand(r.ctx, r.PathValue("rid"), command));
             });
  }
  m.Handle("POST /api/v1/renderers/{rid}/seek",
           [&renderers](http::ResponseWriter& w, http::Request& r) {
             seekRequest req;
             if (!readBody(w, r, req)) return;
             answer(w, renderers.RemoteSeek(r.ctx, r.PathValue("rid"), req.Position));
           });
  m.Handle("POST /api/v1/renderers/{rid}/volume",
           [&renderers](http::ResponseWriter& w, http::Request& r) {
             volumeRequest req;
             if (!readBody(w, r, req)) return;
             answer(w, renderers.RemoteVolume(r.ctx, r.PathValue("rid"), req.Volume));
           });
  m.Handle("POST /api/v1/renderers/{rid}/group",
           [&renderers](http::ResponseWriter& w, http::Request& r) {
             groupRequest req;
             if (!readBody(w, r, req)) return;
             answer(w, renderers.SetRemoteGroup(r.ctx, r.PathValue("rid"), req.Members));
           });
  m.Handle("GET /api/v1/renderers/{rid}/status",
           [&renderers](http::ResponseWriter& w, http::Request& r) {
             auto st = renderers.RemoteStatus(r.ctx, r.PathValue("rid"));
             if (!st) return writeError(w, rendererErrorStatus(st.error()), st.error());
             writeJSON(w, 200, Json(*st));
           });
  RegisterQueueRoutes(m);
}

}  // namespace sumbra
