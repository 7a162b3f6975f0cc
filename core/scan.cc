// The library scan: one walk of a library's folder tree that brings its rows
// of the tracks table in line with the files, then the clean-up of what the
// walk did not meet.
#include "core/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>

#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/content.h"
#include "core/dvd/dvd.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"

namespace sumbra {
namespace {

// Hidden name under which an upload is received, and the age past which
// such a file is a leftover of an upload that never finished.
constexpr std::string_view kUploadPrefix = ".sumbra-part-";
constexpr int64_t kLeftoverAgeSeconds = 3600;

// Folders that NAS systems fill with thumbnails, snapshots and deleted files.
constexpr std::string_view kSkippedFolders[] = {"#recycle", "@eaDir", "#snapshot"};

bool IsSkippedFolder(std::string_view name) {
  return std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) !=
         std::end(kSkippedFolders);
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// Information of a folder entry, taken while the folder is open: relative to
// its descriptor the kernel does not walk the whole path again for each file.
struct EntryInfo {
  Error err;  // why the information cannot be read
  bool regular = false;
  int64_t size = 0;
  timespec mtime{};
};

// A folder's entries in byte-wise order of their names, with the
// information of the non-folder entries that `wanted` names. A link is
// listed as what it is, never as the folder it may point to; a link to a
// file gives its target's information, the target being what gets read.
// The root is opened through a link (a library folder is often one).
struct Listing {
  std::vector<DirEntry> entries;
  std::vector<EntryInfo> info;  // in step with entries; empty for the others
};

Result<Listing> ListFolder(const std::string& path, bool root,
                           const std::function<bool(const DirEntry&)>& wanted) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Error::Sys("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Error::Sys("opendir", path, e);
  }
  struct Raw {
    DirEntry e;
    unsigned char type;
  };
  std::vector<Raw> raw;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return Error::Sys("readdir", path, e);
      }
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    raw.push_back({{std::string(name), type == DT_DIR}, type});
  }
  std::sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.e.name < b.e.name; });

  Listing out;
  out.entries.reserve(raw.size());
  out.info.resize(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const DirEntry& e = raw[i].e;
    if (!e.dir && wanted(e)) {
      EntryInfo& info = out.info[i];
      struct stat st;
      bool link = raw[i].type == DT_LNK;
      if (::fstatat(fd, e.name.c_str(), &st, link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        info.err = Error::Sys(link ? "stat" : "lstat", Join(path, e.name), errno);
      } else {
        info.regular = S_ISREG(st.st_mode);
        info.size = st.st_size;
        info.mtime = st.st_mtim;
      }
    }
    out.entries.push_back(std::move(raw[i].e));
  }
  ::closedir(d);
  return out;
}

// Deletes an upload leftover more than an hour old.
void RemoveLeftover(const std::string& path, const EntryInfo& info) {
  if (info.err) return;
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto age = std::chrono::seconds(now.tv_sec - info.mtime.tv_sec) +
             std::chrono::nanoseconds(now.tv_nsec - info.mtime.tv_nsec);
  if (age > std::chrono::seconds(kLeftoverAgeSeconds)) (void)::unlink(path.c_str());
}

// One walk of a library's tree. The disc and cue-image branches are handed
// in, so the walk itself only decides which entry goes where.
class Walk {
 public:
  using DiscFn = std::function<BranchResult(const std::string& disc)>;
  using CueFn = std::function<BranchResult(const cue::cueImage& cue)>;

  Walk(const Ctx& ctx, ScanState& st, DiscFn disc, CueFn cue)
      : ctx_(ctx),
        st_(st),
        disc_(std::move(disc)),
        cue_(std::move(cue)),
        video_(st.library.kind == "video" || st.library.kind == "mixed"),
        audio_(st.library.kind != "video") {}

  Status Run() {
    if (ctx_.Done()) return ctx_.Err();
    return Folder(st_.library.path, true);
  }

 private:
  bool IsLeftover(const DirEntry& e) const { return !e.dir && e.name.starts_with(kUploadPrefix); }

