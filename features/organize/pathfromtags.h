// Paths from tags: each track's place inside its library rendered from its
// tags by a path pattern, proposed, and on request taken, with the pictures
// and booklets of a folder following when all its tracks went to one folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "features/organize/organize.h"

namespace sumbra {

namespace io {
class FileSystem;
}
namespace http {
class ResponseWriter;
struct Request;
}  // namespace http
class Journal;
namespace http {
class ResponseWriter;
struct Request;
}  // namespace http
class Journal;

// The body of POST /api/v1/tracks/path-from-tags.
struct PathFromTagsRequest {
  std::vector<int64_t> ids;
  std::string pattern;
  bool apply = false;
};
bool decodeJSON(const Json& j, PathFromTagsRequest& out);

struct PathFromTagsItem {
  int64_t id = 0;
  std::string current;   // relative to the library root, "/" separated
  std::string proposed;  // likewise; "" when there is none
  std::string status;    // "part", "missing", "same", "conflict" or "move"
  std::vector<std::string> missing;
};
struct PathFromTagsResult {
  std::vector<PathFromTagsItem> items;
  std::optional<EditResult> result;  // when the request applied
};
void to_json(Json& j, const PathFromTagsResult& r);

// The path relative to the root with "/" separators; the whole path (its
// "\" made "/") when it does not lie below the root.
std::string relativeTo(std::string_view root, std::string_view path);

// Moves the pictures and PDF files of `old_dir` into `new_dir` under their
// own names, unless old_dir still holds media or a CUE sheet; hidden names,
// folders, other files and names taken in new_dir stay. Each move is a
// "file" entry of the context's batch. Then old_dir and its emptied parents
// are removed, up to the root. Failures are left silently.
void followFolderFiles(const Ctx& ctx, io::FileSystem& fs, const std::string& old_dir,
                       const std::string& new_dir, const std::string& root);

// Puts back a file that followed its folder's tracks (the payload of a
// "file" entry). Nothing to do when it has gone; "journal.placeTaken" when
// another file has its old place.
Status undoFileMove(io::FileSystem& fs, std::string_view payload);

// POST /api/v1/tracks/path-from-tags: a preview, or under a journal batch
// the moves; 400 for every failure of the request.
void postPathFromTags(Organizer& organizer, Journal& journal, http::ResponseWriter& w,
                      http::Request& r);

}  // namespace sumbra
