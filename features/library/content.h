// Content classes of audio tracks ("music", "audiobook", "ignored"): the
// rules that users set by track, album, artist or folder, their resolution,
// and the proposals of classes for albums and folders that no rule covers.
// The operations that read and write the database belong to ContentClasses
// (content_db.cc); the rest needs no database.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/msg/msg.h"

namespace sumbra {

namespace sqlite {
class DB;
}
namespace http {
class Mux;
}
class Libraries;

// The classes, "music" being what no rule changes.
inline constexpr std::array<std::string_view, 3> contentTypes = {"music", "audiobook", "ignored"};
inline constexpr std::string_view kDefaultContent = "music";
bool validContent(std::string_view content);

// Validation errors of SetContent (all answered 400).
const Error& ErrContentNoAlbum();                    // "content.noAlbum" "album manquant"
const Error& ErrContentNoArtist();                   // "content.noArtist" "artiste manquant"
const Error& ErrContentNoFolder();                   // "content.noFolder" "dossier manquant"
Error contentUnknownType(std::string_view content);  // "content.unknownType"
Error contentUnknownScope(std::string_view scope);   // "content.unknownScope"

// The folded artist, U+001F and the folded album: the key of an album rule,
// also the key under which album covers and image preferences are kept.
std::string albumRuleKey(std::string_view artist, std::string_view album);
// The folder cleaned lexically and ending in exactly one "/", so that a rule
// covers exactly the paths under the folder ("/m/Livres/" is no prefix of
// "/m/LivresAudio/x.mp3").
std::string folderRuleKey(std::string_view folder);

// The rules loaded for one computation.
struct contentRules {
  std::unordered_map<std::string, std::string> tracks;   // path → content
  std::unordered_map<std::string, std::string> albums;   // albumRuleKey → content
  std::unordered_map<std::string, std::string> artists;  // folded artist → content
  // (folder key, content), longest key first.
  std::vector<std::pair<std::string, std::string>> folders;

  // Adds one stored rule; rows of an unknown scope are ignored.
  void add(std::string_view scope, std::string value, std::string content);
  // Orders the folder rules; called once all rules are added.
  void finish();

  struct Resolution {
    std::string content;
    bool decided = false;  // whether a rule gave it
  };
  // The class of a track from its path, sort artist and album: track rule,
  // album rule, artist rule, then the longest covering folder rule.
  Resolution resolve(std::string_view path, std::string_view artist, std::string_view album) const;
};

// The body of POST /api/v1/content.
struct ContentRule {
  std::string scope;
  std::vector<int64_t> trackIds;
  std::string artist;
  std::string album;
  std::string path;
  std::string content;  // empty removes the rule
};
bool decodeJSON(const nlohmann::ordered_json& j, ContentRule& r);

// A proposed class for an album or a folder.
struct ContentSuggestion {
  std::string key;    // "album:" + albumRuleKey, or "folder:" + folderRuleKey
  std::string scope;  // "album" or "folder"
  std::string artist;
  std::string album;
  std::string path;  // the folder of the group's first track
  std::string content;
  std::vector<std::string> reasons;
  std::vector<msg::Msg> reasonsMsg;
  int64_t trackCount = 0;
  int64_t durationMs = 0;
  std::vector<std::string> titles;  // of the first three tracks
};
void to_json(nlohmann::ordered_json& j, const ContentSuggestion& s);

// What the proposals read of an audio track.
struct SuggestionTrack {
  std::string path;
  std::string sortArtist;
  std::string album;
  std::string genre;
  std::string format;
  int64_t durationMs = 0;
  std::string title;
};

// The proposals for tracks given in path order: the groups (albums, else
// folders) that no rule decides and that are not dismissed, each with its
// reasons, sorted by artist and album.
std::vector<ContentSuggestion> suggestContent(const contentRules& rules,
                                              const std::unordered_set<std::string>& dismissed,
                                              std::span<const SuggestionTrack> tracks);

// The content classes of tracks: rules stored and applied, proposals read
// from the tracks, dismissals.
class ContentClasses {
 public:
  ContentClasses(sqlite::DB& db, Libraries& libraries);

  // Sets the rules of one scope ("track", "album", "artist" or "folder"; an
  // empty content removes them), then classes every audio track again: the
  // number of tracks whose class this change moved, those that another
  // application running meanwhile wrote for it included.
  Result<int> SetContent(const Ctx& ctx, std::string_view scope, const std::vector<int64_t>& ids,
                         std::string_view artist, std::string_view album, std::string_view path,
                         std::string_view content);
  // Classes every audio track from the stored rules: the number changed.
  // When the rules change while it runs, the rest is planned again from the
  // new ones; one application runs at a time, the others wait for it.
  Result<int> applyContentRulesCount(const Ctx& ctx);
  // The same when the classes may not follow the rules stored: the rules or
  // the tracks changed since the last application that finished, or the
  // last one was cut short (a crash, a failed write). Otherwise 0 at once.
  Result<int> ApplyContentRulesIfDue(const Ctx& ctx);
  Result<contentRules> loadContentRules(const Ctx& ctx);
  // The proposals for albums and folders that no rule covers (possibly none).
  Result<std::vector<ContentSuggestion>> ContentSuggestions(const Ctx& ctx);
  // Hides proposals for good; keys already dismissed are no error.
  Status DismissSuggestions(const Ctx& ctx, const std::vector<std::string>& keys);

 private:
  // A change of the rules whose caller waits for its application: the
  // generations of the rules it made, (lo, hi], and the tracks that an
  // earlier application changed for it meanwhile.
  struct RuleChange {
    int64_t lo = 0, hi = 0;
    int changed = 0;
  };
  // What an application wrote of a track (content_db.cc).
  struct Written;
  // Applies the rules; `own`, registered in changes_, is the change of the
  // rules the caller made, and leaves changes_ with it.
  Result<int> apply(const Ctx& ctx, bool always, RuleChange* own = nullptr);
  // The application under apply_mu_: the tracks written, and the generation
  // of the rules its first plan read (-1 when it planned nothing).
  Status applyLocked(const Ctx& ctx, bool always, std::unordered_map<int64_t, Written>& written,
                     int64_t& first);

  sqlite::DB& db_;
  Libraries& libraries_;
  // Held through an application: two at once would each write the rows
  // the other planned (content_db.cc).
  std::mutex apply_mu_;
  // The rule changes committed or about to be whose application has not
  // finished, and their counts: under changes_mu_.
  std::mutex changes_mu_;
  std::vector<RuleChange*> changes_;
};

// The rule, proposal and dismissal routes.
void RegisterContentRoutes(http::Mux& m, ContentClasses& content);

}  // namespace sumbra
