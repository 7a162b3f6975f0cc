// The exporter. Playlist export: the plan by which a client writes a
// playlist's files into a folder of its own (for a car's player, say) with an
// M3U playlist beside them, and the tags a converted copy receives from its
// library file. The server only computes; the client copies, converts and
// extracts.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/tags/tags.h"
#include "features/organize/organize.h"

namespace sumbra {

namespace io {
class FileSystem;
}
namespace sqlite {
class DB;
}
class Playlists;
struct Track;

// A name in braces: lower-case ASCII letters only, so "{Artist}" stays text.
inline constexpr std::string_view exportTokenPattern = R"(\{([a-z]+)\})";
// The names an export pattern may hold.
inline constexpr std::array<std::string_view, 10> exportFields = {
    "playlist", "position", "artist", "albumartist", "album",
    "year",     "track",    "disc",   "title",       "genre"};

// The longest component of an exported path, in characters.
inline constexpr size_t kMaxExportComponent = 120;

// Whether a car's player reads the track as it is: MP3 and AAC files, and
// MP4 files whose first audio track the container probe names AAC.
bool playableInCar(const Track& track);

// The value of each of exportFields for a track at a position (from 1) of
// the playlist, the position padded with zeros to `width` digits.
std::map<std::string, std::string> exportValues(std::string_view playlist, int64_t position,
                                                int width, const Track& track);

// One path component: separators tidied, characters that file systems
// refuse replaced, at most 120 characters without a trailing space, dot or
// dash. May be empty.
std::string exportComponent(std::string_view text);

// The stored tags of a track as a tag map: its non-empty texts, and the
// year, track and disc numbers above 0 in decimal.
tags::TagMap trackTags(const Track& track);

// The export of a playlist's tracks (in playlist order) by a pattern:
// "export.emptyPattern" for a pattern of only spaces and slashes,
// "export.unknownField" for a name in braces that is not a field.
Result<ExportPlan> planExport(std::string_view playlist, const std::vector<Track>& tracks,
                              std::string_view pattern, bool convert);

class Exporter {
 public:
  // `mode` is the server's: tag copies are the embedded app's alone.
  Exporter(std::string mode, sqlite::DB& db, io::FileSystem& files, Playlists& playlists);

  // The export plan of a playlist by a pattern.
  Result<sumbra::ExportPlan> ExportPlan(const Ctx& ctx, int64_t playlist_id,
                                        std::string_view pattern, bool convert);
  // Gives a converted or extracted file the tags and cover of its library
  // file (a CUE part's from its row and its image). Refused with
  // "export.appOnly" unless embedded.
  Status CopyTags(const Ctx& ctx, const std::string& source, const std::string& destination);

 private:
  std::string mode_;
  sqlite::DB& db_;
  io::FileSystem& files_;
  Playlists& playlists_;
};

}  // namespace sumbra
