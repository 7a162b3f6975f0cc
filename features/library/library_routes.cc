// The library routes, the track list and one track.
#include <climits>

#include "core/base/json.h"
#include "core/http/mux.h"
#include "features/library/library.h"
#include "features/model.h"

namespace sumbra {

namespace {

struct NewLibrary {
  std::string path;
  std::string kind;
};

// A body without kind still decodes and leaves kind empty, which AddLibrary takes as "mixed"; the
// path is not judged until then.
bool decodeJSON(const Json& j, NewLibrary& out) {
  return JSONFields(j).Get("path", out.path).Get("kind", out.kind).ok();
}

void ListLibraries(Libraries& libraries, http::ResponseWriter& w, http::Request& r) {
  auto text = libraries.ListJSON(r.ctx);
  if (!text) return replyError(w, text.error());
  writeJSONText(w, 200, **text);
}

void AddLibrary(Libraries& libraries, http::ResponseWriter& w, http::Request& r) {
  NewLibrary body;
  // decodeBody is handed w and answers a bad body itself, so writing anything more here would send
  // a second answer.
  if (!decodeBody(w, r, body)) return;
  auto added = libraries.AddLibrary(r.ctx, body.path, body.kind);
  // Every failure of the addition answers 400, the database's included.
  if (!added) return replyError(w, everyFailureAs(added.error(), ErrorCategory::kInvalid));
  // 201 tells of a new library, 200 of one that already stood at the same cleaned path, with its
  // old kind.
  writeJSON(w, added->created ? 201 : 200, added->library);
}

void RemoveLibrary(Libraries& libraries, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  Reply(w, libraries.RemoveLibrary(r.ctx, *id));
}

void ListTracks(Libraries& libraries, http::ResponseWriter& w, http::Request& r) {
  TrackFilter f;
  // The bounds are the whole int64 range, so no number is clamped; a missing or unreadable one
  // becomes 0, which filters nothing.
  f.libraryId = queryInt(r, "libraryId", 0, INT64_MIN, INT64_MAX);
  f.q = r.QueryValue("q");
  if (!searchFits(w, f.q)) return;
  f.media = r.QueryValue("media");
  f.album = r.QueryValue("album");
  f.albumArtist = r.QueryValue("albumArtist");
  f.artist = r.QueryValue("artist");
  f.genre = r.QueryValue("genre");
  // Exactly "1" turns this on; "true" leaves the filter off.
  f.noAlbum = r.QueryValue("noAlbum") == "1";
  // An unreadable limit falls back to 500, while 0 is raised to 1.
  int64_t limit = queryInt(r, "limit", 500, 1, 100000);
  int64_t offset = queryInt(r, "offset", 0, 0, INT32_MAX);
  auto text = libraries.TracksJSON(r.ctx, limit, offset, f);
  if (!text) return replyError(w, text.error());
  writeJSONText(w, 200, **text);
}

void GetTrack(Libraries& libraries, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  Reply(w, libraries.Track(r.ctx, *id));
}

}  // namespace

void RegisterLibraryRoutes(http::Mux& m, Libraries& libraries) {
  auto route = [&](std::string_view pattern, auto handler) {
    // The handler is copied because route's parameter ends with the call; libraries is held by
    // reference and must outlive the mux.
    m.Handle(pattern, [&libraries, handler](http::ResponseWriter& w, http::Request& r) {
      handler(libraries, w, r);
    });
  };
  route("GET /api/v1/libraries", ListLibraries);
  route("POST /api/v1/libraries", AddLibrary);
  route("DELETE /api/v1/libraries/{id}", RemoveLibrary);
  route("GET /api/v1/tracks", ListTracks);
  route("GET /api/v1/tracks/{id}", GetTrack);
}

}  // namespace sumbra
