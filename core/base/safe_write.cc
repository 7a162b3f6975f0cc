#include "core/base/safe_write.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/base/path.h"

namespace sumbra::io {
namespace {

constexpr size_t kBuffer = 256 * 1024;
constexpr size_t kTempDigits = 8;
// Random names that clash with a file already there are drawn again; a few
// draws suffice unless something fills the folder on purpose.
constexpr int kTempDraws = 8;

class Buffered final : public FileWriter {
 public:
  explicit Buffered(WritableFile& f) : f_(f) { buf_.reserve(kBuffer); }

  Status Write(std::span<const uint8_t> data) override {
    if (buf_.size() + data.size() > kBuffer) {
      if (Status st = Flush(); !st) return st;
      if (data.size() >= kBuffer) return f_.Write(data);
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return Ok();
  }

  Status Copy(ReadableFile& src, int64_t off, int64_t n) override {
    if (Status st = Flush(); !st) return st;
    // Not zeroed: every byte written is one just read. A copy of a whole
    // file would otherwise clear a quarter of a megabyte for a few kilobytes.
    const size_t size = static_cast<size_t>(std::clamp<int64_t>(n, 0, kBuffer));
    auto chunk = std::make_unique_for_overwrite<uint8_t[]>(size);
    while (n > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(size)));
      ReadResult rr = src.ReadAt(std::span<uint8_t>(chunk.get(), want), off);
      if (rr.n > 0) {
        if (Status st = f_.Write(std::span<const uint8_t>(chunk.get(), rr.n)); !st) return st;
      }
      if (rr.err) {
        if (Is(rr.err, Eof())) return Ok();  // the source ends here
        return rr.err;
      }
      off += static_cast<int64_t>(rr.n);
      n -= static_cast<int64_t>(rr.n);
    }
    return Ok();
  }

  Status Flush() {
    if (buf_.empty()) return Ok();
    Status st = f_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  WritableFile& f_;
  std::vector<uint8_t> buf_;
};

}  // namespace

std::string TempPath(const std::string& target, const TempName& name) {
  switch (name.kind) {
    case TempName::Kind::kHidden:
      return JoinPath(PathDir(target), ".tmp-" + RandomHex(kTempDigits));
    case TempName::Kind::kWorkCopy:
      return JoinPath(PathDir(target),
                      ".sumbra-" + RandomHex(kTempDigits) + "-" + PathBase(target));
    case TempName::Kind::kSuffix:
      return target + name.suffix;
  }
  return target + ".tmp";
}

Status PendingFile::Replace() {
  if (done_) return Error::Plain("safe write: the file was already replaced or discarded");
  Status st = fs_->Rename(temp_, target_);
  if (!st) (void)fs_->Remove(temp_);
  done_ = true;
  return st;
}

void PendingFile::Discard() {
  if (done_) return;
  done_ = true;
  (void)fs_->Remove(temp_);
}

Result<PendingFile> WriteAside(FileSystem& fs, const std::string& path,
                               const SafeWriteOptions& opts,
                               const std::function<Status(FileWriter&)>& body) {
  mode_t mode = kNewFileMode;
  if (opts.mode) {
    mode = *opts.mode;
  } else if (auto info = fs.Stat(path); info) {
    mode = info->mode & 0777;
  } else if (!IsNotExist(info.error())) {
    return info.error();
  }

  const bool fixed = opts.temp.kind == TempName::Kind::kSuffix;
  std::string tmp;
  std::unique_ptr<WritableFile> file;
  for (int draw = 0;; ++draw) {
    tmp = TempPath(path, opts.temp);
    // A fixed name may hold what a crash left (or a link planted there): it
    // goes, and the new file is created exclusively, never through a link.
    if (fixed) (void)fs.Remove(tmp);
    auto created = fs.CreateExclusive(tmp, mode);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (fixed || created.error().Errno() != EEXIST || draw + 1 == kTempDraws) {
      return created.error();
    }
  }

  PendingFile pending(fs, tmp, path);
  Buffered w(*file);
  Status st = body(w);
  if (st) st = w.Flush();
  if (st) st = file->Sync();
  if (Status closed = file->Close(); st && !closed) st = closed;
  if (!st) return st.error();  // the temporary goes with `pending`
  return pending;
}

Status SafeWrite(FileSystem& fs, const std::string& path, const SafeWriteOptions& opts,
                 const std::function<Status(FileWriter&)>& body) {
  auto pending = WriteAside(fs, path, opts, body);
  if (!pending) return pending.error();
  if (opts.before_rename) {
    if (Status st = opts.before_rename(pending->Temp()); !st) return st;
  }
  return pending->Replace();
}

}  // namespace sumbra::io
