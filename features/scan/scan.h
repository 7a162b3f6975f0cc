// The library scan's shared pieces: the extension sets that decide what is
// indexed, the working tables of one scan that the disc and cue-image
// branches share with the walk, and the small pure helpers of reading.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/filesystem.h"
#include "core/base/result.h"
#include "features/library/library.h"
#include "features/model.h"

namespace sumbra {

namespace sqlite {
class DB;
}
namespace http {
class Mux;
}
namespace tags {
struct Loaded;
}
class ContentClasses;
class Libraries;

// Extensions indexed as audio and as video (lower case, without the dot).
// The two sets share no member; "iso" is in neither (it is a disc).
inline constexpr std::array<std::string_view, 15> audioExtensions = {
    "mp3", "m4a", "m4b",  "aac", "flac", "wav", "aif", "aiff",
    "ogg", "oga", "opus", "ape", "wv",   "mpc", "dsf"};
inline constexpr std::array<std::string_view, 13> videoExtensions = {
    "mkv", "mp4", "m4v", "mov", "avi", "webm", "wmv", "mpg", "mpeg", "ts", "m2ts", "flv", "ogv"};

bool isAudioExtension(std::string_view ext);
bool isVideoExtension(std::string_view ext);

// The extension of a name or path in lower case without the dot: the text
// after the last "." unless a "/" or "\" comes after that dot; "" when none.
std::string fileExtension(std::string_view name);

// The number at the very start of a text (ASCII digits, no sign, no white
// space skipped): 0 without a digit, INT64_MAX when the digits overflow.
int64_t leadingInt(std::string_view s);

// Writes track rows for one scan on one connection, in short transactions:
// a scan writes thousands of rows, and a disk sync per row would cost more
// than reading the files, while readers must still see the rows as the scan
// goes. Writes are queued and run together in one transaction once the
// oldest is kMaxOpen old or kMaxQueued are queued (checked at each write and
// by Flush): a batch's tracks are held until it is written. That batch
// is written on a thread of its own while the scan reads the next files,
// one batch at a time, in order: a transaction lasts as long as its writes,
// never as long as a file's read, so the files that the scan reads, however
// slow, never keep other writers waiting. Each batch waits for its turn
// among the database's writers (sqlite.h), and gives the turn between two
// of its rows to a writer that waits once it has had it for a slice
// (sqlite::Tx::GiveWay): a writer beside the scan waits for a slice and a
// commit at most, however long a batch takes on a slow machine.
// A failed batch is reported by the
// next call that queues, flushes or commits; Commit writes what is queued
// and waits for everything, so nothing stays queued or running when the
// writer is done.
class TrackWriter {
 public:
  static constexpr std::chrono::milliseconds kMaxOpen{100};
  static constexpr size_t kMaxQueued = 512;

  // Once ctx is done, the writer writes nothing more: a batch being written
  // commits the rows before and drops the rest, and so do Flush and Commit
  // with what is queued; each then answers ctx's error.
  explicit TrackWriter(sqlite::DB& db, Ctx ctx = Ctx());
  ~TrackWriter();
  TrackWriter(const TrackWriter&) = delete;
  TrackWriter& operator=(const TrackWriter&) = delete;

  // The upsert of a track by its path (see Scanner::upsertTrack).
  Status Upsert(int64_t mtime, const Track& t);
  // As above, queueing the track itself rather than a copy.
  Status Upsert(int64_t mtime, Track&& t);
  // Deletes the row of a path (its playlist entries, positions and print go
  // with it through the schema).
  Status Delete(const std::string& path);
  // Runs the queued writes when the oldest is old enough.
  Status Flush();
  // Runs whatever is queued.
  Status Commit();
  // The rows written or queued so far.
  int64_t Upserts() const;

 private:
  struct State;
  Status Connect();
  std::unique_ptr<State> s_;
};

// The stored rows of a library, path → size and mtime, read once at the
// start of a scan. The paths live in a few large blocks and the entries stay
// sorted by path: a library of 100,000 tracks costs a few megabytes less than
// a hash map of strings, and the rows under a folder or disc are one range.
class KnownPaths {
 public:
  struct Known {
    int64_t size = 0;
    int64_t mtime = 0;
    FileIdentity identity;
    bool seen = false;
  };

