// The library scan: one walk of a library's folder tree that brings its rows
// of the tracks table in line with the files, then the clean-up of what the
// walk did not meet.
#include "features/scan/scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "core/base/alloc.h"
#include "core/base/filesystem.h"
#include "core/base/io.h"
#include "core/base/io_walk.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/dvd/dvd.h"
#include "core/msg/error.h"
#include "core/probe/probe.h"
#include "core/sqlite/sqlite.h"
#include "core/tags/format.h"
#include "features/library/content.h"
#include "features/scan/cue_image.h"
#include "features/scan/track_reader.h"

namespace sumbra {
namespace {

// Hidden name under which an upload is received, and the age past which
// such a file is a leftover of an upload that never finished.
constexpr std::string_view kUploadPrefix = ".sumbra-part-";
constexpr int64_t kLeftoverAgeSeconds = 3600;

// The work copy of a tag edit: ".sumbra-", 8 hex digits, "-" and the edited
// file's name. A crash during the edit leaves a whole media file under it.
bool IsWorkCopy(std::string_view name) {
  constexpr std::string_view kPrefix = ".sumbra-";
  constexpr size_t kDigits = 8;
  if (!name.starts_with(kPrefix) || name.size() <= kPrefix.size() + kDigits + 1) return false;
  std::string_view digits = name.substr(kPrefix.size(), kDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         name[kPrefix.size() + kDigits] == '-';
}

// Folders that NAS systems fill with thumbnails, snapshots and deleted files.
constexpr std::string_view kSkippedFolders[] = {"#recycle", "@eaDir", "#snapshot"};

bool IsSkippedFolder(std::string_view name) {
  return std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) !=
         std::end(kSkippedFolders);
}

std::string JoinName(const std::string& dir, std::string_view name) {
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
  bool listed = false;  // taken by the listing; the others are left to the open
  Error err;            // why the information cannot be read
  bool link = false;
  bool regular = false;
  int64_t size = 0;
  timespec mtime{};
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// A folder's entries in byte-wise order of their names, with the
// information of the non-folder entries that `wanted` names (told whether
// the folder is open, so that an entry can be left to the open that reads
// it). A link is
// listed as what it is, never as the folder it may point to; a link to a
// file gives its target's information, the target being what gets read.
// The root is opened through a link (a library folder is often one).
struct Listing {
  std::vector<DirEntry> entries;
  std::vector<EntryInfo> info;  // in step with entries; empty for the others
  // The folder, open while its entries are gone through: its files are
  // opened by their names in it (invalid when it cannot be opened).
  io::UniqueFd folder;
};

Result<Listing> ListFolder(
    io::FileSystem& fs, const std::string& path, bool root,
    const std::function<bool(std::string_view name, io::FileType type, bool open)>& wanted) {
  Listing out;
  // Only a folder of the system's file system opens: the files of any other
  // are opened by their paths.
  if (auto folder = io::OpenFolder(path, root)) out.folder = std::move(*folder);
  auto listed =
      fs.List(path, {.follow = root, .info = [&](std::string_view name, io::FileType type) {
                       return type != io::FileType::kDir && wanted(name, type, out.folder.Valid());
                     }});
  if (!listed) return listed.error();
  out.entries.reserve(listed->size());
  out.info.resize(listed->size());
  for (size_t i = 0; i < listed->size(); ++i) {
    io::DirEntry& e = (*listed)[i];
    EntryInfo& info = out.info[i];
    info.link = e.type == io::FileType::kLink;
    if (e.has_info) {
      info.listed = true;
      info.err = std::move(e.info_err);
      info.regular = e.info.IsRegular();
      info.size = e.info.size;
      info.mtime = e.info.mtime;
      info.dev = e.info.dev;
      info.ino = e.info.ino;
    }
    out.entries.push_back(DirEntry{std::move(e.name), e.type == io::FileType::kDir});
  }
  return out;
}

// A file under no name: content tests see its bytes only, never an
// extension to lean on.
class Unnamed final : public io::ReadableFile {
 public:
  explicit Unnamed(io::ReadableFile& f) : f_(f) {}
  io::ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    return f_.ReadAt(dst, off);
  }
  io::ReadResult Read(std::span<uint8_t> dst) override { return f_.Read(dst); }
  Result<int64_t> Seek(int64_t off, io::Whence whence) override { return f_.Seek(off, whence); }
  Result<int64_t> Size() override { return f_.Size(); }
  Status Close() override { return f_.Close(); }
  const std::string& Name() const override { return name_; }

 private:
  io::ReadableFile& f_;
  std::string name_;
};

// Whether a tag reader recognises the file's content as audio, whatever
// its name: a file reached through a link that leaves the library must
// show what it is.
bool AudioByContent(io::FileSystem& fs, const std::string& path) {
  auto f = fs.Open(path);
  if (!f) return false;
  Unnamed content(**f);
  const bool audio = static_cast<bool>(tags::Detect(content, ""));
  (void)(*f)->Close();
  return audio;
}

// Deletes a leftover (of an upload or a tag edit) more than an hour old: a
// younger one may belong to work still going on.
void RemoveLeftover(io::FileSystem& fs, const std::string& path, const EntryInfo& info) {
  if (info.err) return;
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto age = std::chrono::seconds(now.tv_sec - info.mtime.tv_sec) +
             std::chrono::nanoseconds(now.tv_nsec - info.mtime.tv_nsec);
  if (age > std::chrono::seconds(kLeftoverAgeSeconds)) (void)fs.Remove(path);
}

// The end of a scan whose library was removed while it was scanned: its rows
// went with it, and the rows the scan would still write have no library.
Error LibraryRemoved(const Library& lib) {
  return msg::New("scan.libraryRemoved", "parcours de %@ arrêté : la bibliothèque a été retirée",
                  lib.path)
      .As(ErrorCategory::kNotFound);
}

// Whether the library of a scan is gone. It is looked for again only once
// a library was removed since the last look, so the walk can ask at every
// entry; Gone looks whatever the count says (a removal outside Libraries,
// a write refused for want of its library).
class RemovalWatch {
 public:
  RemovalWatch(Libraries& libraries, const Ctx& ctx, int64_t id)
      : libraries_(libraries), ctx_(ctx), id_(id), seen_(libraries.Removals()) {}

