#include "features/library/fs.h"

#include <pwd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/model.h"

namespace sumbra {
namespace {

// The name of the system the program runs on, as folderRoots knows them.
constexpr std::string_view kHostOS = "linux";

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

// Every code point by its simple lower-case mapping; ill-formed bytes become
// U+FFFD.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    c = c < 0 ? 0xFFFD : u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, c);
    out.append(buf, static_cast<size_t>(k));
  }
  return out;
}

}  // namespace

void to_json(Json& j, const FolderEntry& e) { j = Json{{"name", e.name}, {"path", e.path}}; }

void to_json(Json& j, const FolderListing& l) {
  j = Json::object();
  SetOpt(j, "path", l.path);
  SetOpt(j, "parent", l.parent);
  j["roots"] = l.roots;
  j["folders"] = l.folders;
  if (l.truncated) j["truncated"] = true;
}

std::vector<FolderEntry> folderRoots(std::string_view os, const std::string& home,
                                     const std::function<bool(const std::string&)>& exists) {
  std::vector<FolderEntry> out;
  auto add = [&](std::string name, std::string path) {
    if (path.empty() || !exists(path)) return;
    for (const FolderEntry& e : out) {
      if (e.path == path) return;
    }
    out.push_back({std::move(name), std::move(path)});
  };
  constexpr const char* kHomeName = "Dossier personnel";
  if (os == "windows") {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      add(std::string(1, letter) + ":", std::string(1, letter) + ":\\");
    }
    add(kHomeName, home);
  } else if (os == "darwin") {
    add("Volumes", "/Volumes");
    add(kHomeName, home);
    add("Racine", "/");
  } else {
    for (char digit = '1'; digit <= '9'; ++digit) {
      add(std::string("volume") + digit, std::string("/volume") + digit);
    }
    add("media", "/media");
    add("mnt", "/mnt");
    add("srv", "/srv");
    add(kHomeName, home);
    add("Racine", "/");
  }
  return out;
}

std::vector<FolderEntry> machineRoots(io::FileSystem& fs) {
  return folderRoots(kHostOS, HomeFolder(), [&fs](const std::string& p) { return fs.IsDir(p); });
}

bool hiddenFolder(std::string_view name) {
  if (!name.empty() && (name[0] == '.' || name[0] == '@' || name[0] == '#')) return true;
  return EqualFoldASCII(name, "$RECYCLE.BIN") || EqualFoldASCII(name, "System Volume Information");
}

Error accessDenied(std::string_view path) {
  std::string p(path);
  if (std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr) {
    return msg::New("access.sandbox",
                    "Sumbra Server ne lit que les dossiers choisis sur ce Mac, dans son menu de la "
                    "barre des menus (« Ajouter un dossier… ») : %@",
                    p)
        .As(ErrorCategory::kForbidden);
  }
  return msg::New("access.denied", "accès refusé : %@", p).As(ErrorCategory::kForbidden);
}

Result<FolderListing> ListFolders(io::FileSystem& fs, std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return msg::New("path.mustBeAbsolute", "le chemin doit être absolu")
        .As(ErrorCategory::kInvalid);
  }
  FolderListing out;
  out.path = CleanPath(path);
  std::string parent = PathDir(out.path);
  if (parent != out.path) out.parent = parent;

  // Links (to folders or not) get their target's information; the
  // listing comes in the order of the names, so the cut keeps the first.
  auto listing = fs.List(out.path, {.info = [](std::string_view name, io::FileType type) {
                           return type == io::FileType::kLink && !hiddenFolder(name);
                         }});
  if (!listing) {
    int e = listing.error().Errno();
    if (e == ENOENT) {
      return msg::Wrap(msg::NotFound(), "folder.notFound", "dossier introuvable : %@", out.path);
    }
    if (e == EACCES || e == EPERM) return accessDenied(out.path);
    return listing.error();
  }
  for (const io::DirEntry& e : *listing) {
    if (hiddenFolder(e.name)) continue;
    bool folder = e.type == io::FileType::kDir ||
                  (e.type == io::FileType::kLink && !e.info_err && e.info.IsDir());
    if (!folder) continue;
    if (out.folders.size() >= kMaxFolders) {
      out.truncated = true;
      break;
    }
    out.folders.push_back({e.name, JoinPath(out.path, e.name)});
  }
  std::vector<std::pair<std::string, FolderEntry>> keyed;
  keyed.reserve(out.folders.size());
  for (FolderEntry& e : out.folders) keyed.emplace_back(LowerText(e.name), std::move(e));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  out.folders.clear();
  for (auto& [key, e] : keyed) out.folders.push_back(std::move(e));
  return out;
}

// ---- The route

void RegisterFolderRoutes(http::Mux& m, io::FileSystem& fs, bool server_mode) {
  m.Handle("GET /api/v1/fs", [&fs, server_mode](http::ResponseWriter& w, http::Request& r) {
    if (!server_mode) {
      return replyError(w, msg::New("server.browseOnly",
                                    "le parcours des dossiers n'existe que sur Sumbra Server")
                               .As(ErrorCategory::kNotBuilt));
    }
    std::string path = r.QueryValue("path");
    FolderListing out;
    if (!path.empty()) {
      auto listing = ListFolders(fs, path);
      // A folder that cannot be listed answers 400 unless it is missing.
      if (!listing) return replyError(w, failedAs(listing.error(), ErrorCategory::kInvalid));
      out = std::move(*listing);
    }
    // Computed on every request: drives come and go.
    out.roots = machineRoots(fs);
    writeJSON(w, 200, out);
  });
}

}  // namespace sumbra
