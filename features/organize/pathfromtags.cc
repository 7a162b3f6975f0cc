#include "features/organize/pathfromtags.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/organize/move.h"
#include "features/organize/pathpattern.h"
#include "features/organize/plan.h"
#include "features/scan/scan.h"
#include "features/tasks.h"

namespace sumbra {

bool decodeJSON(const Json& j, PathFromTagsRequest& out) {
  return JSONFields(j).Get("ids", out.ids).Get("pattern", out.pattern).Get("apply", out.apply).ok();
}

void to_json(Json& j, const PathFromTagsResult& r) {
  j = Json::object();
  j["items"] = Json::array();
  for (const PathFromTagsItem& i : r.items) {
    Json item{{"id", i.id}, {"current", i.current}, {"proposed", i.proposed}, {"status", i.status}};
    if (!i.missing.empty()) item["missing"] = i.missing;
    j["items"].push_back(std::move(item));
  }
  if (r.result) j["result"] = *r.result;
}

// ---- The operation

namespace {

// Whether another file than the track's own has the target's name: a
// change of letter case alone, on a file system that ignores case, names
// the track's own file. A file that cannot be examined is not the track's.
bool TakenByOther(io::FileSystem& fs, const std::string& target, const std::string& current) {
  auto there = fs.Lstat(target);
  if (!there) return false;
  auto own = fs.Lstat(current);
  return !own || !own->SameFile(*there);
}

}  // namespace

Result<PathFromTagsResult> FileMover::PathFromTags(const Ctx& ctx, const std::vector<int64_t>& ids,
                                                   std::string_view pattern_text, bool apply) {
  auto pattern = parsePathPattern(pattern_text);
  if (!pattern) return pattern.error();
  if (hasSkip(*pattern)) return ErrSkipReadOnly();

  // Every item is computed before anything moves: a missing track or
  // library fails the whole request with nothing moved.
  struct planned {
    Track track;
    std::string root;
    std::string target;
  };
  std::vector<planned> plans;
  std::map<int64_t, std::string> roots;
  std::set<std::string> claimed;  // lower-cased targets
  PathFromTagsResult out;
  for (int64_t id : ids) {
    auto track = libraries_.Track(ctx, id);
    if (!track) return track.error();
    auto root = roots.find(track->libraryId);
    if (root == roots.end()) {
      auto lib = libraries_.Get(ctx, track->libraryId);
      if (!lib) return lib.error();
      root = roots.emplace(track->libraryId, lib->path).first;
    }
    PathFromTagsItem item;
    item.id = id;
    item.current = relativeTo(root->second, track->path);
    planned p{*track, root->second, ""};
    if (track->IsPart()) {
      item.status = "part";
    } else if (renderedPath r = render(*pattern, *track); !r.missing.empty()) {
      item.status = "missing";
      item.missing = std::move(r.missing);
    } else if (auto target = planTarget(root->second, track->path,
                                        r.path + std::string(PathExt(track->path)));
               !target) {
      item.status = "missing";
    } else {
      item.proposed = relativeTo(root->second, *target);
      std::string key = applyFilter(*target, "lower");
      if (*target == track->path) {
        item.status = "same";
      } else if (claimed.contains(key) || TakenByOther(files_, *target, track->path)) {
        item.status = "conflict";
      } else {
        item.status = "move";
      }
      if (item.status != "conflict") claimed.insert(std::move(key));
      if (item.status == "move") p.target = *target;
    }
    out.items.push_back(std::move(item));
    plans.push_back(std::move(p));
  }
  if (!apply) return out;

  EditResult& result = out.result.emplace();
  struct folderMoves {
    std::string root;
    std::set<std::string> to;
  };
  std::map<std::string, folderMoves> folders;  // old folder → where its tracks went
  const int64_t total = static_cast<int64_t>(plans.size());
  for (int64_t i = 0; i < total; ++i) {
    if (ctx.Done()) break;
    TaskProgress(ctx, i, total);
    const planned& p = plans[static_cast<size_t>(i)];
    if (p.target.empty()) continue;
    auto moved = moveTrack(ctx, p.target, false, p.track);
    if (!moved) {
      result.errors.push_back(editFailure(p.track.id, moved.error()));
      continue;
    }
    result.tracks.push_back(*moved);
    std::string from = PathDir(p.track.path);
    std::string to = PathDir(p.target);
    if (from != to) {
      folderMoves& f = folders[from];
      f.root = p.root;
      f.to.insert(to);
    }
  }
  // Pictures follow a folder only when all its moved tracks went to one place.
  for (const auto& [from, f] : folders) {
    if (f.to.size() == 1) followFolderFiles(ctx, files_, from, *f.to.begin(), f.root);
  }
  return out;
}

void postPathFromTags(FileMover& mover, Journal& journal, http::ResponseWriter& w,
                      http::Request& r) {
  PathFromTagsRequest req;
  if (!readJSON(w, r, req)) return;
  Ctx ctx = r.ctx;
  // A preview changes nothing and makes no batch.
  if (req.apply) {
    msg::Msg title = countTitle(msg::Make("journal.pathFromTags", "Chemins d'après les tags"),
                                static_cast<int64_t>(req.ids.size()));
    ctx = withBatch(ctx, journal, std::move(title), "manual");
  }
  auto res = mover.PathFromTags(ctx, req.ids, req.pattern, req.apply);
  // Every failure of the request as a whole, the unknown track included.
  if (!res) return replyError(w, everyFailureAs(res.error(), ErrorCategory::kInvalid));
  writeJSON(w, 200, *res);
}

}  // namespace sumbra
