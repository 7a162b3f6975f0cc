// What the mover and the importer share to put files in their places: a free
// name, the clean-up of folders a move emptied, the pictures and booklets
// that follow their album (journal kind "file"), paths relative to a library
// root, the exclusions lifted from files that come back, and the refusal of
// a piece of a larger file.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "features/journal/journal.h"

namespace sumbra {

namespace io {
class FileSystem;
}
namespace sqlite {
class DB;
}
struct Track;

// A path at which nothing exists yet (a link counts): the path itself, else
// "stem (n).ext" for n = 2, 3, …
std::string uniquePath(io::FileSystem& fs, const std::string& path);

// Removes `folder` and then each parent that has become empty, up to `root`
// and never `root` itself; a folder holding only ".DS_Store" counts as
// empty. Stops at the first folder that cannot be read or removed.
void removeEmptyDirs(io::FileSystem& fs, const std::string& folder, const std::string& root);

// "cue.part" for a part of a CUE image, "dvd.title" for a DVD title: a piece
// of a larger file cannot move on its own.
const Error& ErrPartRefused(const Track& track);

// The path relative to the root with "/" separators; the whole path (its
// "\" made "/") when it does not lie below the root.
std::string relativeTo(std::string_view root, std::string_view path);

// Deletes the exclusions of the paths; the libraries they belonged to.
std::set<int64_t> unexclude(sqlite::DB& db, const std::vector<std::string>& paths);

// "file": a picture or booklet that followed its album.
struct fileMoveData {
  std::string from, to;
};
void to_json(nlohmann::ordered_json& j, const fileMoveData& d);
bool readPayload(std::string_view text, fileMoveData& out);

// Moves the pictures and PDF files of `old_dir` into `new_dir` under their
// own names, unless old_dir still holds media or a CUE sheet; hidden names,
// folders, other files and names taken in new_dir stay. Each move is a
// "file" entry of the context's batch. Then old_dir and its emptied parents
// are removed, up to the root. Failures are left silently.
void followFolderFiles(const Ctx& ctx, io::FileSystem& fs, const std::string& old_dir,
                       const std::string& new_dir, const std::string& root);

// Puts back a file that followed its folder's tracks (the payload of a
// "file" entry, as text or as read). Nothing to do when it has gone;
// "journal.placeTaken" when another file has its old place.
Status undoFileMove(io::FileSystem& fs, std::string_view payload);
Status undoFileMove(io::FileSystem& fs, const fileMoveData& d);

// The journal kind "file", which the mover registers: described by its two
// paths, undone by undoFileMove.
entryKind<fileMoveData> fileKind(io::FileSystem& fs);

}  // namespace sumbra
