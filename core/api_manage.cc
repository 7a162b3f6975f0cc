// The management routes: removal of tracks, a track's files and sidecar
// metadata, excluded files, renames, playlists and their export, tag copies,
// tags from paths, and album-cover candidates with the relay of their
// pictures. The handlers of changes to files run their operation under a
// journal batch, so it can be undone as one entry.
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/core.h"
#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/journal.h"
#include "core/model.h"
#include "core/msg/error.h"

namespace sumbra {
namespace {

// Body of the removal request. The files string is handed to RemoveTracks as it came, with no
// check of its value here, and deleteMetadata starts false so that the deletion has to be asked
// for.
struct RemoveRequest {
  std::vector<int64_t> ids;
  std::string files;
  bool deleteMetadata = false;
};
bool decodeJSON(const Json& j, RemoveRequest& out) {
  return JSONFields(j)
      .Get("ids", out.ids)
      .Get("files", out.files)
      .Get("deleteMetadata", out.deleteMetadata)
      .ok();
}

struct RenameRequest {
  std::vector<RenameItem> items;
};
// Reads the list by hand. A missing or null "items" counts as an empty list and succeeds, while
// any other value that is not an array fails. Items are appended as they are read, so when the
// second of two is bad the first is already in out: the contents of out mean nothing after false.
bool decodeJSON(const Json& j, RenameRequest& out) {
  JSONFields f(j);
  if (!f.ok()) return false;
  const Json* items = f.Find("items");
  if (items == nullptr || items->is_null()) return true;
  if (!items->is_array()) return false;
  for (const Json& i : *items) {
    RenameItem item;
    if (!JSONFields(i).Get("id", item.id).Get("name", item.name).ok()) return false;
    out.items.push_back(std::move(item));
  }
  return true;
}

struct RestoreRequest {
  std::vector<std::string> paths;
};
bool decodeJSON(const Json& j, RestoreRequest& out) {
  return JSONFields(j).Get("paths", out.paths).ok();
}

struct NewPlaylist {
  std::string name;
  std::vector<int64_t> trackIds;
};
bool decodeJSON(const Json& j, NewPlaylist& out) {
  return JSONFields(j).Get("name", out.name).Get("trackIds", out.trackIds).ok();
}

struct PlaylistName {
  std::string name;
};
bool decodeJSON(const Json& j, PlaylistName& out) {
  return JSONFields(j).Get("name", out.name).ok();
}

// Shared body of the PUT and POST on a playlist's tracks. The two requests differ only in the
// operation applied to the ids.
struct PlaylistTracks {
  std::vector<int64_t> trackIds;
};
bool decodeJSON(const Json& j, PlaylistTracks& out) {
  return JSONFields(j).Get("trackIds", out.trackIds).ok();
}

struct ExportRequest {
  std::string pattern;
  bool convert = false;
};
bool decodeJSON(const Json& j, ExportRequest& out) {
  return JSONFields(j).Get("pattern", out.pattern).Get("convert", out.convert).ok();
}

struct CopyRequest {
  std::string source;
  std::string destination;
};
bool decodeJSON(const Json& j, CopyRequest& out) {
  return JSONFields(j).Get("source", out.source).Get("destination", out.destination).ok();
}

// The ids of the rename suggestions: comma-separated decimal ids, each
// trimmed; order and repeats kept. Nothing given is an empty list.
Result<std::vector<int64_t>> ParseIDList(std::string_view text) {
  std::vector<int64_t> out;
  // Returns before Split, so empty text never reaches parseDecimal and is not taken for a bad id.
  if (text.empty()) return out;
  for (const std::string& part : Split(text, ",")) {
    auto id = parseDecimal(TrimSpace(part));
    // One bad part fails the whole list and drops the ids read so far: "3, 7,3" gives 3, 7, 3,
    // while "3,x" gives ErrBadID.
    if (!id) return ErrBadID();
    out.push_back(*id);
  }
  return out;
}

}  // namespace

// Ties each pattern to a member function through bind. "GET /api/v1/playlists/members" also fits
// "GET /api/v1/playlists/{id}", so it relies on the mux to prefer the literal word. The two cover
// patterns are also registered by RegisterCoverRoutes in core/artwork.cc, so a mux takes them from
// one place only.
void Core::manageRoutes(http::Mux& m) {
  m.Handle("POST /api/v1/tracks/remove", bind(&Core::removeTracks));
  m.Handle("GET /api/v1/tracks/{id}/files", bind(&Core::getTrackFiles));
  m.Handle("DELETE /api/v1/tracks/{id}/metadata", bind(&Core::deleteMetadata));
  m.Handle("GET /api/v1/excluded", bind(&Core::listExcluded));
  m.Handle("POST /api/v1/excluded/restore", bind(&Core::restoreExcluded));
  m.Handle("GET /api/v1/rename/suggestions", bind(&Core::renameSuggestions));
  m.Handle("POST /api/v1/rename", bind(&Core::renameTracks));
  m.Handle("GET /api/v1/playlists", bind(&Core::listPlaylists));
  m.Handle("GET /api/v1/playlists/members", bind(&Core::listPlaylistMembers));
  m.Handle("POST /api/v1/playlists", bind(&Core::createPlaylist));
  m.Handle("GET /api/v1/playlists/{id}", bind(&Core::getPlaylist));
  m.Handle("PATCH /api/v1/playlists/{id}", bind(&Core::patchPlaylist));
  m.Handle("DELETE /api/v1/playlists/{id}", bind(&Core::deletePlaylist));
  m.Handle("PUT /api/v1/playlists/{id}/tracks", bind(&Core::putPlaylistTracks));
  m.Handle("POST /api/v1/playlists/{id}/tracks", bind(&Core::appendPlaylistTracks));
  m.Handle("POST /api/v1/playlists/{id}/export", bind(&Core::exportPlaylist));
  m.Handle("POST /api/v1/files/copy-tags", bind(&Core::copyTags));
  m.Handle("POST /api/v1/tracks/tags-from-path", bind(&Core::tagsFromPath));
  m.Handle("GET /api/v1/tracks/{id}/covers", bind(&Core::coverCandidates));
  m.Handle("GET /api/v1/covers/image", bind(&Core::coverImage));
}

// ---- Tracks and their files

void Core::removeTracks(http::ResponseWriter& w, http::Request& r) {
  RemoveRequest req;
  // decodeBody gets the writer as well as the request, so when it returns false the handler writes
  // nothing more. Every handler here that reads a body relies on this.
  if (!decodeBody(w, r, req)) return;
  // The count in the title is the number of ids asked for, taken before the operation runs. It is
  // not the number of tracks removed, and a repeated id counts each time.
  msg::Msg title = countTitle(msg::Make("journal.removedTitle", "Retirés de la bibliothèque"),
                              static_cast<int64_t>(req.ids.size()));
  // The operation must be given ctx and not r.ctx, because the batch travels in the context. With
  // r.ctx the changes would run outside the batch that carries this title.
  Ctx ctx = withBatch(r.ctx, this, std::move(title), "manual");
  auto res = RemoveTracks(ctx, req.ids, req.files, req.deleteMetadata);
  if (!res) return writeError(w, refusalStatus(res.error()), res.error());
  writeJSON(w, 200, *res);
}

void Core::getTrackFiles(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  auto files = TrackFiles(r.ctx, *id);
  if (!files) return writeError(w, errorStatus(files.error(), 500), files.error());
  writeJSON(w, 200, *files);
}

void Core::deleteMetadata(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  // The kind comes from the query string and is passed on unchecked, so DeleteMetadata decides
  // what it accepts. Its errors are mapped with 400, where getTrackFiles passes 500.
  if (Status st = DeleteMetadata(r.ctx, *id, r.QueryValue("kind")); !st) {
    return writeError(w, errorStatus(st.error(), 400), st.error());
  }
  w.WriteHeader(204);
}

void Core::listExcluded(http::ResponseWriter& w, http::Request& r) {
  auto list = ExcludedFiles(r.ctx);
  if (!list) return writeError(w, errorStatus(list.error(), 500), list.error());
  writeJSON(w, 200, *list);
}

void Core::restoreExcluded(http::ResponseWriter& w, http::Request& r) {
  RestoreRequest req;
  if (!decodeBody(w, r, req)) return;
  // The value inside n is not reported. Only success or failure matters here, and success answers
  // 204 with no body.
  auto n = RestoreExcluded(r.ctx, req.paths);
  if (!n) return writeError(w, errorStatus(n.error(), 500), n.error());
  w.WriteHeader(204);
}

void Core::renameSuggestions(http::ResponseWriter& w, http::Request& r) {
  auto ids = ParseIDList(r.QueryValue("ids"));
  if (!ids) return writeError(w, 400, ids.error());
  // Only the exact text "1" turns messy on. "true", "yes" or a missing parameter all leave it off.
  auto list = RenameSuggestions(r.ctx, *ids, r.QueryValue("messy") == "1");
  if (!list) return writeError(w, errorStatus(list.error(), 500), list.error());
  writeJSON(w, 200, *list);
}

// Works as removeTracks does, with a title that counts the items requested. An empty list is not
// refused here: it still opens a batch with a count of 0 and reaches RenameTracks.
void Core::renameTracks(http::ResponseWriter& w, http::Request& r) {
  RenameRequest req;
  if (!decodeBody(w, r, req)) return;
  msg::Msg title = countTitle(msg::Make("journal.renamedTitle", "Fichiers renommés"),
                              static_cast<int64_t>(req.items.size()));
  Ctx ctx = withBatch(r.ctx, this, std::move(title), "manual");
  auto res = RenameTracks(ctx, req.items);
  if (!res) return writeError(w, errorStatus(res.error(), 500), res.error());
  writeJSON(w, 200, *res);
}

void Core::tagsFromPath(http::ResponseWriter& w, http::Request& r) {
  PathTagsRequest req;
  if (!decodeBody(w, r, req)) return;
  msg::Msg title = countTitle(msg::Make("journal.pathTags", "Tags d'après le chemin"),
                              static_cast<int64_t>(req.ids.size()));
  Ctx ctx = withBatch(r.ctx, this, std::move(title), "manual");
  // The whole decoded request goes on, while the title above uses only the number of its ids.
  // Errors are mapped with 400 here, unlike renameTracks, which passes 500.
  auto res = TagsFromPath(ctx, req);
  if (!res) return writeError(w, errorStatus(res.error(), 400), res.error());
  writeJSON(w, 200, *res);
}

void Core::copyTags(http::ResponseWriter& w, http::Request& r) {
  CopyRequest req;
  if (!decodeBody(w, r, req)) return;
  // Both paths come straight from the body, so any check on them lies in CopyTags. Its errors go
  // through refusalStatus, as those of removeTracks do.
  if (Status st = CopyTags(r.ctx, req.source, req.destination); !st) {
    return writeError(w, refusalStatus(st.error()), st.error());
  }
  w.WriteHeader(204);
}

// ---- Playlists

void Core::listPlaylists(http::ResponseWriter& w, http::Request& r) {
  auto list = Playlists(r.ctx);
  if (!list) return writeError(w, errorStatus(list.error(), 500), list.error());
  writeJSON(w, 200, *list);
}

void Core::listPlaylistMembers(http::ResponseWriter& w, http::Request& r) {
  auto members = PlaylistMembers(r.ctx);
  if (!members) return writeError(w, errorStatus(members.error(), 500), members.error());
  // The members are turned into JSON by membersToJSON first, whereas the other handlers hand their
  // result to writeJSON directly.
  Json j;
  membersToJSON(j, *members);
  writeJSON(w, 200, j);
}

void Core::createPlaylist(http::ResponseWriter& w, http::Request& r) {
  NewPlaylist req;
  if (!decodeBody(w, r, req)) return;
  auto p = CreatePlaylist(r.ctx, req.name, req.trackIds);
  // Every failure answers 400 here, whatever its kind, because errorStatus is not consulted.
  // Success answers 201 and not 200, since a playlist was made.
  if (!p) return writeError(w, 400, p.error());
  writeJSON(w, 201, *p);
}

void Core::getPlaylist(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  auto p = Playlist(r.ctx, *id);
  if (!p) return writeError(w, errorStatus(p.error(), 500), p.error());
  writeJSON(w, 200, *p);
}

// The id is checked before the body is read, so a request that is wrong in both ways gets the
// answer for the id. The reply is the playlist returned by RenamePlaylist, so the client needs no
// second request.
void Core::patchPlaylist(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  PlaylistName req;
  if (!decodeBody(w, r, req)) return;
  auto p = RenamePlaylist(r.ctx, *id, req.name);
  if (!p) return writeError(w, errorStatus(p.error(), 400), p.error());
  writeJSON(w, 200, *p);
}

void Core::deletePlaylist(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  if (Status st = DeletePlaylist(r.ctx, *id); !st) {
    return writeError(w, errorStatus(st.error(), 500), st.error());
  }
  w.WriteHeader(204);
}

// Common body of putPlaylistTracks and appendPlaylistTracks: it checks the id, reads the ids and
// runs op on this object. An operation passed in must take the context, the playlist id and the
// track ids, and return a result that writeJSON can write.
void Core::changePlaylistTracks(http::ResponseWriter& w, http::Request& r, PlaylistTracksOp op) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  PlaylistTracks req;
  if (!decodeBody(w, r, req)) return;
  auto p = (this->*op)(r.ctx, *id, req.trackIds);
  if (!p) return writeError(w, errorStatus(p.error(), 500), p.error());
  writeJSON(w, 200, *p);
}