  // Whether a file's extension makes it audio or video in this library.
  enum class Media { kNone, kAudio, kVideo };
  Media MediaOf(std::string_view ext) const {
    if (audio_ && isAudioExtension(ext)) return Media::kAudio;
    if (video_ && isVideoExtension(ext)) return Media::kVideo;
    return Media::kNone;
  }

  Status Folder(const std::string& dir, bool root) {
    auto listing = ListFolder(dir, root, [this](const DirEntry& e) {
      return IsLeftover(e) ||
             (e.name.front() != '.' && MediaOf(fileExtension(e.name)) != Media::kNone);
    });
    if (!listing) {
      if (root) return listing.error();
      // Not a vanished folder: its rows stay until it can be read again.
      if (!io::IsNotExist(listing.error())) KeepUnder(dir + "/");
      return Ok();
    }
    if (audio_) {
      for (FoundCue& c : imageCues(dir, listing->entries)) {
        images_.insert(c.image);
        sheets_[c.sheet] = std::move(c);
      }
    }
    for (size_t i = 0; i < listing->entries.size(); ++i) {
      if (Status st = Entry(dir, listing->entries[i], listing->info[i]); !st) return st;
    }
    return Ok();
  }

  Status Entry(const std::string& dir, const DirEntry& e, const EntryInfo& info) {
    if (ctx_.Done()) return ctx_.Err();
    std::string path = Join(dir, e.name);
    if (IsLeftover(e)) {
      RemoveLeftover(path, info);
      return Ok();
    }
    if (e.name.front() == '.' || (e.dir && IsSkippedFolder(e.name))) return Ok();
    if (e.dir) {
      if (video_ && EqualFoldASCII(e.name, "VIDEO_TS")) return Disc(path);
      return Folder(path, false);
    }
    if (!images_.empty() && images_.contains(path)) return Ok();
    if (!sheets_.empty()) {
      if (auto it = sheets_.find(path); it != sheets_.end()) return Cue(it->second);
    }
    std::string ext = fileExtension(e.name);
    if (ext == "iso" && video_) return Disc(path);
    Media media = MediaOf(ext);
    if (media == Media::kNone) return Ok();
    return File(path, ext, media, info);
  }

  Status File(const std::string& path, const std::string& ext, Media media, const EntryInfo& info) {
    if (!st_.excluded.empty() && st_.TakeExcluded(path)) return Ok();
    if (info.err) {
      st_.result.fail(path, info.err);
      // A file that is there but cannot be looked at keeps its row.
      if (!io::IsNotExist(info.err)) st_.MarkSeen(path);
      return Ok();
    }
    // Only regular files are read: opening a pipe or a device named like
    // media would block the scan or read what is not a file.
    if (!info.regular) return Ok();
    int64_t mtime = info.mtime.tv_sec;
    const ScanState::Known* known = st_.MarkSeen(path);
    if (known != nullptr && known->size == info.size && known->mtime == mtime) return Ok();

    // A slow read must not keep earlier rows from other readers.
    if (Status st = st_.writer.Flush(); !st) return st;
    Track t;
    if (media == Media::kAudio) {
      auto r = readTrack(path, ext);
      if (!r) {
        st_.result.fail(path, r.error());
        return Ok();
      }
      t = std::move(*r);
    } else {
      t = readVideo(path, ext, st_.library.path);
    }
    t.libraryId = st_.library.id;
    t.size = info.size;
    if (Status st = st_.writer.Upsert(mtime, t); !st) return st;
    ++(known != nullptr ? st_.result.updated : st_.result.added);
    return Ok();
  }

  Status Disc(const std::string& path) {
    if (Status st = st_.writer.Flush(); !st) return st;
    BranchResult r = disc_(path);
    Count(r);
    if (r.err && !Is(r.err, dvd::ErrNotDVD())) {
      st_.result.fail(path, r.err);
      KeepUnder(path + "#");
    }
    return Ok();
  }

