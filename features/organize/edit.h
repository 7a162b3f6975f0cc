// The tag editor: bulk tag edits, one track's safe rewrite (edit.cc), the
// CUE-sheet form of an edit of a CUE part (cueedit.cc) and tags read from
// paths (pathtags.cc); it records and undoes the journal kind "tags".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/tags/tags.h"
#include "features/organize/organize.h"

namespace sumbra {

namespace io {
class FileSystem;
}
class Intents;
class Journal;
class Libraries;
class Scanner;
struct Track;
struct intentRow;

// "tags": the fields that changed, by JSON key.
struct tagsData {
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
};
void to_json(nlohmann::ordered_json& j, const tagsData& d);
// False when the text does not read as a "tags" payload (fields read so far
// are kept).
bool readPayload(std::string_view text, tagsData& out);

// Records a "tags" entry of the fields of the written map whose values
// changed between the two tracks; nothing when none did.
void recordTags(const Ctx& ctx, const tags::TagMap& written, const Track& before,
                const Track& after);

class TagEditor {
 public:
  // Registers the journal kind "tags" and the intent "tags".
  TagEditor(io::FileSystem& files, Libraries& libraries, Scanner& scanner, Journal& journal,
            Intents& intents);

  // The same changes written into each track, one after the other.
  Result<EditResult> EditTracks(const Ctx& ctx, const std::vector<int64_t>& ids,
                                const TrackChanges& changes);
  // The tags a path pattern reads from each track's path, proposed and, when
  // applying, written (pathtags.cc).
  Result<PathTagsResult> TagsFromPath(const Ctx& ctx, const PathTagsRequest& req);
  // Rewrites one track's tags (and its artwork when given) through a
  // verified work copy, refreshes its row and journals the changed fields;
  // the track as re-read. Once started it is finished, cancelled or not.
  Result<Track> editTrack(const Ctx& ctx, int64_t id, const tags::TagMap& tag_map,
                          const std::optional<std::vector<uint8_t>>& artwork);
  // editTrack of each track of `ids` in turn, the intents, then the rows and
  // journal entries, of several tracks written in one transaction each.
  // `take(i)`, when given, is asked before the i-th track is taken up and
  // ends the edits when it answers false; a copy not yet put in place when
  // `ctx` is cancelled is dropped then, and its track left as it was. One
  // result per track edited, in order.
  std::vector<Result<Track>> EditMany(const Ctx& ctx, const std::vector<int64_t>& ids,
                                      const tags::TagMap& tag_map,
                                      const std::optional<std::vector<uint8_t>>& artwork,
                                      const std::function<bool(size_t i)>& take);

 private:
  // The edit of a part of a CUE image (cueedit.cc): its tags go into the
  // sheet's lines, a picture into the image that the parts share; then the
  // image is indexed again and the change journaled. The track number is
  // the sheet's ("cue.fixedNumber"); a raw CD image takes no picture
  // ("cue.noArtwork").
  Result<Track> editCueTrack(const Ctx& ctx, const Track& track, const tags::TagMap& tag_map,
                             const std::optional<std::vector<uint8_t>>& artwork);
  // The entry's track and its changes, field by field.
  msg::Msg describeTags(const Ctx& ctx, int64_t track_id, const tagsData& d);
  // Restores the fields of a "tags" entry that still hold what it wrote.
  Status undoTags(const Ctx& ctx, int64_t track_id, const tagsData& d);
  struct editItem;
  // A track's row and the checks of its edit, and the file that its edit
  // rewrites (a link's target).
  Status startEdit(const Ctx& ctx, editItem& item, const tags::TagMap& tag_map,
                   const std::optional<std::vector<uint8_t>>& artwork);
  // The track's work copy, written, synced and read back.
  Status writeCopy(editItem& item, const tags::TagMap& tag_map,
                   const std::optional<std::vector<uint8_t>>& artwork);
  // The rest of a group whose copies are made: their intents, each copy
  // renamed over its file, and endEdits; the results of the group go to
  // `out`. False when `request` (when given) was cancelled before a copy
  // was put in place: that copy and the later ones were dropped.
  bool finishGroup(const Ctx& ctx, const Ctx* request, std::vector<editItem>& group,
                   std::vector<Result<Track>>& out);
  // The rest of edits once their rewritten files are in place: the rows
  // read again from them, and the written fields that changed (from `was`)
  // journaled as the intents end, in one transaction.
  void endEdits(const Ctx& ctx, const std::vector<editItem*>& items);
  // The end of an edit that a stopped process left: finished when the file
  // is the work copy that replaced it, else dropped.
  Status finishEdit(const Ctx& ctx, const intentRow& intent);

  io::FileSystem& files_;
  Libraries& libraries_;
  Scanner& scanner_;
  Intents& intents_;
};

// Replaces the media file at `path` by an edited copy of it: the copy
// ".sumbra-<8 hex>-<name>" is made in the file's folder, synced, handed to
// `edit`, and renamed over the file only when `edit` succeeds. On every
// failure the copy is removed and the file is left exactly as it was. A
// failure to make the copy is "edit.workCopy"; the edit's error comes back
// as it came.
Status safeRewrite(io::FileSystem& fs, const std::string& path,
                   const std::function<Status(const std::string& work)>& edit);
// Refuses bytes that do not decode as the picture their signature makes
// them ("edit.badArtwork"): a JPEG (also what no signature names) or a PNG
// must decode whole. Other kinds pass as they are; empty bytes pass.
Status checkArtwork(std::span<const uint8_t> bytes);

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

}  // namespace sumbra
