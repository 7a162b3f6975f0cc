// The bounded byte readers every parser uses, and the writer that mirrors
// them. A read checks what is left and fails with io::UnexpectedEOF() at the
// offset of the failed read (in the whole input) instead of running past the
// end; Sub(n) gives a reader bounded to one chunk so that a sub-parser cannot
// escape it. ByteReader reads bytes in memory, FileByteReader an io::ReadableFile from
// an offset; ByteWriter builds bytes for the writers and the tests.
//
// Reading past the end is an error, never a silent zero. Where a format
// defines a field past the end as zero, the call says so and wraps the read
// in ZeroPastEnd.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

  Result<uint8_t> U8() { return Take<uint8_t>(1, LoadU8); }
  Result<uint16_t> U16le() { return Take<uint16_t>(2, LoadU16le); }
  Result<uint16_t> U16be() { return Take<uint16_t>(2, LoadU16be); }
  Result<uint32_t> U24le() { return Take<uint32_t>(3, LoadU24le); }
  Result<uint32_t> U24be() { return Take<uint32_t>(3, LoadU24be); }
  Result<uint32_t> U32le() { return Take<uint32_t>(4, LoadU32le); }
  Result<uint32_t> U32be() { return Take<uint32_t>(4, LoadU32be); }
  Result<uint64_t> U64le() { return Take<uint64_t>(8, LoadU64le); }
  Result<uint64_t> U64be() { return Take<uint64_t>(8, LoadU64be); }
  Result<int16_t> S16le() { return Signed<int16_t>(U16le()); }
  Result<int32_t> S32le() { return Signed<int32_t>(U32le()); }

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
    if (pos > data_.size()) return ShortAt(pos);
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

  // Reads at a position of this reader, for formats whose tables point into
  // the data; the cursor does not move.
  bool Has(int64_t pos, int64_t n) const {
    return pos >= 0 && n >= 0 && pos <= static_cast<int64_t>(data_.size()) - n;
  }
  Result<uint8_t> U8At(int64_t pos) const { return At<uint8_t>(pos, 1, LoadU8); }
  Result<uint16_t> U16leAt(int64_t pos) const { return At<uint16_t>(pos, 2, LoadU16le); }
  Result<uint16_t> U16beAt(int64_t pos) const { return At<uint16_t>(pos, 2, LoadU16be); }
  Result<uint32_t> U32leAt(int64_t pos) const { return At<uint32_t>(pos, 4, LoadU32le); }
  Result<uint32_t> U32beAt(int64_t pos) const { return At<uint32_t>(pos, 4, LoadU32be); }
  Result<uint64_t> U64leAt(int64_t pos) const { return At<uint64_t>(pos, 8, LoadU64le); }
  Result<uint64_t> U64beAt(int64_t pos) const { return At<uint64_t>(pos, 8, LoadU64be); }
  Result<std::span<const uint8_t>> BytesAt(int64_t pos, size_t n) const {
    if (!Has(pos, static_cast<int64_t>(n))) return ShortAt(pos);
    return data_.subspan(static_cast<size_t>(pos), n);
  }
  // A reader over n bytes at pos (its offsets continue this reader's).
  Result<ByteReader> SubAt(int64_t pos, size_t n) const {
    if (!Has(pos, static_cast<int64_t>(n))) return ShortAt(pos);
    return ByteReader(data_.subspan(static_cast<size_t>(pos), n), base_ + pos);
  }

 private:
  static uint8_t LoadU8(const uint8_t* p) { return p[0]; }

  Error Short() const { return io::UnexpectedEOF().At(Offset()); }
  Error ShortAt(int64_t pos) const { return io::UnexpectedEOF().At(base_ + pos); }

  template <typename T, typename F>
  Result<T> Take(size_t n, F load) {
    if (n > Remaining()) return Short();
    T v = static_cast<T>(load(data_.data() + pos_));
    pos_ += n;
    return v;
  }
  template <typename T, typename F>
  Result<T> At(int64_t pos, size_t n, F load) const {
    if (!Has(pos, static_cast<int64_t>(n))) return ShortAt(pos);
    return static_cast<T>(load(data_.data() + pos));
  }
  template <typename S, typename U>
  static Result<S> Signed(Result<U> r) {
    if (!r) return r.error();
    return static_cast<S>(*r);
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  int64_t base_ = 0;
};

// The value of a read, or zero when the read ran past the end: only where
// the format defines such a field as zero, which the call says.
template <typename T>
T ZeroPastEnd(const Result<T>& r) {
  return r ? *r : T{};
}

// A bounded reader over an io::ReadableFile from an offset: the same reads as
// ByteReader, each a positional read of the file. A file that ends early
// gives io::UnexpectedEOF() at the offset of the read; other read errors
// come as they are.
class FileByteReader {
 public:
  // Reads the file from `off` up to `end` (-1: the file's end, as far as
  // reads find it).
  FileByteReader(io::ReadableFile& f, int64_t off, int64_t end = -1)
      : f_(&f), pos_(off), end_(end) {}

  int64_t Offset() const { return pos_; }
  // The bytes left before the bound; -1 when unbounded.
  int64_t Remaining() const { return end_ < 0 ? -1 : end_ - pos_; }

