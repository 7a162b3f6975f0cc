// The one safe file writer. A file that the server replaces (a sidecar, a
// rewritten tag, a CUE sheet, a unit file) is never left half-written: the new
// content goes to a temporary file created exclusively in the target's own
// folder, is synced to stable storage and closed, and only then renamed over
// the target, in that folder. The temporary file is removed on every failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/base/filesystem.h"
#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::io {

// How the temporary file is named, each use its own way.
struct TempName {
  enum class Kind {
    kHidden,    // ".tmp-" and 8 lower-case hex digits (sidecar files)
    kWorkCopy,  // ".sumbra-", 8 hex digits, "-" and the target's name
                // (the work copy of a safe tag rewrite)
    kSuffix,    // the target's path and a fixed suffix ("<path>.tmp" of the tag
                // writers, "<sheet>.sumbra-tmp" of a CUE sheet edit): a leftover
                // of a crash under that name is removed first
  };
  Kind kind = Kind::kHidden;
  std::string suffix;

  static TempName Hidden() { return {Kind::kHidden, ""}; }
  static TempName WorkCopy() { return {Kind::kWorkCopy, ""}; }
  static TempName Suffix(std::string s) { return {Kind::kSuffix, std::move(s)}; }
};

// The temporary path for `target`: its digits (of the kinds that have some)
// differ from those of every earlier call in the process.
std::string TempPath(const std::string& target, const TempName& name);

// Where the body of a safe write puts the new content. Writes are buffered.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Streams up to n bytes of src from off, stopping at src's end.
  virtual Status Copy(ReadableFile& src, int64_t off, int64_t n) = 0;
};

// The permission bits of a new file when neither the options nor a file
// being replaced give them.
inline constexpr mode_t kNewFileMode = 0644;

struct SafeWriteOptions {
  TempName temp = TempName::Hidden();
  // The permission bits of the new file; unset: those of the file it
  // replaces (kNewFileMode when there is none).
  std::optional<mode_t> mode;
  // Runs on the temporary file once written, synced and closed, before the
  // rename: the safe tag rewrite edits and checks its work copy here. Its
  // failure is returned as it came, and the target stays as it was.
  std::function<Status(const std::string& temp)> before_rename;
};

// Writes the new content of `path` with `body` through a temporary file as
// `opts` names it, and renames it over `path`. On any failure (of the body,
// a write, the sync, the close, the hook or the rename) the temporary file is
// removed and `path` is left as it was.
Status SafeWrite(FileSystem& fs, const std::string& path, const SafeWriteOptions& opts,
                 const std::function<Status(FileWriter&)>& body);

// The new content of a file, written, synced and closed under its temporary
// name, waiting for the rename that puts it in place: SafeWrite in two
// steps, for a caller that records something between them or renames many
// files after one record. Until Replace succeeds the target is as it was;
// the temporary goes with the object unless it was renamed.
class PendingFile {
 public:
  PendingFile(FileSystem& fs, std::string temp, std::string target)
      : fs_(&fs), temp_(std::move(temp)), target_(std::move(target)) {}
  PendingFile(PendingFile&& o) noexcept
      : fs_(o.fs_), temp_(std::move(o.temp_)), target_(std::move(o.target_)), done_(o.done_) {
    o.done_ = true;
  }
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile() { Discard(); }

  const std::string& Temp() const { return temp_; }
  const std::string& Target() const { return target_; }
  // Renames the temporary over the target; a failed rename removes it.
  Status Replace();
  // Removes the temporary, unless it was renamed.
  void Discard();

 private:
  FileSystem* fs_;
  std::string temp_, target_;
  bool done_ = false;
};

// The first step of SafeWrite: the temporary of `path` written with `body`,
// synced and closed (`opts.before_rename` is SafeWrite's, not run here). On
// any failure the temporary is removed.
Result<PendingFile> WriteAside(FileSystem& fs, const std::string& path,
                               const SafeWriteOptions& opts,
                               const std::function<Status(FileWriter&)>& body);

}  // namespace sumbra::io
