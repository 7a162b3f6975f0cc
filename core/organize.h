// What the track and management routes hand to the file organisation (tag
// editing, removal, renames, excluded files, playlist export, tag copies,
// tags from paths) and to the artwork feature, and the records those answer.
// Until those features land, their operations are hooks (hook_organize.cc,
// hook_artwork.cc).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/library.h"
#include "core/model.h"

namespace sumbra {

// Tag changes of a bulk edit: an absent field leaves the tag as it is, a
// present one (even empty) sets it. `artwork` travels as standard base64.
struct TrackChanges {
  std::optional<std::string> title, artist, albumArtist, album, genre, composer, comment;
  std::optional<int64_t> year, trackNumber, discNumber;
  std::optional<std::vector<uint8_t>> artwork;

  // No tag field and no artwork.
  bool empty() const;
};
bool decodeJSON(const Json& j, TrackChanges& out);
// The fields that are set (artwork in base64).
void to_json(Json& j, const TrackChanges& c);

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

struct CoverCandidate {
  std::string source;  // "folder", "album", "itunes" or "musicbrainz"
  std::string title;
  std::string artist;
  int year = 0;
  int64_t trackId = 0;
  std::string thumb;
  std::string url;
};
void to_json(Json& j, const CoverCandidate& c);

// A picture and its MIME type.
struct ImageBytes {
  std::vector<uint8_t> bytes;
  std::string mime;
};

}  // namespace sumbra
