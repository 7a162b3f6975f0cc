/*
 * Opens regular files, and gives files on disk, single spans and lists of spans the same
 * ReadableFile behaviour. The file openers go through OpenRegular, which checks the descriptor
 * before an OsFile takes it over; ReadFile reads from such a descriptor directly. A read returns a
 * byte count together with an error: ReadAt may deliver bytes and Eof() at once, while Read gives
 * Eof() only with zero bytes. Shared static errors such as Eof() and Closed() are what callers
 * compare against. The end of the file holds the helpers for descriptors, writing and random
 * names.
 */
#include "core/base/io.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/io_walk.h"
#include "core/base/safe_write.h"

namespace sumbra::io {

const Error& Eof() {
  static const Error e = Error::Plain("EOF");
  return e;
}

// For data that stops partway through; ReadFull returns it where plain Eof() would hide that some
// bytes had already come.
const Error& UnexpectedEOF() {
  static const Error e = Error::Plain("unexpected EOF");
  return e;
}

const Error& Closed() {
  static const Error e = Error::Plain("file already closed");
  return e;
}

const Error& NotRegular() {
  static const Error e = Error::Plain("not a regular file");
  return e;
}

// Only ENOENT counts. A path that runs through a plain file gives ENOTDIR and is not covered.
bool IsNotExist(const Error& err) { return err.Errno() == ENOENT; }

namespace {

// What OpenRegular opens instead of `path`, when it names a file: that name
// in the folder open as `dir` (`path` then names it in errors).
struct OpenAt {
  // With this default openat acts as a plain open: a relative name starts at the current folder.
  // An absolute name ignores the folder in any case.
  int dir = AT_FDCWD;
  const char* name = nullptr;
  int flags = 0;                 // added to the open's
  struct stat* found = nullptr;  // receives the file's information
};

// Opens a file for reading without waiting for anything: opening a FIFO
// waits for a writer and a device may wait for its medium, so the open
// itself does not block, and the descriptor is kept only when it turns out
// to be a regular file. The test is made on the open descriptor, so a name
// swapped between a look and the open cannot slip anything else in.
Result<UniqueFd> OpenRegular(const std::string& path, int64_t* size = nullptr,
                             mode_t* mode = nullptr, const OpenAt& at = {}) {
  UniqueFd fd(::openat(at.dir, at.name != nullptr ? at.name : path.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NONBLOCK | at.flags));
  if (!fd.Valid()) return Error::Sys("open", path, errno);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    // Wraps NotRegular(), so callers can tell this refusal from a failed system call.
    return Error::Wrapping("open " + path + ": " + NotRegular().Text(), NotRegular());
  }
  // The outputs are filled only once the file has passed the check, so they stay untouched if the
  // open fails or finds something else.
  if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
  // Keeps the permission bits alone and drops the file type and the set-id and sticky bits.
  if (mode != nullptr) *mode = static_cast<mode_t>(st.st_mode & 0777);
  if (at.found != nullptr) *at.found = st;
  // Reads of a regular file never wait anyway; the flag goes so that the
  // descriptor behaves as an ordinary one wherever it is handed. The open set
  // no other flag that F_SETFL changes, so the flags need no reading first.
  if (::fcntl(fd.Get(), F_SETFL, O_RDONLY) != 0) {
    return Error::Sys("fcntl", path, errno);
  }
  return fd;
}

class OsFile final : public ReadableFile {
 public:
  // `size`: what Size() answers, when it is to be the size at the open; -1
  // asks the file each time.
  OsFile(int fd, std::string name, int64_t size = -1)
      : fd_(fd), name_(std::move(name)), size_(size) {}

  // pread leaves the descriptor's position alone, so ReadAt does not disturb a running series of
  // Read calls.
  ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    if (!fd_.Valid()) return {0, Closed()};
    if (off < 0) return {0, Error::Plain("read " + name_ + ": negative offset")};
    size_t done = 0;
    // The kernel may return less than was asked, so this goes on until dst is full, the file ends
    // or an error comes. An empty dst skips the loop and succeeds.
    while (done < dst.size()) {
      ssize_t n = ::pread(fd_.Get(), dst.data() + done, dst.size() - done,
                          static_cast<off_t>(off + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, Error::Sys("read", name_, errno)};
      }
      // Bytes and Eof() can come together: 16 bytes asked at offset 4 of a 10-byte file give {6,
      // Eof()}.
      if (n == 0) return {done, Eof()};
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }

