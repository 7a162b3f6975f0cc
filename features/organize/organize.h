// What the track and management routes hand to the file organisation (tag
// editing, removal, renames, excluded files, playlist export, tag copies,
// tags from paths) and to the artwork feature, the records those answer, and
// the Organizer whose operations are not built yet.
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
#include "features/library/library.h"
#include "features/model.h"
#include "features/organize/journal.h"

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
struct ArrangeResult;
class ContentClasses;
struct ImportResult;
struct ImportTags;
class Journal;
class Libraries;
struct pathPattern;
struct PathFromTagsResult;
class MetadataStore;
class Playlists;
class Radio;
class Scanner;

// Tag changes of a bulk edit: an absent field leaves the tag as it is, a
// present one (even empty) sets it. `artwork` travels as standard base64.
struct TrackChanges {
  std::optional<std::string> title, artist, albumArtist, album, genre, composer, comment;
  std::optional<int64_t> year, trackNumber, discNumber;
  std::optional<std::vector<uint8_t>> artwork;

  // No tag field and no artwork.
  bool empty() const;
  // One tag per present text or number field: the text, the number in
  // decimal when above 0; an empty list removes the tag. Not the artwork.
  tags::TagMap tags() const;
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

// The answer of an undo: the entries undone, and one problem per entry
// that was not.
struct UndoResult {
  int64_t undone = 0;
  std::vector<std::string> errors;
  std::vector<msg::Msg> errorsMsg;
};
void to_json(Json& j, const UndoResult& r);

// "journal.alreadyUndone" (409).
const Error& ErrAlreadyUndone();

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

// File organisation: bulk tag edits, removals, renames, excluded files,
// playlist export, tag copies and tags from paths. Not built yet: each
// operation checks what it can (its request, its track or playlist), then
// answers ErrNotBuilt() until the organisation feature fills this class.
class Organizer {
 public:
  Organizer(std::string mode, io::FileSystem& files, Libraries& libraries, Playlists& playlists,
            Journal& journal, Radio& radio, MetadataStore& metadata, Scanner& scanner,
            ContentClasses& content);

  Result<EditResult> EditTracks(const Ctx& ctx, const std::vector<int64_t>& ids,
                                const TrackChanges& changes);
  Result<RemoveResult> RemoveTracks(const Ctx& ctx, const std::vector<int64_t>& ids,
                                    std::string_view files, bool delete_metadata);
  Result<sumbra::TrackFiles> TrackFiles(const Ctx& ctx, int64_t id);
  Result<std::vector<ExcludedFile>> ExcludedFiles(const Ctx& ctx);
  // The number of libraries scanned again.
  Result<int> RestoreExcluded(const Ctx& ctx, const std::vector<std::string>& paths);
  Result<std::vector<RenameSuggestion>> RenameSuggestions(const Ctx& ctx,
                                                          const std::vector<int64_t>& ids,
                                                          bool messy);
  Result<EditResult> RenameTracks(const Ctx& ctx, const std::vector<RenameItem>& items);
  Result<sumbra::ExportPlan> ExportPlan(const Ctx& ctx, int64_t playlist_id,
                                        std::string_view pattern, bool convert);
  // Refused with "export.appOnly" unless embedded.
  Status CopyTags(const Ctx& ctx, const std::string& source, const std::string& destination);
  Result<PathTagsResult> TagsFromPath(const Ctx& ctx, const PathTagsRequest& req);
  // Proposes for each track the place the pattern renders from its tags
  // and, when applying, moves the tracks there; pictures and booklets
  // follow a folder whose tracks all went to one place.
  Result<PathFromTagsResult> PathFromTags(const Ctx& ctx, const std::vector<int64_t>& ids,
                                          std::string_view pattern, bool apply);

