// Libraries and tracks as every part of the server reads them: the records,
// the fixed column list of a track row, and the filter of the track list.
// The operations on them belong to Libraries (library.cc).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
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

// One value of a track: its column in the tracks table, its key in the
// track's JSON and the member that holds it. Every reader and writer of
// track rows walks trackColumnTable: the select list (kTrackColumns) and
// scanTrack the read columns, the scan's upsert the written ones and
// to_json the keys, each in the table's order, so none can fall out of step
// with another.
struct trackColumn {
  enum : unsigned {
    kRead = 1,        // selected by every query yielding tracks
    kWritten = 2,     // bound by the scan's upsert
    kSentAlways = 4,  // sent even when empty or 0 (else only when set)
  };
  const char* column;  // null: computed when read, never stored
  const char* key;     // null: never sent
  unsigned uses;
  // std::monostate: the file's modification time, which the upsert takes
  // beside the track; a FileIdentity member is the track's identity's.
  std::variant<std::monostate, int64_t Track::*, int Track::*, bool Track::*, std::string Track::*,
               std::optional<double> Track::*, int64_t FileIdentity::*, bool FileIdentity::*>
      member;
};

// The rows in the order of the track's JSON, which clients have always
// received; the columns never sent come where they fit.
inline constexpr auto trackColumnTable = [] {
  using C = trackColumn;
  constexpr unsigned R = C::kRead, W = C::kWritten, A = C::kSentAlways;
  return std::to_array<C>({
      {"id", "id", R | A, &Track::id},
      {"library_id", "libraryId", R | W | A, &Track::libraryId},
      {"path", "path", R | W | A, &Track::path},
      {"media_type", "mediaType", R | W | A, &Track::mediaType},
      {"title", "title", R | W | A, &Track::title},
      {"artist", "artist", R | W, &Track::artist},
      {"album_artist", "albumArtist", R | W, &Track::albumArtist},
      {"album", "album", R | W, &Track::album},
      {"genre", "genre", R | W, &Track::genre},
      {"composer", "composer", R | W, &Track::composer},
      {"comment", "comment", R | W, &Track::comment},
      {"year", "year", R | W, &Track::year},
      {"track_number", "trackNumber", R | W, &Track::trackNumber},
      {"disc_number", "discNumber", R | W, &Track::discNumber},
      {"duration_ms", "durationMs", R | W, &Track::durationMs},
      {"format", "format", R | W | A, &Track::format},
      {"bitrate", "bitrate", R | W, &Track::bitrate},
      {"sample_rate", "sampleRate", R | W, &Track::sampleRate},
      {"channels", "channels", R | W, &Track::channels},
      {"width", "width", R | W, &Track::width},
      {"height", "height", R | W, &Track::height},
      {"video_codec", "videoCodec", R | W, &Track::videoCodec},
      {"audio_codec", "audioCodec", R | W, &Track::audioCodec},
      {"has_artwork", "hasArtwork", R | W | A, &Track::hasArtwork},
      {"size", "size", R | W | A, &Track::size},
      // Not written by the upsert: a rescan keeps it.
      {"content", "content", R | A, &Track::content},
      {"file_path", "file", R | W, &Track::file},
      {"cue_path", "cue", R | W, &Track::cue},
      {"start_frame", nullptr, R | W, &Track::startFrame},
      {"end_frame", nullptr, R | W, &Track::endFrame},
      {nullptr, "startMs", 0, &Track::startMs},
      {nullptr, "endMs", 0, &Track::endMs},
      // Written apart: a gain read from the tags replaces a stored one, and
      // only then.
      {"gain_db", "gainDb", R, &Track::gainDb},
      // Kept by the upsert until the file changes.
      {"problem", "problem", R, &Track::problem},
      {"mtime", nullptr, W, std::monostate{}},
      {"file_dev", nullptr, W, &FileIdentity::dev},
      {"file_ino", nullptr, W, &FileIdentity::ino},
      {"file_link", nullptr, W, &FileIdentity::link},
  });
}();

