// A range encoder (RFC 6716 section 5.1) for the tests of the layers that
// read through opusRange: what it writes, opusRange reads back symbol for
// symbol. Include it from *_test.cc files only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/opus/opus_range.h"

namespace sumbra::decode::testing {

class RangeEncoder {
 public:
  // A frame of exactly `storage` bytes.
  explicit RangeEncoder(size_t storage) : buf_(storage, 0) {}

  // The symbol [fl, fh) of a total of ft.
  void encode(uint32_t fl, uint32_t fh, uint32_t ft) {
    const uint32_t r = rng_ / ft;
    if (fl > 0) {
      val_ += rng_ - r * (ft - fl);
      rng_ = r * (fh - fl);
    } else {
      rng_ -= r * (ft - fh);
    }
    normalize();
  }
  void encodeBin(uint32_t fl, uint32_t fh, unsigned bits) {
    const uint32_t r = rng_ >> bits;
    if (fl > 0) {
      val_ += rng_ - r * ((uint32_t(1) << bits) - fl);
      rng_ = r * (fh - fl);
    } else {
      rng_ -= r * ((uint32_t(1) << bits) - fh);
    }
    normalize();
  }
  void bitLogp(bool bit, unsigned logp) {
    const uint32_t s = rng_ >> logp;
    const uint32_t r = rng_ - s;
    if (bit) val_ += r;
    rng_ = bit ? s : r;
    normalize();
  }
  void icdf(int s, const uint8_t* table, unsigned ftb) {
    const uint32_t r = rng_ >> ftb;
    if (s > 0) {
      val_ += rng_ - r * table[s - 1];
      rng_ = r * (table[s - 1] - table[s]);
    } else {
      rng_ -= r * table[s];
    }
    normalize();
  }
  void uint(uint32_t fl, uint32_t ft) {
    --ft;
    int ftb = opusIlog(ft);
    if (ftb > 8) {
      ftb -= 8;
      const uint32_t ft1 = (ft >> ftb) + 1;
      encode(fl >> ftb, (fl >> ftb) + 1, ft1);
      bits(fl & ((uint32_t(1) << ftb) - 1), unsigned(ftb));
    } else {
      encode(fl, fl + 1, ft + 1);
    }
  }
  void bits(uint32_t fl, unsigned n) {
    if (n == 0) return;
    uint32_t window = endWindow_;
    int used = nendBits_;
    if (used + int(n) > 32) {
      do {
        writeEnd(window & 255);
        window >>= 8;
        used -= 8;
      } while (used >= 8);
    }
    window |= fl << used;
    used += int(n);
    endWindow_ = window;
    nendBits_ = used;
    nbitsTot_ += int(n);
  }

  int tell() const { return nbitsTot_ - opusIlog(rng_); }
  int tellFrac() const {
    int l = opusIlog(rng_);
    uint32_t r = rng_ >> (l - 16);
    for (int i = 0; i < 3; ++i) {
      r = (r * r) >> 15;
      const int b = int(r >> 16);
      l = 2 * l + b;
      r >>= b;
    }
    return nbitsTot_ * 8 - l;
  }

  // Flushes and returns the frame; false when it did not fit.
  bool done() {
    int l = 32 - opusIlog(rng_);
    uint32_t msk = 0x7FFFFFFFu >> l;
    uint32_t end = (val_ + msk) & ~msk;
    if ((end | msk) >= val_ + rng_) {
      ++l;
      msk >>= 1;
      end = (val_ + msk) & ~msk;
    }
    while (l > 0) {
      carryOut(int(end >> 23));
      end = (end << 8) & 0x7FFFFFFFu;
      l -= 8;
    }
    if (rem_ >= 0 || ext_ > 0) carryOut(0);
    uint32_t window = endWindow_;
    int used = nendBits_;
    while (used >= 8) {
      writeEnd(window & 255);
      window >>= 8;
      used -= 8;
    }
    if (!error_ && used > 0) {
      if (endOffs_ >= buf_.size()) {
        error_ = true;
      } else {
        l = -l;
        if (offs_ + endOffs_ >= buf_.size() && l < used) {
          window &= (uint32_t(1) << l) - 1;
          error_ = true;
        }
        buf_[buf_.size() - endOffs_ - 1] |= uint8_t(window);
      }
    }
    return !error_;
  }
  const std::vector<uint8_t>& frame() const { return buf_; }

 private:
  void normalize() {
    while (rng_ <= (uint32_t(1) << 23)) {
      carryOut(int(val_ >> 23));
      val_ = (val_ << 8) & 0x7FFFFFFFu;
      rng_ <<= 8;
      nbitsTot_ += 8;
    }
  }
  void carryOut(int c) {
    if (c != 255) {
      const int carry = c >> 8;
      if (rem_ >= 0) writeFront(uint32_t(rem_ + carry));
      if (ext_ > 0) {
        const uint32_t sym = uint32_t(255 + carry) & 255;
        do writeFront(sym);
        while (--ext_ > 0);
      }
      rem_ = c & 255;
    } else {
      ++ext_;
    }
  }
  void writeFront(uint32_t b) {
    if (offs_ + endOffs_ >= buf_.size()) {
      error_ = true;
      return;
    }
    buf_[offs_++] = uint8_t(b);
  }
  void writeEnd(uint32_t b) {
    if (offs_ + endOffs_ >= buf_.size()) {
      error_ = true;
      return;
    }
    buf_[buf_.size() - ++endOffs_] = uint8_t(b);
  }

  std::vector<uint8_t> buf_;
  size_t offs_ = 0;
  size_t endOffs_ = 0;
  uint32_t endWindow_ = 0;
  int nendBits_ = 0;
  int nbitsTot_ = 33;
  uint32_t rng_ = uint32_t(1) << 31;
  int rem_ = -1;
  uint32_t val_ = 0;
  uint32_t ext_ = 0;
  bool error_ = false;
};

}  // namespace sumbra::decode::testing
