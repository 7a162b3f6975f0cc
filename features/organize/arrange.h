// Arrangement: a file gets its place in its library. It is indexed as a
// track, the tags sent with it are written into it (completed from its file
// name), and it moves where a path pattern renders it, its folder's pictures
// following. Uploads are arranged as they land; tracks already indexed are
// arranged through POST /api/v1/import/arrange (or a task of that request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/msg/msg.h"
#include "features/journal/journal.h"
#include "features/library/tagfields.h"

namespace sumbra {

namespace http {
class Query;
struct Request;
class ResponseWriter;
}  // namespace http
namespace io {
class FileSystem;
}
class Importer;
struct pathPattern;
struct Track;

// The pattern used when a request gives none.
inline constexpr std::string_view defaultArrangePattern =
    "{albumartist,artist}/{album}[ ({year})]/[{disc}-]{track:2} - {title}";

// Tags sent with an upload or an arrangement.
struct ImportTags {
  std::string artist, albumArtist, album, genre;
  int64_t year = 0;
  int64_t discNumber = 0;

  bool empty() const;
  // The tags to write, by the journal's field keys: texts trimmed and left
  // out when empty (a blank album artist takes the artist), numbers in
  // decimal when above 0.
  fieldTable fields() const;
};
bool decodeJSON(const Json& j, ImportTags& out);
// Each tag left out when empty or 0.
void to_json(Json& j, const ImportTags& t);

// The tags of an upload's query: "artist", "albumArtist", "album", "genre"
// as sent, "year" and "disc" as decimal numbers (0 when absent or not one).
ImportTags importTagsFromQuery(const http::Query& query);

// The pattern of an arrangement: the default one for a blank text; a skip
// token, which only reads paths, is refused.
Result<pathPattern> arrangePattern(std::string_view text);

// Adds to `fields` what the track's file name tells and the track lacks: its
// title (when the track's title is empty or just its file name), its track
// number and its disc number.
void completeFromName(fieldTable& fields, const Track& t);

// The folder that a pattern gives the tracks of these tags (for a picture,
// subtitle, lyrics or CUE sheet sent beside them), or none when the tags do
// not fill the pattern.
std::optional<std::string> companionTarget(std::string_view root, const pathPattern& pattern,
                                           const ImportTags& tags);

struct ArrangeRequest {
  std::vector<int64_t> ids;
  ImportTags tags;
  std::string pattern;
};
bool decodeJSON(const Json& j, ArrangeRequest& out);

struct ArrangeItem {
  int64_t id = 0;
  std::string path;  // relative to the library root, "/" separated
  std::vector<std::string> missing;
  std::string error;
  std::optional<msg::Msg> errorMsg;
};
struct ArrangeResult {
  std::vector<ArrangeItem> items;
  int64_t batchId = 0;  // 0 when nothing was recorded
};
void to_json(Json& j, const ArrangeResult& r);

// POST /api/v1/import/arrange.
void postArrange(Importer& importer, http::ResponseWriter& w, http::Request& r);

}  // namespace sumbra
