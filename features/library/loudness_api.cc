// The gain and problem-note operations and their routes.
#include <charconv>

#include "core/base/json.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/library/library.h"
#include "features/library/loudness.h"
#include "features/model.h"

namespace sumbra {
namespace {

struct GainBody {
  double gainDb = 0;
};
bool decodeJSON(const Json& j, GainBody& b) { return JSONFields(j).Get("gainDb", b.gainDb).ok(); }

struct ProblemBody {
  std::string problem;
};
bool decodeJSON(const Json& j, ProblemBody& b) {
  return JSONFields(j).Get("problem", b.problem).ok();
}

// The track id of the path; a text that is no decimal 64-bit integer gives
// the number parser's own error.
Result<int64_t> TrackID(const http::Request& r) { return parseInt64(r.PathValue("id")); }

}  // namespace

Loudness::Loudness(sqlite::DB& db, Libraries& libraries) : db_(db), libraries_(libraries) {}

Status Loudness::SetTrackGain(const Ctx& ctx, int64_t id, double gain) {
  if (!validGainDB(gain)) return ErrGainInvalid();
  auto r = db_.Exec(
      "UPDATE tracks SET gain_db = ?, gain_source = 'analysis' WHERE id = ? AND gain_source <> "
      "'tag'",
      gain, id);
  if (!r) return r.error();
  if (r->changes > 0) return Ok();
  // No row changed: either there is no such track, or its gain came from
  // its tags and stays.
  if (auto t = libraries_.Track(ctx, id); !t) return t.error();
  return Ok();
}

Status Loudness::SetTrackProblem(const Ctx&, int64_t id, std::string_view note) {
  auto r = db_.Exec("UPDATE tracks SET problem = ? WHERE id = ?", clipProblem(note), id);
  if (!r) return r.error();
  if (r->changes == 0) return msg::NotFound();
  return Ok();
}

void RegisterLoudnessRoutes(http::Mux& m, Loudness& loudness) {
  m.Handle("PUT /api/v1/tracks/{id}/gain", [&loudness](http::ResponseWriter& w, http::Request& r) {
    auto id = TrackID(r);
    if (!id) return replyError(w, id.error());
    GainBody b;
    if (!readJSON(w, r, b)) return;
    if (Status st = loudness.SetTrackGain(r.ctx, *id, b.gainDb); !st) {
      // A gain out of bounds is refused; any other failure is a missing track.
      const bool invalid = Is(st.error(), ErrGainInvalid());
      return replyError(w, everyFailureAs(st.error(), invalid ? ErrorCategory::kInvalid
                                                              : ErrorCategory::kNotFound));
    }
    w.WriteHeader(204);
  });
  m.Handle("PUT /api/v1/tracks/{id}/problem",
           [&loudness](http::ResponseWriter& w, http::Request& r) {
             auto id = TrackID(r);
             if (!id) return replyError(w, id.error());
             ProblemBody b;
             if (!readJSON(w, r, b)) return;
             Reply(w, loudness.SetTrackProblem(r.ctx, *id, b.problem));
           });
}

}  // namespace sumbra
