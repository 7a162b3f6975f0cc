// The route table of the JSON API: the one place where routes are
// registered. It registers some routes itself, among them routes whose
// handlers belong to other features, and calls one registration per feature
// group. A route whose feature is not built yet answers 501 (notBuilt), so
// matching, 404, 405 and Allow are right from the start.
//
// Below the table: the handlers of the library, track, album, artist and
// stream routes.
#include <climits>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/core.h"
#include "core/http/mux.h"
#include "core/journal.h"
#include "core/model.h"
#include "core/stream.h"

namespace sumbra {

http::Handler Core::routes() {
  http::Mux m;
  m.Handle("GET /api/v1/health", bind(&Core::getHealth));
  m.Handle("GET /api/v1/libraries", bind(&Core::listLibraries));
  m.Handle("POST /api/v1/libraries", bind(&Core::addLibrary));
  m.Handle("DELETE /api/v1/libraries/{id}", bind(&Core::removeLibrary));
  m.Handle("POST /api/v1/libraries/{id}/scan", bind(&Core::scanLibrary));
  m.Handle("POST /api/v1/libraries/{id}/relocate", notBuilt);
  m.Handle("GET /api/v1/tracks", bind(&Core::listTracks));
  m.Handle("PATCH /api/v1/tracks", bind(&Core::editTracks));
  m.Handle("GET /api/v1/tracks/{id}", bind(&Core::getTrack));
  m.Handle("GET /api/v1/tracks/{id}/artwork", bind(&Core::getArtwork));
  m.Handle("PUT /api/v1/tracks/{id}/artwork", bind(&Core::putArtwork));
  m.Handle("GET /api/v1/tracks/{id}/subtitles", notBuilt);
  m.Handle("POST /api/v1/tracks/{id}/subtitles", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/subtitles/search", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/subtitles/{sid}", notBuilt);
  m.Handle("DELETE /api/v1/tracks/{id}/subtitles/{sid}", notBuilt);
  m.Handle("GET /api/v1/settings", bind(&Core::getSettings));
  m.Handle("PATCH /api/v1/settings", bind(&Core::patchSettings));
  m.Handle("GET /api/v1/albums", bind(&Core::listAlbums));
  m.Handle("GET /api/v1/artists", bind(&Core::listArtists));
  m.Handle("GET /api/v1/artists/image", notBuilt);
  m.Handle("POST /api/v1/artists/image/reject", notBuilt);
  artistPhotoRoutes(m);
  albumCoverRoutes(m);
  loudnessRoutes(m);
  m.Handle("PUT /api/v1/libraries/{id}/import", notBuilt);
  m.Handle("POST /api/v1/tracks/path-from-tags", notBuilt);
  m.Handle("GET /api/v1/tracks/{id}/playback", notBuilt);
  m.Handle("GET /api/v1/stream/{id}", bind(&Core::streamTrack));
  m.Handle("GET /api/v1/hls/{id}/{name}", notBuilt);
  m.Handle("GET /api/v1/fs", bind(&Core::listFolders));
  manageRoutes(m);
  rendererRoutes(m);
  planRoutes(m);
  authRoutes(m);
  contentRoutes(m);
  radioRoutes(m);
  podcastRoutes(m);
  taskRoutes(m);
  autoTagRoutes(m);
  imageRoutes(m);
  m.Handle("POST /api/v1/import/arrange", notBuilt);
  return m;
}

// ---- Libraries

namespace {

struct NewLibrary {
  std::string path;
  std::string kind;
};

bool decodeJSON(const Json& j, NewLibrary& out) {
  return JSONFields(j).Get("path", out.path).Get("kind", out.kind).ok();
}

// The largest picture taken by PUT .../artwork; a longer body is refused
// whole rather than stored cut.
constexpr size_t kArtworkLimit = 16 * 1024 * 1024;

}  // namespace

void Core::listLibraries(http::ResponseWriter& w, http::Request& r) {
  auto libs = Libraries(r.ctx);
  if (!libs) return writeError(w, errorStatus(libs.error(), 500), libs.error());
  writeJSON(w, 200, *libs);
}

void Core::addLibrary(http::ResponseWriter& w, http::Request& r) {
  NewLibrary body;
  if (!decodeBody(w, r, body)) return;
  auto added = AddLibrary(r.ctx, body.path, body.kind);
  if (!added) return writeError(w, 400, added.error());
  writeJSON(w, added->created ? 201 : 200, added->library);
}

void Core::removeLibrary(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  if (Status st = RemoveLibrary(r.ctx, *id); !st) {
    return writeError(w, errorStatus(st.error(), 500), st.error());
  }
  w.WriteHeader(204);
}

void Core::scanLibrary(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  // A replayed task's scan stops with its task; a client that goes away
  // does not stop a scan it started.
  Ctx ctx = r.ctx.Value(taskKey) != nullptr ? r.ctx : r.ctx.WithoutCancel();
  auto res = Scan(ctx, *id);
  if (!res) return writeError(w, errorStatus(res.error(), 500), res.error());
  writeJSON(w, 200, *res);
}

// ---- Tracks

void Core::listTracks(http::ResponseWriter& w, http::Request& r) {
  TrackFilter f;
  f.libraryId = queryInt(r, "libraryId", 0, INT64_MIN, INT64_MAX);
  f.q = r.QueryValue("q");
  f.media = r.QueryValue("media");
  f.album = r.QueryValue("album");
  f.albumArtist = r.QueryValue("albumArtist");
  f.artist = r.QueryValue("artist");
  f.genre = r.QueryValue("genre");
  f.noAlbum = r.QueryValue("noAlbum") == "1";
  int64_t limit = queryInt(r, "limit", 500, 1, 100000);
  int64_t offset = queryInt(r, "offset", 0, 0, INT32_MAX);
  auto page = Tracks(r.ctx, limit, offset, f);
  if (!page) return writeError(w, errorStatus(page.error(), 500), page.error());
  writeJSON(w, 200, *page);
}

void Core::editTracks(http::ResponseWriter& w, http::Request& r) {
  TrackEdit edit;
  if (!decodeBody(w, r, edit)) return;
  msg::Msg title = countTitle(msg::Make("journal.tagsEdited", "Tags modifiés"),
                              static_cast<int64_t>(edit.ids.size()));
  Ctx ctx = withBatch(r.ctx, this, std::move(title), "manual");
  auto res = EditTracks(ctx, edit.ids, edit.changes);
  if (!res) return writeError(w, refusalStatus(res.error()), res.error());
  writeJSON(w, 200, *res);
}

void Core::getTrack(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  auto t = Track(r.ctx, *id);
  if (!t) return writeError(w, errorStatus(t.error(), 500), t.error());
  writeJSON(w, 200, *t);
}

void Core::getArtwork(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  auto pic = Artwork(r.ctx, *id);
  if (!pic) return writeError(w, errorStatus(pic.error(), 500), pic.error());
  serveArtwork(w, r, *pic);
}

void Core::putArtwork(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  auto body = http::ReadBody(r, kArtworkLimit);
  if (!body) return writeError(w, 400, body.error());
  if (Status st = SetFramePoster(r.ctx, *id, AsBytes(*body)); !st) {
    return writeError(w, errorStatus(st.error(), 500), st.error());
  }
  w.WriteHeader(204);
}

// ---- Albums and artists

void Core::listAlbums(http::ResponseWriter& w, http::Request& r) {
  auto albums = Albums(r.ctx, r.QueryValue("q"), r.QueryValue("artist"));
  if (!albums) return writeError(w, errorStatus(albums.error(), 500), albums.error());
  writeJSON(w, 200, *albums);
}

void Core::listArtists(http::ResponseWriter& w, http::Request& r) {
  auto artists = Artists(r.ctx, r.QueryValue("q"));
  if (!artists) return writeError(w, errorStatus(artists.error(), 500), artists.error());
  writeJSON(w, 200, *artists);
}

// ---- Stream

void Core::streamTrack(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  auto t = Track(r.ctx, *id);
  if (!t) return writeError(w, errorStatus(t.error(), 500), t.error());
  if (t->IsCuePart()) return streamCuePart(w, r, *t);
  if (t->mediaType == "audio" && needsDecoding(t->path)) {
    return streamDecoded(w, r, t->path, -1, -1);
  }
  // Video files and the other audio formats go out as they are, with ranges.
  serveMediaFile(w, r, t->path);
}

}  // namespace sumbra