  bool Removed() {
    if (gone_) return true;
    const uint64_t now = libraries_.Removals();
    if (now == seen_) return false;
    seen_ = now;
    return Gone();
  }

  bool Gone() {
    if (!gone_) {
      auto lib = libraries_.Get(ctx_, id_);
      gone_ = !lib && Is(lib.error(), msg::NotFound());
    }
    return gone_;
  }

 private:
  Libraries& libraries_;
  const Ctx& ctx_;
  const int64_t id_;
  uint64_t seen_;
  bool gone_ = false;
};

// One walk of a library's tree. The disc and cue-image branches are handed
// in, so the walk itself only decides which entry goes where; it stops at
// the entry after its library was removed.
class Walk {
 public:
  using DiscFn = std::function<BranchResult(const std::string& disc)>;
  using CueFn = std::function<BranchResult(const cue::cueImage& cue)>;

  Walk(const Ctx& ctx, io::FileSystem& fs, ScanState& st, const std::string& data_dir, DiscFn disc,
       CueFn cue, RemovalWatch& removal)
      : ctx_(ctx),
        fs_(fs),
        st_(st),
        removal_(removal),
        disc_(std::move(disc)),
        cue_(std::move(cue)),
        video_(st.library.kind == "video" || st.library.kind == "mixed"),
        audio_(st.library.kind != "video"),
        root_real_(RealPath(st.library.path)),
        data_real_(RealPath(data_dir)) {}

  // Depth first, a folder before its entries, with an explicit stack of the
  // folders being walked: a deep tree costs heap, not the thread's stack.
  Status Run() {
    if (ctx_.Done()) return ctx_.Err();
    std::vector<Frame> stack;
    if (Status st = Enter(stack, st_.library.path, root_real_, true); !st) return st;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.listing.entries.size()) {
        stack.pop_back();
        continue;
      }
      const size_t i = top.next++;
      std::string sub;
      if (Status st = Entry(top.dir, top.listing.folder.Get(), top.listing.entries[i],
                            top.listing.info[i], sub);
          !st) {
        return st;
      }
      if (sub.empty()) continue;
      // `top` goes stale once the stack grows.
      std::string real = JoinName(stack.back().real, stack.back().listing.entries[i].name);
      if (Status st = Enter(stack, sub, std::move(real), false); !st) return st;
    }
    return Ok();
  }