  Status Cue(const FoundCue& c) {
    if (Status st = st_.writer.Flush(); !st) return st;
    BranchResult r = cue_(*c.cue);
    Count(r);
    if (r.err) {
      st_.result.fail(c.sheet, r.err);
      KeepUnder(c.image + "#");
    }
    return Ok();
  }

  void Count(const BranchResult& r) {
    st_.result.added += r.added;
    st_.result.updated += r.updated;
  }

  // Keeps the rows under a folder, disc or image that failed: they are not
  // vanished, and removing them would take their playlist entries, play
  // positions and prints with them.
  void KeepUnder(const std::string& prefix) {
    for (auto& [path, k] : st_.known) {
      if (path.starts_with(prefix)) k.seen = true;
    }
  }

  const Ctx& ctx_;
  ScanState& st_;
  DiscFn disc_;
  CueFn cue_;
  bool video_;
  bool audio_;
  std::unordered_set<std::string> images_;
  std::unordered_map<std::string, FoundCue> sheets_;
};

}  // namespace

Scanner::Scanner(sqlite::DB& db, Libraries& libraries, ContentClasses& content, ScanHooks hooks)
    : db_(db), libraries_(libraries), content_(content), hooks_(std::move(hooks)) {}

Result<ScanResult> Scanner::Scan(const Ctx& ctx, int64_t library_id) {
  std::lock_guard lock(mu_);
  auto start = std::chrono::steady_clock::now();
  auto lib = libraries_.Get(ctx, library_id);
  if (!lib) return lib.error();

  ScanResult res;
  TrackWriter writer(db_);
  ScanState st(*lib, writer, res);
  {
    auto rows = db_.Query("SELECT path, size, mtime FROM tracks WHERE library_id = ?", lib->id);
    if (!rows) return rows.error();
    for (;;) {
      auto has = rows->Next();
      if (!has) return has.error();
      if (!*has) break;
      st.known.emplace(rows->Text(0), ScanState::Known{rows->Int(1), rows->Int(2)});
    }
  }
  auto excluded = excludedPaths(ctx, lib->id);
  if (!excluded) return excluded.error();
  st.excluded = std::move(*excluded);

  Walk walk(
      ctx, st, [&](const std::string& disc) { return scanDisc(ctx, st, disc); },
      [&](const cue::cueImage& cue) { return scanCueImage(ctx, st, cue); });
  Status walked = walk.Run();
  // What was written before a stop stays written.
  Status committed = writer.Commit();
  if (!walked)
    return msg::New("scan.walk", "parcours de %1$@ : %2$@", lib->path, walked.error())
        .As(ErrorCategory::kInternal);
  if (!committed) return committed.error();

  for (const auto& [path, met] : st.excluded) {
    if (!met) (void)db_.Exec("DELETE FROM excluded WHERE path = ?", path);
  }
  for (const auto& [path, k] : st.known) {
    if (k.seen) continue;
    if (Status s = writer.Delete(path); !s) return s.error();
    ++res.removed;
  }
  if (Status s = writer.Commit(); !s) return s.error();

  if (auto rules = content_.applyContentRulesCount(ctx); !rules) return rules.error();
  auto stamped = db_.Exec("UPDATE libraries SET last_scan = ? WHERE id = ?", NowText(), lib->id);
  if (res.added > 0 && hooks_.added) hooks_.added();
  if ((res.added > 0 || res.updated > 0) && hooks_.changed) hooks_.changed();
  res.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  if (!stamped) return stamped.error();
  return res;
}

Result<std::unordered_map<std::string, bool>> Scanner::excludedPaths(const Ctx&,
                                                                     int64_t library_id) {
  auto rows = db_.Query("SELECT path FROM excluded WHERE library_id = ?", library_id);
  if (!rows) return rows.error();
  std::unordered_map<std::string, bool> out;
  for (;;) {
    auto has = rows->Next();
    if (!has) return has.error();
    if (!*has) break;
    out.emplace(rows->Text(0), false);
  }
  return out;
}

}  // namespace sumbra
