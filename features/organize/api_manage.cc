// The management routes of file organisation: the bulk tag edit, removal of
// tracks, a track's files and sidecar metadata, excluded files, renames,
// playlist export, tag copies and tags from paths (the playlists and the
// cover routes of the group register with their own features). The handlers
// of changes to files run their operation under a journal batch, so it can be
// undone as one entry.
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/journal/journal.h"
#include "features/library/metadata.h"
#include "features/model.h"
#include "features/organize/edit.h"
#include "features/organize/export.h"
#include "features/organize/move.h"
#include "features/organize/organize.h"
#include "features/tasks.h"

namespace sumbra {
namespace {

// Both options may be left out of the body. The word in files is not checked here: the mover
// refuses one it does not know, such as "shred", with remove.badFiles.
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
// An absent or null list decodes as no items, which leaves the answer to the mover. Anything else
// that is not an array is refused.
bool decodeJSON(const Json& j, RenameRequest& out) {
  JSONFields f(j);
  if (!f.ok()) return false;
  const Json* items = f.Find("items");
  if (items == nullptr || items->is_null()) return true;
  if (!items->is_array()) return false;
  for (const Json& i : *items) {
    RenameItem item;
    // One bad item refuses the whole body before the mover is called, so a request is not half
    // carried out because of its shape.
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

struct ExportRequest {
  std::string pattern;
  bool convert = false;
};
bool decodeJSON(const Json& j, ExportRequest& out) {
  return JSONFields(j).Get("pattern", out.pattern).Get("convert", out.convert).ok();
}

// A body without a destination still decodes; what the two paths must be is left to
// Exporter::CopyTags.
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
  // Settled before the split, so that an empty text cannot be taken for one blank id, which would
  // be refused below.
  if (text.empty()) return out;
  for (const std::string& part : Split(text, ",")) {
    auto id = parseDecimal(TrimSpace(part));
    // The first bad part drops the whole list: "3, 5,7" gives 3, 5 and 7, while "3,,5" and "3,"
    // have a blank part and fail.
    if (!id) return ErrBadID();
    out.push_back(*id);
  }
  return out;
}

// The order is shared by the journaled handlers: decode, build a title, open the batch, then run
// the operation. decodeBody has already answered when it returns false, so the handler must write
// nothing more.
void EditTracks(TagEditor& editor, Journal& journal, http::ResponseWriter& w, http::Request& r) {
  TrackEdit edit;
  if (!decodeBody(w, r, edit)) return;
  // The count is that of the ids asked for, taken before any change. Three ids give "Tags modifiés
  // (3)"; with none or one the title stays bare.
  msg::Msg title = countTitle(msg::Make("journal.tagsEdited", "Tags modifiés"),
                              static_cast<int64_t>(edit.ids.size()));
  // The operation must be given this context and not r.ctx, since the batch travels in it.
  Ctx ctx = withBatch(r.ctx, journal, std::move(title), "manual");
  auto res = editor.EditTracks(ctx, edit.ids, edit.changes);
  // Any failure of the edit as a whole answers 400.
  if (!res) return replyError(w, refusal(res.error()));
  writeJSON(w, 200, *res);
}

void RemoveTracks(FileMover& mover, Journal& journal, http::ResponseWriter& w, http::Request& r) {
  RemoveRequest req;
  if (!decodeBody(w, r, req)) return;
  msg::Msg title = countTitle(msg::Make("journal.removedTitle", "Retirés de la bibliothèque"),
                              static_cast<int64_t>(req.ids.size()));
  Ctx ctx = withBatch(r.ctx, journal, std::move(title), "manual");
  auto res = mover.RemoveTracks(ctx, req.ids, req.files, req.deleteMetadata);
  // Any failure of the removal as a whole answers 400.
  if (!res) return replyError(w, refusal(res.error()));
  writeJSON(w, 200, *res);
}

void GetTrackFiles(FileMover& mover, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  Reply(w, mover.TrackFiles(r.ctx, *id));
}

// Without a kind in the query the track loses its sidecars of every kind. An unknown track answers
// 404 and an unknown kind 400.
void DeleteMetadata(MetadataStore& metadata, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  if (Status st = metadata.DeleteMetadata(r.ctx, *id, r.QueryValue("kind")); !st) {
    return replyError(w, failedAs(st.error(), ErrorCategory::kInvalid));
  }
  w.WriteHeader(204);
}

void ListExcluded(FileMover& mover, http::ResponseWriter& w, http::Request& r) {
  Reply(w, mover.ExcludedFiles(r.ctx));
}

void RestoreExcluded(FileMover& mover, http::ResponseWriter& w, http::Request& r) {
  RestoreRequest req;
  if (!decodeBody(w, r, req)) return;
  // The count that comes back is not sent on; the client learns just that the call succeeded.
  auto n = mover.RestoreExcluded(r.ctx, req.paths);
  if (!n) return replyError(w, n.error());
  w.WriteHeader(204);
}

void RenameSuggestions(FileMover& mover, http::ResponseWriter& w, http::Request& r) {
  auto ids = ParseIDList(r.QueryValue("ids"));
  if (!ids) return replyError(w, ids.error());
  // Messy is on for exactly "1"; "true" or an empty value leaves it off.
  Reply(w, mover.RenameSuggestions(r.ctx, *ids, r.QueryValue("messy") == "1"));
}

void RenameTracks(FileMover& mover, Journal& journal, http::ResponseWriter& w, http::Request& r) {
  RenameRequest req;
  if (!decodeBody(w, r, req)) return;
  msg::Msg title = countTitle(msg::Make("journal.renamedTitle", "Fichiers renommés"),
                              static_cast<int64_t>(req.items.size()));
  Ctx ctx = withBatch(r.ctx, journal, std::move(title), "manual");
  Reply(w, mover.RenameTracks(ctx, req.items));
}

void TagsFromPath(TagEditor& editor, Journal& journal, http::ResponseWriter& w, http::Request& r) {
  PathTagsRequest req;
  if (!decodeBody(w, r, req)) return;
  msg::Msg title = countTitle(msg::Make("journal.pathTags", "Tags d'après le chemin"),
                              static_cast<int64_t>(req.ids.size()));
  Ctx ctx = withBatch(r.ctx, journal, std::move(title), "manual");
  // The editor takes the whole request; its ids are read here just for the title.
  auto res = editor.TagsFromPath(ctx, req);
  if (!res) return replyError(w, failedAs(res.error(), ErrorCategory::kInvalid));
  writeJSON(w, 200, *res);
}

// Runs on the request's own context with no journal at hand, so no batch is opened for a copy.
void CopyTags(Exporter& exporter, http::ResponseWriter& w, http::Request& r) {
  CopyRequest req;
  if (!decodeBody(w, r, req)) return;
  if (Status st = exporter.CopyTags(r.ctx, req.source, req.destination); !st) {
    // Any failure of a copy answers 400.
    return replyError(w, refusal(st.error()));
  }
  w.WriteHeader(204);
}

// The id in the path is checked before the body is read, so a bad id is reported even when the
// body is bad too.
void ExportPlaylist(Exporter& exporter, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(r);
  if (!id) return replyError(w, id.error());
  ExportRequest req;
  if (!decodeBody(w, r, req)) return;
  auto plan = exporter.ExportPlan(r.ctx, *id, req.pattern, req.convert);
  if (!plan) return replyError(w, failedAs(plan.error(), ErrorCategory::kInvalid));
  writeJSON(w, 200, *plan);
}

}  // namespace

// The handlers keep references to the features and the journal, so these must outlive the mux and
// any task still queued from one of its routes.
void RegisterManageRoutes(http::Mux& m, TagEditor& editor, FileMover& mover, Exporter& exporter,
                          MetadataStore& metadata, Journal& journal) {
  // A route answered by one feature's handler.
  auto plain = [&](std::string_view pattern, auto& feature, auto handler) {
    // The handler is copied because it is a parameter that ends with this call; the feature is the
    // caller's object and is held by reference.
    m.Handle(pattern, [&feature, handler](http::ResponseWriter& w, http::Request& r) {
      handler(feature, w, r);
    });
  };
  // The routes of changes, each recorded under a journal batch and
  // queueable as a task of the given kind.
  auto journaled = [&](std::string_view pattern, taskKind kind, auto& feature, auto handler) {
    // Same captures as above, plus the journal, which these handlers take as their second
    // argument.
    HandleQueueable(m, pattern, std::move(kind),
                    [&feature, &journal, handler](http::ResponseWriter& w, http::Request& r) {
                      handler(feature, journal, w, r);
                    });
  };
  journaled("PATCH /api/v1/tracks", {"tags", "task.tags", "Tags modifiés"}, editor, EditTracks);
  journaled("POST /api/v1/tracks/remove", {"remove", "task.remove", "Retrait de la bibliothèque"},
            mover, RemoveTracks);
  plain("GET /api/v1/tracks/{id}/files", mover, GetTrackFiles);
  plain("DELETE /api/v1/tracks/{id}/metadata", metadata, DeleteMetadata);
  plain("GET /api/v1/excluded", mover, ListExcluded);
  // Restoring goes through plain: it is neither queueable nor recorded under a batch, although it
  // is a POST. The same holds for the export and the tag copy below.
  plain("POST /api/v1/excluded/restore", mover, RestoreExcluded);
  plain("GET /api/v1/rename/suggestions", mover, RenameSuggestions);
  journaled("POST /api/v1/rename", {"rename", "task.rename", "Fichiers renommés"}, mover,
            RenameTracks);
  plain("POST /api/v1/playlists/{id}/export", exporter, ExportPlaylist);
  plain("POST /api/v1/files/copy-tags", exporter, CopyTags);
  journaled("POST /api/v1/tracks/tags-from-path",
            {"tagsFromPath", "task.tagsFromPath", "Tags d'après le chemin"}, editor, TagsFromPath);
}

}  // namespace sumbra