 private:
  // The folders at most that keep their descriptors open.
  static constexpr size_t kOpenFolders = 16;

  // A folder being walked: its listing and the next entry to go through.
  struct Frame {
    std::string dir;
    std::string real;  // dir with the links resolved (only the root may be one)
    Listing listing;
    size_t next = 0;
  };

  bool IsLeftover(const DirEntry& e) const { return !e.dir && IsLeftoverName(e.name); }
  static bool IsLeftoverName(std::string_view name) {
    return name.starts_with(kUploadPrefix) || IsWorkCopy(name);
  }

  // The server's own files (its database among them) are never media, even
  // when its data folder lies in a library or a link points into it.
  bool InData(const std::string& real) const {
    return !data_real_.empty() && pathWithin(real, data_real_);
  }

  // Whether a file's extension makes it audio or video in this library.
  enum class Media { kNone, kAudio, kVideo };
  Media MediaOf(std::string_view ext) const {
    if (audio_ && isAudioExtension(ext)) return Media::kAudio;
    if (video_ && isVideoExtension(ext)) return Media::kVideo;
    return Media::kNone;
  }

  // Lists a folder and finds its cue images, then puts it on the stack.
  Status Enter(std::vector<Frame>& stack, const std::string& dir, std::string real, bool root) {
    if (InData(real)) return Ok();
    auto listing =
        ListFolder(fs_, dir, root, [&](std::string_view name, io::FileType type, bool open) {
          if (IsLeftoverName(name)) return true;
          if (name.front() == '.') return false;
          const Media media = MediaOf(fileExtension(name));
          if (media == Media::kNone) return false;
          // A new audio file is looked at by the open that reads it: taken here,
          // its information would be taken twice. A file with a row is looked at
          // here, to be read only when it changed.
          return !(open && media == Media::kAudio && type == io::FileType::kRegular &&
                   (st_.known.size() == 0 || st_.known.Find(JoinName(dir, name)) == nullptr));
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
    stack.push_back(Frame{dir, std::move(real), std::move(*listing)});
    // A deep tree must not hold a descriptor per level: the folders far
    // above the one being walked give theirs up, their files then opened by
    // their paths.
    if (stack.size() > kOpenFolders) stack[stack.size() - 1 - kOpenFolders].listing.folder.Reset();
    return Ok();
  }

  // One entry of the folder `dir` (open as `dir_fd`, or -1); a folder to
  // walk is handed back in `sub`.
  Status Entry(const std::string& dir, int dir_fd, const DirEntry& e, const EntryInfo& info,
               std::string& sub) {
    if (ctx_.Done()) return ctx_.Err();
    if (removal_.Removed()) return LibraryRemoved(st_.library);
    std::string path = JoinName(dir, e.name);
    if (IsLeftover(e)) {
      RemoveLeftover(fs_, path, info);
      return Ok();
    }
    if (e.name.front() == '.' || (e.dir && IsSkippedFolder(e.name))) return Ok();
    if (e.dir) {
      if (video_ && EqualFoldASCII(e.name, "VIDEO_TS")) return Disc(path);
      sub = std::move(path);
      return Ok();
    }
    if (!images_.empty() && images_.contains(path)) return Ok();
    if (!sheets_.empty()) {
      if (auto it = sheets_.find(path); it != sheets_.end()) return Cue(it->second);
    }
    // Where a link leads decides whether its content must show what it is.
    bool outside = false;
    if (info.link) {
      std::string target = RealPath(path);
      if (!target.empty()) {
        if (InData(target)) return Ok();
        outside = root_real_.empty() || !pathWithin(target, root_real_);
      }
    }
    std::string ext = fileExtension(e.name);
    if (ext == "iso" && video_) return Disc(path);
    Media media = MediaOf(ext);
    if (media == Media::kNone) return Ok();
    return File(path, ext, media, info, outside, FolderEntry{dir_fd, &e.name, info.link});
  }

  // `outside`: the file is a link to a file outside the library. Its name
  // alone proves nothing (any readable file can be given a media name), so
  // it is indexed only when a reader recognises it as media of its kind.
  Status File(const std::string& path, const std::string& ext, Media media, const EntryInfo& info,
              bool outside, const FolderEntry& at) {
    if (!st_.excluded.empty() && st_.TakeExcluded(path)) return Ok();
    if (!info.listed) return NewFile(path, ext, at);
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
    const FileIdentity identity{static_cast<int64_t>(info.dev), static_cast<int64_t>(info.ino),
                                info.link};
    const ScanState::Known* known = st_.MarkSeen(path);
    // Another file under the name, or a file turned into a link or back, is
    // read and checked again as a new one, whatever its size and time.
    if (known != nullptr && known->size == info.size && known->mtime == mtime &&
        known->identity == identity) {
      return Ok();
    }

    // A slow read must not keep earlier rows from other readers.
    if (Status st = st_.writer.Flush(); !st) return st;
    Track t;
    if (media == Media::kAudio) {
      auto r = reader_.Read(path, ext, at);
      if (!r) {
        st_.result.fail(path, r.error());
        return Ok();
      }
      t = std::move(*r);
      // The readers of formats without a signature take any bytes by the
      // name alone; the content must show audio on its own.
      if (outside && !AudioByContent(fs_, path)) return Unseen(path);
    } else {
      if (outside && !probe::File(path)) return Unseen(path);
      t = readVideo(path, ext, st_.library.path);
    }
    t.libraryId = st_.library.id;
    t.size = info.size;
    t.identity = identity;
    if (Status st = st_.writer.Upsert(mtime, std::move(t)); !st) return st;
    ++(known != nullptr ? st_.result.updated : st_.result.added);
    return Ok();
  }

  // A regular audio file without a row, not looked at by the listing: the
  // open that reads it tells its size, time and identity. Only when it
  // fails is the file looked at by its name, so that a file gone or turned
  // into something else than a file is answered as a listed one would be.
  Status NewFile(const std::string& path, const std::string& ext, const FolderEntry& at) {
    if (Status st = st_.writer.Flush(); !st) return st;
    io::FileInfo found;
    auto opened = TrackReader::Open(path, at, &found);
    if (!opened) {
      auto look = fs_.Lstat(path);
      if (!look) {
        st_.result.fail(path, look.error());
      } else if (look->IsRegular() || look->IsLink()) {
        // A link put in its place is not followed: the next scan meets it.
        st_.result.fail(path, opened.error());
      }
      return Ok();
    }
    auto r = reader_.Read(std::move(*opened), path, ext);
    if (!r) {
      st_.result.fail(path, r.error());
      return Ok();
    }
    Track t = std::move(*r);
    t.libraryId = st_.library.id;
    t.size = found.size;
    t.identity = {static_cast<int64_t>(found.dev), static_cast<int64_t>(found.ino), false};
    if (Status st = st_.writer.Upsert(found.mtime.tv_sec, std::move(t)); !st) return st;
    ++st_.result.added;
    return Ok();
  }

  // Takes back the mark of a path that turned out not to be media: a row
  // that it had goes at the end of the scan.
  Status Unseen(const std::string& path) {
    if (auto* k = st_.known.Find(path); k != nullptr) k->seen = false;
    return Ok();
  }

  // The rows of the files before a branch are written first, and the
  // branch's own rows right after it, so that a failed write is its own.
  Status Disc(const std::string& path) {
    if (Status st = st_.writer.Commit(); !st) return st;
    BranchResult r = disc_(path);
    if (Status st = st_.writer.Commit(); !st && !r.err) r.err = st.error();
    Count(r);
    if (r.err && !Is(r.err, dvd::ErrNotDVD())) {
      st_.result.fail(path, r.err);
      KeepUnder(path + "#");
    }
    return Ok();
  }

  Status Cue(const FoundCue& c) {
    // The image is read and served through its sheet: reached through a
    // link, it passes the tests of a file. A raw image has nothing to show.
    if (std::string real = RealPath(c.image); !real.empty()) {
      if (InData(real)) return Ok();
      const bool outside = root_real_.empty() || !pathWithin(real, root_real_);
      if (outside && (c.cue->Raw || !AudioByContent(fs_, c.image))) return Ok();
    }
    if (Status st = st_.writer.Commit(); !st) return st;
    BranchResult r = cue_(*c.cue);
    if (Status st = st_.writer.Commit(); !st && !r.err) r.err = st.error();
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
    st_.known.ForEachUnder(prefix, [](std::string_view, ScanState::Known& k) { k.seen = true; });
  }

  // The path with every link resolved; "" when it cannot be.
  std::string RealPath(const std::string& path) {
    auto r = fs_.RealPath(path);
    return r ? std::move(*r) : std::string();
  }

  const Ctx& ctx_;
  io::FileSystem& fs_;
  ScanState& st_;
  RemovalWatch& removal_;
  DiscFn disc_;
  CueFn cue_;
  bool video_;
  bool audio_;
  std::string root_real_;
  std::string data_real_;
  std::unordered_set<std::string> images_;
  std::unordered_map<std::string, FoundCue> sheets_;
  TrackReader reader_;
};

}  // namespace

std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out(r);
  std::free(r);
  return out;
}