  // Makes one successful read at most, so a short count is normal and does not mean the end;
  // ReadFull is there for callers that need the whole buffer.
  ReadResult Read(std::span<uint8_t> dst) override {
    if (!fd_.Valid()) return {0, Closed()};
    // Asking the kernel for zero bytes would return 0, which would be taken for the end of the
    // file below.
    if (dst.empty()) return {0, Error()};
    for (;;) {
      ssize_t n = ::read(fd_.Get(), dst.data(), dst.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, Error::Sys("read", name_, errno)};
      }
      if (n == 0) return {0, Eof()};
      return {static_cast<size_t>(n), Error()};
    }
  }

  Result<int64_t> Seek(int64_t off, Whence whence) override {
    if (!fd_.Valid()) return Closed();
    int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_.Get(), static_cast<off_t>(off), w);
    if (r < 0) return Error::Sys("seek", name_, errno);
    return static_cast<int64_t>(r);
  }

  Result<int64_t> Size() override {
    if (!fd_.Valid()) return Closed();
    // With a size fixed at the open, the answer keeps matching the information OpenStat handed
    // out, even if the file grows.
    if (size_ >= 0) return size_;
    struct stat st;
    if (::fstat(fd_.Get(), &st) != 0) return Error::Sys("stat", name_, errno);
    return static_cast<int64_t>(st.st_size);
  }

  Status Close() override {
    if (!fd_.Valid()) return Closed();
    // Ownership is given up before the close, so a failed close is not tried again; by then the
    // number could belong to another file.
    int fd = fd_.Release();
    if (::close(fd) != 0) return Error::Sys("close", name_, errno);
    return Ok();
  }

  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_.Get(); }

 private:
  UniqueFd fd_;
  std::string name_;
  int64_t size_;
};

// Owned bytes, first in the MemFile so they exist before the span over them.
struct OwnedBytes {
  std::vector<uint8_t> bytes;
};

// The span points into `bytes`, so the vector must not be resized or replaced once the file
// exists.
class MemFile final : private OwnedBytes, public SpanFile {
 public:
  MemFile(std::vector<uint8_t> data, std::string name, bool* closed)
      : OwnedBytes{std::move(data)}, SpanFile(bytes, std::move(name), closed) {}
};

// Presents several spans as one file without copying them. keep_ holds on to the owner of the
// memory for as long as this object lives, after Close too.
class Joined final : public ReadableFile {
 public:
  Joined(std::vector<std::span<const uint8_t>> pieces, std::shared_ptr<const void> keep,
         std::string name)
      : pieces_(std::move(pieces)), keep_(std::move(keep)), name_(std::move(name)) {
    ends_.reserve(pieces_.size());
    // Running totals: pieces of 3, 0 and 4 bytes give ends_ 3, 3, 7 and size_ 7. They never
    // decrease, which the binary search in ReadAt relies on.
    for (std::span<const uint8_t> p : pieces_) ends_.push_back(size_ += p.size());
  }

  ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    if (closed_) return {0, Closed()};
    if (off < 0) return {0, Error::Plain("read " + name_ + ": negative offset")};
    if (static_cast<uint64_t>(off) >= size_) return {0, dst.empty() ? Error() : Eof()};
    auto at = static_cast<size_t>(off);
    size_t n = 0;
    // The first piece that ends past the offset, then the next ones.
    for (size_t i = std::upper_bound(ends_.begin(), ends_.end(), at) - ends_.begin();
         i < pieces_.size() && n < dst.size(); ++i) {
      // With those ends, offset 5 selects the last piece, which starts at 7 - 4 = 3, so `from` is
      // 2. Offset 3 selects it too and passes over the empty piece. For each later piece `at` is
      // exactly its start and `from` is 0.
      const size_t from = at - (ends_[i] - pieces_[i].size());
      const size_t k = std::min(pieces_[i].size() - from, dst.size() - n);
      // An empty span may have a null pointer, which memcpy must not be given.
      if (k > 0) std::memcpy(dst.data() + n, pieces_[i].data() + from, k);
      n += k;
      at += k;
    }
    return {n, n < dst.size() ? Eof() : Error()};
  }

  ReadResult Read(std::span<uint8_t> dst) override {
    if (closed_) return {0, Closed()};
    if (dst.empty()) return {0, Error()};
    if (pos_ >= size_) return {0, Eof()};
    // The request is cut to what is left, so ReadAt can fill it and has no end to report; that is
    // why its error is not passed on.
    ReadResult r =
        ReadAt(dst.first(std::min(dst.size(), size_ - pos_)), static_cast<int64_t>(pos_));
    pos_ += r.n;
    return {r.n, Error()};
  }

  Result<int64_t> Seek(int64_t off, Whence whence) override {
    if (closed_) return Closed();
    int64_t base = whence == Whence::kStart     ? 0
                   : whence == Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                : static_cast<int64_t>(size_);
    int64_t p = base + off;
    if (p < 0) return Error::Plain("seek " + name_ + ": invalid argument");
    // A position past the end is accepted; the next Read answers Eof().
    pos_ = static_cast<size_t>(p);
    return p;
  }

  Result<int64_t> Size() override {
    if (closed_) return Closed();
    return static_cast<int64_t>(size_);
  }

  Status Close() override {
    if (closed_) return Closed();
    closed_ = true;
    return Ok();
  }

  const std::string& Name() const override { return name_; }

 private:
  std::vector<std::span<const uint8_t>> pieces_;
  std::vector<size_t> ends_;  // ends_[i]: the offset just past piece i
  std::shared_ptr<const void> keep_;
  std::string name_;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd) return fd.error();
  // Release hands the descriptor over, so that OsFile alone closes it. The path is kept as the
  // name used in errors.
  return std::unique_ptr<ReadableFile>(std::make_unique<OsFile>(fd->Release(), path));
}

