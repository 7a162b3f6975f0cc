// A file system in memory, for tests: a tree of folders, files and links that
// behaves as the POSIX one does for what the seam offers, records every call
// with the paths it names, and fails the n-th call of a chosen operation, so a
// test can stop a batch of renames halfway and see exactly which ran.
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/filesystem.h"

namespace sumbra::io {

enum class FsOp : uint8_t {
  kStat,
  kLstat,
  kList,
  kCreate,
  kOpen,
  kReadFile,
  kWrite,  // of a file made by CreateExclusive
  kSync,
  kClose,
  kRename,
  kRenameNoReplace,
  kRemove,
  kRemoveDir,
  kMakeDir,
  kRealPath,
};

std::string_view FsOpName(FsOp op);

// One call made to the file system.
struct FsCall {
  FsOp op;
  std::string path;
  std::string to;  // the new name of a rename
  bool ok = false;
};

class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem();  // holds the root folder "/" only
  ~MemoryFileSystem() override;

  // Setting up a tree: neither recorded nor failed. Missing parents are made.
  void AddDir(const std::string& path, mode_t mode = 0755);
  void AddFile(const std::string& path, std::string_view content, mode_t mode = 0644);
  void AddFile(const std::string& path, std::vector<uint8_t> content, mode_t mode = 0644);
  void AddLink(const std::string& path, const std::string& target);
  void SetMtime(const std::string& path, timespec mtime);

  // Looking at the tree (links not followed), neither recorded nor failed.
  bool Exists(const std::string& path) const;
  // A file's content; nullopt for anything else or nothing.
  std::optional<std::string> Content(const std::string& path) const;
  // Every path in the tree but the root, in byte-wise order.
  std::vector<std::string> Paths() const;

  // The n-th call of `op` from now on (counted from 1) fails with errno
  // `err`, without any effect.
  void FailNth(FsOp op, int n, int err = EIO);
  // Every call so far, in order.
  std::vector<FsCall> Calls() const;
  // The renames that took place (both kinds), in order: (from, to).
  std::vector<std::pair<std::string, std::string>> Renamed() const;
  // Every path that a call named, in order of first mention.
  std::vector<std::string> Touched() const;
  void ClearCalls();

  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<std::vector<DirEntry>> List(const std::string& dir, const ListOptions& opts) override;
  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path,
                                                        mode_t mode) override;
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) override;
  Result<std::vector<uint8_t>> ReadFile(const std::string& path, size_t limit) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status RenameNoReplace(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status RemoveDir(const std::string& path) override;
  Status MakeDir(const std::string& path, mode_t mode) override;
  Result<std::string> RealPath(const std::string& path) override;

  struct Node;

 private:
  class Writable;
  friend class Writable;

  // Records a call; gives the injected error when this call is the one to fail.
  Error Begin(FsOp op, const std::string& path, const std::string& to = "");
  void End(bool ok);
  Result<std::string> Resolve(const std::string& path, bool follow_last, int depth = 0) const;
  Result<std::shared_ptr<Node>> Find(const std::string& path, bool follow_last,
                                     std::string_view op) const;
  Status RenameLocked(const std::string& from, const std::string& to, bool replace);
  void Put(const std::string& path, std::shared_ptr<Node> node);

  struct Fault {
    FsOp op;
    int left;
    int err;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  std::vector<FsCall> calls_;
  std::vector<Fault> faults_;
};

}  // namespace sumbra::io
