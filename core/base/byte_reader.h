// A bounded reader over bytes in memory. Every read checks what is left and
// fails with io::UnexpectedEOF() (at the offset of the failed read) instead of
// running past the end; Sub(n) gives a reader bounded to one chunk so that a
// sub-parser cannot escape it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data, int64_t base = 0) : data_(data), base_(base) {}

  size_t Pos() const { return pos_; }
  // Position in the whole input (base of this reader plus Pos()).
  int64_t Offset() const { return base_ + static_cast<int64_t>(pos_); }
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Size() const { return data_.size(); }
  bool AtEnd() const { return pos_ >= data_.size(); }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }
  std::span<const uint8_t> All() const { return data_; }

  Result<uint8_t> U8() {
    return Take<uint8_t>(1, [](const uint8_t* p) { return p[0]; });
  }
  Result<uint16_t> U16le() { return Take<uint16_t>(2, LoadU16le); }
  Result<uint16_t> U16be() { return Take<uint16_t>(2, LoadU16be); }
  Result<uint32_t> U24le() { return Take<uint32_t>(3, LoadU24le); }
  Result<uint32_t> U24be() { return Take<uint32_t>(3, LoadU24be); }
  Result<uint32_t> U32le() { return Take<uint32_t>(4, LoadU32le); }
  Result<uint32_t> U32be() { return Take<uint32_t>(4, LoadU32be); }
  Result<uint64_t> U64le() { return Take<uint64_t>(8, LoadU64le); }
  Result<uint64_t> U64be() { return Take<uint64_t>(8, LoadU64be); }

  // The next n bytes, without copying.
  Result<std::span<const uint8_t>> Bytes(size_t n) {
    if (n > Remaining()) return Short();
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  Result<std::string_view> Text(size_t n) {
    auto b = Bytes(n);
    if (!b) return b.error();
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  Status Skip(size_t n) {
    if (n > Remaining()) return Short();
    pos_ += n;
    return Ok();
  }
  Status Seek(size_t pos) {
    if (pos > data_.size()) return Short();
    pos_ = pos;
    return Ok();
  }
  // A reader over the next n bytes; this reader moves past them.
  Result<ByteReader> Sub(size_t n) {
    if (n > Remaining()) return Short();
    ByteReader r(data_.subspan(pos_, n), Offset());
    pos_ += n;
    return r;
  }
  // Whether the next bytes equal `magic` (does not move).
  bool Peek(std::string_view magic) const {
    if (magic.size() > Remaining()) return false;
    return std::string_view(reinterpret_cast<const char*>(data_.data() + pos_), magic.size()) ==
           magic;
  }

 private:
  Error Short() const { return io::UnexpectedEOF().At(Offset()); }

  template <typename T, typename F>
  Result<T> Take(size_t n, F load) {
    if (n > Remaining()) return Short();
    T v = static_cast<T>(load(data_.data() + pos_));
    pos_ += n;
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  int64_t base_ = 0;
};

}  // namespace sumbra
