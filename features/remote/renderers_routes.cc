// The renderer routes and, after them, the queue routes.
#include "core/base/io.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/accounts/auth.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {

namespace {

// The renderer and queue routes read bodies up to 4 MiB: a 40,000-entry
// queue with its original order fits.
constexpr size_t kRendererBodyLimit = size_t(4) << 20;

// Carries three ways to play, and the play route picks one in a fixed order: a non-empty Tuning,
// then an EpisodeID above 0, then TrackID. With {"tuning":"x","trackId":7} the station plays and
// the track is ignored. Position is passed on for a track or an episode, not for a station.
struct playOnRequest {
  int64_t TrackID = 0;
  double Position = 0;
  std::string Tuning;
  int64_t EpisodeID = 0;
};

// One overload per body type: readBody calls decodeJSON unqualified, so the type of its out
// argument selects the fields to read. An overload has to stay in the namespace of its body type
// to be found, even when it is declared after readBody.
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
    // The test is <= so that a body of exactly 4,194,304 bytes gets one more read, which meets
    // either the end or an extra byte. With 4,194,305 bytes the loop stops and the size check
    // below refuses the body. At most one 16 KiB buffer is held beyond the limit, however long the
    // body is.
    while (body.size() <= kRendererBodyLimit) {
      auto rr = r.body->Read(std::span(buf, sizeof buf));
      // The bytes are kept before the error is looked at, because a read may hand over its last
      // bytes together with the end of the stream.
      body.append(reinterpret_cast<const char*>(buf), rr.n);
      if (rr.err) {
        if (Is(rr.err, io::Eof())) break;
        return rr.err;
      }
    }
  }
  if (body.size() > kRendererBodyLimit) return ErrBadJSON();
  // Bounds the parsed tree as well as the text, since small values cost far more memory once
  // parsed. The count is 2,097,152, that is 4 MiB at two bytes a value, as in a long array of
  // "1,".
  constexpr JSONLimits kTree{.max_depth = 64, .max_values = kRendererBodyLimit / 2};
  return ParseFirstJSON(ValidUTF8(body), kTree);
}

