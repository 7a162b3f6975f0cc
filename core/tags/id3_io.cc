/*
 * Reads bounded byte ranges from files and builds a file's new content from an ordered list of
 * pieces. The path form of Id3Rewrite opens the source and gathers its size and permissions, then
 * the other form streams the pieces into whatever writer `to` supplies. InPlace makes that
 * destination the file itself.
 */
#include "core/tags/id3_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/tags/format.h"

namespace sumbra::tags {

// With size 100, a read of 20 bytes at 90 is cut to 10. The offset check comes first, so `size_ -
// off` is always positive.
std::vector<uint8_t> Id3Src::At(int64_t off, int64_t n) const {
  if (off < 0 || off >= size_ || n <= 0) return {};
  std::vector<uint8_t> out;
  (void)r_->AppendAt(out, static_cast<size_t>(std::min(n, size_ - off)), off);
  return out;
}

size_t Id3Src::AtInto(int64_t off, std::span<uint8_t> dst) const {
  if (off < 0 || off >= size_ || dst.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(dst.size()), size_ - off));
  return r_->ReadAt(dst.first(n), off).n;
}

Result<std::vector<uint8_t>> Id3ReadAt(io::ReadableFile& r, int64_t off, int64_t n) {
  if (off < 0 || n <= 0) return std::vector<uint8_t>{};
  std::vector<uint8_t> out;
  io::ReadResult rr = r.AppendAt(out, static_cast<size_t>(n), off);
  // No size is known here, so running into the end is expected and the short result stands. Any
  // other error discards the bytes already read.
  if (rr.err && !Is(rr.err, io::Eof()) && !Is(rr.err, io::UnexpectedEOF())) return rr.err;
  return out;
}

Result<mode_t> PermBits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
  return static_cast<mode_t>(st.st_mode & 0777);
}

Status RewriteFile(const std::string& path, mode_t mode,
                   const std::function<Status(TempWriter&)>& body) {
  return io::SafeWrite(io::SystemFileSystem(), path,
                       io::SafeWriteOptions{.temp = io::TempName::Suffix(".tmp"), .mode = mode},
                       body);
}

RewriteTo InPlace(const std::string& path) {
  // The path is captured by value, so the returned function may outlive the argument.
  return [path](mode_t mode, const RewriteBody& body) { return RewriteFile(path, mode, body); };
}

Status Id3Rewrite(const WriteSource& src, const std::vector<Id3Piece>& pieces,
                  const RewriteTo& to) {
  // The body captures by reference, so `to` has to run it before returning.
  return to(src.mode, [&](TempWriter& w) -> Status {
    for (const auto& p : pieces) {
      if (p.data) {
        if (Status s = w.Write(*p.data); !s) return s;
        continue;
      }
      if (p.off < 0) continue;
      // A piece starting at or past the end gives n <= 0 and is skipped without an error.
      int64_t n = std::min(p.n, src.size - p.off);
      if (n <= 0) continue;
      if (Status s = w.Copy(src.file, p.off, n); !s) return s;
    }
    return Ok();
  });
}

Status Id3Rewrite(const std::string& path, const std::vector<Id3Piece>& pieces,
                  const RewriteTo& to) {
  auto src = io::Open(path);
  if (!src) return src.error();
  auto size = (*src)->Size();
  if (!size) return size.error();
  auto mode = PermBits(path);
  if (!mode) return mode.error();
  // The source stays open until the rewrite returns, since copied pieces are read from it during
  // the write.
  Status st = Id3Rewrite(WriteSource{**src, *size, *mode, path}, pieces, to);
  (void)(*src)->Close();
  return st;
}

}  // namespace sumbra::tags
