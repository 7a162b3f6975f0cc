// What a client does with album suspects besides applying their actions:
// dismissing and restoring them, and retagging chosen tracks from typed
// values or from their file names (how placeholder tags such as "Track 1" or
// "Piste 2" get repaired). A retagging only proposes, one tags action per
// track.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/autotag/albumsuspects.h"
#include "features/library/collate.h"
#include "features/library/library.h"
#include "features/library/titles.h"
#include "features/model.h"

namespace sumbra {

namespace {

// Dismisses and restores album suspects and works out tag changes for chosen tracks, behind three
// HTTP routes. For a retagging, the tracks are loaded and sorted by path, and each one's wanted
// fields start as a copy of the typed ones, to which the file name may add a number and a title.
// Fields that already hold the wanted value are dropped. The rest go out twice, as an item showing
// old and new values and as a tags action, so the two lists of the result run in parallel.
// Retagging writes no tags itself.
constexpr std::string_view kDismissedPrefix = "suspect:";
constexpr std::string_view kEnDash = "\u2013";

// Compiled on the first call and then shared, since a function's static is initialized once even
// with several threads.
const RE2& ofTotal() {
  static const RE2 re{re2::StringPiece(ofTotalPattern.data(), ofTotalPattern.size())};
  return re;
}

bool isCutChar(char c) { return c == ' ' || c == '-' || c == '_' || c == '.'; }

// Every leading " ", "-", "–", "_" and ".".
void cutLeading(std::string_view& s) {
  // Loops because separators come mixed: " - 03" loses three characters one by one, while an en
  // dash is several bytes long and must go whole.
  for (;;) {
    if (!s.empty() && isCutChar(s.front())) {
      s.remove_prefix(1);
    } else if (s.starts_with(kEnDash)) {
      s.remove_prefix(kEnDash.size());
    } else {
      return;
    }
  }
}

void cutTrailing(std::string_view& s) {
  for (;;) {
    if (!s.empty() && isCutChar(s.back())) {
      s.remove_suffix(1);
    } else if (s.ends_with(kEnDash)) {
      s.remove_suffix(kEnDash.size());
    } else {
      return;
    }
  }
}

// The last element of a path ("/" and "\\" both separate them).
std::string_view fileName(std::string_view path) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
  // returned.
  return path.substr(path.find_last_of("/\\") + 1);
}

struct dismissBody {
  std::vector<std::string> keys;
  bool restore = false;
};

bool decodeJSON(const Json& j, dismissBody& out) {
  return JSONFields(j).Get("keys", out.keys).Get("restore", out.restore).ok();
}

// The fields of a table in the order every list of tags uses.
Json orderedFields(const fieldTable& fields) {
  Json j = Json::object();
  // Walking the table rather than the map fixes the order; a key the table lacks is left out.
  for (const tagField& f : tagFieldTable) {
    if (auto it = fields.find(f.key); it != fields.end()) j[f.key] = it->second;
  }
  return j;
}

}  // namespace

// Its internal category makes the retag route answer 500.
Error ErrRetagNothing() {
  return msg::New("retag.nothing", "aucun tag à changer").As(ErrorCategory::kInternal);
}

void to_json(Json& j, const RetagItem& i) {
  j = Json{{"id", i.id},
           {"file", i.file},
           {"before", orderedFields(i.before)},
           {"changes", orderedFields(i.changes)}};
}

void to_json(Json& j, const RetagResult& r) {
  j = Json{{"items", r.items}, {"actions", r.actions}};
}

bool decodeJSON(const Json& j, RetagRequest& out) {
  JSONFields f(j);
  f.Get("ids", out.ids).Get("fromNames", out.fromNames);
  if (!f.ok()) return false;
  // Absent or null tags leave out.tags as it was; another non-object, such as [], makes the
  // decoding fail.
  if (const Json* tags = f.Find("tags"); tags != nullptr && !tags->is_null()) {
    if (!tags->is_object() || !decodeJSON(*tags, out.tags)) return false;
  }
  return true;
}