Result<std::unique_ptr<ReadableFile>> OpenStat(const std::string& path, struct stat& st) {
  // The information comes from the same fstat that checked the file, so `st`, the fixed size and
  // the descriptor all describe one file.
  auto fd = OpenRegular(path, nullptr, nullptr, {.found = &st});
  if (!fd) return fd.error();
  return std::unique_ptr<ReadableFile>(
      std::make_unique<OsFile>(fd->Release(), path, static_cast<int64_t>(st.st_size)));
}

Result<SizedFile> OpenSized(const std::string& path) {
  int64_t size = 0;
  mode_t mode = 0;
  auto fd = OpenRegular(path, &size, &mode);
  if (!fd) return fd.error();
  // The size and mode are those at the open. OsFile is given no size, so its Size() asks again and
  // may differ later.
  return SizedFile{std::make_unique<OsFile>(fd->Release(), path), size, mode};
}

Result<UniqueFd> OpenFolder(const std::string& path, bool follow) {
  // O_DIRECTORY makes the open fail for anything but a folder. O_NOFOLLOW looks only at the last
  // part of the path; links further up are still followed.
  UniqueFd fd(::open(path.c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.Valid()) return Error::Sys("open", path, errno);
  return fd;
}

// Opens `name` within the folder `dir`, or from the current folder when `dir` is negative. `path`
// is not opened; it only serves as the name in errors and in the returned file.
Result<SizedFile> OpenSizedAt(int dir, const std::string& name, const std::string& path,
                              bool follow, FileInfo* found) {
  int64_t size = 0;
  mode_t mode = 0;
  struct stat st;
  auto fd = OpenRegular(path, &size, &mode,
                        {.dir = dir < 0 ? AT_FDCWD : dir,
                         .name = name.c_str(),
                         .flags = follow ? 0 : O_NOFOLLOW,
                         .found = found != nullptr ? &st : nullptr});
  if (!fd) return fd.error();
  // The same condition decided whether `st` was passed down, so it is read only when it was
  // filled.
  if (found != nullptr) {
    *found = FileInfoOf(st);
  }
  return SizedFile{std::make_unique<OsFile>(fd->Release(), path), size, mode};
}

// The bytes are borrowed and must outlive the file. The flag is optional; when given it is cleared
// here and set by Close, so it must stay valid until then.
SpanFile::SpanFile(std::span<const uint8_t> data, std::string name, bool* closed)
    : data_(data), name_(std::move(name)), closed_flag_(closed) {
  if (closed_flag_) *closed_flag_ = false;
}

// Grows the vector by n, reads into the new part and cuts off what did not arrive: with 10 bytes
// present, n = 8 and 3 read, the size goes to 18 and back to 13. Bytes that came before an error
// are kept.
ReadResult ReadableFile::AppendAt(std::vector<uint8_t>& out, size_t n, int64_t off) {
  const size_t at = out.size();
  out.resize(at + n);
  // The span is taken after the resize, which may have moved the storage.
  ReadResult r = ReadAt(std::span(out).subspan(at), off);
  out.resize(at + r.n);
  return r;
}

ReadResult SpanFile::ReadAt(std::span<uint8_t> dst, int64_t off) {
  if (closed_) return {0, Closed()};
  if (off < 0) return {0, Error::Plain("read " + name_ + ": negative offset")};
  // An offset at or past the end is Eof() only if something was asked for; an empty request
  // succeeds there, as it does in OsFile.
  if (static_cast<uint64_t>(off) >= data_.size()) return {0, dst.empty() ? Error() : Eof()};
  size_t n = std::min(data_.size() - static_cast<size_t>(off), dst.size());
  if (n > 0) std::memcpy(dst.data(), data_.data() + off, n);  // an empty span may have no data
  return {n, n < dst.size() ? Eof() : Error()};
}

ReadResult SpanFile::Read(std::span<uint8_t> dst) {
  if (closed_) return {0, Closed()};
  if (dst.empty()) return {0, Error()};
  if (pos_ >= data_.size()) return {0, Eof()};
  size_t n = std::min(data_.size() - pos_, dst.size());
  // Neither side is empty at this point, so no length check is needed as in ReadAt.
  std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

Result<int64_t> SpanFile::Seek(int64_t off, Whence whence) {
  if (closed_) return Closed();
  int64_t base = whence == Whence::kStart     ? 0
                 : whence == Whence::kCurrent ? static_cast<int64_t>(pos_)
                                              : static_cast<int64_t>(data_.size());
  int64_t p = base + off;
  if (p < 0) return Error::Plain("seek " + name_ + ": invalid argument");
  pos_ = static_cast<size_t>(p);
  return p;
}

Result<int64_t> SpanFile::Size() {
  if (closed_) return Closed();
  return static_cast<int64_t>(data_.size());
}

Status SpanFile::Close() {
  if (closed_) return Closed();
  // Only marks the file closed. The bytes stay in place, and a second Close returns Closed()
  // without touching the flag again.
  closed_ = true;
  if (closed_flag_) *closed_flag_ = true;
  return Ok();
}

std::unique_ptr<ReadableFile> MemoryFile(std::vector<uint8_t> data, std::string name,
                                         bool* closed) {
  return std::make_unique<MemFile>(std::move(data), std::move(name), closed);
}

std::unique_ptr<ReadableFile> JoinedFile(std::vector<std::span<const uint8_t>> pieces,
                                         std::shared_ptr<const void> keep, std::string name) {
  return std::make_unique<Joined>(std::move(pieces), std::move(keep), std::move(name));
}

// Reads until dst is full. With 4 bytes wanted, a file that is already at its end gives Eof(), and
// one with 3 bytes left gives UnexpectedEOF(). An empty dst succeeds without reading.
Status ReadFull(ReadableFile& f, std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    ReadResult r = f.Read(dst.subspan(done));
    // Counted before the error is looked at, since one result may carry both.
    done += r.n;
    if (r.err) {
      if (Is(r.err, Eof())) return done == 0 ? Eof() : UnexpectedEOF();
      return r.err;
    }
    // A read that brings neither bytes nor an error would keep this loop running forever.
    if (r.n == 0) return UnexpectedEOF();
  }
  return Ok();
}

// A file of exactly `limit` bytes is accepted; one byte more is refused.
Result<std::vector<uint8_t>> ReadFile(const std::string& path, size_t limit) {
  auto opened = OpenRegular(path);
  if (!opened) return opened.error();
  UniqueFd fd = std::move(*opened);
  std::vector<uint8_t> out;
  struct stat st;
  // The reported size only serves to refuse early and to reserve once. If fstat fails or reports
  // 0, as for files under /proc, the loop below still reads everything.
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit)
      return Error::Plain("read " + path + ": file too large");
    out.reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    // Checked again on the real bytes, since the file may have grown or reported no size. The test
    // comes before the insert, so `out` never exceeds the limit.
    if (out.size() + static_cast<size_t>(n) > limit)
      return Error::Plain("read " + path + ": file too large");
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Takes over the other's descriptor and closes the one held so far.
  if (this != &o) Reset(o.Release());
  return *this;
}

