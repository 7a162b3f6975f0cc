// Album suspects: places in the music library where the tags likely split
// one album into several (titles that differ a little within one folder, one
// album under several artists, near-identical titles of one artist), each
// with its fix proposed as a plan action; their dismissal; and the retagging
// of chosen tracks from typed values and file names. Nothing here changes a
// file: clients preview and apply the actions through the plans.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/msg/msg.h"
#include "features/library/tagfields.h"
#include "features/organize/arrange.h"
#include "features/organize/plan.h"

namespace sumbra {

namespace http {
class Mux;
}
namespace sqlite {
class DB;
}
class Libraries;

// One way an album is tagged.
struct SuspectVariant {
  std::string artist;  // the sort artist of its tracks
  std::string album;
  int64_t count = 0;
  std::vector<int64_t> ids;  // in the order read; left out when empty
};
void to_json(Json& j, const SuspectVariant& v);

struct AlbumSuspect {
  std::string kind;    // "folder", "split" or "spelling"
  std::string folder;  // kinds "folder" and "split"
  std::vector<SuspectVariant> variants;
  SuspectVariant proposed;
  std::vector<int64_t> ids;  // the tracks the fix changes
  std::string reason;
  msg::Msg reasonMsg;
  std::vector<PlanAction> actions;
  std::string key;
  bool dismissed = false;
  bool junkTags = false;
  std::string audiobookFolder;
};
void to_json(Json& j, const AlbumSuspect& s);

// One track as the suspects read it.
struct suspectTrack {
  int64_t id = 0;
  std::string artist;
  std::string albumArtist;
  std::string album;
  std::string sortArtist;
  std::string dir;  // the album folder: a disc folder counts as its parent
};

// A placeholder name: nothing, blanks, a bare number, or one of these words
// with or without a number.
inline constexpr std::string_view junkNamePattern =
    R"((?i)^\s*(track|piste|titre|pista|traccia|titel|spur)?\s*\d*\s*$)";
// The name of an audiobook folder.
inline constexpr std::string_view audiobookFolderPattern =
    R"((?i)^(audio ?books?|livres? audio|h[öo]rb[üu]ch(er)?|audiolibr[oi]s?|audiobooks? ?fr)$)";
// "n of N" at the end of a name: "3 sur 12", "(3 of 12)", "03/12", "7 von 10".
inline constexpr std::string_view ofTotalPattern =
    R"((?i)[\s\-_(\[]*(\d{1,3})\s*(?:sur|of|de|von|/)\s*(\d{1,3})[)\]]?\s*$)";

bool isJunkName(std::string_view name);

// The (artist, album) pair a track is counted under.
using variantKey = std::pair<std::string_view, std::string_view> (*)(const suspectTrack&);
// The variants of the tracks by their key, most tracks first; equal counts
// keep the order in which they first appear.
std::vector<SuspectVariant> variantsOf(const std::vector<const suspectTrack*>& tracks,
                                       variantKey key);
// Every variant after the first nearly the same album as the first, or a
// title at least 0.6 similar.
bool similarTitles(const std::vector<SuspectVariant>& variants);
// Two titles that differ only in case, accents or punctuation, or by one
// typing error (two from 12 code points), with the same digits; never two
// equal texts.
bool nearlySameAlbum(std::string_view a, std::string_view b);
// The ASCII digits of a text, in order.
std::string digitsOf(std::string_view text);
// The reason, key, audiobook folder and placeholder flag of a suspect.
AlbumSuspect finishSuspect(AlbumSuspect s);
// The stable key: the kind and the folder, or for a suspect without one the
// kind, the folded first artist and the folded albums in byte order.
std::string suspectKey(const AlbumSuspect& s);
// The nearest folder at or above `folder` named like an audiobook folder; ""
// when none.
std::string audiobookFolder(std::string_view folder);
// The album folder of a file: its folder, or the one above a disc folder
// (CD1, Disc 2, …).
std::string albumDir(std::string_view path);
// Every suspect of the tracks (with their folders), given in the order read:
// folder and split suspects in folder order, then spelling ones by artist.
std::vector<AlbumSuspect> suspectsOf(const std::vector<suspectTrack>& tracks);

// One track of a retagging that needs a change.
struct RetagItem {
  int64_t id = 0;
  std::string file;
  fieldTable before;
  fieldTable changes;
};
void to_json(Json& j, const RetagItem& i);

struct RetagResult {
  std::vector<RetagItem> items;
  std::vector<PlanAction> actions;
};
void to_json(Json& j, const RetagResult& r);

struct RetagRequest {
  std::vector<int64_t> ids;
  ImportTags tags;
  bool fromNames = false;
};
bool decodeJSON(const Json& j, RetagRequest& out);

// The numbering a file name carries once the album and the artist are cut
// from its front: "n of N" at its end (number and total), else a leading
// track number; the title is what stays of the name.
struct NameNumber {
  int number = 0;
  int total = 0;
  std::string title;
};
NameNumber nameNumber(std::string_view path, std::string_view artist, std::string_view album);

// "retag.nothing": neither typed values nor file names to retag from.
Error ErrRetagNothing();

class Suspects {
 public:
  Suspects(sqlite::DB& db, Libraries& libraries);

  // The suspects, without the dismissed ones unless asked for.
  Result<std::vector<AlbumSuspect>> AlbumSuspects(const Ctx& ctx, bool includeDismissed);
  Result<std::vector<AlbumSuspect>> albumSuspects(const Ctx& ctx);
  // The dismissed suspects' keys; none when they cannot be read.
  std::unordered_set<std::string> dismissedSuspects(const Ctx& ctx);
  // Dismisses or restores keys one by one; the first failure ends the call,
  // the keys before it stay done.
  Status DismissSuspects(const Ctx& ctx, const std::vector<std::string>& keys, bool restore);
  // The changes the typed values and the file names propose; nothing stored.
  Result<RetagResult> Retag(const Ctx& ctx, const std::vector<int64_t>& ids, const ImportTags& tags,
                            bool fromNames);

 private:
  sqlite::DB& db_;
  Libraries& libraries_;
};

// GET /api/v1/albums/suspects, POST …/suspects/dismiss and POST
// /api/v1/albums/retag.
void suspectRoutes(http::Mux& m, Suspects& suspects);

}  // namespace sumbra
