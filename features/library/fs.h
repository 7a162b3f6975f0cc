// The folder browser: the starting points of the machine and the sub-folders
// of one folder, so that a client can pick a library folder on the server.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra {

namespace http {
class Mux;
}
namespace io {
class FileSystem;
}

struct FolderEntry {
  std::string name;  // shown to the user
  std::string path;  // absolute
};
void to_json(nlohmann::ordered_json& j, const FolderEntry& e);

struct FolderListing {
  std::string path;    // the listed folder, cleaned
  std::string parent;  // "" for a root
  std::vector<FolderEntry> roots;
  std::vector<FolderEntry> folders;
  bool truncated = false;
};
void to_json(nlohmann::ordered_json& j, const FolderListing& l);

// At most this many sub-folders in one listing.
inline constexpr size_t kMaxFolders = 5000;

// The starting points for the system `os` ("windows", "darwin", anything
// else for the other systems), each kept when `exists` accepts it and its
// path is not listed yet. An empty home is skipped.
std::vector<FolderEntry> folderRoots(std::string_view os, const std::string& home,
                                     const std::function<bool(const std::string&)>& exists);
// The roots of the machine the program runs on (kept when a folder).
std::vector<FolderEntry> machineRoots(io::FileSystem& fs);

// Names the browser never shows: starting with ".", "@" or "#", and the
// Windows recycle and volume folders (any case).
bool hiddenFolder(std::string_view name);

// The sub-folders of one absolute folder, in name order without regard to
// case ("folder.notFound" wraps the not-found error). Roots are left empty.
Result<FolderListing> ListFolders(io::FileSystem& fs, std::string_view path);

// The refusal of a folder for lack of permission ("access.denied", or
// "access.sandbox" inside the macOS application sandbox).
Error accessDenied(std::string_view path);

// GET /api/v1/fs; outside server mode it answers 501 "server.browseOnly".
void RegisterFolderRoutes(http::Mux& m, io::FileSystem& fs, bool server_mode);

}  // namespace sumbra