// Calls f with the member of `t` (a Track, const or not) that holds a
// column's value, or with a std::monostate for the modification time.
template <typename T, typename F>
decltype(auto) visitColumn(const trackColumn& c, T& t, F&& f) {
  return std::visit(
      [&](auto m) -> decltype(auto) {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::monostate>) {
          return f(m);
        } else if constexpr (std::is_same_v<M, int64_t FileIdentity::*> ||
                             std::is_same_v<M, bool FileIdentity::*>) {
          return f(t.identity.*m);
        } else {
          return f(t.*m);
        }
      },
      c.member);
}

// The read columns joined with ", ", made when compiled.
inline constexpr auto trackColumnList = [] {
  constexpr size_t size = [] {
    size_t n = 0;
    for (const trackColumn& c : trackColumnTable) {
      if (c.uses & trackColumn::kRead) n += (n == 0 ? 0 : 2) + std::string_view(c.column).size();
    }
    return n;
  }();
  std::array<char, size + 1> out{};
  size_t at = 0;
  for (const trackColumn& c : trackColumnTable) {
    if (!(c.uses & trackColumn::kRead)) continue;
    if (at > 0) {
      out[at++] = ',';
      out[at++] = ' ';
    }
    for (char ch : std::string_view(c.column)) out[at++] = ch;
  }
  return out;
}();

// The columns that every query yielding tracks selects, in this order.
inline constexpr const char* kTrackColumns = trackColumnList.data();
inline constexpr int kTrackColumnCount = static_cast<int>(
    std::count_if(trackColumnTable.begin(), trackColumnTable.end(),
                  [](const trackColumn& c) { return (c.uses & trackColumn::kRead) != 0; }));

// Reads the kTrackColumnCount columns of kTrackColumns from the current row,
// starting at column `first`. Reading a column cannot fail: NULLs read as
// zero or empty, gain_db as no gain.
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
  // How many libraries RemoveLibrary removed so far: a scan under way looks
  // for its library again only once this moved.
  uint64_t Removals() const { return removals_.load(); }
  // Every library by path, with its track count.
  Result<std::vector<Library>> List(const Ctx& ctx);
  // The same list as JSON text, kept until the libraries or the tracks (their
  // counts) change: every client asks for it, and often.
  Result<std::shared_ptr<const std::string>> ListJSON(const Ctx& ctx);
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
  // The modification time and the identity of the file that the scan read
  // for a track's row, in one read: the stream route asks for both on every
  // request.
  struct StoredFile {
    int64_t mtime = 0;
    FileIdentity identity;
  };
  Result<StoredFile> StoredFileOf(const Ctx& ctx, int64_t id);
  // A track's row with what serving its file is checked against, its
  // library's folder and the file the scan read, in one read: the stream
  // route asks for all three on every request. NotFound when the track or
  // its library is missing. The rows of the tracks served lately are kept
  // until the tracks or the libraries change: a player reads a track as a
  // run of range requests, which would otherwise read the same row each.
  struct ServedTrack {
    sumbra::Track track;
    std::string folder;
    StoredFile stored;
  };
  Result<std::shared_ptr<const ServedTrack>> TrackToServe(const Ctx& ctx, int64_t id);
  // Called by TrackToServe after it reads the change count and before it
  // reads the row, for tests that commit in between. Set before any use.
  void SetServedReadHookForTests(std::function<void()> hook) {
    served_read_hook_ = std::move(hook);
  }

 private:
  // The last few rows TrackToServe read, each under the change count it was
  // read at.
  class ServedRows {
   public:
    std::shared_ptr<const ServedTrack> Get(int64_t id, int64_t generation);
    void Put(int64_t id, int64_t generation, std::shared_ptr<const ServedTrack> row);

   private:
    struct Slot {
      int64_t id = 0;
      int64_t generation = -1;
      std::shared_ptr<const ServedTrack> row;
    };
    std::mutex mu_;
    std::array<Slot, 16> slots_;
    size_t next_ = 0;  // the slot a new row takes, round the array
  };

  sqlite::DB& db_;
  io::FileSystem& fs_;
  std::atomic<uint64_t> removals_{0};
  TextCache pages_{64, 8 << 20};
  TextCache list_{1, 4 << 20};
  ServedRows served_;
  std::function<void()> served_read_hook_;
};

// The library routes and the track list and track routes.
void RegisterLibraryRoutes(http::Mux& m, Libraries& libraries);

}  // namespace sumbra
