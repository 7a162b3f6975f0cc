// File access shared by the format units: the bounded byte source over an
// open file, positional reads that treat the end of the file as a short
// read, and the safe rewrite of a file through "<path>.tmp".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/base/safe_write.h"
#include "core/tags/tags.h"

namespace sumbra::tags {

// A bounded byte source over a file of known size. Reads never go past the
// size and never fail: a read error gives fewer (or no) bytes.
class Id3Src {
 public:
  Id3Src(io::ReadableFile& r, int64_t size) : r_(&r), size_(size) {}

  io::ReadableFile& File() const { return *r_; }
  int64_t Size() const { return size_; }

  // Up to n bytes at off; none when off is negative or not below the size.
  std::vector<uint8_t> At(int64_t off, int64_t n) const;
  // As At, into dst (at most dst.size() bytes); returns the count read.
  size_t AtInto(int64_t off, std::span<uint8_t> dst) const;

 private:
  io::ReadableFile* r_;
  int64_t size_;
};

// Up to n bytes at off. Reaching the end early is not an error (fewer bytes
// come back); a negative offset or n <= 0 gives none. Other read errors are
// returned.
Result<std::vector<uint8_t>> Id3ReadAt(io::ReadableFile& r, int64_t off, int64_t n);

// One piece of a rewritten file: `data` when present, else `n` bytes of the
// source file from `off` (cut at its end; skipped when off is negative).
struct Id3Piece {
  int64_t off = -1;
  int64_t n = 0;
  std::optional<std::vector<uint8_t>> data;

  static Id3Piece Bytes(std::vector<uint8_t> d) { return {-1, 0, std::move(d)}; }
  static Id3Piece Copy(int64_t off, int64_t n) { return {off, n, std::nullopt}; }
};

// Where a rewrite's new content goes (buffered): the body of the one safe
// writer.
using TempWriter = io::FileWriter;

// The permission bits (low nine mode bits) of the file at path.
Result<mode_t> PermBits(const std::string& path);

// Writes the new content of `path` with the safe writer (io::SafeWrite)
// through "<path>.tmp" (a stale one is removed, then it is created
// exclusively without following links, with `mode`), synced, closed and
// renamed over `path`. On any failure the temporary file is removed and
// `path` is left as it was.
Status RewriteFile(const std::string& path, mode_t mode,
                   const std::function<Status(TempWriter&)>& body);
// The file at `path` itself as the place of its new content: RewriteFile.
RewriteTo InPlace(const std::string& path);

struct WriteSource;  // format.h

// The new content of the file from pieces of itself and new bytes, handed to
// `to` with its permission bits.
Status Id3Rewrite(const WriteSource& src, const std::vector<Id3Piece>& pieces, const RewriteTo& to);
// As above, opening the file at `path` for itself.
Status Id3Rewrite(const std::string& path, const std::vector<Id3Piece>& pieces,
                  const RewriteTo& to);

}  // namespace sumbra::tags
