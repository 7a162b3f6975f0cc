// Uploads: a client sends one file at a time into a library's "Importés"
// folder, the request body streamed to disk as it arrives into a hidden part
// file that becomes the file only once complete. What follows the landing
// (indexing, tagging, arranging) is arrange.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace sumbra {

namespace http {
class Body;
struct Request;
class ResponseWriter;
}  // namespace http
namespace io {
class FileSystem;
class WritableFile;
}  // namespace io
class Organizer;

// The folder of a library root that uploads land in.
inline constexpr std::string_view kImportFolder = "Importés";
// Every part file's name begins so; the scan removes old ones left by a crash.
inline constexpr std::string_view kPartPrefix = ".sumbra-part-";
// The largest upload.
inline constexpr int64_t kMaxUploadBytes = int64_t(8) << 30;

// The answer of an upload.
struct ImportResult {
  std::string path;  // where the file lies at the end
  int64_t trackId = 0;
  bool arranged = false;
  std::vector<std::string> missing;
};
void to_json(Json& j, const ImportResult& r);

// Whether a file name's extension (after its last ".", any case) is one an
// upload may have: audio, video, pictures, subtitles, lyrics, CUE sheets.
bool importable(std::string_view name);

// The free absolute path under root/Importés for a relative path sent by a
// client; "import.refused" inside "colon" with the path for a path that
// leaves the folder, names a hidden file or folder, or has another type.
Result<std::string> importTarget(io::FileSystem& fs, std::string_view root, std::string_view rel);

// Copies the body into `out` piece by piece as it comes (spliced, when both
// the body and the file allow it); more than `limit` bytes is
// http::BodyTooLarge(). The number of bytes copied.
// Stops with the context's error when it is cancelled (the server shutting
// down).
Result<int64_t> copyBody(const Ctx& ctx, http::Body& body, io::WritableFile& out, int64_t limit);

// PUT /api/v1/libraries/{id}/import?path=…[&arrange=1][&pattern=…][&artist=…]
void putImport(Organizer& organizer, http::ResponseWriter& w, http::Request& r);

}  // namespace sumbra
