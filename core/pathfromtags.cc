#include "core/pathfromtags.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/journal.h"
#include "core/msg/error.h"
#include "core/scan.h"

namespace sumbra {
namespace {

constexpr std::array<std::string_view, 6> kFollowingExtensions = {"jpg", "jpeg", "png",
                                                                  "gif", "webp", "pdf"};

bool Gone(const Error& e) { return e.Errno() == ENOENT || e.Errno() == ENOTDIR; }

Error PlaceTaken(const std::string& path) {
  return msg::New("journal.placeTaken", "%@ : un autre fichier occupe l'ancien emplacement",
                  PathBase(path));
}

}  // namespace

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

std::string relativeTo(std::string_view root, std::string_view path) {
  std::string top = CleanPath(root);
  std::string p = CleanPath(path);
  std::string out;
  if (p == top) {
    out = ".";
  } else if (std::string prefix = top == "/" ? top : top + "/";
             top != "." && p.starts_with(prefix)) {
    out = p.substr(prefix.size());
  } else if (top == "." && !p.starts_with("/") && !p.starts_with("../") && p != "..") {
    out = p;
  } else {
    out = std::string(path);
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void followFolderFiles(const Ctx& ctx, io::FileSystem& fs, const std::string& old_dir,
                       const std::string& new_dir, const std::string& root) {
  auto entries = fs.List(old_dir, {.follow = false});
  if (!entries) return;
  std::vector<std::string> following;
  for (const io::DirEntry& e : *entries) {
    if (e.type == io::FileType::kDir || e.name.starts_with(".")) continue;
    std::string ext;
    if (size_t dot = e.name.rfind('.'); dot != std::string::npos) {
      ext = ToLowerASCII(std::string_view(e.name).substr(dot + 1));
    }
    // Media left behind keep their pictures.
    if (isAudioExtension(ext) || isVideoExtension(ext) || ext == "cue") return;
    if (std::find(kFollowingExtensions.begin(), kFollowingExtensions.end(), ext) !=
        kFollowingExtensions.end()) {
      following.push_back(e.name);
    }
  }
  for (const std::string& name : following) {
    std::string from = JoinPath(old_dir, name);
    std::string to = JoinPath(new_dir, name);
    // Never over a file that is there, even one that appears meanwhile.
    if (!fs.RenameNoReplace(from, to)) continue;
    recordEntry(ctx, "file", 0, fileMoveData{from, to});
  }
  removeEmptyDirs(fs, old_dir, root);
}

Status undoFileMove(io::FileSystem& fs, std::string_view payload) {
  fileMoveData d;
  if (!readPayload(payload, d)) return Error::Plain("entrée de l'historique illisible");
  if (auto at = fs.Lstat(d.to); !at) {
    if (Gone(at.error())) return Ok();
    return at.error();
  }
  if (auto old = fs.Lstat(d.from); old) {
    return PlaceTaken(d.from);
  } else if (!Gone(old.error())) {
    return old.error();
  }
  if (Status st = fs.MakeDirs(PathDir(d.from), 0755); !st) return st;
  if (Status st = fs.RenameNoReplace(d.to, d.from); !st) {
    if (st.error().Errno() == EEXIST) return PlaceTaken(d.from);
    return st;
  }
  return Ok();
}

}  // namespace sumbra