// The PUT handler sets the list with SetPlaylistTracks, while the POST handler below passes
// AppendPlaylistTracks. Swapping the two pointers would compile and go unnoticed by the type
// checker.
void Core::putPlaylistTracks(http::ResponseWriter& w, http::Request& r) {
  changePlaylistTracks(w, r, &Core::SetPlaylistTracks);
}

void Core::appendPlaylistTracks(http::ResponseWriter& w, http::Request& r) {
  changePlaylistTracks(w, r, &Core::AppendPlaylistTracks);
}

void Core::exportPlaylist(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  ExportRequest req;
  if (!decodeBody(w, r, req)) return;
  // The handler answers with the plan that ExportPlan returns and starts nothing else itself.
  // Pattern and convert are passed on unchecked.
  auto plan = ExportPlan(r.ctx, *id, req.pattern, req.convert);
  if (!plan) return writeError(w, errorStatus(plan.error(), 400), plan.error());
  writeJSON(w, 200, *plan);
}

// ---- Covers

void Core::coverCandidates(http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return writeError(w, 400, id.error());
  // The artist and album of the query go along with the track id, unchanged.
  auto list = CoverCandidates(r.ctx, *id, r.QueryValue("artist"), r.QueryValue("album"));
  if (!list) return writeError(w, errorStatus(list.error(), 500), list.error());
  writeJSON(w, 200, *list);
}

void Core::coverImage(http::ResponseWriter& w, http::Request& r) {
  auto bytes = CoverImage(r.ctx, r.QueryValue("url"));
  if (!bytes) {
    // The relay's own statuses: 400 for an address it does not accept, 502
    // when the download fails.
    int status = msg::Is(bytes.error(), "cover.badURL")                 ? 400
                 : bytes.error().Category() == ErrorCategory::kNotBuilt ? 501
                                                                        : 502;
    return writeError(w, status, bytes.error());
  }
  // The type is worked out from the bytes themselves and not from the address. It has to be set
  // before WriteHeader, because headers go out with the status.
  w.Header().Set("Content-Type", http::DetectContentType(*bytes));
  w.WriteHeader(200);
  (void)w.Write(*bytes);
}

}  // namespace sumbra