// Strips a leading album and artist, then looks for "n of N", and only without such a match leaves
// the rest to fileTitle. A number of 0 means none was found.
NameNumber nameNumber(std::string_view path, std::string_view artist, std::string_view album) {
  std::string name(PathStem(path, kAnySlash));
  std::replace(name.begin(), name.end(), '_', ' ');

  std::string_view rest = name;
  // Each prefix is tried once, album first. With album "Livre" and artist "autrice", "Autrice -
  // Livre - 2 sur 9" loses only the artist, so "Livre" remains as the title.
  for (std::string_view prefix : {album, artist}) {
    if (prefix.empty() || rest.size() < prefix.size() ||
        foldCase(rest.substr(0, prefix.size())) != foldCase(prefix)) {
      continue;
    }
    rest.remove_prefix(prefix.size());
    cutLeading(rest);
  }

  re2::StringPiece groups[3];
  if (ofTotal().Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(), RE2::UNANCHORED,
                      groups, 3)) {
    // The groups point into rest, so the pointer difference is the length of the text before the
    // match.
    std::string_view before = rest.substr(0, static_cast<size_t>(groups[0].data() - rest.data()));
    cutTrailing(before);
    NameNumber out{.title = std::string(TrimSpace(before))};
    // One to three digits each: no overflow.
    int number = std::stoi(std::string(groups[1].data(), groups[1].size()));
    int total = std::stoi(std::string(groups[2].data(), groups[2].size()));
    // "8 of 3" fails this test: number and total stay 0, but the text before the match is still
    // the title.
    if (total >= number) {
      out.number = number;
      out.total = total;
    }
    return out;
  }
  // ".x" so that nothing of the name is taken for an extension.
  FileTitle ft = fileTitle(std::string(rest) + ".x", "");
  return {.number = ft.track, .total = 0, .title = std::move(ft.title)};
}

Status Suspects::DismissSuspects(const Ctx&, const std::vector<std::string>& keys, bool restore) {
  for (const std::string& key : keys) {
    // The prefix keeps suspects apart from other keys in the table; restoring must build the same
    // row to find it.
    std::string row = std::string(kDismissedPrefix) + key;
    // Repeating either operation is harmless: a key already there is ignored, and deleting an
    // absent one matches no row.
    auto r = restore ? db_.Exec("DELETE FROM content_dismissed WHERE key = ?", row)
                     : db_.Exec("INSERT OR IGNORE INTO content_dismissed(key) VALUES(?)", row);
    if (!r) return r.error();
  }
  return Ok();
}