struct seekRequest {
  // A body without a position keeps this 0, so the seek goes to the start.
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
// The level is required: a body that misspells it must not mute a room.
bool decodeJSON(const Json& j, volumeRequest& out) {
  // Optional, so that an absent key differs from a level of 0: {"volume":0} is accepted and passes
  // 0 on, while {"volum":30} leaves it empty and the body is refused.
  std::optional<int64_t> level;
  JSONFields f(j);
  f.Get("volume", level);
  if (!f.ok() || !level) return false;
  out.Volume = *level;
  return true;
}

struct groupRequest {
  std::vector<std::string> Members;
};
bool decodeJSON(const Json& j, groupRequest& out) {
  JSONFields f(j);
  f.Get("members", out.Members);
  return f.ok();
}

// Ends a request whose operation has nothing to return: 204 without a body on success, otherwise
// the error under the status rendererErrorStatus gives it. It writes the whole response, so a
// handler calls it last.
void answer(http::ResponseWriter& w, const Status& st) {
  if (!st) return writeError(w, rendererErrorStatus(st.error()), st.error());
  w.WriteHeader(204);
}

// On false the error reply is already written, and the caller must return without touching w. A
// failed read, an oversized body, malformed JSON and a field that does not decode all get the same
// ErrBadJSON reply. out may then be partly filled.
template <typename T>
bool readBody(http::ResponseWriter& w, http::Request& r, T& out) {
  Result<Json> j = readLimitedJSON(r);
  if (!j || !decodeJSON(*j, out)) {
    replyError(w, ErrBadJSON());
    return false;
  }
  return true;
}

// ---- The queue routes

// The body of jump, remove and move.
struct queueEntryBody {
  int64_t Index = 0;
  int64_t TrackID = 0;
  // Read by the move route alone; jump and remove ignore it.
  int64_t To = 0;
};
bool decodeJSON(const Json& j, queueEntryBody& out) {
  JSONFields f(j);
  f.Get("index", out.Index).Get("trackId", out.TrackID).Get("to", out.To);
  return f.ok();
}

// Next and previous: any JSON body is read and ignored.
struct queueNoBody {};
// Accepts any value, but readBody has parsed the body by then, so one that is not JSON is still
// refused.
bool decodeJSON(const Json&, queueNoBody&) { return true; }

struct queueInsertBody {
  std::vector<int64_t> Tracks;
  std::string At;
  bool Play = false;
};
bool decodeJSON(const Json& j, queueInsertBody& out) {
  JSONFields f(j);
  f.Get("tracks", out.Tracks).Get("at", out.At).Get("play", out.Play);
  return f.ok();
}

// A key that is present applies, even false or empty.
struct queueModeBody {
  std::optional<bool> Shuffle;
  std::optional<std::string> Repeat;
};
bool decodeJSON(const Json& j, queueModeBody& out) {
  JSONFields f(j);
  f.Get("shuffle", out.Shuffle).Get("repeat", out.Repeat);
  return f.ok();
}

// The handler of every queue route that changes something: a declared body
// (or one of unknown length) is decoded before anything moves; a request
// without one runs with the zero body.
template <typename Body, typename Op>
http::Handler queueHandler(Op op) {
  // op is copied into the handler, which outlives this call; the queues that op refers to are not
  // copied.
  return [op](http::ResponseWriter& w, http::Request& r) {
    Body body{};
    if (r.content_length != 0 && !readBody(w, r, body)) return;
    answer(w, op(r.ctx, r.PathValue("rid"), body));
  };
}

// The handlers keep a reference to queues, which must outlive the last request m serves.
void RegisterQueueRoutes(http::Mux& m, RendererQueues& queues) {
  using Rid = const std::string&;
  m.Handle("GET /api/v1/renderers/queues", [&queues](http::ResponseWriter& w, http::Request&) {
    Json out = Json::array();
    for (const QueueState& q : queues.Queues()) out.push_back(q);
    writeJSON(w, 200, out);
  });
  m.Handle(
      "GET /api/v1/renderers/{rid}/queue", [&queues](http::ResponseWriter& w, http::Request& r) {
        if (r.QueryValue("tracks") == "1") {
          // A long queue's tracks run to tens of MB: they go out as read.
          JSONStream out(w, 200);
          Status st = queues.WriteQueue(r.ctx, r.PathValue("rid"),
                                        [&](std::string_view part) { return out.Write(part); });
          // An error can only change the status while nothing has been sent. Once a part is out,
          // the 200 stands, so a later failure just ends the answer without End().
          if (!st && !out.started()) {
            return writeError(w, rendererErrorStatus(st.error()), st.error());
          }
          if (st) out.End();
          return;
        }
        auto q = queues.Queue(r.ctx, r.PathValue("rid"), false);
        if (!q) return writeError(w, rendererErrorStatus(q.error()), q.error());
        writeJSON(w, 200, Json(*q));
      });
  m.Handle("PUT /api/v1/renderers/{rid}/queue",
           queueHandler<QueueRequest>([&queues](const Ctx& ctx, Rid rid, QueueRequest& b) {
             return queues.StartQueue(ctx, rid, b);
           }));
  m.Handle("POST /api/v1/renderers/{rid}/queue/jump",
           queueHandler<queueEntryBody>([&queues](const Ctx& ctx, Rid rid, queueEntryBody& b) {
             return queues.QueueJump(ctx, rid, b.Index, b.TrackID);
           }));
  m.Handle("POST /api/v1/renderers/{rid}/queue/remove",
           queueHandler<queueEntryBody>([&queues](const Ctx& ctx, Rid rid, queueEntryBody& b) {
             return queues.QueueRemove(ctx, rid, b.Index, b.TrackID);
           }));
  m.Handle("POST /api/v1/renderers/{rid}/queue/move",
           queueHandler<queueEntryBody>([&queues](const Ctx& ctx, Rid rid, queueEntryBody& b) {
             return queues.QueueMove(ctx, rid, b.Index, b.TrackID, b.To);
           }));
  m.Handle("POST /api/v1/renderers/{rid}/queue/next",
           queueHandler<queueNoBody>([&queues](const Ctx& ctx, Rid rid, queueNoBody&) {
             return queues.QueueStep(ctx, rid, +1);
           }));
  m.Handle("POST /api/v1/renderers/{rid}/queue/previous",
           queueHandler<queueNoBody>([&queues](const Ctx& ctx, Rid rid, queueNoBody&) {
             return queues.QueueStep(ctx, rid, -1);
           }));
  m.Handle("POST /api/v1/renderers/{rid}/queue/insert",
           queueHandler<queueInsertBody>([&queues](const Ctx& ctx, Rid rid, queueInsertBody& b) {
             return queues.QueueInsert(ctx, rid, b.Tracks, b.Play, b.At);
           }));
  m.Handle("POST /api/v1/renderers/{rid}/queue/mode",
           queueHandler<queueModeBody>([&queues](const Ctx& ctx, Rid rid, queueModeBody& b) {
             return queues.QueueMode(ctx, rid, b.Shuffle, b.Repeat);
           }));
}

}  // namespace

