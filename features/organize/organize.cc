// The request and answer records of file organisation and artwork, as the
// track and management routes read and send them, and the route group of
// relocation, uploads, paths from tags and arrangement.
#include "features/organize/organize.h"

#include "core/base/json.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "features/organize/arrange.h"
#include "features/organize/importfiles.h"
#include "features/organize/move.h"
#include "features/organize/pathfromtags.h"
#include "features/tasks.h"

namespace sumbra {

// Maps the records to and from JSON and binds the routes to the handlers that use them. A request
// is read into its struct by decodeJSON, where a false return means a field did not decode; the
// handler's answer goes back through to_json, which nests the per-item records in the outer one.
// An edit without "changes" is accepted and leaves out.changes as it was, so a caller that needs
// changes has to look for them itself. Optional parts of an answer are left out, not sent as null.
bool decodeJSON(const Json& j, TrackEdit& out) {
  JSONFields f(j);
  f.Get("ids", out.ids);
  if (!f.ok()) return false;
  if (const Json* c = f.Find("changes"); c != nullptr) return decodeJSON(*c, out.changes);
  return true;
}

void to_json(Json& j, const EditResult& r) {
  j = Json::object();
  j["tracks"] = r.tracks;
  j["errors"] = r.errors;
}

void to_json(Json& j, const RemoveResult& r) {
  j = Json::object();
  j["removed"] = r.removed;
  j["errors"] = r.errors;
}

void to_json(Json& j, const TrackFiles& f) {
  j = Json{{"media", f.media}, {"sidecars", f.sidecars}, {"metadata", f.metadata}};
}

void to_json(Json& j, const ExcludedFile& f) {
  j = Json{
      {"path", f.path}, {"libraryId", f.libraryId}, {"title", f.title}, {"removed", f.removed}};
}

void to_json(Json& j, const RenameSuggestion& s) {
  j = Json::object();
  j["id"] = s.id;
  j["path"] = s.path;
  j["mediaType"] = s.mediaType;
  j["current"] = s.current;
  j["proposed"] = s.proposed;
  j["extension"] = s.extension;
  msg::PutTexts(j, "reasons", s.reasons, s.reasonsMsg);
}

void to_json(Json& j, const ExportPlan& p) {
  j = Json::object();
  j["playlist"] = p.playlist;
  // Set before the loop so that a plan without items answers [] and not a missing key.
  j["items"] = Json::array();
  for (const ExportItem& i : p.items) {
    Json item{{"trackId", i.trackId}, {"source", i.source}, {"path", i.path},
              {"action", i.action},   {"size", i.size},     {"durationMs", i.durationMs}};
    // Written only when true: a reader has to take a missing "streamed" as false.
    if (i.streamed) item["streamed"] = true;
    j["items"].push_back(std::move(item));
  }
  j["m3uPath"] = p.m3uPath;
  j["m3u"] = p.m3u;
}

bool decodeJSON(const Json& j, PathTagsRequest& out) {
  JSONFields f(j);
  f.Get("ids", out.ids)
      .Get("pattern", out.pattern)
      .Get("underscores", out.underscores)
      .Get("onlyEmpty", out.onlyEmpty)
      .Get("apply", out.apply);
  // One check covers the whole chain of reads above, so out may be partly filled when this returns
  // false.
  return f.ok();
}

void to_json(Json& j, const PathTagsResult& r) {
  j = Json::object();
  j["fields"] = r.fields;
  j["items"] = Json::array();
  for (const PathTagsItem& i : r.items) {
    j["items"].push_back(Json{{"id", i.id},
                              {"path", i.path},
                              {"matched", i.matched},
                              {"values", i.values.empty() ? Json::object() : Json(i.values)},
                              {"changes", Json(i.changes)}});
  }
  // The key exists only when tags were applied; its absence tells a preview from an applied
  // request.
  if (r.result) j["result"] = *r.result;
}

// ---- Routes

void RegisterOrganizeRoutes(http::Mux& m, FileMover& mover, Importer& importer, Journal& journal) {
  // The handlers keep references to mover, importer and journal, so all three have to outlive the
  // mux that holds these routes.
  m.Handle("POST /api/v1/libraries/{id}/relocate",
           [&mover](http::ResponseWriter& w, http::Request& r) { relocateLibrary(mover, w, r); });
  m.Handle("PUT /api/v1/libraries/{id}/import",
           [&importer](http::ResponseWriter& w, http::Request& r) { putImport(importer, w, r); });
  HandleQueueable(m, "POST /api/v1/tracks/path-from-tags",
                  {"pathFromTags", "task.pathFromTags", "Chemins d'après les tags"},
                  [&mover, &journal](http::ResponseWriter& w, http::Request& r) {
                    postPathFromTags(mover, journal, w, r);
                  });
  HandleQueueable(
      m, "POST /api/v1/import/arrange",
      {"arrange", "task.arrange", "Rangement des fichiers envoyés"},
      [&importer](http::ResponseWriter& w, http::Request& r) { postArrange(importer, w, r); });
}

}  // namespace sumbra
