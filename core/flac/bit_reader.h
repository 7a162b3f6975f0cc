// The bit reader of the FLAC decoder: a buffered reader with a 64 KiB buffer
// over the source, and a 64-bit accumulator of bits fetched but not yet
// consumed, most significant first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/io.h"

namespace sumbra::flac {

inline constexpr size_t kBufferBytes = 64 * 1024;

class bitReader {
 public:
  bitReader() : buf_(kBufferBytes) {}

  // Starts over at the source's current position: no byte buffered, no bit
  // held, no error.
  void Reset(io::ReadableFile* src) {
    src_ = src;
    beg_ = end_ = 0;
    cur_ = 0;
    n_ = 0;
    err_ = Error();
    fresh_ = true;
  }

  // The first read error met (io::Eof() at the end of the source).
  const Error& err() const { return err_; }

  // k bits (0 to 32) as an unsigned number; 0 when the source fails first.
  uint32_t read(int k) {
    if (k == 0) return 0;
    if (n_ < k && !fill(k)) return 0;
    uint32_t v = uint32_t(cur_ >> (64 - k));
    cur_ <<= k;
    n_ -= k;
    return v;
  }

  // k bits (0 to 33) as a two's-complement number.
  int64_t readSigned(int k) {
    if (k == 0) return 0;
    uint64_t v = k > 32 ? (uint64_t(read(k - 32)) << 32) | read(32) : read(k);
    int s = 64 - k;
    return int64_t(v << s) >> s;
  }

  // The count of 0 bits up to the next 1 bit, which is consumed. At the end
  // of the source: the count so far, with the error kept in err().
  uint64_t unary() {
    uint64_t q = 0;
    for (;;) {
      if (cur_ != 0) {
        // Bits below the held ones are always 0, so the 1 is a held bit.
        int z = std::countl_zero(cur_);
        cur_ <<= z;
        cur_ <<= 1;
        n_ -= z + 1;
        return q + uint64_t(z);
      }
      q += uint64_t(n_);
      n_ = 0;
      if (!fill(1)) return q;
    }
  }

  // The coded frame or sample number; false when it is not a valid coding
  // (or the source ended).
  bool utf8(uint64_t* out, uint8_t* crc, const uint8_t* table);

  // Drops the held bits down to the last byte boundary.
  void align() {
    int drop = n_ & 7;
    cur_ <<= drop;
    n_ -= drop;
  }

  // Decodes n Rice codes of the given parameter into out, each as
  // v = q·2^param + r mapped to (v >> 1) or −(v >> 1) − 1, kept in 32 bits.
  // False when the source fails (the error is in err()).
  template <typename T>
  bool rice(T* out, size_t n, int param) {
    uint64_t cur = cur_;
    int held = n_;
    for (size_t i = 0; i < n; ++i) {
      if (held < 32) {
        cur_ = cur;
        n_ = held;
        refill();
        cur = cur_;
        held = n_;
      }
      int z = cur != 0 ? std::countl_zero(cur) : 64;
      uint64_t v;
      if (z + 1 + param <= held) [[likely]] {
        cur <<= z;
        cur <<= 1;
        uint64_t r = param != 0 ? cur >> (64 - param) : 0;
        cur <<= param;
        held -= z + 1 + param;
        v = (uint64_t(z) << param) | r;
      } else {
        cur_ = cur;
        n_ = held;
        uint64_t q = unary();
        uint64_t r = read(param);
        if (err_) return false;
        cur = cur_;
        held = n_;
        v = (q << param) | r;
      }
      out[i] = T(int32_t(uint32_t((v >> 1) ^ (0 - (v & 1)))));
    }
    cur_ = cur;
    n_ = held;
    return true;
  }

 private:
  // Moves whole buffered bytes into the accumulator while they fit.
  void refill() {
    if (end_ - beg_ >= 8 && n_ <= 56) {
      int take = (64 - n_) >> 3;
      uint64_t v = LoadU64be(buf_.data() + beg_);
      cur_ |= (v >> (64 - 8 * take)) << (64 - n_ - 8 * take);
      n_ += 8 * take;
      beg_ += size_t(take);
      return;
    }
    while (n_ <= 56 && beg_ < end_) {
      cur_ |= uint64_t(buf_[beg_++]) << (56 - n_);
      n_ += 8;
    }
  }

  // Fetches bytes until at least k bits are held; false when the source
  // fails first (its first error is kept).
  bool fill(int k);

  io::ReadableFile* src_ = nullptr;
  std::vector<uint8_t> buf_;
  size_t beg_ = 0;  // buf_[beg_, end_) holds bytes not yet in the accumulator
  size_t end_ = 0;
  uint64_t cur_ = 0;  // the top n_ bits are held; the bits below are 0
  int n_ = 0;
  Error err_;
  // The first read after a repositioning is small: it often serves only a
  // frame header (frame search, seeking).
  bool fresh_ = true;
};

}  // namespace sumbra::flac
