/*
 * Turns a client's list of proposed track changes into a preview or into real edits, with one
 * preparation step behind both. preparePlan checks the whole list against the library and the disk
 * as they stand, and gives each action its tracks, its before/after differences and either an
 * error or what is needed to run it. PreviewPlan adds the last copies and returns the differences.
 * ApplyPlan runs the accepted actions that change something, handing them to the tag editor, the
 * mover or the playlists. As preparation ends before the first edit, an action is not checked
 * against what earlier ones will do, except that two moves may not share a target.
 */
#include "features/organize/plan.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/base/filesystem.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "features/library/library.h"
#include "features/library/playlists.h"
#include "features/model.h"
#include "features/organize/edit.h"
#include "features/organize/move.h"
#include "features/organize/naming.h"
#include "features/organize/pathpattern.h"
#include "features/organize/placing.h"
#include "features/tasks.h"

namespace sumbra {
namespace {

// The kinds an apply runs, in the order it runs them.
constexpr std::string_view kApplyOrder[] = {"tags", "move", "playlist", "remove", "trash"};

// planTarget answers this both when nothing is left after trimming, as for "/", and when the
// components all turn out to be ".", as for "./.".
Error EmptyTarget() {
  return msg::New("plan.emptyTarget", "destination vide").As(ErrorCategory::kInvalid);
}

Error OutsideLibrary() {
  return msg::New("plan.outsideLibrary", "destination hors de la bibliothèque")
      .As(ErrorCategory::kInvalid);
}

// The message quotes the component as the client wrote it, trimmed but before the clean-up, so
// that it can be recognised.
Error BadName(std::string_view piece) {
  return msg::New("plan.badName", "nom invalide : « %@ »", std::string(piece))
      .As(ErrorCategory::kInvalid);
}

// A number in its shortest plain decimal form: 3, 2.5, 1e3 as 1000.
std::string plainDecimal(double v) {
  char buf[400];  // the largest double has 309 digits before the point
  // Fixed notation without a precision gives the fewest digits that read back as the same double:
  // 0.1 stays "0.1" and 2020.0 becomes "2020", with no ".0" for wholeNumber to stumble on.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

// A whole decimal number of 0 or more, optionally signed; none otherwise
// (a number past int64 included).
std::optional<int64_t> wholeNumber(std::string_view text) {
  // from_chars takes no leading "+", so the sign is cut off by hand: "+7" reads as 7, "-0" as 0,
  // and "-3" is refused.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    bool negative = text.front() == '-';
    text.remove_prefix(1);
    if (negative) {
      // Only a minus zero is 0 or more.
      if (text.empty() || text.find_first_not_of('0') != std::string_view::npos) {
        return std::nullopt;
      }
    }
  }
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The parse must also reach the end of the text: "3.5" stops at the point and "12a" at the
  // letter, and both give none rather than 3 and 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The path of a change: relative to the library root, with ".." elements
// for a path outside it; the full path when no root is known or no relative
// path can be formed.
std::string changePath(const Result<std::string>& root, const std::string& path) {
  // An unreadable root does not stop the preview of a removal: the change then shows the full
  // path.
  if (!root) return path;
  const std::string top = CleanPath(*root);
  const std::string p = CleanPath(path);
  if (!top.starts_with("/") || !p.starts_with("/")) return path;
  // Empty pieces are dropped, so the leading "/" makes no component and a root of "/" is an empty
  // list.
  std::vector<std::string> a, b;
  for (std::string& piece : Split(top, "/")) {
    if (!piece.empty()) a.push_back(std::move(piece));
  }
  for (std::string& piece : Split(p, "/")) {
    if (!piece.empty()) b.push_back(std::move(piece));
  }
  // With root "/music/lib", the path "/music/other/a.mp3" shares one component: the one left in
  // the root becomes "..", giving "../other/a.mp3". For "/music/lib/A/b.mp3" both root components
  // match and "A/b.mp3" remains.
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < a.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < b.size(); ++i) {
    if (!out.empty()) out += "/";
    out += b[i];
  }
  return out.empty() ? "." : out;
}

std::string trackLabel(const Track& t) {
  return t.artist.empty() ? t.title : t.title + " — " + t.artist;
}

PlanChange change(const Track& t, std::string field, std::string before, std::string after) {
  return {t.id, trackLabel(t), std::move(field), std::move(before), std::move(after)};
}

// Whether another file than the track's own has the target's name: a
// change of letter case alone, on a file system that ignores case, names
// the track's own file. A file that cannot be examined is not the track's.
bool takenByOther(io::FileSystem& fs, const std::string& target, const std::string& current) {
  // Lstat looks at the entry itself, so a link at the target counts as a file there even when it
  // leads nowhere. A failed look counts as a free name.
  auto there = fs.Lstat(target);
  if (!there) return false;
  auto own = fs.Lstat(current);
  return !own || !own->SameFile(*there);
}

const Error& ErrLastCopy() {
  static const Error e = msg::New("plan.lastCopy", "dernière copie dans la bibliothèque, gardée")
                             .As(ErrorCategory::kConflict);
  return e;
}

}  // namespace

// Checks the shape alone: an unknown type, an empty id list or an unknown tag passes here and is
// refused later by prepareAction, as that action's own error. `set` is kept raw for planFields,
// which needs to tell a null from a number or a text.
bool decodeJSON(const Json& j, PlanAction& out) {
  JSONFields f(j);
  f.Get("type", out.type)
      .Get("ids", out.ids)
      .Get("to", out.to)
      .Get("name", out.name)
      .Get("reason", out.reason);
  if (!f.ok()) return false;
  if (const Json* set = f.Find("set"); set != nullptr && !set->is_null()) {
    if (!set->is_object()) return false;
    out.set = *set;
  }
  return true;
}

void to_json(Json& j, const PlanAction& a) {
  j = Json::object();
  j["type"] = a.type;
  if (!a.ids.empty()) j["ids"] = a.ids;
  if (a.set.is_object() && !a.set.empty()) j["set"] = a.set;
  if (!a.to.empty()) j["to"] = a.to;
  if (!a.name.empty()) j["name"] = a.name;
  if (!a.reason.empty()) j["reason"] = a.reason;
}

// One malformed action refuses the whole body, unlike a well-formed but invalid one, which fails
// alone. Missing or null actions make an empty plan. `out` may be partly filled when false is
// returned.
bool decodeJSON(const Json& j, PlanRequest& out) {
  JSONFields f(j);
  f.Get("title", out.title).Get("source", out.source).Get("allowLastCopy", out.allowLastCopy);
  if (!f.ok()) return false;
  if (const Json* actions = f.Find("actions"); actions != nullptr && !actions->is_null()) {
    if (!actions->is_array()) return false;
    for (const Json& a : *actions) {
      PlanAction action;
      if (!a.is_object() || !decodeJSON(a, action)) return false;
      out.actions.push_back(std::move(action));
    }
  }
  return true;
}

void to_json(Json& j, const PlanChange& c) {
  j = Json::object();
  if (c.trackId != 0) j["trackId"] = c.trackId;
  j["track"] = c.track;
  j["field"] = c.field;
  j["before"] = c.before;
  j["after"] = c.after;
}

void to_json(Json& j, const ActionPreview& p) {
  j = Json::object();
  j["index"] = p.index;
  j["changes"] = Json::array();
  for (const PlanChange& c : p.changes) j["changes"].push_back(c);
  if (!p.lastCopies.empty()) j["lastCopies"] = p.lastCopies;
  // The text is written on the strength of errorMsg, so whoever sets `error` must set both, as
  // preparePlan does.
  if (p.errorMsg) msg::PutText(j, "error", p.error, *p.errorMsg);
}

void to_json(Json& j, const PlanFailure& f) {
  j = Json::object();
  j["index"] = f.index;
  msg::PutText(j, "error", f.error, f.errorMsg);
}

void to_json(Json& j, const PlanResult& r) {
  j = Json::object();
  j["batchId"] = r.batchId;
  j["applied"] = r.applied;
  j["errors"] = Json::array();
  for (const PlanFailure& f : r.errors) j["errors"].push_back(f);
}

// The values must come out in the form trackFields gives, since prepareAction compares the two as
// plain strings to find what changes.
Result<fieldTable> planFields(const Json& set) {
  if (!set.is_object() || set.empty()) {
    return msg::New("plan.noTag", "aucun tag à changer").As(ErrorCategory::kInvalid);
  }
  fieldTable out;
  for (const auto& [key, value] : set.items()) {
    const tagField* row = fieldByKey(key);
    if (row == nullptr) {
      return msg::New("plan.unknownTag", "tag inconnu : « %@ »", key).As(ErrorCategory::kInvalid);
    }
    std::string text;
    if (value.is_null()) {
      text = "";
    } else if (value.is_number()) {
      // The body reader of the routes hands every number over as a double.
      text = plainDecimal(value.get<double>());
    } else if (value.is_string()) {
      // A text of blanks alone becomes "" and so clears the field, just as null does.
      text = std::string(TrimSpace(value.get_ref<const std::string&>()));
    } else {
      return msg::New("plan.badValue", "valeur illisible pour %@", fieldLabel(*row))
          .As(ErrorCategory::kInvalid);
    }
    // An empty text skips the number check, which would refuse it, because here it means clearing
    // the field.
    if (row->IsNumber() && !text.empty()) {
      std::optional<int64_t> n = wholeNumber(text);
      if (!n) {
        return msg::New("plan.numberExpected", "%1$@ : nombre attendu, pas « %2$@ »",
                        fieldLabel(*row), text)
            .As(ErrorCategory::kInvalid);
      }
      // Writing the number anew removes other spellings: "007" and "+7" both become "7", while 0
      // becomes "". A value of 2.5 has been refused just above.
      text = *n == 0 ? "" : std::to_string(*n);
    }
    out[key] = std::move(text);
  }
  return out;
}

void to_json(Json& j, const playlistData& d) {
  j = Json{{"id", d.id}, {"name", d.name}, {"count", d.count}};
}

bool readPayload(std::string_view text, playlistData& out) {
  Json j;
  if (!payloadObject(text, j)) return false;
  return JSONFields(j).Get("id", out.id).Get("name", out.name).Get("count", out.count).ok();
}

Plans::Plans(io::FileSystem& files, Libraries& libraries, Playlists& playlists, Journal& journal,
             TagEditor& editor, FileMover& mover, LastCopyHooks last_copy)
    : files_(files),
      libraries_(libraries),
      playlists_(playlists),
      journal_(journal),
      editor_(editor),
      mover_(mover),
      last_copy_(std::move(last_copy)) {
  // The undo function keeps `this`, so the Plans object must stay alive and in place for as long
  // as the journal may call it.
  journal.Register(entryKind<playlistData>{
      "playlist",
      readPayload,
      [](const Ctx&, int64_t, const playlistData& d) {
        return msg::Plural("journal.playlistCreated", "Playlist « %1$@ » créée (%2$lld morceau)",
                           "Playlist « %1$@ » créée (%2$lld morceaux)", d.name, d.count);
      },
      [this](undoWalk& walk, int64_t, playlistData& d) -> Result<undoCount> {
        // A playlist deleted by hand since is as good as undone.
        Status st = playlists_.DeletePlaylist(walk.Quiet(), d.id);
        if (!st && !Is(st.error(), msg::NotFound())) return st.error();
        return undoCount::kNow;
      },
  });
}

// Fills `p` step by step and may return an error with changes already added; preparePlan clears
// those. The tracks are read before the type is looked at, and they stay in `p` after a refusal:
// for ids 5, 9 and 12 with 9 missing, track 5 alone counts towards the progress.
Status Plans::prepareAction(const Ctx& ctx, PreparedAction& p, const rootLookup& root) {
  const PlanAction& a = p.action;
  if (a.ids.empty()) {
    return msg::New("plan.noTrack", "aucun morceau désigné").As(ErrorCategory::kInvalid);
  }
  for (int64_t id : a.ids) {
    auto t = libraries_.Track(ctx, id);
    if (!t) {
      return msg::New("plan.trackNotFound", "morceau %lld introuvable", id)
          .As(ErrorCategory::kNotFound);
    }
    p.tracks.push_back(std::move(*t));
  }
  std::vector<PlanChange>& changes = p.preview.changes;
  if (a.type == "move") {
    // The ids are not made unique, so the same id given twice is refused here as well.
    if (p.tracks.size() > 1) {
      return msg::New("plan.moveOne", "un déplacement concerne un seul fichier")
          .As(ErrorCategory::kInvalid);
    }
    const Track& t = p.tracks.front();
    if (t.IsPart()) return ErrPartRefused(t);
    // A move cannot do without the root, so a failed lookup is an error here, whereas a removal
    // uses the root for display alone.
    auto top = root(t.libraryId);
    if (!top) return top.error();
    auto target = planTarget(*top, t.path, a.to);
    if (!target) return target.error();
    // The file is already there: with no change and an empty target, the action succeeds in the
    // preview, reserves no name in preparePlan and is skipped by ApplyPlan.
    if (*target == t.path) return Ok();
    if (takenByOther(files_, *target, t.path)) {
      return msg::New("file.exists", "« %@ » existe déjà", changePath(top, *target))
          .As(ErrorCategory::kConflict);
    }
    p.target = *target;
    changes.push_back(change(t, "path", changePath(top, t.path), changePath(top, *target)));
  } else if (a.type == "tags") {
    auto fields = planFields(a.set);
    if (!fields) return fields.error();
    p.fields = std::move(*fields);
    for (const Track& t : p.tracks) {
      // One track that is not audio refuses the action for all its tracks, before any tag is
      // written.
      if (t.mediaType != "audio") {
        return msg::New("plan.videoTags", "%@ : les tags vidéo ne s'écrivent pas encore", t.title)
            .As(ErrorCategory::kInvalid);
      }
      fieldTable now = trackFields(t);
      // Walking the table rather than the client's object lists the changes in the table's order.
      // A field that already has the wanted value adds nothing; when that holds for all of them,
      // the action has no changes and is not run.
      for (const tagField& f : tagFieldTable) {
        auto want = p.fields.find(f.key);
        if (want == p.fields.end() || now[f.key] == want->second) continue;
        changes.push_back(change(t, f.key, now[f.key], want->second));
      }
    }
  } else if (a.type == "trash") {
    for (const Track& t : p.tracks) {
      if (t.IsPart()) return ErrPartRefused(t);
      changes.push_back(change(t, "trash", changePath(root(t.libraryId), t.path), "Corbeille"));
    }
  } else if (a.type == "remove") {
    for (const Track& t : p.tracks) {
      changes.push_back(change(t, "remove", changePath(root(t.libraryId), t.path), ""));
    }
  } else if (a.type == "playlist") {
    p.name = std::string(TrimSpace(a.name));
    if (p.name.empty()) {
      return msg::New("plan.playlistNoName", "playlist sans nom").As(ErrorCategory::kInvalid);
    }
    // Each track gives a change, and the id list is known not to be empty, so a valid playlist
    // action is never taken for one that changes nothing.
    for (const Track& t : p.tracks) changes.push_back(change(t, "playlist", "", p.name));
  } else {
    return msg::New("plan.unknownAction", "type d'action inconnu : « %@ »", a.type)
        .As(ErrorCategory::kInvalid);
  }
  return Ok();
}

std::vector<PreparedAction> Plans::preparePlan(const Ctx& ctx,
                                               const std::vector<PlanAction>& actions) {
  // Failed lookups are kept too, so a library that cannot be read is asked for once and gives the
  // same error to each move that needs it.
  std::map<int64_t, Result<std::string>> roots;
  rootLookup root = [&](int64_t library) -> Result<std::string> {
    auto it = roots.find(library);
    if (it == roots.end()) {
      auto lib = libraries_.Get(ctx, library);
      Result<std::string> r =
          lib ? Result<std::string>(lib->path) : Result<std::string>(lib.error());
      it = roots.emplace(library, std::move(r)).first;
    }
    return it->second;
  };
  std::map<std::string, int64_t> targets;  // lower-cased target → action index
  std::vector<PreparedAction> out;
  out.reserve(actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    PreparedAction& p = out.emplace_back();
    p.action = actions[i];
    p.preview.index = static_cast<int64_t>(i);
    Status st = prepareAction(ctx, p, root);
    // Two moves may aim at one name that is still free on disk, which takenByOther cannot see.
    // Lower case makes "A/Song.mp3" and "a/song.mp3" clash, as they would on a file system that
    // ignores case. The first keeps the name; a refused move reserves none.
    if (st && !p.target.empty()) {
      std::string key = applyFilter(p.target, "lower");
      if (auto other = targets.find(key); other != targets.end()) {
        // Indexes start at 0 but the message counts from 1: a clash with the first action names
        // action 1.
        st = msg::New("plan.sameTarget", "même destination que l'action %lld", other->second + 1)
                 .As(ErrorCategory::kConflict);
      } else {
        targets.emplace(std::move(key), static_cast<int64_t>(i));
      }
    }
    if (!st) {
      msg::Msg m = msg::Of(st.error());
      p.preview.error = m.French();
      p.preview.errorMsg = std::move(m);
      // A refused action shows no changes and holds no target, but keeps its tracks for the
      // progress total.
      p.preview.changes.clear();
      p.target.clear();
    }
  }
  return out;
}

std::vector<ActionPreview> Plans::PreviewPlan(const Ctx& ctx,
                                              const std::vector<PlanAction>& actions) {
  std::vector<PreparedAction> prepared = preparePlan(ctx, actions);
  if (last_copy_.mark) {
    last_copy_.mark(ctx, prepared);
  } else {
    // Nothing can vouch for another copy: every track a removal takes
    // would be the last.
    std::set<int64_t> seen;
    // Removals come before the trash, as in an apply, and each track is listed once. If action 0
    // trashes track 7 and action 1 removes 7 and 8, action 1 lists both and action 0 none.
    for (std::string_view type : {"remove", "trash"}) {
      for (PreparedAction& p : prepared) {
        if (p.action.type != type || p.Failed() || !p.Changes()) continue;
        for (const Track& t : p.tracks) {
          if (seen.insert(t.id).second) p.preview.lastCopies.push_back(t.id);
        }
      }
    }
  }
  std::vector<ActionPreview> out;
  out.reserve(prepared.size());
  for (PreparedAction& p : prepared) out.push_back(std::move(p.preview));
  return out;
}

// Expects an action that was accepted and has changes. A move or a playlist stops at its first
// error; tags and removals go on through their tracks and gather the failures.
Status Plans::applyAction(const Ctx& ctx, const std::set<int64_t>& allowed,
                          const PreparedAction& p) {
  const std::string& type = p.action.type;
  if (type == "move") {
    const Track& prepared = p.tracks.front();
    // Read again because an earlier action of the plan, such as a tag edit, may have altered the
    // track since it was prepared.
    auto t = libraries_.Track(ctx, prepared.id);
    if (!t) return t.error();
    auto moved = mover_.moveTrack(ctx, p.target, false, *t);
    if (!moved) return moved.error();
    return Ok();
  }
  std::vector<msg::Msg> failures;
  if (type == "tags") {
    const tags::TagMap tag_map = changesFromFields(p.fields).tags();
    // Tracks that already hold all the wanted values are left out, so their files are not
    // rewritten.
    std::set<int64_t> changed;
    for (const PlanChange& c : p.preview.changes) changed.insert(c.trackId);
    std::vector<int64_t> ids;
    std::vector<size_t> at;  // each edited track's place among the action's tracks
    for (size_t k = 0; k < p.tracks.size(); ++k) {
      if (!changed.contains(p.tracks[k].id)) continue;
      ids.push_back(p.tracks[k].id);
      // With tracks 10, 11 and 12 of which 11 needs nothing, `ids` is 10, 12 and `at` is 0, 2. The
      // callback for the second edit then counts up to 3 and so covers track 11 as well.
      at.push_back(k);
    }
    // The progress counts every track of the action, edited or not, until
    // a stop.
    size_t counted = 0;
    auto count = [&](size_t upto) {
      for (; counted < upto; ++counted) {
        if (ctx.Done()) return false;
        TaskAdvance(ctx, 1);
      }
      return true;
    };
    auto edited = editor_.EditMany(ctx, ids, tag_map, std::nullopt,
                                   [&](size_t i) { return count(at[i] + 1); });
    // Counts the unedited tracks after the last edit. Fewer results than ids mean that the editor
    // stopped early, and the rest then stays uncounted.
    if (edited.size() == ids.size()) (void)count(p.tracks.size());
    for (size_t i = 0; i < edited.size(); ++i) {
      if (!edited[i]) {
        failures.push_back(msg::Of(msg::Colon(p.tracks[at[i]].title, edited[i].error())));
      }
    }
  } else if (type == "playlist") {
    std::vector<int64_t> ids;
    for (const Track& t : p.tracks) ids.push_back(t.id);
    auto made = playlists_.CreatePlaylist(ctx, p.name, ids);
    if (!made) return made.error();
    // This entry is what lets the journal undo the playlist: it carries the id that the function
    // registered in the constructor deletes.
    recordEntry(ctx, "playlist", 0,
                Json(playlistData{made->playlist.id, made->playlist.name,
                                  static_cast<int64_t>(ids.size())}));
    return Ok();
  } else if (type == "remove" || type == "trash") {
    for (const Track& prepared : p.tracks) {
      auto t = libraries_.Track(ctx, prepared.id);
      if (!t) {
        failures.push_back(msg::Of(msg::Colon(prepared.title, t.error())));
        continue;
      }
      // Asked just before each removal rather than once for the plan, so the answer can take
      // account of the copies removed so far. Without the hook, or when the question fails, a
      // track that is not allowed is kept.
      if (!allowed.contains(t->id)) {
        Result<bool> other = last_copy_.otherCopy ? last_copy_.otherCopy(ctx, *t) : false;
        if (!other) {
          failures.push_back(msg::Of(msg::Colon(prepared.title, other.error())));
          continue;
        }
        if (!*other) {
          failures.push_back(msg::Of(msg::Colon(prepared.title, ErrLastCopy())));
          continue;
        }
      }
      if (Status st = mover_.removeTrack(ctx, t->id, type == "trash", false); !st) {
        failures.push_back(msg::Of(msg::Colon(prepared.title, st.error())));
      }
    }
  }
  // One failed track makes the whole action an error, even though its other tracks have been dealt
  // with.
  if (!failures.empty()) return msg::NewList(failures);
  return Ok();
}

PlanResult Plans::ApplyPlan(const Ctx& request, std::string_view title, std::string_view source,
                            const std::vector<PlanAction>& actions,
                            const std::vector<int64_t>& allowed) {
  std::string_view trimmed = TrimSpace(title);
  msg::Msg batch_title = trimmed.empty() ? msg::Make("plan.defaultTitle", "Plan de l'assistant")
                                         : msg::Raw(std::string(trimmed));
  std::string batch_source(TrimSpace(source));
  if (batch_source.empty()) batch_source = "assistant";
  // The work below must use this context and not `request`, or its journal entries would fall
  // outside the batch.
  Ctx ctx = withBatch(request, journal_, std::move(batch_title), std::move(batch_source));

  std::vector<PreparedAction> prepared = preparePlan(ctx, actions);
  int64_t total = 0;
  for (const PreparedAction& p : prepared) total += static_cast<int64_t>(p.tracks.size());
  TaskProgress(ctx, 0, total);

  const std::set<int64_t> allowed_ids(allowed.begin(), allowed.end());
  PlanResult out;
  // The kinds form the outer loop, so actions of one kind keep the client's order while errors may
  // come out of index order; hence the index in each failure.
  for (std::string_view type : kApplyOrder) {
    for (const PreparedAction& p : prepared) {
      if (p.action.type != type) continue;
      // A cancelled task applies nothing more.
      if (ctx.Done()) break;
      const bool idle = p.Failed() || !p.Changes();
      // Tags being written advance the progress themselves in applyAction; anything else is
      // counted in one step here, refused and unchanged actions included, as the total covers
      // their tracks too.
      if (type != "tags" || idle) TaskAdvance(ctx, static_cast<int64_t>(p.tracks.size()));
      if (p.Failed()) {
        out.errors.push_back({p.preview.index, p.preview.error,
                              p.preview.errorMsg.value_or(msg::Raw(p.preview.error))});
        continue;
      }
      // An action with nothing to change is neither an error nor counted as applied.
      if (idle) continue;
      if (Status st = applyAction(ctx, allowed_ids, p); !st) {
        msg::Msg m = msg::Of(st.error());
        out.errors.push_back({p.preview.index, m.French(), m});
        continue;
      }
      ++out.applied;
    }
  }
  if (const auto* b = ctx.Value(batchKey); b != nullptr && *b) out.batchId = (*b)->ID();
  return out;
}

namespace {

void previewPlan(Plans& plans, http::ResponseWriter& w, http::Request& r) {
  PlanRequest req;
  if (!decodeBody(w, r, req)) return;
  Json out = Json::array();
  for (const ActionPreview& p : plans.PreviewPlan(r.ctx, req.actions)) out.push_back(p);
  writeJSON(w, 200, out);
}

// Failures of single actions travel in the result, so the status is 200 even when some were
// refused.
void applyPlan(Plans& plans, http::ResponseWriter& w, http::Request& r) {
  PlanRequest req;
  if (!decodeBody(w, r, req)) return;
  writeJSON(w, 200,
            Json(plans.ApplyPlan(r.ctx, req.title, req.source, req.actions, req.allowLastCopy)));
}

}  // namespace

// Both handlers hold `plans` by reference, so it must outlive the mux.
void RegisterPlanRoutes(http::Mux& m, Plans& plans) {
  m.Handle("POST /api/v1/plans/preview",
           [&plans](http::ResponseWriter& w, http::Request& r) { previewPlan(plans, w, r); });
  HandleQueueable(m, "POST /api/v1/plans/apply", {"plan", "task.plan", "Plan"},
                  [&plans](http::ResponseWriter& w, http::Request& r) { applyPlan(plans, w, r); });
}

Result<std::string> planTarget(std::string_view root, std::string_view current,
                               std::string_view to) {
  std::string ext(PathExt(current));

  std::string t(to);
  std::replace(t.begin(), t.end(), '\\', '/');
  t = std::string(TrimSpace(t));
  // The comparison ignores case: for a file "a.FLAC", "B/song.flac" is cut to "B/song" and ends as
  // "B/song.FLAC". Another extension is taken as part of the name, so "song.mp3" becomes
  // "song.mp3.FLAC".
  if (!ext.empty() && t.size() >= ext.size() &&
      EqualFoldUnicode(std::string_view(t).substr(t.size() - ext.size()), ext)) {
    t.resize(t.size() - ext.size());
  }
  const std::string top = CleanPath(root);
  // The closing "/" keeps a root "/music" from matching "/music2/x". A root of "/" already ends in
  // one.
  const std::string prefix = top == "/" ? top : top + "/";
  if (t.starts_with(prefix)) t.erase(0, prefix.size());
  std::string_view rest = t;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return EmptyTarget();

  std::string target = top;
  bool any = false;
  for (const std::string& raw : Split(rest, "/")) {
    std::string_view piece = TrimSpace(raw);
    // Doubled separators and "." are skipped, so "A//./b" means "A/b".
    if (piece.empty() || piece == ".") continue;
    // Refused wherever it stands, even in "A/../B", which would end inside the root.
    if (piece == "..") return OutsideLibrary();
    if (piece.starts_with(".")) return BadName(piece);
    std::string clean = sanitizeFileName(piece);
    // Cleaning may empty a name or bring a dot to its front, so the result is checked again.
    if (clean.empty() || clean.starts_with(".")) return BadName(piece);
    target = JoinPath(target, clean);
    any = true;
  }
  if (!any) return EmptyTarget();
  // Added after the clean-up, so the file's own extension is kept exactly as it is.
  target += ext;
  if (!CleanPath(target).starts_with(prefix)) return OutsideLibrary();
  return target;
}

}  // namespace sumbra
