#include "features/organize/placing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/organize/naming.h"
#include "features/scan/scan.h"

namespace sumbra {
namespace {

constexpr std::array<std::string_view, 6> kFollowingExtensions = {"jpg", "jpeg", "png",
                                                                  "gif", "webp", "pdf"};

bool Gone(const Error& e) { return e.Errno() == ENOENT || e.Errno() == ENOTDIR; }

Error PlaceTaken(const std::string& path) {
  return msg::New("journal.placeTaken", "%@ : un autre fichier occupe l'ancien emplacement",
                  PathBase(path));
}

const Error& ErrCuePart() {
  static const Error e =
      msg::New("cue.part",
               "morceau d'un album en un seul fichier (feuille .cue) : le fichier contient tout "
               "l'album")
          .As(ErrorCategory::kInvalid);
  return e;
}

const Error& ErrDiscTitle() {
  static const Error e =
      msg::New("dvd.title", "titre d'un DVD : le fichier contient tout le disque")
          .As(ErrorCategory::kInvalid);
  return e;
}

}  // namespace

std::string uniquePath(io::FileSystem& fs, const std::string& path) {
  if (!fs.Lstat(path)) return path;
  std::string_view ext = PathExt(path);
  std::string stem = path.substr(0, path.size() - ext.size());
  for (int n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + std::string(ext);
    if (!fs.Lstat(candidate) || n == std::numeric_limits<int>::max()) return candidate;
  }
}

void removeEmptyDirs(io::FileSystem& fs, const std::string& folder, const std::string& root) {
  const std::string top = CleanPath(root);
  // The root "/" is followed by no separator of its own.
  const std::string prefix = top == "/" ? top : top + "/";
  for (std::string dir = CleanPath(folder); dir != top && dir.starts_with(prefix);
       dir = PathDir(dir)) {
    auto entries = fs.List(dir, {.follow = false});
    if (!entries) return;
    bool ds_store = false;
    for (const io::DirEntry& e : *entries) {
      if (e.name != ".DS_Store") return;
      ds_store = true;
    }
    if (ds_store) (void)fs.Remove(JoinPath(dir, ".DS_Store"));
    if (!fs.RemoveDir(dir)) return;
  }
}

const Error& ErrPartRefused(const Track& t) {
  return t.IsDiscTitle() ? ErrDiscTitle() : ErrCuePart();
}

std::string relativeTo(std::string_view root, std::string_view path) {
  std::string top = CleanPath(root);
  std::string p = CleanPath(path);
  if (p == top) return ".";
  std::string out;
  if (std::string prefix = top == "/" ? top : top + "/"; top != "." && p.starts_with(prefix)) {
    out = p.substr(prefix.size());
  } else if (top == "." && !p.starts_with("/") && !p.starts_with("../") && p != "..") {
    out = p;
  } else {
    out = std::string(path);
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::set<int64_t> unexclude(sqlite::DB& db, const std::vector<std::string>& paths) {
  std::set<int64_t> libraries;
  for (const std::string& path : paths) {
    auto row = db.QueryRow("DELETE FROM excluded WHERE path = ? RETURNING library_id", path);
    if (row) libraries.insert(row->Int(0));
  }
  return libraries;
}

// ---- Pictures that follow their album

void to_json(Json& j, const fileMoveData& d) { j = Json{{"from", d.from}, {"to", d.to}}; }

bool readPayload(std::string_view text, fileMoveData& out) {
  Json j;
  if (!payloadObject(text, j)) return false;
  return JSONFields(j).Get("from", out.from).Get("to", out.to).ok();
}

void followFolderFiles(const Ctx& ctx, io::FileSystem& fs, const std::string& old_dir,
                       const std::string& new_dir, const std::string& root) {
  auto entries = fs.List(old_dir, {.follow = false});
  if (!entries) return;
  std::vector<std::string> following;
  for (const io::DirEntry& e : *entries) {
    if (e.type == io::FileType::kDir || e.name.starts_with(".")) continue;
    std::string ext = LowerExtName(e.name);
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
  if (!readPayload(payload, d)) return ErrUnreadableEntry();
  return undoFileMove(fs, d);
}

Status undoFileMove(io::FileSystem& fs, const fileMoveData& d) {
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

entryKind<fileMoveData> fileKind(io::FileSystem& fs) {
  return {
      "file",
      readPayload,
      [](const Ctx&, int64_t, const fileMoveData& d) {
        return msg::Make("journal.folderImageMoved", "Image du dossier déplacée : %1$@ → %2$@",
                         d.from, d.to);
      },
      [&fs](undoWalk&, int64_t, fileMoveData& d) -> Result<undoCount> {
        if (Status st = undoFileMove(fs, d); !st) return st.error();
        return undoCount::kNow;
      },
  };
}

}  // namespace sumbra