// Must not be given the descriptor already held, which would be closed and then kept.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view name) {
  size_t done = 0;
  // write may accept only part of the data, so the rest is offered again from where it stopped. On
  // an error the part already written stays in the file.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", name, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode) {
  // O_EXCL makes the create fail with EEXIST if the name is taken, even by a dangling link, so an
  // existing file is neither opened nor cut short.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::Sys("open", path, errno);
  // The umask may have narrowed the bits; the caller asked for exactly these.
  ::fchmod(fd, mode);
  return UniqueFd(fd);
}

Status ReplaceFile(FileSystem& fs, const std::string& path, std::span<const uint8_t> data,
                   const SafeWriteOptions& opts) {
  // The data is captured by reference and must stay alive until SafeWrite returns.
  return SafeWrite(fs, path, opts, [&](FileWriter& w) { return w.Write(data); });
}

std::string RandomHex(size_t digits) {
  // Each byte gives two digits, so an odd count is rounded up: 7 digits take 4 bytes, which make 8
  // digits, and the last is cut off at the end.
  std::vector<uint8_t> b((digits + 1) / 2);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Fall back to the kernel's source; temporary names only need to differ.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::read(fd, b.data(), b.size());
      ::close(fd);
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    // The high half goes first, so 0x3f becomes "3f".
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  out.resize(digits);
  return out;
}

}  // namespace sumbra::io
