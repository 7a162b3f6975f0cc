#include "tools/sumbra-decode/sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/bytes.h"
#include "core/base/io.h"

namespace sumbra::tool {
namespace {

int BytesPerValue(int bits) { return (bits + 7) / 8; }

// Stores values as little-endian integers of `width` bytes, each shifted
// left by `shift` bits first, from p on. One byte past the end may be
// written over (the values of three bytes are stored four at a time).
void Pack(std::span<const int32_t> values, int width, int shift, uint8_t* p) {
  switch (width) {
    case 1:
      for (int32_t v : values) *p++ = uint8_t(uint32_t(v) << shift);
      break;
    case 2: {
      size_t i = 0;
#if defined(__SSE2__)
      // The low 16 bits of each value, sign-extended so that the saturating
      // pack keeps them as they are (x86 stores little-endian).
      const __m128i count = _mm_cvtsi32_si128(shift);
      auto low16 = [&](const int32_t* v) {
        __m128i x = _mm_sll_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), count);
        return _mm_srai_epi32(_mm_slli_epi32(x, 16), 16);
      };
      for (; i + 8 <= values.size(); i += 8, p += 16) {
        const __m128i packed = _mm_packs_epi32(low16(&values[i]), low16(&values[i + 4]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
      }
#endif
      for (; i < values.size(); ++i, p += 2) StoreU16le(p, uint16_t(uint32_t(values[i]) << shift));
      break;
    }
    case 3:
      for (int32_t v : values) {
        StoreU32le(p, uint32_t(v) << shift);
        p += 3;
      }
      break;
    default:
      for (int32_t v : values) {
        StoreU32le(p, uint32_t(v) << shift);
        p += 4;
      }
      break;
  }
}

// Small enough that the buffer stays in the processor's cache between
// writes: a larger one costs more in cache misses and fresh pages than the
// extra writes save.
constexpr size_t kFlushBytes = 1 << 17;

// Bytes waiting to be written, in a buffer that is not cleared first.
class OutBuffer {
 public:
  // Room for n more bytes at the end; the caller then calls Commit(n).
  uint8_t* Room(size_t n) {
    if (used_ + n > cap_) {
      size_t cap = std::max(used_ + n, 2 * cap_);
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
      if (used_ > 0) std::memcpy(grown.get(), data_.get(), used_);
      data_ = std::move(grown);
      cap_ = cap;
    }
    return data_.get() + used_;
  }
  void Commit(size_t n) { used_ += n; }
  std::span<const uint8_t> Bytes() const { return {data_.get(), used_}; }
  size_t size() const { return used_; }
  void Clear() { used_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t used_ = 0;
  size_t cap_ = 0;
};

// Appends the packed values to out.
void Append(OutBuffer& out, std::span<const int32_t> values, int width, int shift) {
  size_t n = values.size() * size_t(width);
  Pack(values, width, shift, out.Room(n + 1));
  out.Commit(n);
}

class RawSink final : public Sink {
 public:
  RawSink(const Format& f, int fd) : width_(BytesPerValue(f.bits)), fd_(fd) {}

  Status Write(std::span<const int32_t> values) override {
    Append(buf_, values, width_, 0);
    if (buf_.size() >= kFlushBytes) return Flush();
    return Ok();
  }
  Status Finish() override { return Flush(); }

 private:
  Status Flush() {
    Status st = io::WriteAll(fd_, buf_.Bytes(), "standard output");
    buf_.Clear();
    return st;
  }

  int width_;
  int fd_;
  OutBuffer buf_;
};

constexpr size_t kWAVHeader = 44;

class WAVSink final : public Sink {
 public:
  WAVSink(const Format& f, std::string path, std::string tmp, io::UniqueFd fd)
      : format_(f),
        width_(BytesPerValue(f.bits)),
        // Values are right-justified; a WAV sample is left-justified in its
        // container.
        shift_(width_ * 8 - f.bits),
        path_(std::move(path)),
        tmp_(std::move(tmp)),
        fd_(std::move(fd)) {
    buf_.Room(kWAVHeader);
    buf_.Commit(kWAVHeader);  // the header, written last
  }
  ~WAVSink() override {
    if (fd_.Valid()) ::unlink(tmp_.c_str());
  }

  Status Write(std::span<const int32_t> values) override {
    Append(buf_, values, width_, shift_);
    data_bytes_ += values.size() * size_t(width_);
    if (buf_.size() >= kFlushBytes) return Flush();
    return Ok();
  }

  Status Finish() override {
    if (Status st = Flush(); !st) return st;
    uint8_t h[kWAVHeader];
    uint32_t data = data_bytes_ > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu - 36 : uint32_t(data_bytes_);
    uint16_t align = uint16_t(format_.channels * width_);
    std::memcpy(h, "RIFF", 4);
    StoreU32le(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    StoreU32le(h + 16, 16);
    StoreU16le(h + 20, 1);  // integer PCM
    StoreU16le(h + 22, uint16_t(format_.channels));
    StoreU32le(h + 24, uint32_t(format_.rate));
    StoreU32le(h + 28, uint32_t(format_.rate) * align);
    StoreU16le(h + 32, align);
    StoreU16le(h + 34, uint16_t(width_ * 8));
    std::memcpy(h + 36, "data", 4);
    StoreU32le(h + 40, data);
    if (::pwrite(fd_.Get(), h, sizeof h, 0) != ssize_t(sizeof h)) {
      return Error::Sys("write", tmp_, errno);
    }
    int fd = fd_.Release();
    if (::close(fd) != 0) {
      ::unlink(tmp_.c_str());
      return Error::Sys("close", tmp_, errno);
    }
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp_.c_str());
      return Error::Sys("rename", tmp_, e);
    }
    return Ok();
  }

 private:
  Status Flush() {
    Status st = io::WriteAll(fd_.Get(), buf_.Bytes(), tmp_);
    buf_.Clear();
    return st;
  }

  Format format_;
  int width_;
  int shift_;
  std::string path_;
  std::string tmp_;
  io::UniqueFd fd_;
  OutBuffer buf_;
  uint64_t data_bytes_ = 0;
};

}  // namespace

std::unique_ptr<Sink> NewRawSink(const Format& f, int fd) {
  return std::make_unique<RawSink>(f, fd);
}

Result<std::unique_ptr<Sink>> NewWAVSink(const Format& f, const std::string& path) {
  std::string tmp = path + ".tmp-" + io::RandomHex(8);
  auto fd = io::CreateExclusive(tmp, 0644);
  if (!fd) return fd.error();
  return std::unique_ptr<Sink>(std::make_unique<WAVSink>(f, path, tmp, std::move(*fd)));
}

}  // namespace sumbra::tool