  Result<uint8_t> U8() {
    return Take<uint8_t, 1>([](const uint8_t* p) { return p[0]; });
  }
  Result<uint16_t> U16le() { return Take<uint16_t, 2>(LoadU16le); }
  Result<uint16_t> U16be() { return Take<uint16_t, 2>(LoadU16be); }
  Result<uint32_t> U24le() { return Take<uint32_t, 3>(LoadU24le); }
  Result<uint32_t> U24be() { return Take<uint32_t, 3>(LoadU24be); }
  Result<uint32_t> U32le() { return Take<uint32_t, 4>(LoadU32le); }
  Result<uint32_t> U32be() { return Take<uint32_t, 4>(LoadU32be); }
  Result<uint64_t> U64le() { return Take<uint64_t, 8>(LoadU64le); }
  Result<uint64_t> U64be() { return Take<uint64_t, 8>(LoadU64be); }

  // The next n bytes, copied.
  Result<std::vector<uint8_t>> Bytes(size_t n) {
    std::vector<uint8_t> out(n);
    if (Status st = Fill(out); !st) return st.error();
    return out;
  }
  // Exactly dst.size() bytes into dst.
  Status Fill(std::span<uint8_t> dst) {
    if (end_ >= 0 && static_cast<int64_t>(dst.size()) > end_ - pos_) {
      return io::UnexpectedEOF().At(pos_);
    }
    io::ReadResult r = f_->ReadAt(dst, pos_);
    if (r.n < dst.size()) {
      if (!r.err || Is(r.err, io::Eof()) || Is(r.err, io::UnexpectedEOF())) {
        return io::UnexpectedEOF().At(pos_ + static_cast<int64_t>(r.n));
      }
      return r.err;
    }
    pos_ += static_cast<int64_t>(dst.size());
    return Ok();
  }
  Status Skip(int64_t n) {
    if (n < 0 || (end_ >= 0 && n > end_ - pos_)) return io::UnexpectedEOF().At(pos_);
    pos_ += n;
    return Ok();
  }
  Status Seek(int64_t off) {
    if (off < 0 || (end_ >= 0 && off > end_)) return io::UnexpectedEOF().At(off);
    pos_ = off;
    return Ok();
  }
  // A reader over the next n bytes; this reader moves past them.
  Result<FileByteReader> Sub(int64_t n) {
    if (n < 0 || (end_ >= 0 && n > end_ - pos_)) return io::UnexpectedEOF().At(pos_);
    FileByteReader r(*f_, pos_, pos_ + n);
    pos_ += n;
    return r;
  }
  // The next n bytes read into memory, as a ByteReader over `buf` whose
  // offsets are those of the file.
  Result<ByteReader> Load(size_t n, std::vector<uint8_t>& buf) {
    const int64_t at = pos_;
    auto b = Bytes(n);
    if (!b) return b.error();
    buf = std::move(*b);
    return ByteReader(buf, at);
  }

 private:
  template <typename T, size_t N, typename F>
  Result<T> Take(F load) {
    uint8_t b[N];
    if (Status st = Fill(b); !st) return st.error();
    return static_cast<T>(load(b));
  }

  io::ReadableFile* f_;
  int64_t pos_;
  int64_t end_;
};

// Builds bytes: the writers' output and the tests' hand-made inputs.
class ByteWriter {
 public:
  ByteWriter& U8(uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  ByteWriter& U16le(uint16_t v) {
    return Put(2, [&](uint8_t* p) { StoreU16le(p, v); });
  }
  ByteWriter& U16be(uint16_t v) {
    return Put(2, [&](uint8_t* p) { StoreU16be(p, v); });
  }
  ByteWriter& U24le(uint32_t v) { return U8(uint8_t(v)).U8(uint8_t(v >> 8)).U8(uint8_t(v >> 16)); }
  ByteWriter& U24be(uint32_t v) { return U8(uint8_t(v >> 16)).U8(uint8_t(v >> 8)).U8(uint8_t(v)); }
  ByteWriter& U32le(uint32_t v) {
    return Put(4, [&](uint8_t* p) { StoreU32le(p, v); });
  }
  ByteWriter& U32be(uint32_t v) {
    return Put(4, [&](uint8_t* p) { StoreU32be(p, v); });
  }
  ByteWriter& U64le(uint64_t v) {
    return Put(8, [&](uint8_t* p) { StoreU64le(p, v); });
  }
  ByteWriter& U64be(uint64_t v) {
    return Put(8, [&](uint8_t* p) { StoreU64be(p, v); });
  }
  ByteWriter& Bytes(std::span<const uint8_t> b) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& Text(std::string_view s) {
    buf_.insert(buf_.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& Zeros(size_t n) {
    buf_.insert(buf_.end(), n, 0);
    return *this;
  }
  // Overwrites earlier bytes (a size known only once what follows is written).
  void SetU32le(size_t pos, uint32_t v) { StoreU32le(buf_.data() + pos, v); }
  void SetU32be(size_t pos, uint32_t v) { StoreU32be(buf_.data() + pos, v); }

  size_t Size() const { return buf_.size(); }
  const std::vector<uint8_t>& Data() const { return buf_; }
  std::vector<uint8_t> Take() { return std::move(buf_); }

 private:
  template <typename F>
  ByteWriter& Put(size_t n, F store) {
    buf_.resize(buf_.size() + n);
    store(buf_.data() + buf_.size() - n);
    return *this;
  }

  std::vector<uint8_t> buf_;
};

}  // namespace sumbra
