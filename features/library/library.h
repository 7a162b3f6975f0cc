// Libraries and tracks as every part of the server reads them: the records,
// the fixed column list of a track row, and the filter of the track list.
// The operations on them belong to Libraries (library.cc).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "core/sqlite/sqlite.h"
#include "features/library/textcache.h"

namespace sumbra {

namespace http {
class Mux;
}
namespace io {
class FileSystem;
}

// The five kinds of library; the kind decides what a scan indexes.
inline constexpr std::array<std::string_view, 5> kLibraryKinds = {"music", "video", "podcasts",
                                                                  "audiobooks", "mixed"};
inline constexpr std::string_view kDefaultLibraryKind = "mixed";
bool validLibraryKind(std::string_view kind);

struct Library {
  int64_t id = 0;
  std::string path;  // absolute and cleaned
  std::string kind;
  std::string lastScan;  // RFC 3339; "" when never scanned
  int64_t trackCount = 0;
};
void to_json(nlohmann::ordered_json& j, const Library& l);

// What AddLibrary answers: the library, and whether it was made just now.
struct AddedLibrary {
  Library library;
  bool created = false;
};

// The file behind a row as the scan met it: a file reached through a link
// that leaves the library is served only while the link still leads to this
// very file. Zero inode: not recorded (a row of an older version).
struct FileIdentity {
  int64_t dev = 0;
  int64_t ino = 0;
  bool link = false;

  bool Known() const { return ino != 0; }
  bool SameFile(int64_t d, int64_t i) const { return Known() && dev == d && ino == i; }
  bool operator==(const FileIdentity&) const = default;
};

// One row of the tracks table. A CUE-sheet part has `file` = the audio image
// and `cue` = the sheet; a DVD title has `path` = the disc's path, "#" and the
// title number, `file` = the disc and `trackNumber` = the title number.
struct Track {
  int64_t id = 0;
  int64_t libraryId = 0;
  std::string path;
  std::string mediaType;  // "audio" or "video"
  std::string title;
  std::string artist;
  std::string albumArtist;
  std::string album;
  std::string genre;
  std::string composer;
  std::string comment;
  int year = 0;
  int trackNumber = 0;
  int discNumber = 0;
  int64_t durationMs = 0;
  std::string format;
  int bitrate = 0;
  int sampleRate = 0;
  int channels = 0;
  int width = 0;
  int height = 0;
  std::string videoCodec;
  std::string audioCodec;
  bool hasArtwork = false;
  int64_t size = 0;
  std::string content;  // "music", "audiobook" or "ignored"
  std::string file;
  std::string cue;
  int64_t startFrame = 0;  // CD frames of 1/75 s; never sent
  int64_t endFrame = 0;
  int64_t startMs = 0;  // computed from the frames for parts
  int64_t endMs = 0;
  std::optional<double> gainDb;
  std::string problem;
  // Which file the scan read (its device and inode, the target's for a
  // link) and whether a link led to it; never sent, only written.
  FileIdentity identity;

  // The file that holds the media: `file` when set, else `path`.
  const std::string& FilePath() const { return file.empty() ? path : file; }
  // A piece of a larger file (a CUE part or a DVD title).
  bool IsPart() const { return !file.empty(); }
  bool IsCuePart() const { return !file.empty() && mediaType == "audio"; }
  bool IsDiscTitle() const { return !file.empty() && mediaType == "video"; }
};
void to_json(nlohmann::ordered_json& j, const Track& t);

// The 32 columns that every query yielding tracks selects, in this order.
inline constexpr const char* kTrackColumns =
    "id, library_id, path, size, format, media_type, title, artist, album_artist, album, genre, "
    "composer, comment, year, track_number, disc_number, duration_ms, bitrate, sample_rate, "
    "channels, width, height, video_codec, audio_codec, has_artwork, content, file_path, "
    "cue_path, start_frame, end_frame, gain_db, problem";
inline constexpr int kTrackColumnCount = 32;

// Reads the 32 columns of kTrackColumns from the current row, starting at
// column `first`. Reading a column cannot fail: NULLs read as zero or empty,
// gain_db as no gain.
Track scanTrack(const sqlite::Stmt& row, int first = 0);

// The column list with every name preceded by `prefix` ("t."), for joins.
std::string prefixed(std::string_view prefix, std::string_view columns);

// A page of the track list: `total` counts every track that matches.
struct TrackPage {
  std::vector<Track> items;
  int64_t total = 0;
};
void to_json(nlohmann::ordered_json& j, const TrackPage& p);

// The filter of the track list. Empty texts, a library id of 0 and a false
// flag set no condition.
struct TrackFilter {
  std::string q;            // UNILIKE on title, artist, album artist and album
  std::string media;        // exact media type
  std::string album;        // UNICASE
  std::string albumArtist;  // UNICASE on sort_artist
  std::string artist;       // UNICASE on artist only
  std::string genre;        // UNICASE
  int64_t libraryId = 0;
  bool noAlbum = false;  // only tracks without album

  struct Clause {
    std::string sql;  // "WHERE …", or "" without conditions
    std::vector<sqlite::Value> args;
  };
  // Every value travels as a bound parameter.
  Clause where() const;
};

// The libraries and the track queries.
class Libraries {
 public:
  // The library folders are looked at through `fs`.
  Libraries(sqlite::DB& db, io::FileSystem& fs);

  // Adds a folder (absolute, existing, readable) as a library of that kind
  // ("mixed" when empty), or finds the library of the same cleaned path,
  // which keeps its own kind.
  Result<AddedLibrary> AddLibrary(const Ctx& ctx, std::string_view path, std::string_view kind);
  // Removes the library and its index (never its files); msg::NotFound()
  // when there is no such library.
  Status RemoveLibrary(const Ctx& ctx, int64_t id);
  // Every library by path, with its track count.
  Result<std::vector<Library>> List(const Ctx& ctx);
  Result<Library> Get(const Ctx& ctx, int64_t id);
  // One page of the tracks that match, ordered by artist, album, disc,
  // number and title.
  Result<TrackPage> Tracks(const Ctx& ctx, int64_t limit, int64_t offset,
                           const TrackFilter& filter);
  // The same page as JSON text. Clients page through the same few lists
  // again and again, and building the text costs far more than sending it,
  // so recent pages are kept until the tracks change.
  Result<std::shared_ptr<const std::string>> TracksJSON(const Ctx& ctx, int64_t limit,
                                                        int64_t offset, const TrackFilter& filter);
  Result<sumbra::Track> Track(const Ctx& ctx, int64_t id);
  // The same row as the caller's transaction sees it.
  static Result<sumbra::Track> TrackIn(sqlite::Tx& tx, int64_t id);
  // The tracks of those ids that exist, by id: a few queries for many ids
  // where Track would cost one each.
  Result<std::unordered_map<int64_t, sumbra::Track>> TracksByID(const Ctx& ctx,
                                                                const std::vector<int64_t>& ids);
  // The modification time (whole seconds) stored with a track's row, which
  // Track leaves out.
  Result<int64_t> StoredMtime(const Ctx& ctx, int64_t id);
  // The identity of the file that the scan read for a track's row.
  Result<FileIdentity> StoredIdentity(const Ctx& ctx, int64_t id);

 private:
  sqlite::DB& db_;
  io::FileSystem& fs_;
  TextCache pages_{64, 8 << 20};
};

// The library routes and the track list and track routes.
void RegisterLibraryRoutes(http::Mux& m, Libraries& libraries);

}  // namespace sumbra