  // Rewrites one track's tags (and its artwork when given) through a
  // verified work copy, refreshes its row and journals the changed fields;
  // the track as re-read. Once started it is finished, cancelled or not.
  Result<Track> editTrack(const Ctx& ctx, int64_t id, const tags::TagMap& tag_map,
                          const std::optional<std::vector<uint8_t>>& artwork);
  // The edit of a part of a CUE image (cueedit.cc): its tags go into the
  // sheet's lines, a picture into the image that the parts share; then the
  // image is indexed again and the change journaled. The track number is
  // the sheet's ("cue.fixedNumber"); a raw CD image takes no picture
  // ("cue.noArtwork").
  Result<Track> editCueTrack(const Ctx& ctx, const Track& track, const tags::TagMap& tag_map,
                             const std::optional<std::vector<uint8_t>>& artwork);

  // Undoes a journal batch, newest entry first, leaving alone what changed
  // since; the batch is marked undone even when some entries were not. One
  // undo at a time in the process.
  Result<UndoResult> UndoBatch(const Ctx& ctx, int64_t id);
  // Restores the fields of a "tags" entry that still hold what it wrote.
  Status undoTags(const Ctx& ctx, int64_t track_id, std::string_view payload);
  // Moves the track of a "move" entry back, when it is still where the
  // move put it and its old place is free.
  Status undoMove(const Ctx& ctx, int64_t track_id, std::string_view payload);
  // Moves trashed files back to their places, the media file first.
  Status untrash(const std::vector<trashedFile>& files);

  // Takes one track out of the library: its file kept and excluded, or moved
  // to the trash with its companion files; journaled after the commit.
  Status removeTrack(const Ctx& ctx, int64_t id, bool trash, bool delete_metadata);
  // Moves a track's media file and then its companion files to the trash.
  Result<std::vector<trashedFile>> moveToTrash(const Ctx& ctx, const Track& track);
  // Moves one file into the trash that serves it; its place there.
  Result<std::string> trashFile(const std::string& path, const std::string& root);

  // Moves a track's media file, its companion files and its sidecars to
  // `target`, updates its row (with the title and year read from the new
  // name when `retitle`) and journals a "move"; the track as stored after.
  Result<Track> moveTrack(const Ctx& ctx, const std::string& target, bool retitle,
                          const Track& track);
  // Renames a track's file within its folder, its extension kept.
  Result<Track> renameTrack(const Ctx& ctx, int64_t id, std::string_view name);
  // The highest disc number of each album: lower-cased sort artist, NUL,
  // album.
  Result<std::map<std::string, int>> albumDiscCounts(const Ctx& ctx);

  // Stores an upload under the library's "Importés" folder, below the
  // relative path it was sent with; the file's absolute path. `length` is
  // the size the request announced (-1 when unknown): one past the upload
  // limit is refused before anything is read. Two uploads of one path at
  // once land whole under two names (importfiles.cc).
  Result<std::string> ImportFile(const Ctx& ctx, int64_t library_id, std::string_view rel,
                                 http::Body& body, int64_t length);
  // An upload stored, then, when asked to or given tags, indexed, tagged and
  // moved where the pattern puts it (arrange.cc).
  Result<ImportResult> ImportAndArrange(const Ctx& ctx, int64_t library_id, std::string_view rel,
                                        http::Body& body, int64_t length, bool arrange,
                                        const ImportTags& tags, std::string_view pattern);
  // Tracks already indexed tagged and moved where the pattern puts them, each
  // failure kept in its item.
  Result<ArrangeResult> Arrange(const Ctx& ctx, const std::vector<int64_t>& ids,
                                const ImportTags& tags, std::string_view pattern);
  // Reads a file of a library into its track row (made or refreshed) and
  // classes the library's tracks again; the track as stored.
  Result<Track> indexFile(const Ctx& ctx, int64_t library_id, const std::string& path);
  struct arrangedTrack {
    Track track;
    std::vector<std::string> missing;
  };
  // Writes the tags that differ and moves the track where the pattern puts
  // it, its folder's pictures following; a track whose place lacks tokens
  // stays, with them listed. Once begun it is finished.
  Result<arrangedTrack> arrangeTrack(const Ctx& ctx, const pathPattern& pattern,
                                     const std::string& root, const Track& track,
                                     const ImportTags& tags);

