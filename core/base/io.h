// The file layer: identity errors for the end of data, and a random-access,
// seekable file interface that readers and decoders use, so tests and fuzzers
// can hand them a buffer in memory instead of a file on disk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra::io {

// The end of the data ("EOF"): no more bytes where a record could start.
const Error& Eof();
// Data that stops inside a record ("unexpected EOF").
const Error& UnexpectedEOF();
// An operation on a file that was already closed ("file already closed").
const Error& Closed();

// What opening anything but a regular file gives (a folder, a FIFO, a
// socket, a device): files found on disk are read only when they are files.
const Error& NotRegular();

// True when err is, or wraps, an operating-system "no such file" error.
bool IsNotExist(const Error& err);

// Bytes read together with the error that stopped the read, if any.
struct ReadResult {
  size_t n = 0;
  Error err;
};

enum class Whence { kStart, kCurrent, kEnd };

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // Reads len(dst) bytes at off. Fewer bytes come only with an error: Eof()
  // when the file ends first.
  virtual ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) = 0;
  // Appends up to n bytes read at off to `out`: what ReadAt of n bytes there
  // gives, count and error alike. A file that holds the bytes already (a
  // block cache) copies them in once, with no room cleared beforehand.
  virtual ReadResult AppendAt(std::vector<uint8_t>& out, size_t n, int64_t off);
  // Reads up to len(dst) bytes at the cursor and moves it; 0 bytes with Eof()
  // at the end.
  virtual ReadResult Read(std::span<uint8_t> dst) = 0;
  virtual Result<int64_t> Seek(int64_t off, Whence whence) = 0;
  virtual Result<int64_t> Size() = 0;
  // Closing twice gives Closed().
  virtual Status Close() = 0;
  virtual const std::string& Name() const = 0;
  // The descriptor of an operating-system file, for zero-copy sends; -1 for
  // any other file (and once closed).
  virtual int Fd() const { return -1; }
};

// Opens a regular file for reading (no write access, close-on-exec); the
// open never waits, and anything else gives NotRegular().
Result<std::unique_ptr<ReadableFile>> Open(const std::string& path);

// As Open, with the file's size and permission bits as the open found them:
// a reader that needs them at once is spared another stat.
struct SizedFile {
  std::unique_ptr<ReadableFile> file;
  int64_t size = 0;
  mode_t mode = 0;  // the low nine bits of st_mode
};
Result<SizedFile> OpenSized(const std::string& path);

// As Open, with the whole stat the open made. The file's Size() answers the
// size found then rather than asking again: for a reader that serves the
// file as the open saw it (a file that shrinks meanwhile ends its reads
// early, as it would anyway).
Result<std::unique_ptr<ReadableFile>> OpenStat(const std::string& path, struct stat& st);

// A read-only file over bytes that outlive it (embedded files, test data).
// `closed`, when given, is set when it is closed, so tests can check that an
// owner closed it.
class SpanFile : public ReadableFile {
 public:
  explicit SpanFile(std::span<const uint8_t> data, std::string name = "span",
                    bool* closed = nullptr);
  ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override;
  ReadResult Read(std::span<uint8_t> dst) override;
  Result<int64_t> Seek(int64_t off, Whence whence) override;
  Result<int64_t> Size() override;
  Status Close() override;
  const std::string& Name() const override { return name_; }

 private:
  std::span<const uint8_t> data_;
  std::string name_;
  bool* closed_flag_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A SpanFile that owns its bytes.
std::unique_ptr<ReadableFile> MemoryFile(std::vector<uint8_t> data, std::string name = "",
                                         bool* closed = nullptr);

// Pieces read in place as one file, one after the other; `keep` holds what
// they point into for as long as the file lives. For an answer made of a
// head of its own and of bytes kept elsewhere, served without first copying
// them together.
std::unique_ptr<ReadableFile> JoinedFile(std::vector<std::span<const uint8_t>> pieces,
                                         std::shared_ptr<const void> keep, std::string name = "");

// A file that reads the one it wraps in blocks of `block` bytes and keeps up
// to `blocks` of them (the least recently used goes first), so that a parser
// making many small reads around a file's head and tail costs a few system
// calls. Reads of two blocks or more go straight to the wrapped file. Seeks
// only move its own cursor; Size is asked once, or never when `size` gives
// it; Fd is -1.
std::unique_ptr<ReadableFile> ReadAhead(std::unique_ptr<ReadableFile> f,
                                        size_t block = size_t(32) << 10, size_t blocks = 16,
                                        std::optional<int64_t> size = std::nullopt);

// Reads exactly len(dst) bytes at the cursor: UnexpectedEOF() when the file
// ends after some bytes, Eof() when it ends before the first.
Status ReadFull(ReadableFile& f, std::span<uint8_t> dst);

// Reads a whole regular file (at most `limit` bytes; more is an error),
// opened as Open does.
Result<std::vector<uint8_t>> ReadFile(const std::string& path, size_t limit = size_t(1) << 30);

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of data to fd (retrying short writes and EINTR).
Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view name);

// Creates `path` exclusively, without following a link planted at that name
// (O_CREAT|O_EXCL|O_NOFOLLOW), with the given permission bits.
Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode);

class FileSystem;
struct SafeWriteOptions;

// Replaces `path` with `data` through the one safe writer (SafeWrite of
// core/base/safe_write.h): a temporary file in the target's folder, synced
// and renamed over it, removed on any failure.
Status ReplaceFile(FileSystem& fs, const std::string& path, std::span<const uint8_t> data,
                   const SafeWriteOptions& opts);

// Random lower-case hex digits (for temporary names).
std::string RandomHex(size_t digits);

}  // namespace sumbra::io
