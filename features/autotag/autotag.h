// Auto-tagging of an album: guesses of which album a group of tracks is
// (from their tags, file names and folders), then a MusicBrainz release
// found, looked up and paired with the files, and the tag changes it
// proposes as plan actions, applied at once when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "features/autotag/albumsuspects.h"
#include "features/autotag/musicbrainz.h"
#include "features/organize/plan.h"

namespace sumbra {

namespace http {
class Mux;
}
class Artwork;
class Galleries;
class Libraries;
class Online;
class Plans;
struct Track;

// The album a group of tracks seems to be.
struct AutoTagHints {
  std::string artist;
  std::string album;
  int year = 0;
};
void to_json(Json& j, const AutoTagHints& h);

// What an album folder's name (and its parent's) says; empty and 0 when
// nothing. The folder is a path whose elements "/" or "\" separate.
struct FolderHints {
  std::string artist;
  std::string album;
  int year = 0;
};
// A year before or after the album's name: "1999 - Album", "(1999) Album",
// "Album (2003 Remaster)".
inline constexpr std::string_view folderYearPattern =
    R"(^\s*[\[(]?((?:19|20)\d\d)[\])]?\s*[-–.]?\s*(.+)$|^(.+?)\s*[\[(]((?:19|20)\d\d)[^\])]*[\])]\s*$)";
FolderHints folderHints(std::string_view folder);
// The path without its last element: "." for a name alone, the root for an
// element of the root.
std::string pathParent(std::string_view path);
// The most frequent value by its folded form, written as first met; ties go
// to the form met first. "" when every value is blank.
std::string majority(const std::vector<std::string>& values);
// The tags' artist and album by majority, else the folders'; the year with
// the most votes (a track's own, else its folder's), the smaller on a tie.
AutoTagHints autoTagHints(const std::vector<Track>& tracks);

struct AutoTagRequest {
  std::string artist;
  std::string album;
  std::vector<int64_t> ids;
  std::string releaseId;
  std::string queryArtist;
  std::string queryAlbum;
  bool apply = false;
};
bool decodeJSON(const Json& j, AutoTagRequest& out);

struct AutoTagValues {
  std::string title;
  std::string artist;
  std::string albumArtist;
  std::string album;
  int year = 0;
  int trackNumber = 0;
  int discNumber = 0;
};
void to_json(Json& j, const AutoTagValues& v);

struct AutoTagItem {
  int64_t trackId = 0;
  std::string file;
  AutoTagValues current;
  std::optional<AutoTagValues> proposed;  // only when paired
  int confidence = 0;
};
void to_json(Json& j, const AutoTagItem& i);

struct AutoTagResult {
  AutoTagHints hints;
  std::vector<AutoTagRelease> releases;
  std::optional<AutoTagRelease> release;
  std::vector<AutoTagItem> items;
  std::vector<PlanAction> actions;
  std::vector<std::string> unmatched;
  std::optional<PlanResult> applied;
};
void to_json(Json& j, const AutoTagResult& r);

// "autotag.noTrack" (invalid) and "autotag.noRelease" (not found).
Error ErrAutoTagNoTrack();
Error ErrAutoTagNoRelease();

// At most this many candidates are looked up, and a match this good ends
// the lookups.
inline constexpr size_t kAutoTagLookups = 4;
inline constexpr double kAutoTagGoodEnough = 0.9;

class AutoTagger {
 public:
  // `wait` replaces the retry waits of the MusicBrainz requests (tests).
  AutoTagger(sqlite::DB& db, Libraries& libraries, Galleries& galleries, Plans& plans,
             Artwork& artwork, Online& online, MusicBrainz::RetryWait wait = {});

  // The audio tracks of the ids (the first missing id fails), else of the
  // album; "autotag.noTrack" when neither is given.
  Result<std::vector<Track>> autoTagTracks(const Ctx& ctx, std::string_view artist,
                                           std::string_view album, const std::vector<int64_t>& ids);
  Result<AutoTagResult> AutoTag(const Ctx& ctx, const AutoTagRequest& req);

  MusicBrainz& musicBrainz() { return musicBrainz_; }
  // The album suspects and their fixes, which the auto-tagging routes serve.
  Suspects& suspects() { return suspects_; }

 private:
  // The candidates of steps "search": the first search, then the folder's
  // and the album-only one while nothing is found.
  Result<std::vector<AutoTagRelease>> candidates(const Ctx& ctx, const std::vector<Track>& tracks,
                                                 const std::string& artist,
                                                 const std::string& album);

  Libraries& libraries_;
  Galleries& galleries_;
  Plans& plans_;
  MusicBrainz musicBrainz_;
  Suspects suspects_;
};

// POST /api/v1/albums/autotag (also queued as the task "autotag"), then the
// album-suspect group (suspectRoutes).
void RegisterAutoTagRoutes(http::Mux& m, AutoTagger& tagger);

}  // namespace sumbra
