// The importer. Uploads: a client sends one file at a time into a library's
// "Importés" folder, the request body streamed to disk as it arrives into a
// hidden part file that becomes the file only once complete (importfiles.cc).
// What follows the landing (indexing, tagging, arranging) is arrange.h's
// (arrange.cc).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "features/library/library.h"
#include "features/organize/arrange.h"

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
namespace sqlite {
class DB;
}
class ContentClasses;
class FileMover;
class Journal;
class Scanner;
class TagEditor;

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

class Importer {
 public:
  Importer(sqlite::DB& db, io::FileSystem& files, Libraries& libraries, ContentClasses& content,
           Scanner& scanner, Journal& journal, TagEditor& editor, FileMover& mover);

  // Stores an upload under the library's "Importés" folder, below the
  // relative path it was sent with; the file's absolute path. `length` is
  // the size the request announced (-1 when unknown): one past the upload
  // limit is refused before anything is read. Two uploads of one path at
  // once land whole under two names.
  Result<std::string> ImportFile(const Ctx& ctx, int64_t library_id, std::string_view rel,
                                 http::Body& body, int64_t length);
  // An upload stored, then, when asked to or given tags, indexed, tagged and
  // moved where the pattern puts it (arrange.cc).
  Result<ImportResult> ImportAndArrange(const Ctx& ctx, int64_t library_id, std::string_view rel,
                                        http::Body& body, int64_t length, bool arrange,
                                        const ImportTags& tags, std::string_view pattern);
  // Tracks already indexed tagged and moved where the pattern puts them, each
  // failure kept in its item.
  Result<ArrangeResult> Arrange(const Ctx& ctx, const std::vector<int64_t>& ids,
                                const ImportTags& tags, std::string_view pattern);

 private:
  // Reads a file of a library into its track row (made or refreshed) and
  // classes the library's tracks again; the track as stored.
  Result<Track> indexFile(const Ctx& ctx, int64_t library_id, const std::string& path);
  struct arrangedTrack {
    Track track;
    std::vector<std::string> missing;
  };
  // Writes the tags that differ and moves the track where the pattern puts
  // it, its folder's pictures following; a track whose place lacks tokens
  // stays, with them listed. Once begun it is finished.
  Result<arrangedTrack> arrangeTrack(const Ctx& ctx, const pathPattern& pattern,
                                     const std::string& root, const Track& track,
                                     const ImportTags& tags);

  sqlite::DB& db_;
  io::FileSystem& files_;
  Libraries& libraries_;
  ContentClasses& content_;
  Scanner& scanner_;
  Journal& journal_;
  TagEditor& editor_;
  FileMover& mover_;
};

// PUT /api/v1/libraries/{id}/import?path=…[&arrange=1][&pattern=…][&artist=…]
void putImport(Importer& importer, http::ResponseWriter& w, http::Request& r);

}  // namespace sumbra