  // Room for `rows` rows, the number a library's row counts: the table then
  // never grows by copying itself (which for a moment holds it twice).
  void Reserve(size_t rows) { entries_.reserve(rows); }
  // Adds a row (in any order); Seal sorts them before the first look-up.
  void Add(std::string_view path, int64_t size, int64_t mtime, FileIdentity identity = {});
  void Seal();
  Known* Find(std::string_view path);
  size_t size() const { return entries_.size(); }

  // f(path, known) for every row, or for the rows whose path starts with
  // prefix, in path order.
  template <typename F>
  void ForEach(F f) {
    for (Entry& e : entries_) f(Path(e), e.known);
  }
  template <typename F>
  void ForEachUnder(std::string_view prefix, F f) {
    for (auto it = LowerBound(prefix); it != entries_.end(); ++it) {
      std::string_view path = Path(*it);
      if (!path.starts_with(prefix)) break;
      f(path, it->known);
    }
  }

 private:
  struct Entry {
    const char* path;
    uint32_t length;
    Known known;
  };
  std::string_view Path(const Entry& e) const { return {e.path, e.length}; }
  std::vector<Entry>::iterator LowerBound(std::string_view path);
  // A copy of `path` among the others, which never move.
  const char* Keep(std::string_view path);

  // The paths, one after the other in blocks of kBlock bytes (or one of
  // their own when longer): unlike one growing buffer, they are never copied
  // to a larger one.
  static constexpr size_t kBlock = size_t(256) << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t room_ = 0;
  std::vector<Entry> entries_;
};

// The working tables of one scan. The walk fills and reads them, and the
// disc and cue-image branches read and mark them the same way.
class ScanState {
 public:
  using Known = KnownPaths::Known;

  ScanState(const Library& lib, TrackWriter& writer, ScanResult& result)
      : library(lib), writer(writer), result(result) {}

  const Library& library;
  TrackWriter& writer;
  ScanResult& result;

  // Every row of the library.
  KnownPaths known;
  // The library's excluded paths → whether the walk met their file.
  std::unordered_map<std::string, bool> excluded;