  // Points a library at the folder its files now live in, every stored path
  // under the old root rewritten; the library as stored afterwards.
  Result<Library> RelocateLibrary(const Ctx& ctx, int64_t id, std::string_view path);

 private:
  // Deletes the exclusions of the paths; the libraries they belonged to.
  std::set<int64_t> unexclude(const std::vector<std::string>& paths);
  // Puts the rows of tracks that an undo brings back in place before their
  // library is scanned, so that each comes back under its old id.
  void reserveTrack(int64_t id, int64_t library_id, const std::string& path,
                    const std::string& title, UndoResult& out);
  // Gives a track that came back its playlist places and resume positions.
  void restorePlaces(const std::string& path, const std::vector<trackPlace>& places,
                     const std::vector<trackResume>& resume);

  std::string mode_;
  io::FileSystem& files_;
  Libraries& libraries_;
  Playlists& playlists_;
  Journal& journal_;
  Radio& radio_;
  MetadataStore& metadata_;
  Scanner& scanner_;
  ContentClasses& content_;
  std::mutex undo_mu_;  // one undo at a time
};

// Replaces the media file at `path` by an edited copy of it: the copy
// ".sumbra-<8 hex>-<name>" is made in the file's folder, synced, handed to
// `edit`, and renamed over the file only when `edit` succeeds. On every
// failure the copy is removed and the file is left exactly as it was. A
// failure to make the copy is "edit.workCopy"; the edit's error comes back
// as it came.
Status safeRewrite(io::FileSystem& fs, const std::string& path,
                   const std::function<Status(const std::string& work)>& edit);
// Copies `source` to a new file `destination`, created exclusively with the
// source's nine permission bits, synced; a partial copy is removed.
Status copyFile(io::FileSystem& fs, const std::string& source, const std::string& destination);

// Rewrites the lines of a CUE sheet that hold the tags of `edit` for the
// track of that number and for the album (TITLE, PERFORMER, SONGWRITER,
// REM GENRE, REM DATE, REM DISCNUMBER, REM COMMENT): a line replaced,
// removed by an empty value or added. The sheet keeps its line ends and is
// written back in UTF-8; the new text must still read as a sheet
// ("cue.unreadableAfter"). "cue.trackMissing" when no TRACK line has the
// number. Edits of one sheet run one at a time in the process.
Status rewriteCue(io::FileSystem& fs, const std::string& sheet, int64_t number,
                  const tags::TagMap& edit);

// Removes `folder` and then each parent that has become empty, up to `root`
// and never `root` itself; a folder holding only ".DS_Store" counts as
// empty. Stops at the first folder that cannot be read or removed.
void removeEmptyDirs(io::FileSystem& fs, const std::string& folder, const std::string& root);
// "cue.part" for a part of a CUE image, "dvd.title" for a DVD title: a piece
// of a larger file cannot move on its own.
const Error& ErrPartRefused(const Track& track);
// A path at which nothing exists yet (a link counts): the path itself, else
// "stem (n).ext" for n = 2, 3, …
std::string uniquePath(io::FileSystem& fs, const std::string& path);
// The companion files of a media file: subtitles and pictures of its folder
// named after it ("Film.srt", "Film.es.srt", "Film-poster.jpg"), in name
// order.
std::vector<std::string> sidecarFiles(io::FileSystem& fs, const std::string& media);

// POST /api/v1/libraries/{id}/relocate: {"path": …} → the library.
void relocateLibrary(Organizer& organizer, http::ResponseWriter& w, http::Request& r);

// The routes of the route table that belong to file organisation: library
// relocation, uploads, paths from tags and arrangement.
void RegisterOrganizeRoutes(http::Mux& m, Organizer& organizer, Journal& journal);
// The management routes (api_manage.cc) apart from the playlists: the bulk
// tag edit, removals, a track's files and metadata, excluded files, renames,
// playlist export, tag copies and tags from paths, each change under a
// journal batch.
void RegisterManageRoutes(http::Mux& m, Organizer& organizer, MetadataStore& metadata,
                          Journal& journal);

}  // namespace sumbra
