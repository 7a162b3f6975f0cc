// What the track and management routes hand to the file organisation (tag
// editing, removal, renames, excluded files, playlist export, tag copies,
// tags from paths), the records those answer, and the route groups of file
// organisation. The organisation itself is four features: the tag editor
// (TagEditor, edit.h), the mover (FileMover, move.h), the importer
// (Importer, importfiles.h) and the exporter (Exporter, export.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/tags/tags.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/library/tagfields.h"  // TrackChanges
#include "features/model.h"

namespace sumbra {

namespace http {
class Body;
class Mux;
struct Request;
class ResponseWriter;
}  // namespace http
namespace io {
class FileSystem;
}
class Exporter;
class FileMover;
class Importer;
class Journal;
class MetadataStore;
class TagEditor;

// The body of the bulk edit.
struct TrackEdit {
  std::vector<int64_t> ids;
  TrackChanges changes;
};
bool decodeJSON(const Json& j, TrackEdit& out);

// The answer of bulk edits and renames.
struct EditResult {
  std::vector<Track> tracks;  // as stored afterwards
  std::vector<EditFailure> errors;
};
void to_json(Json& j, const EditResult& r);

struct RemoveResult {
  std::vector<int64_t> removed;
  std::vector<EditFailure> errors;
};
void to_json(Json& j, const RemoveResult& r);

struct TrackFiles {
  std::string media;
  std::vector<std::string> sidecars;  // files beside the media that belong to it
  std::vector<std::string> metadata;  // its files in the metadata store
};
void to_json(Json& j, const TrackFiles& f);

struct ExcludedFile {
  std::string path;
  int64_t libraryId = 0;
  std::string title;
  std::string removed;
};
void to_json(Json& j, const ExcludedFile& f);

struct RenameSuggestion {
  int64_t id = 0;
  std::string path;
  std::string mediaType;
  std::string current;
  std::string proposed;
  std::string extension;
  std::vector<std::string> reasons;
  std::vector<msg::Msg> reasonsMsg;
};
void to_json(Json& j, const RenameSuggestion& s);

struct RenameItem {
  int64_t id = 0;
  std::string name;
};

struct ExportItem {
  int64_t trackId = 0;
  std::string source;
  std::string path;
  std::string action;  // "copy", "convert" or "extract"
  int64_t size = 0;
  int64_t durationMs = 0;
  bool streamed = false;
};
struct ExportPlan {
  std::string playlist;
  std::vector<ExportItem> items;
  std::string m3uPath;
  std::string m3u;
};
void to_json(Json& j, const ExportPlan& p);

struct PathTagsRequest {
  std::vector<int64_t> ids;
  std::string pattern;
  bool underscores = false;
  bool onlyEmpty = false;
  bool apply = false;
};
bool decodeJSON(const Json& j, PathTagsRequest& out);

struct PathTagsItem {
  int64_t id = 0;
  std::string path;
  bool matched = false;
  std::map<std::string, std::string> values;
  TrackChanges changes;  // only the fields that would change
};
struct PathTagsResult {
  std::vector<std::string> fields;
  std::vector<PathTagsItem> items;
  std::optional<EditResult> result;  // when the request applied
};
void to_json(Json& j, const PathTagsResult& r);

// The routes of the route table that belong to file organisation: library
// relocation, uploads, paths from tags and arrangement.
void RegisterOrganizeRoutes(http::Mux& m, FileMover& mover, Importer& importer, Journal& journal);
// The management routes (api_manage.cc) apart from the playlists: the bulk
// tag edit, removals, a track's files and metadata, excluded files, renames,
// playlist export, tag copies and tags from paths, each change under a
// journal batch.
void RegisterManageRoutes(http::Mux& m, TagEditor& editor, FileMover& mover, Exporter& exporter,
                          MetadataStore& metadata, Journal& journal);

}  // namespace sumbra