// Wrapped errors match too, and the first match decides. Anything unlisted becomes kUpstream, even
// an error that arrives with another category, such as "lan.none"; the listing route therefore
// sets its own category instead of calling this.
int rendererErrorStatus(const Error& err) {
  // A renderer's failure is the device's unless it is one of these errors
  // (or wraps one): a category another layer gave is not the renderer's.
  ErrorCategory c = Is(err, ErrBadJSON()) || Is(err, ErrQueueTooLong()) ? ErrorCategory::kInvalid
                    : Is(err, ErrNotBuilt())                            ? ErrorCategory::kNotBuilt
                    : Is(err, msg::NotFound())                          ? ErrorCategory::kNotFound
                                                                        : ErrorCategory::kUpstream;
  return errorStatus(everyFailureAs(err, c));
}

// The handlers hold references into renderers, which must outlive m's last request. episodes is
// copied and may be empty.
void RegisterRendererRoutes(http::Mux& m, Renderers& renderers, PlayEpisodeFn episodes) {
  RendererRegistry& registry = renderers.registry();
  RemotePlayer& player = renderers.player();
  m.Handle("GET /api/v1/renderers", [&registry](http::ResponseWriter& w, http::Request& r) {
    // Only "1" forces a new search; otherwise a listing less than a minute old is returned as it
    // is.
    auto list = registry.List(r.ctx, r.QueryValue("refresh") == "1");
    // The list fails only without a local network, which may come back.
    if (!list) return replyError(w, everyFailureAs(list.error(), ErrorCategory::kUnavailable));
    Json out = Json::array();
    for (const Renderer& x : *list) out.push_back(x);
    writeJSON(w, 200, out);
  });
  m.Handle("PUT /api/v1/renderers/hints", [&registry](http::ResponseWriter& w, http::Request& r) {
    RendererHints hints;
    if (!readJSON(w, r, hints)) return;
    // Both lists are replaced whole: a body that names only "dlna" clears the cast hints.
    registry.SetRendererHints(std::move(hints.DLNA), std::move(hints.Cast));
    w.WriteHeader(204);
  });
  m.Handle("POST /api/v1/renderers/{rid}/play", [&player, episodes](http::ResponseWriter& w,
                                                                    http::Request& r) {
    playOnRequest req;
    if (!readBody(w, r, req)) return;
    std::string rid = r.PathValue("rid");
    Status st = Ok();
    if (!req.Tuning.empty()) {
      st = player.PlayStationOn(r.ctx, rid, req.Tuning);
    } else if (req.EpisodeID > 0) {
      auto user = requestUser(r);
      // A request without a user passes id 0. With no episode function the error is ErrNotBuilt,
      // which rendererErrorStatus maps to kNotBuilt rather than to a device failure.
      st = episodes ? episodes(r.ctx, rid, user ? user->id : 0, req.EpisodeID, req.Position)
                    : Status(ErrNotBuilt());
    } else {
      st = player.PlayOn(r.ctx, rid, req.TrackID, req.Position);
    }
    if (!st) return writeError(w, rendererErrorStatus(st.error()), st.error());
    w.WriteHeader(204);
  });
  for (const char* command : {"pause", "resume", "stop"}) {
    // command is captured by value: the loop variable is gone when a request arrives, but the
    // string literal it points to lasts as long as the program.
    m.Handle(std::string("POST /api/v1/renderers/{rid}/") + command,
             [&player, command](http::ResponseWriter& w, http::Request& r) {
               answer(w, player.RemoteCommand(r.ctx, r.PathValue("rid"), command));
             });
  }
  m.Handle("POST /api/v1/renderers/{rid}/seek",
           [&player](http::ResponseWriter& w, http::Request& r) {
             seekRequest req;
             if (!readBody(w, r, req)) return;
             answer(w, player.RemoteSeek(r.ctx, r.PathValue("rid"), req.Position));
           });
  m.Handle("POST /api/v1/renderers/{rid}/volume",
           [&player](http::ResponseWriter& w, http::Request& r) {
             volumeRequest req;
             if (!readBody(w, r, req)) return;
             answer(w, player.RemoteVolume(r.ctx, r.PathValue("rid"), req.Volume));
           });
  m.Handle("POST /api/v1/renderers/{rid}/group",
           [&player](http::ResponseWriter& w, http::Request& r) {
             groupRequest req;
             if (!readBody(w, r, req)) return;
             answer(w, player.SetRemoteGroup(r.ctx, r.PathValue("rid"), req.Members));
           });
  m.Handle("GET /api/v1/renderers/{rid}/status",
           [&player](http::ResponseWriter& w, http::Request& r) {
             auto st = player.RemoteStatus(r.ctx, r.PathValue("rid"));
             if (!st) return writeError(w, rendererErrorStatus(st.error()), st.error());
             writeJSON(w, 200, Json(*st));
           });
  RegisterQueueRoutes(m, renderers.queues());
}

}  // namespace sumbra