bool pathWithin(std::string_view real, std::string_view folder) {
  if (!real.starts_with(folder)) return false;
  return real.size() == folder.size() || folder.ends_with('/') || real[folder.size()] == '/';
}

Result<FileIdentity> fileIdentity(io::FileSystem& fs, const std::string& path) {
  auto entry = fs.Lstat(path);
  if (!entry) return entry.error();
  if (!entry->IsLink()) {
    return FileIdentity{static_cast<int64_t>(entry->dev), static_cast<int64_t>(entry->ino), false};
  }
  auto target = fs.Stat(path);
  if (!target) return target.error();
  return FileIdentity{static_cast<int64_t>(target->dev), static_cast<int64_t>(target->ino), true};
}

Status notLinkedOutside(io::FileSystem& fs, const std::string& root, const std::string& path) {
  return notLinkedOutside(fs, root, path, fs.Lstat(path));
}

Status notLinkedOutside(io::FileSystem& fs, const std::string& root, const std::string& path,
                        const Result<io::FileInfo>& entry) {
  if (!entry || !entry->IsLink()) return Ok();
  auto real = fs.RealPath(path);
  auto real_root = fs.RealPath(root);
  if (real && real_root && pathWithin(*real, *real_root)) return Ok();
  return msg::New("file.linkOutside", "%@ : lien vers un fichier hors de la bibliothèque",
                  PathBase(path))
      .As(ErrorCategory::kInvalid);
}

