#include "features/library/content.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>

#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "features/library/collate.h"
#include "features/model.h"

namespace sumbra {
namespace {

// A track of 45 minutes or more counts as long; a group of mostly long
// tracks lasting 2 hours or more looks like an audiobook.
constexpr int64_t kLongTrackMs = 2'700'000;
constexpr int64_t kLongGroupMs = 7'200'000;
constexpr size_t kSampleTitles = 3;

// A pattern with the content that it votes for and the reason it gives.
struct Rule {
  std::unique_ptr<RE2> re;
  std::string_view content;
  const char* code;
  const char* french;
};

std::unique_ptr<RE2> Compile(const char* pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  return std::make_unique<RE2>(pattern, o);
}

// Matched against the dominant genre, trimmed; the first that matches counts.
const std::vector<Rule>& GenreRules() {
  static const auto* rules = new std::vector<Rule>([] {
    std::vector<Rule> r;
    r.push_back({Compile("(?i)^(audio ?books?|livres? audio|h[öo]rb[üu]ch(er)?|audiolibr[oi]|"
                         "spoken ?word|lecture|roman)$"),
                 "audiobook", "content.reason.genre", "genre « %@ »"});
    r.push_back({Compile("(?i)^(speech|parl[ée]|podcasts?|language|langues?|education|"
                         "[ée]ducation|learning|cours|lesson)$"),
                 "ignored", "content.reason.genre", "genre « %@ »"});
    r.push_back({Compile("(?i)^(comedy|com[ée]die|humou?r|blagues?|sketch(es)?|stand[- ]?up|"
                         "cabaret)$"),
                 "ignored", "content.reason.genreHumor", "genre « %@ » (humour)"});
    r.push_back({Compile("(?i)^(sound ?effects?|sfx|bruitages?|white ?noise|nature sounds?|"
                         "sons? de la nature|ringtones?|sonneries?)$"),
                 "ignored", "content.reason.genre", "genre « %@ »"});
    return r;
  }());
  return *rules;
}

// Matched against the artist, the album and the folder's name; each rule
// gives at most one reason.
const std::vector<Rule>& NameRules() {
  static const auto* rules = new std::vector<Rule>([] {
    std::vector<Rule> r;
    r.push_back({Compile("(?i)pod101|for busy people|harrap'?s|assimil|berlitz|pimsleur|velmoran|"
                         "rosetta stone|\\bdeutsche welle\\b|"
                         "\\b(le[çc]on|lektion|lesson|lezione|lecci[óo]n)\\s*\\d|"
                         "\\bm[ée]thode\\b|\\bcours de\\b|\\bvocabula(ire|ry)\\b"),
                 "ignored", "content.reason.languageMethod", "méthode de langue (« %@ »)"});
    r.push_back({Compile("(?i)white ?noise|sound ?effects?|\\bbruitages?\\b|\\bsfx\\b|"
                         "audio library|ringtones?|sonneries?|voice memos?|m[ée]mos? vocaux?|"
                         "enregistrements? vocaux?"),
                 "ignored", "content.reason.soundEffects",
                 "bruitages ou enregistrements (« %@ »)"});
    r.push_back({Compile("(?i)\\b(audio ?books?|livres? audio|h[öo]rbuch|unabridged|"
                         "int[ée]gral(e)? lu|lu par|read by)\\b"),
                 "audiobook", "content.reason.audiobookName", "livre audio (« %@ »)"});
    return r;
  }());
  return *rules;
}

// One album or folder being looked at.
struct Group {
  ContentSuggestion s;
  std::map<std::string, int64_t> genres;  // exact genre text → tracks
  int64_t m4b = 0;
  int64_t long_tracks = 0;
};

void AddReason(ContentSuggestion& s, msg::Msg m) {
  std::string fr = m.French();
  if (std::find(s.reasons.begin(), s.reasons.end(), fr) != s.reasons.end()) return;
  s.reasons.push_back(std::move(fr));
  s.reasonsMsg.push_back(std::move(m));
}

// Fills the group's reasons and content; false when nothing speaks for a
// class.
bool Judge(Group& g) {
  ContentSuggestion& s = g.s;
  std::map<std::string_view, int> votes;
  std::vector<msg::Msg> found;

  // The dominant genre: the highest count, the byte-wise first text among
  // equal counts (the map's order).
  const std::pair<const std::string, int64_t>* dominant = nullptr;
  for (const auto& kv : g.genres) {
    if (!dominant || kv.second > dominant->second) dominant = &kv;
  }
  if (dominant && dominant->second * 2 > s.trackCount) {
    std::string trimmed(TrimSpace(dominant->first));
    for (const Rule& r : GenreRules()) {
      if (!RE2::PartialMatch(trimmed, *r.re)) continue;
      ++votes[r.content];
      found.push_back(msg::Make(r.code, r.french, dominant->first));
      break;
    }
  }

  std::string folder_name = PathBase(s.path);
  for (const Rule& r : NameRules()) {
    for (const std::string* name : {&s.artist, &s.album, &folder_name}) {
      if (name->empty() || !RE2::PartialMatch(*name, *r.re)) continue;
      ++votes[r.content];
      found.push_back(msg::Make(r.code, r.french, *name));
      break;
    }
  }

  if (g.m4b > 0 && g.m4b * 2 >= s.trackCount) {
    ++votes["audiobook"];
    found.push_back(msg::Make("content.reason.m4b", "fichiers .m4b (livre audio)"));
  }
  if (g.long_tracks * 2 > s.trackCount && s.durationMs >= kLongGroupMs) {
    ++votes["audiobook"];
    found.push_back(
        msg::Make("content.reason.long", "pistes de plus de 45 minutes, plus de 2 heures en tout"));
  }

  if (found.empty()) return false;
  s.content = votes["audiobook"] > votes["ignored"] ? "audiobook" : "ignored";
  for (msg::Msg& m : found) AddReason(s, std::move(m));
  return true;
}

}  // namespace

bool validContent(std::string_view content) {
  return std::find(contentTypes.begin(), contentTypes.end(), content) != contentTypes.end();
}

const Error& ErrContentNoAlbum() {
  static const Error e = msg::New("content.noAlbum", "album manquant").As(ErrorCategory::kInvalid);
  return e;
}
const Error& ErrContentNoArtist() {
  static const Error e =
      msg::New("content.noArtist", "artiste manquant").As(ErrorCategory::kInvalid);
  return e;
}
const Error& ErrContentNoFolder() {
  static const Error e =
      msg::New("content.noFolder", "dossier manquant").As(ErrorCategory::kInvalid);
  return e;
}
Error contentUnknownType(std::string_view content) {
  return msg::New("content.unknownType", "type inconnu : %@", content).As(ErrorCategory::kInvalid);
}
Error contentUnknownScope(std::string_view scope) {
  return msg::New("content.unknownScope", "portée inconnue : %@", scope)
      .As(ErrorCategory::kInvalid);
}

std::string albumRuleKey(std::string_view artist, std::string_view album) {
  return fold(artist) + '\x1F' + fold(album);
}

std::string folderRuleKey(std::string_view folder) {
  std::string key = CleanPath(folder);
  if (key.ends_with('/')) key.pop_back();
  key += '/';
  return key;
}

void contentRules::add(std::string_view scope, std::string value, std::string content) {
  if (scope == "track") {
    tracks[std::move(value)] = std::move(content);
  } else if (scope == "album") {
    albums[std::move(value)] = std::move(content);
  } else if (scope == "artist") {
    artists[std::move(value)] = std::move(content);
  } else if (scope == "folder") {
    folders.emplace_back(std::move(value), std::move(content));
  }
}

void contentRules::finish() {
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

contentRules::Resolution contentRules::resolve(std::string_view path, std::string_view artist,
                                               std::string_view album) const {
  // Every audio track is resolved after each scan, and most kinds of rule
  // are usually absent: no key is built for an empty table.
  if (!tracks.empty()) {
    if (auto it = tracks.find(std::string(path)); it != tracks.end()) return {it->second, true};
  }
  if (!album.empty() && !albums.empty()) {
    if (auto it = albums.find(albumRuleKey(artist, album)); it != albums.end()) {
      return {it->second, true};
    }
  }
  if (!artist.empty() && !artists.empty()) {
    if (auto it = artists.find(fold(artist)); it != artists.end()) return {it->second, true};
  }
  for (const auto& [prefix, content] : folders) {
    if (path.starts_with(prefix)) return {content, true};
  }
  return {std::string(kDefaultContent), false};
}

bool decodeJSON(const Json& j, ContentRule& r) {
  JSONFields f(j);
  f.Get("scope", r.scope)
      .Get("trackIds", r.trackIds)
      .Get("artist", r.artist)
      .Get("album", r.album)
      .Get("path", r.path)
      .Get("content", r.content);
  return f.ok();
}

void to_json(Json& j, const ContentSuggestion& s) {
  j = Json::object();
  j["key"] = s.key;
  j["scope"] = s.scope;
  SetOpt(j, "artist", s.artist);
  SetOpt(j, "album", s.album);
  j["path"] = s.path;
  j["content"] = s.content;
  msg::PutTexts(j, "reasons", s.reasons, s.reasonsMsg);
  j["trackCount"] = s.trackCount;
  j["durationMs"] = s.durationMs;
  j["titles"] = s.titles;
}

std::vector<ContentSuggestion> suggestContent(const contentRules& rules,
                                              const std::unordered_set<std::string>& dismissed,
                                              std::span<const SuggestionTrack> tracks) {
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> by_key;
  for (const SuggestionTrack& t : tracks) {
    if (rules.resolve(t.path, t.sortArtist, t.album).decided) continue;
    std::string folder = PathDir(t.path);
    std::string key = t.album.empty() ? "folder:" + folderRuleKey(folder)
                                      : "album:" + albumRuleKey(t.sortArtist, t.album);
    if (dismissed.contains(key)) continue;
    auto [it, created] = by_key.try_emplace(key, groups.size());
    if (created) {
      Group g;
      g.s.key = std::move(key);
      g.s.scope = t.album.empty() ? "folder" : "album";
      g.s.artist = t.sortArtist;
      g.s.album = t.album;
      g.s.path = std::move(folder);
      groups.push_back(std::move(g));
    }
    Group& g = groups[it->second];
    ++g.s.trackCount;
    g.s.durationMs += t.durationMs;
    if (g.s.titles.size() < kSampleTitles) g.s.titles.push_back(t.title);
    if (!t.genre.empty()) ++g.genres[t.genre];
    if (EqualFoldASCII(t.format, "m4b")) ++g.m4b;
    if (t.durationMs >= kLongTrackMs) ++g.long_tracks;
  }

  struct Proposed {
    ContentSuggestion s;
    std::string artist;  // folded
    std::string album;   // folded
  };
  std::vector<Proposed> proposed;
  for (Group& g : groups) {
    if (!Judge(g)) continue;
    std::string artist = fold(g.s.artist), album = fold(g.s.album);
    proposed.push_back({std::move(g.s), std::move(artist), std::move(album)});
  }
  // Artists that differ only in case or accents compare equal and keep
  // their order; the album decides only between identical artists.
  std::stable_sort(proposed.begin(), proposed.end(), [](const Proposed& a, const Proposed& b) {
    if (a.s.artist == b.s.artist) return a.album < b.album;
    return a.artist < b.artist;
  });
  std::vector<ContentSuggestion> out;
  out.reserve(proposed.size());
  for (Proposed& p : proposed) out.push_back(std::move(p.s));
  return out;
}

}  // namespace sumbra
