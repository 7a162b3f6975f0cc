#include "core/base/safe_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/path.h"

namespace sumbra::io {
namespace {

constexpr size_t kBuffer = 256 * 1024;
constexpr size_t kTempDigits = 8;
// Random names that clash with a file already there are drawn again; a few
// draws suffice unless something fills the folder on purpose.
constexpr int kTempDraws = 8;

// The digits of temporary names. They need to differ, not to be secret (the
// file is created exclusively, never through a link): a number drawn at
// random once and counted on from there names every temporary of the
// process, for far less than a draw from the random generator each. A name
// found taken (another process counting from near the same number, a
// crash's leftovers, a name planted by whoever saw the last one) makes the
// next draw a fresh random number.
std::string tempDigits(bool fresh) {
  static std::mutex mu;
  static uint32_t next = 0;
  static bool drawn = false;
  uint32_t n;
  {
    std::lock_guard lock(mu);
    if (fresh || !drawn) {
      const std::string hex = RandomHex(kTempDigits);
      std::from_chars(hex.data(), hex.data() + hex.size(), next, 16);
      drawn = true;
    }
    n = next++;
  }
  return fmt::format("{:0{}x}", n, kTempDigits);
}

std::string tempPath(const std::string& target, const TempName& name, bool fresh) {
  switch (name.kind) {
    case TempName::Kind::kHidden:
      return JoinPath(PathDir(target), ".tmp-" + tempDigits(fresh));
    case TempName::Kind::kWorkCopy:
      return JoinPath(PathDir(target), ".sumbra-" + tempDigits(fresh) + "-" + PathBase(target));
    case TempName::Kind::kSuffix:
      return target + name.suffix;
  }
  return target + ".tmp";
}

class Buffered final : public FileWriter {
 public:
  explicit Buffered(WritableFile& f) : f_(f) {}

  Status Write(std::span<const uint8_t> data) override {
    if (data.empty()) return Ok();
    if (used_ + data.size() > kBuffer) {
      if (Status st = Flush(); !st) return st;
      if (data.size() >= kBuffer) return f_.Write(data);
    }
    std::memcpy(room() + used_, data.data(), data.size());
    used_ += data.size();
    return Ok();
  }

  // The copied bytes are read straight into the buffer, after what is
  // waiting there: a file of new tags around its old audio goes out in one
  // write rather than one for each piece.
  Status Copy(ReadableFile& src, int64_t off, int64_t n) override {
    while (n > 0) {
      if (used_ == kBuffer) {
        if (Status st = Flush(); !st) return st;
      }
      const size_t want = static_cast<size_t>(std::min<int64_t>(n, kBuffer - used_));
      ReadResult rr = src.ReadAt(std::span<uint8_t>(room() + used_, want), off);
      used_ += rr.n;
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
    if (used_ == 0) return Ok();
    Status st = f_.Write(std::span<const uint8_t>(buf_.get(), used_));
    used_ = 0;
    return st;
  }

 private:
  // Not zeroed: every byte written is one put there by Write or a read.
  uint8_t* room() {
    if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBuffer);
    return buf_.get();
  }

  WritableFile& f_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
};

}  // namespace

std::string TempPath(const std::string& target, const TempName& name) {
  return tempPath(target, name, false);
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
    tmp = tempPath(path, opts.temp, draw > 0);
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
