// TEMPORARY: stand-in range decoder until the shared one lands.
#pragma once
#include <bit>
#include <cstdint>
#include <span>

namespace sumbra::decode {

struct opusRange {
  std::span<const uint8_t> buf;
  uint32_t offs = 0, endOffs = 0, endWindow = 0;
  int nendBits = 0, nbitsTot = 0;
  uint32_t rng = 0, val = 0, rem = 0;

  static int ilog(uint32_t x) { return x ? 32 - std::countl_zero(x) : 0; }
  int readByte() { return offs < buf.size() ? buf[offs++] : 0; }
  int readByteFromEnd() { return endOffs < buf.size() ? buf[buf.size() - ++endOffs] : 0; }
  void normalize() {
    while (rng <= (1u << 23)) {
      nbitsTot += 8;
      rng <<= 8;
      int b = readByte();
      val = ((val << 8) + (255 & ~((rem << 7) | uint32_t(b >> 1)))) & 0x7FFFFFFF;
      rem = uint32_t(b);
    }
  }
  void init(std::span<const uint8_t> data) {
    *this = opusRange();
    buf = data;
    nbitsTot = 9;
    rng = 128;
    rem = uint32_t(readByte());
    val = 127 - (rem >> 1);
    normalize();
  }
  uint32_t decode(uint32_t ft) {
    uint32_t s = rng / ft;
    uint32_t v = val / s + 1;
    return ft - (v < ft ? v : ft);
  }
  void update(uint32_t fl, uint32_t fh, uint32_t ft) {
    uint32_t s = rng / ft;
    val -= s * (ft - fh);
    rng = fl > 0 ? s * (fh - fl) : rng - s * (ft - fh);
    normalize();
  }
  bool bitLogp(int logp) {
    uint32_t s = logp >= 32 ? 0 : rng >> logp;
    bool one = val < s;
    if (one) {
      rng = s;
    } else {
      val -= s;
      rng -= s;
    }
    normalize();
    return one;
  }
  int icdf(const uint8_t* table, int ftb) {
    uint32_t r = rng >> ftb, t = rng, s;
    int k = 0;
    for (;; k++) {
      s = r * table[k];
      if (val >= s) break;
      t = s;
    }
    val -= s;
    rng = t - s;
    normalize();
    return k;
  }
  uint32_t bits(int n) {
    if (nendBits < n) {
      do {
        endWindow |= uint32_t(readByteFromEnd()) << nendBits;
        nendBits += 8;
      } while (nendBits <= 24);
    }
    uint32_t r = endWindow & ((1u << n) - 1);
    endWindow >>= n;
    nendBits -= n;
    nbitsTot += n;
    return r;
  }
  uint32_t uint(uint32_t ft) {
    if (ft < 2) return 0;
    int ftb = ilog(ft - 1);
    if (ftb <= 8) {
      uint32_t s = decode(ft);
      update(s, s + 1, ft);
      return s;
    }
    uint32_t t = ((ft - 1) >> (ftb - 8)) + 1;
    uint32_t s = decode(t);
    update(s, s + 1, t);
    uint32_t v = (s << (ftb - 8)) | bits(ftb - 8);
    return v <= ft - 1 ? v : ft - 1;
  }
  int tell() const { return nbitsTot - ilog(rng); }
  int tellFrac() const {
    int l = ilog(rng);
    uint32_t r = rng >> (l - 16);
    for (int i = 0; i < 3; i++) {
      r = r * r >> 15;
      int b = int(r >> 16);
      l = 2 * l + b;
      r >>= b;
    }
    return nbitsTot * 8 - l;
  }
};

}  // namespace sumbra::decode
