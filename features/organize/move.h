// The mover: a track's file moved with its companion files and sidecars
// (rename.cc: renames and the renaming assistant; pathfromtags.cc: paths
// from tags), tracks taken out of the library, kept and excluded or sent to
// the trash (remove.cc: removals, excluded files), and a library's files
// followed to another folder (relocate.cc). It records and undoes the
// journal kinds "move", "file", "trash" and "remove", and finishes the
// intents "move" and "trash" (move.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "features/journal/intents.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/organize/organize.h"
#include "features/organize/pathfromtags.h"

namespace sumbra {

namespace http {
struct Request;
class ResponseWriter;
}  // namespace http
namespace io {
class FileSystem;
}
namespace sqlite {
class DB;
class Tx;
}  // namespace sqlite
class MetadataStore;
class Scanner;

// ---- Journal payloads

// "move": a media file moved or renamed; title and year are those before a
// move that also changed them (retitled).
struct moveData {
  std::string from, to;
  bool retitled = false;
  std::string title;
  int64_t year = 0;
};
struct trashedFile {
  std::string from, to;
};
// What went with a removed track's row and comes back with it: a place in a
// playlist (the playlist and the track's index in its order, from 0), and a
// user's resume position.
struct trackPlace {
  int64_t playlist = 0;
  int64_t index = 0;
};
struct trackResume {
  int64_t user = 0;
  int64_t positionMs = 0;
  std::string updated;
};
// "trash": the media file first, then its companion files; `metadata` when
// the track's sidecars of the metadata store went to the trash with it.
struct trashData {
  std::vector<trashedFile> files;
  int64_t libraryId = 0;
  std::string title;
  bool metadata = false;
  std::vector<trackPlace> places;
  std::vector<trackResume> resume;
};
// "remove": a file kept on disk and excluded from the library.
struct removeData {
  std::string path;
  int64_t libraryId = 0;
  std::string title;
  std::vector<trackPlace> places;
  std::vector<trackResume> resume;
};

void to_json(nlohmann::ordered_json& j, const moveData& d);
void to_json(nlohmann::ordered_json& j, const trashedFile& d);
void to_json(nlohmann::ordered_json& j, const trashData& d);
void to_json(nlohmann::ordered_json& j, const removeData& d);
// Read back from a stored payload; false when the text does not read as the
// kind's payload (fields read so far are kept).
bool readPayload(std::string_view text, moveData& out);
bool readPayload(std::string_view text, trashData& out);
bool readPayload(std::string_view text, removeData& out);

class FileMover {
 public:
  // Registers the journal kinds "move", "file", "trash" and "remove", and
  // the intents "move" and "trash".
  FileMover(sqlite::DB& db, io::FileSystem& files, Libraries& libraries, MetadataStore& metadata,
            Scanner& scanner, Journal& journal, Intents& intents);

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
  // Proposes for each track the place the pattern renders from its tags
  // and, when applying, moves the tracks there; pictures and booklets
  // follow a folder whose tracks all went to one place.
  Result<PathFromTagsResult> PathFromTags(const Ctx& ctx, const std::vector<int64_t>& ids,
                                          std::string_view pattern, bool apply);
  // Points a library at the folder its files now live in, every stored path
  // under the old root rewritten; the library as stored afterwards.
  Result<Library> RelocateLibrary(const Ctx& ctx, int64_t id, std::string_view path);

  // Moves a track's media file, its companion files and its sidecars to
  // `target`, updates its row (with the title and year read from the new
  // name when `retitle`) and journals a "move"; the track as stored after.
  Result<Track> moveTrack(const Ctx& ctx, const std::string& target, bool retitle,
                          const Track& track);
  // Renames a track's file within its folder, its extension kept.
  Result<Track> renameTrack(const Ctx& ctx, int64_t id, std::string_view name);
  // Takes one track out of the library: its file kept and excluded, or moved
  // to the trash with its companion files; journaled after the commit.
  Status removeTrack(const Ctx& ctx, int64_t id, bool trash, bool delete_metadata);

