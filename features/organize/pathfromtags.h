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
#include "features/organize/placing.h"  // relativeTo, followFolderFiles, undoFileMove

namespace sumbra {

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http
class FileMover;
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

// POST /api/v1/tracks/path-from-tags: a preview, or under a journal batch
// the moves; 400 for every failure of the request.
void postPathFromTags(FileMover& mover, Journal& journal, http::ResponseWriter& w,
                      http::Request& r);

}  // namespace sumbra