const char* KnownPaths::Keep(std::string_view path) {
  if (path.size() > room_) {
    const size_t n = std::max(kBlock, path.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    free_ = blocks_.back().get();
    room_ = n;
  }
  char* at = free_;
  if (!path.empty()) std::memcpy(at, path.data(), path.size());
  free_ += path.size();
  room_ -= path.size();
  return at;
}

void KnownPaths::Add(std::string_view path, int64_t size, int64_t mtime, FileIdentity identity) {
  entries_.push_back(
      {Keep(path), static_cast<uint32_t>(path.size()), {size, mtime, identity, false}});
}

void KnownPaths::Seal() {
  std::sort(entries_.begin(), entries_.end(),
            [this](const Entry& a, const Entry& b) { return Path(a) < Path(b); });
  // Only a table reserved too large is copied into a smaller one.
  if (entries_.capacity() - entries_.size() > entries_.size() / 8) entries_.shrink_to_fit();
}

std::vector<KnownPaths::Entry>::iterator KnownPaths::LowerBound(std::string_view path) {
  return std::lower_bound(entries_.begin(), entries_.end(), path,
                          [this](const Entry& e, std::string_view p) { return Path(e) < p; });
}

KnownPaths::Known* KnownPaths::Find(std::string_view path) {
  auto it = LowerBound(path);
  if (it == entries_.end() || Path(*it) != path) return nullptr;
  return &it->known;
}

Scanner::Scanner(sqlite::DB& db, io::FileSystem& fs, std::string data_dir, Libraries& libraries,
                 ContentClasses& content, ScanHooks hooks)
    : db_(db),
      fs_(fs),
      data_dir_(std::move(data_dir)),
      libraries_(libraries),
      content_(content),
      hooks_(std::move(hooks)) {}

Result<ScanResult> Scanner::Scan(const Ctx& ctx, int64_t library_id) {
  std::lock_guard lock(mu_);
  // Declared first, so that it runs once all the scan's own memory is freed:
  // the next scan, on another thread, would otherwise add its own to it.
  struct Release {
    sqlite::DB& db;
    ~Release() {
      db.ReleaseIdleMemory();
      alloc::ReleaseFreedMemory();
    }
  } release{db_};
  auto start = std::chrono::steady_clock::now();
  // Counted from before the library is read: a removal after that is seen.
  RemovalWatch removal(libraries_, ctx, library_id);
  auto lib = libraries_.Get(ctx, library_id);
  if (!lib) return lib.error();
  if (hooks_.before) hooks_.before(ctx);

  ScanResult res;
  TrackWriter writer(db_, ctx);
  ScanState st(*lib, writer, res);
  st.known.Reserve(static_cast<size_t>(std::max<int64_t>(lib->trackCount, 0)));
  {
    auto conn = db_.Acquire();
    if (!conn) return conn.error();
    // Every page of the table once: the usual cache would stay full of
    // pages the walk never reads, beside everything the walk allocates.
    sqlite::SmallCache small(**conn, 256);
    auto rows = (*conn)->Query(
        "SELECT path, size, mtime, file_dev, file_ino, file_link FROM tracks WHERE library_id = ?",
        lib->id);
    if (!rows) return rows.error();
    for (;;) {
      auto has = rows->Next();
      if (!has) return has.error();
      if (!*has) break;
      st.known.Add(rows->TextView(0), rows->Int(1), rows->Int(2),
                   FileIdentity{rows->Int(3), rows->Int(4), rows->Int(5) != 0});
    }
  }
  st.known.Seal();
  auto excluded = excludedPaths(ctx, lib->id);
  if (!excluded) return excluded.error();
  st.excluded = std::move(*excluded);

  Walk walk(
      ctx, fs_, st, data_dir_, [&](const std::string& disc) { return scanDisc(ctx, st, disc); },
      [&](const cue::cueImage& cue) { return scanCueImage(ctx, st, cue); }, removal);
  Status walked = walk.Run();
  // What was written before a stop stays written.
  Status committed = writer.Commit();
  // A write refused for want of its library is the removal's doing too.
  if ((!walked || !committed) && removal.Gone()) return LibraryRemoved(*lib);
  // The rows still to write when the scan was stopped stop it as its walk
  // would have: the files are read again by the next scan.
  if (walked && !committed && ctx.Done()) walked = committed;
  if (!walked)
    return msg::New("scan.walk", "parcours de %1$@ : %2$@", lib->path, walked.error())
        .As(ErrorCategory::kInternal);
  if (!committed) return committed.error();

  for (const auto& [path, met] : st.excluded) {
    if (!met) (void)db_.Exec("DELETE FROM excluded WHERE path = ?", path);
  }
  Status deleted;
  st.known.ForEach([&](std::string_view path, const ScanState::Known& k) {
    if (k.seen || !deleted) return;
    deleted = writer.Delete(std::string(path));
    if (deleted) ++res.removed;
  });
  if (!deleted) return deleted.error();
  if (Status s = writer.Commit(); !s) return s.error();

  // The rules place the rows this scan wrote; the others already follow
  // them (every change of a rule applies it to every row at once), unless
  // an application was cut short or a change came after the last one.
  if (auto rules = writer.Upserts() > 0 ? content_.applyContentRulesCount(ctx)
                                        : content_.ApplyContentRulesIfDue(ctx);
      !rules) {
    return rules.error();
  }
  auto stamped = db_.Exec("UPDATE libraries SET last_scan = ? WHERE id = ?", NowText(), lib->id);
  // Removed after the walk: what the scan did went with it.
  if (stamped && stamped->changes == 0 && removal.Gone()) return LibraryRemoved(*lib);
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