 private:
  // What an undo brings back to the library (remove.cc).
  struct comebacks;

  // The end of a move that a stopped process left between the file and its
  // row, by what is on disk: a file found at its new place and gone from its
  // old one takes its row (and sidecars) along, under its id, and is
  // journaled as the move would have been; otherwise the move never
  // happened.
  Status finishMove(const Ctx& ctx, const intentRow& intent);
  // Moves a track's media file and then its companion files to the trash,
  // takes its row out and journals the "trash", under an intent.
  Status trashTrack(const Ctx& ctx, const Track& track);
  // The rest of a trash once its media file is there (`files`, media
  // first): the companions still in place follow, then the sidecars; the
  // row goes and the entry is written as the intent ends.
  Status endTrash(const Ctx& ctx, int64_t intent, const Track& track, const std::string& root,
                  const std::vector<std::string>& companions, std::vector<trashedFile> files,
                  bool metadata);
  // The end of a trash that a stopped process left: finished when the media
  // file is in the trash, else dropped.
  Status finishTrash(const Ctx& ctx, const intentRow& intent);
  // Deletes a removed track's row in `tx` and says what to journal: a
  // "remove" when its file is kept and excluded, a "trash" when `trashed`
  // lists files.
  Result<intentEntry> dropRow(sqlite::Tx& tx, const Track& track, bool excluded,
                              const std::vector<trashedFile>& trashed, bool metadata);
  // Where a file goes in the trash that serves it, before a free name is
  // picked there.
  Result<std::string> trashPlace(const std::string& path, const std::string& root);
  // Moves one file into the trash at `place` or the next free name there;
  // `before` is told each name tried before the file moves there.
  Result<std::string> trashFile(const std::string& path, const std::string& place,
                                const std::function<Status(const std::string& to)>& before = {});
  // The highest disc number of each album: lower-cased sort artist, NUL,
  // album.
  Result<std::map<std::string, int>> albumDiscCounts(const Ctx& ctx);

  // Moves the track of a "move" entry back, when it is still where the
  // move put it and its old place is free.
  Status undoMove(const Ctx& ctx, int64_t track_id, const moveData& d);
  // The undo of a "trash" entry: its files back from the trash, its row
  // put in place; the scan and the rest after the walk.
  Result<undoCount> undoTrash(undoWalk& walk, int64_t track_id, trashData& d);
  // The undo of a "remove" entry: its path restored after the walk, where
  // it counts once its track is back.
  Result<undoCount> undoRemove(undoWalk& walk, int64_t track_id, removeData& d);
  // After the walk: the removed tracks restored, the libraries of the
  // trashed ones scanned again, their places given back.
  void bringBack(undoWalk& walk, comebacks& c);
  // Moves trashed files back to their places, the media file first.
  Status untrash(const std::vector<trashedFile>& files);
  // Puts the rows of tracks that an undo brings back in place before their
  // library is scanned, so that each comes back under its old id.
  void reserveTrack(undoWalk& walk, int64_t id, int64_t library_id, const std::string& path,
                    const std::string& title);
  // Gives a track that came back its playlist places and resume positions.
  void restorePlaces(const std::string& path, const std::vector<trackPlace>& places,
                     const std::vector<trackResume>& resume);

  sqlite::DB& db_;
  io::FileSystem& files_;
  Libraries& libraries_;
  MetadataStore& metadata_;
  Scanner& scanner_;
  Intents& intents_;
};

// The companion files of a media file: subtitles and pictures of its folder
// named after it ("Film.srt", "Film.es.srt", "Film-poster.jpg"), in name
// order.
std::vector<std::string> sidecarFiles(io::FileSystem& fs, const std::string& media);

// POST /api/v1/libraries/{id}/relocate: {"path": …} → the library.
void relocateLibrary(FileMover& mover, http::ResponseWriter& w, http::Request& r);

}  // namespace sumbra