  // The stored size and mtime of a path; null when it has no row.
  const Known* Find(const std::string& path) { return known.Find(path); }
  // When the path is excluded: marks it met and answers true.
  bool TakeExcluded(const std::string& path) {
    auto it = excluded.find(path);
    if (it == excluded.end()) return false;
    it->second = true;
    return true;
  }
  // Keeps the path's row at the end of the scan; answers its stored size and
  // mtime, null when it has none (only rows can be removed, so a path without
  // a row needs no mark).
  const Known* MarkSeen(const std::string& path) {
    Known* k = known.Find(path);
    if (k != nullptr) k->seen = true;
    return k;
  }
};

// The path with every link resolved (realpath); empty when it cannot be
// resolved.
std::string realPath(const std::string& path);
// Whether the resolved path `real` is the resolved folder `folder` or lies
// under it.
bool pathWithin(std::string_view real, std::string_view folder);

// The identity of the file at `path` as a row records it: the device and
// inode of the file that opening the path reaches, and whether a link leads
// there.
Result<FileIdentity> fileIdentity(io::FileSystem& fs, const std::string& path);
// Refuses a file of the library `root` that is a link leading out of it
// ("file.linkOutside"): rewriting it would put a copy of the target in the
// library, and moving it would carry an outside file along. Other files,
// and links within the library, pass.
Status notLinkedOutside(io::FileSystem& fs, const std::string& root, const std::string& path);
// The same for a caller that looked at the file itself already: `entry` is
// what Lstat of `path` answered.
Status notLinkedOutside(io::FileSystem& fs, const std::string& root, const std::string& path,
                        const Result<io::FileInfo>& entry);

// The counts of a disc or a cue image, and its failure.
struct BranchResult {
  int added = 0;
  int updated = 0;
  Error err;
};

// One entry of a folder as the walk lists it.
struct DirEntry {
  std::string name;
  bool dir = false;
};

// A CUE sheet with the one audio or raw image that it cuts into tracks.
namespace cue {
struct cueImage;
}
struct FoundCue {
  std::string sheet;  // the sheet's path
  std::string image;  // the image's path
  std::shared_ptr<const cue::cueImage> cue;
};
// The cue images of a folder from its entries (in byte-wise order of names),
// in the order of their sheets.
std::vector<FoundCue> imageCues(const std::string& dir, const std::vector<DirEntry>& entries);

// An audio file read through the tag module into a track (`format` is the
// extension); the tag module's error when it cannot read the file.
Result<Track> readTrack(const std::string& path, std::string_view ext);
// readTrack in two steps, for a caller that checks the load before it trusts
// the file: the tag module's load of the file at `path` (the refusals of
// tags::Load; anything but a regular file is not recognised; the pictures
// counted, their bytes not read), and the track
// that a load makes for `path`, whose name gives the title of a file that
// has none. The safe edit loads its work copy under the copy's own name and
// makes the track for the name the copy takes.
Result<tags::Loaded> loadTrackTags(const std::string& path);
Track trackFromTags(const tags::Loaded& loaded, const std::string& path, std::string_view ext);
// A video file as a track: title and year from its name, genre from its
// folder (none in the library's own folder), duration, picture size and
// codecs from its container when it can be probed. Never fails.
Track readVideo(const std::string& path, std::string_view ext, const std::string& library_dir);

// What a scan tells the features that follow the library: each runs after a
// scan that added tracks, or added or changed them (the finders are woken).
struct ScanHooks {
  std::function<void()> added;
  std::function<void()> changed;
  // Before the walk: ends the file moves a stopped process left half done,
  // so that the walk meets each file under its row.
  std::function<void(const Ctx&)> before;
};

// The library scan: brings the tracks table in line with a library folder.
class Scanner {
 public:
  // Nothing under `data_dir`, the server's own folder, is ever indexed.
  // The walk goes through `fs`.
  Scanner(sqlite::DB& db, io::FileSystem& fs, std::string data_dir, Libraries& libraries,
          ContentClasses& content, ScanHooks hooks);

  // msg::NotFound() for an unknown library, "scan.walk" when the walk stopped
  // (a cancellation of ctx among others), "scan.libraryRemoved" (not found)
  // when the library was removed while it was scanned: the scan stops at the
  // next entry of its walk. One scan at a time in the server.
  Result<ScanResult> Scan(const Ctx& ctx, int64_t library_id);
  // Writes a track by its path: a new row, or the row of that path updated
  // (its id, content class and stored gain kept; its problem note cleared
  // when size or mtime changed). A gain of the track becomes the stored gain
  // from the tags. The caller sets libraryId and size.
  Status upsertTrack(const Ctx& ctx, int64_t mtime, const Track& t);
  // The same upsert inside the caller's transaction.
  static Status upsertTrackIn(sqlite::Tx& tx, int64_t mtime, const Track& t);
  // Indexes again the cue image of a CUE part's sheet after an edit: every
  // part of it written again, ids kept; "cue.albumGone" when the sheet no
  // longer makes a cue image of its folder (cueedit.cc).
  Status reindexCue(const Ctx& ctx, const Track& track);

 private:
  // A VIDEO_TS folder or an .iso: one video track per main title;
  // dvd::ErrNotDVD() for what is no DVD-Video (scan_disc.cc).
  BranchResult scanDisc(const Ctx& ctx, ScanState& st, const std::string& disc);
  // The virtual tracks of a cue image (cue_image.cc).
  BranchResult scanCueImage(const Ctx& ctx, ScanState& st, const cue::cueImage& cue);
  // The library's excluded paths, each not met yet.
  Result<std::unordered_map<std::string, bool>> excludedPaths(const Ctx& ctx, int64_t library_id);

  sqlite::DB& db_;
  io::FileSystem& fs_;
  const std::string data_dir_;
  Libraries& libraries_;
  ContentClasses& content_;
  const ScanHooks hooks_;
  std::mutex mu_;  // held by Scan for a whole scan
};

// POST /api/v1/libraries/{id}/scan.
void RegisterScanRoutes(http::Mux& m, Scanner& scanner);

}  // namespace sumbra