Result<RetagResult> Suspects::Retag(const Ctx& ctx, const std::vector<int64_t>& ids,
                                    const ImportTags& tags, bool fromNames) {
  const fieldTable form = tags.fields();
  if (form.empty() && !fromNames) return ErrRetagNothing();

  std::vector<Track> tracks;
  for (int64_t id : ids) {
    auto t = libraries_.Track(ctx, id);
    // One unknown id fails the whole request, while tracks that are not audio are left out
    // silently.
    if (!t) return t.error();
    if (t->mediaType == "audio") tracks.push_back(std::move(*t));
  }
  std::stable_sort(tracks.begin(), tracks.end(),
                   [](const Track& a, const Track& b) { return a.path < b.path; });

  RetagResult out;
  const std::string reason = msg::MakeV("retag.reason", "corrigé à la main", {}).French();
  for (const Track& t : tracks) {
    const fieldTable current = trackFields(t);
    fieldTable wanted = form;
    // Looks up with find because operator[] would add an empty field to wanted, which would then
    // count as a request to clear it.
    auto typed = [&](const char* key) {
      auto it = wanted.find(key);
      return it == wanted.end() ? std::string() : it->second;
    };
    const std::string album = wanted.contains("album") ? wanted["album"] : t.album;

    // A placeholder artist gives way to the album artist, typed or tagged;
    // an empty one clears it.
    if (typed("artist").empty() && !t.artist.empty() && isJunkName(t.artist)) {
      std::string albumArtist = typed("albumArtist");
      wanted["artist"] = albumArtist.empty() ? t.albumArtist : albumArtist;
    }

    if (fromNames) {
      // The name is matched against the album the track is to have, but against the artist it has
      // now. A number found replaces a typed one.
      NameNumber n = nameNumber(t.FilePath(), t.artist, album);
      if (n.number >= 1) {
        wanted["trackNumber"] = std::to_string(n.number);
        // A numbered part of N is no disc of a set, whatever the form says.
        if (n.total > 0) wanted["discNumber"] = "";
      }
      // A title set by hand stays.
      if (isJunkName(t.title) || t.title == PathStem(t.FilePath(), kAnySlash)) {
        // A usable title from the name wins. "05 - Piste" leaves only a placeholder, so with album
        // "Contes" the title becomes "Contes – 5"; "3 sur 12" gives "Mon livre (3/12)". With
        // neither title nor number, the title is left alone.
        if (!n.title.empty() && !isJunkName(n.title)) {
          wanted["title"] = n.title;
        } else if (n.number >= 1) {
          wanted["title"] = n.total > 0 ? fmt::format("{} ({}/{})", album, n.number, n.total)
                                        : fmt::format("{} {} {}", album, kEnDash, n.number);
        }
      }
    }

    RetagItem item{.id = t.id, .file = std::string(fileName(t.FilePath()))};
    for (const auto& [key, value] : wanted) {
      auto it = current.find(key);
      // A missing field counts as empty, so clearing it is no change. The conditional yields a
      // temporary string, which the reference keeps alive.
      const std::string& now = it == current.end() ? std::string() : it->second;
      if (now == value) continue;
      item.before[key] = now;
      item.changes[key] = value;
    }
    if (item.changes.empty()) continue;
    // Must come before the item is moved into the list, as it still reads item.changes.
    out.actions.push_back(PlanAction{
        .type = "tags", .ids = {t.id}, .set = orderedFields(item.changes), .reason = reason});
    out.items.push_back(std::move(item));
  }
  return out;
}

// The handlers keep a reference to suspects, which must outlive the mux, and their own copies of
// failed.
void suspectRoutes(http::Mux& m, Suspects& suspects) {
  // 404 for a missing thing, 500 for the rest (a busy database keeps its 503).
  auto failed = [](http::ResponseWriter& w, const Error& err) {
    replyError(w, failedAs(err, ErrorCategory::kInternal));
  };
  m.Handle("GET /api/v1/albums/suspects",
           [&suspects, failed](http::ResponseWriter& w, http::Request& r) {
             auto list = suspects.AlbumSuspects(r.ctx, r.QueryValue("dismissed") == "1");
             if (!list) return failed(w, list.error());
             Reply(w, list);
           });
  m.Handle("POST /api/v1/albums/suspects/dismiss",
           [&suspects, failed](http::ResponseWriter& w, http::Request& r) {
             dismissBody body;
             // A body that does not decode has been answered by readJSON already, so the handler
             // just returns.
             if (!readJSON(w, r, body)) return;
             Status st = suspects.DismissSuspects(r.ctx, body.keys, body.restore);
             if (!st) return failed(w, st.error());
             Reply(w, st);
           });
  m.Handle("POST /api/v1/albums/retag",
           [&suspects, failed](http::ResponseWriter& w, http::Request& r) {
             RetagRequest req;
             if (!readJSON(w, r, req)) return;
             auto result = suspects.Retag(r.ctx, req.ids, req.tags, req.fromNames);
             if (!result) return failed(w, result.error());
             Reply(w, result);
           });
}

}  // namespace sumbra
