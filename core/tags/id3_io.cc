#include "core/tags/id3_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sumbra::tags {

std::vector<uint8_t> Id3Src::At(int64_t off, int64_t n) const {
  if (off < 0 || off >= size_ || n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(std::min(n, size_ - off)));
  out.resize(AtInto(off, out));
  return out;
}

size_t Id3Src::AtInto(int64_t off, std::span<uint8_t> dst) const {
  if (off < 0 || off >= size_ || dst.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(dst.size()), size_ - off));
  return r_->ReadAt(dst.first(n), off).n;
}

Result<std::vector<uint8_t>> Id3ReadAt(io::File& r, int64_t off, int64_t n) {
  if (off < 0 || n <= 0) return std::vector<uint8_t>{};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  io::ReadResult rr = r.ReadAt(out, off);
  if (rr.err && !Is(rr.err, io::Eof()) && !Is(rr.err, io::UnexpectedEOF())) return rr.err;
  out.resize(rr.n);
  return out;
}

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

class FdWriter final : public TempWriter {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
    buf_.reserve(kCopyBuffer);
  }

  Status Write(std::span<const uint8_t> data) override {
    if (buf_.size() + data.size() > kCopyBuffer) {
      if (Status st = Flush(); !st) return st;
      if (data.size() >= kCopyBuffer) return io::WriteAll(fd_, data, name_);
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return Ok();
  }

  Status Copy(io::File& src, int64_t off, int64_t n) override {
    if (Status st = Flush(); !st) return st;
    std::vector<uint8_t> chunk(kCopyBuffer);
    while (n > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(n, kCopyBuffer));
      io::ReadResult rr = src.ReadAt(std::span<uint8_t>(chunk.data(), want), off);
      if (rr.n > 0) {
        if (Status st = io::WriteAll(fd_, std::span<const uint8_t>(chunk.data(), rr.n), name_);
            !st) {
          return st;
        }
      }
      if (rr.err) {
        if (Is(rr.err, io::Eof())) return Ok();  // the source ends here
        return rr.err;
      }
      off += static_cast<int64_t>(rr.n);
      n -= static_cast<int64_t>(rr.n);
    }
    return Ok();
  }

  Status Flush() {
    if (buf_.empty()) return Ok();
    Status st = io::WriteAll(fd_, buf_, name_);
    buf_.clear();
    return st;
  }

 private:
  int fd_;
  std::string name_;
  std::vector<uint8_t> buf_;
};

}  // namespace

Result<mode_t> PermBits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
  return static_cast<mode_t>(st.st_mode & 0777);
}

Status RewriteFile(const std::string& path, mode_t mode,
                   const std::function<Status(TempWriter&)>& body) {
  const std::string tmp = path + ".tmp";
  // A stale temporary file (or a link planted under its name) is removed
  // first; the new one is created exclusively, so a link cannot redirect it.
  ::unlink(tmp.c_str());
  auto fd = io::CreateExclusive(tmp, mode);
  if (!fd) return fd.error();
  FdWriter w(fd->Get(), tmp);
  Status st = body(w);
  if (st) st = w.Flush();
  if (st && ::fsync(fd->Get()) != 0) st = Error::Sys("sync", tmp, errno);
  int raw = fd->Release();
  if (::close(raw) != 0 && st) st = Error::Sys("close", tmp, errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Error::Sys("rename", tmp, errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status Id3Rewrite(const std::string& path, const std::vector<Id3Piece>& pieces) {
  auto src = io::Open(path);
  if (!src) return src.error();
  auto size = (*src)->Size();
  if (!size) return size.error();
  auto mode = PermBits(path);
  if (!mode) return mode.error();
  const int64_t srcSize = *size;
  Status st = RewriteFile(path, *mode, [&](TempWriter& w) -> Status {
    for (const auto& p : pieces) {
      if (p.data) {
        if (Status s = w.Write(*p.data); !s) return s;
        continue;
      }
      if (p.off < 0) continue;
      int64_t n = std::min(p.n, srcSize - p.off);
      if (n <= 0) continue;
      if (Status s = w.Copy(**src, p.off, n); !s) return s;
    }
    return Ok();
  });
  (void)(*src)->Close();
  return st;
}

}  // namespace sumbra::tags
