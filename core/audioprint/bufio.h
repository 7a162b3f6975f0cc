// A buffered reader over a file for the readers of the fingerprint input:
// whole reads, looks ahead without consuming, and drops.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/base/io.h"

namespace sumbra::audioprint {

class bufReader {
 public:
  bufReader(io::ReadableFile& f, size_t size) : f_(&f), buf_(size) {}

  // Exactly dst.size() bytes: io::Eof() when the file ends before the first,
  // io::UnexpectedEOF() when it ends after some (they are consumed).
  Status ReadFull(std::span<uint8_t> dst) {
    if (end_ - beg_ >= dst.size()) [[likely]] {
      if (!dst.empty()) std::memcpy(dst.data(), buf_.data() + beg_, dst.size());
      beg_ += dst.size();
      return Ok();
    }
    return readSlow(dst);
  }

  // Up to the next n bytes (n at most the buffer's size) without consuming
  // them; fewer only near the end of the file or after a read error, which
  // is then in *err.
  std::span<const uint8_t> Peek(size_t n, Error* err = nullptr);

  // Bytes already buffered, at least one unless the file is at its end (or
  // failed: the error is in *err). They stay until Discard.
  std::span<const uint8_t> Buffered(Error* err = nullptr);

  // Drops n bytes: io::Eof() when the file ends before the first,
  // io::UnexpectedEOF() when it ends after some.
  Status Discard(uint64_t n);

 private:
  Status readSlow(std::span<uint8_t> dst);
  // Reads more into the buffer, keeping [beg_, end_); false when nothing came.
  bool fill(Error* err);

  io::ReadableFile* f_;
  std::vector<uint8_t> buf_;
  size_t beg_ = 0;  // buf_[beg_, end_) holds bytes read but not consumed
  size_t end_ = 0;
  Error err_;  // the first read error; reading stops there
};

}  // namespace sumbra::audioprint
