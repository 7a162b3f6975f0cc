// The file system as the features see it. What the server does to media files
// and folders (look at them, list, create, rename, remove, read and replace)
// goes through a FileSystem: the program hands every feature one POSIX
// implementation, and tests an in-memory tree (core/base/memfs.h) that records
// every path it touches and can fail any chosen operation, so that a batch of
// moves can be stopped halfway and its effect checked file by file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::io {

enum class FileType : uint8_t { kRegular, kDir, kLink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  mode_t mode = 0;  // the permission bits (the low twelve bits of st_mode)
  int64_t size = 0;
  timespec mtime{};
  // Which file this is: two names of one file (a hard link, or the other
  // letter case on a file system that ignores case) give the same pair.
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool SameFile(const FileInfo& o) const { return dev == o.dev && ino == o.ino; }
  bool IsDir() const { return type == FileType::kDir; }
  bool IsRegular() const { return type == FileType::kRegular; }
  bool IsLink() const { return type == FileType::kLink; }
};

// What a stat of a file says of it.
FileInfo FileInfoOf(const struct stat& st);

// One entry of a listed folder.
struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;  // what the entry is: a link is a link
  // Filled only for the entries that ListOptions::info asks for: the
  // information of the entry (of a link's target), or why it cannot be read.
  bool has_info = false;
  FileInfo info;
  Error info_err;
};

struct ListOptions {
  // Whether the folder may be reached through a link at its own name (a
  // library root often is one); otherwise such a link is refused, so a
  // folder swapped for a link during a walk cannot lead the walk elsewhere.
  bool follow = true;
  // The entries whose information is wanted, taken while the folder is open
  // (relative to it, the kernel does not walk the whole path again).
  std::function<bool(std::string_view name, FileType type)> info;
};

// A file being written; made by FileSystem::CreateExclusive.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Flushes the file's content to stable storage.
  virtual Status Sync() = 0;
  // Closing twice gives Closed().
  virtual Status Close() = 0;
  virtual const std::string& Name() const = 0;
  // The descriptor of an operating-system file, for writes the kernel makes
  // without our memory in between (splice); -1 for any other file (and once
  // closed).
  virtual int Fd() const { return -1; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Links followed.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // A link as itself.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // A folder's entries in byte-wise order of their names, without "." and "..".
  virtual Result<std::vector<DirEntry>> List(const std::string& dir,
                                             const ListOptions& opts = {}) = 0;
  // Creates a new regular file with exactly the permission bits `mode` (the
  // umask does not narrow them). Fails (EEXIST) when anything, a link
  // included, has the name already: a link planted there is never followed.
  virtual Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                                mode_t mode) = 0;
  // Opens a regular file for reading, as io::Open does.
  virtual Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) = 0;
  // A whole regular file (at most `limit` bytes; more is an error).
  virtual Result<std::vector<uint8_t>> ReadFile(const std::string& path, size_t limit = size_t(1)
                                                                                        << 30) = 0;
  // Renames `from` to `to`, replacing a file at `to`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Renames `from` to `to` only when nothing has the name `to` (EEXIST
  // otherwise), decided in one step by the kernel where it can.
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Removes a file or a link (never a folder).
  virtual Status Remove(const std::string& path) = 0;
  // Removes a folder that is empty.
  virtual Status RemoveDir(const std::string& path) = 0;
  // Makes one folder; EEXIST when the name is taken.
  virtual Status MakeDir(const std::string& path, mode_t mode) = 0;
  // The path with every link resolved.
  virtual Result<std::string> RealPath(const std::string& path) = 0;

  // Makes the folder and its missing parents; a folder already there is fine.
  Status MakeDirs(const std::string& path, mode_t mode);
  // Whether the path's information can be read (links followed) and it is a folder.
  bool IsDir(const std::string& path);
};

// The operating system's file system.
std::unique_ptr<FileSystem> PosixFileSystem();

// One POSIX file system for the modules below the features that work on
// files by name without being handed a FileSystem (the tag writers among
// them). The features get theirs from Core.
FileSystem& SystemFileSystem();

}  // namespace sumbra::io
