#include "core/opus/opus_range.h"

#include <algorithm>

namespace sumbra::decode {
namespace {

constexpr uint32_t kCodeBot = uint32_t(1) << 23;  // the range is renormalised at or below it
constexpr uint32_t kCodeMask = 0x7FFFFFFF;        // val keeps 31 bits
constexpr int kSymBits = 8;
constexpr int kWindowBits = 32;

}  // namespace

void opusRange::init(std::span<const uint8_t> data) {
  *this = opusRange{};
  buf = data;
  nbitsTot = 9;
  rng = 128;
  rem = readByte();
  val = rng - 1 - (rem >> 1);
  normalize();
}

void opusRange::normalize() {
  while (rng <= kCodeBot) {
    nbitsTot += kSymBits;
    rng <<= kSymBits;
    const uint32_t b = readByte();
    // The first bit of each byte belongs to the previous step: the code value
    // is 31 bits wide, one short of a whole number of bytes.
    val = ((val << kSymBits) + (255 & ~((rem << 7) | (b >> 1)))) & kCodeMask;
    rem = b;
  }
}

uint32_t opusRange::decode(uint32_t ft) const {
  const uint32_t s = rng / ft;
  return ft - std::min(val / s + 1, ft);
}

uint32_t opusRange::decodeBin(unsigned bits) const {
  const uint32_t ft = uint32_t(1) << bits;
  const uint32_t s = rng >> bits;
  return ft - std::min(val / s + 1, ft);
}

void opusRange::update(uint32_t fl, uint32_t fh, uint32_t ft) {
  const uint32_t s = rng / ft;
  const uint32_t below = s * (ft - fh);
  val -= below;
  rng = fl > 0 ? s * (fh - fl) : rng - below;
  normalize();
}

bool opusRange::bitLogp(unsigned logp) {
  const uint32_t s = logp >= 32 ? 0 : rng >> logp;
  const bool one = val < s;
  if (one) {
    rng = s;
  } else {
    val -= s;
    rng -= s;
  }
  normalize();
  return one;
}

int opusRange::icdf(std::span<const uint8_t> table, unsigned ftb) {
  const uint32_t r = rng >> ftb;
  uint32_t t = rng;
  uint32_t s = 0;
  size_t k = 0;
  for (;; ++k) {
    // The last entry is taken as 0 so that a table without its final 0 still
    // ends the walk inside itself.
    s = k + 1 < table.size() ? r * table[k] : 0;
    if (val >= s) break;
    t = s;
  }
  val -= s;
  rng = t - s;
  normalize();
  return int(k);
}

uint32_t opusRange::uint(uint32_t ft) {
  if (ft < 2) return 0;
  const int ftb = opusIlog(ft - 1);
  if (ftb <= 8) {
    const uint32_t s = decode(ft);
    update(s, s + 1, ft);
    return s;
  }
  const int low = ftb - 8;
  const uint32_t t = ((ft - 1) >> low) + 1;
  const uint32_t s = decode(t);
  update(s, s + 1, t);
  const uint32_t v = (s << low) | bits(unsigned(low));
  return std::min(v, ft - 1);
}

uint32_t opusRange::bits(unsigned n) {
  if (nendBits < int(n)) {
    do {
      endWindow |= readByteFromEnd() << nendBits;
      nendBits += kSymBits;
    } while (nendBits <= kWindowBits - kSymBits);
  }
  const uint32_t v = n == 0 ? 0 : endWindow & ((uint32_t(1) << n) - 1);
  endWindow = n >= 32 ? 0 : endWindow >> n;
  nendBits -= int(n);
  nbitsTot += int(n);
  return v;
}

int opusRange::tell() const { return nbitsTot - opusIlog(rng); }

int opusRange::tellFrac() const {
  int l = opusIlog(rng);
  // rng stays above 2^23 between operations, so l - 16 is at least 8.
  uint32_t r = l >= 16 ? rng >> (l - 16) : rng << (16 - l);
  for (int i = 0; i < 3; ++i) {
    r = (r * r) >> 15;
    const int b = int(r >> 16);
    l = 2 * l + b;
    r >>= b;
  }
  return nbitsTot * 8 - l;
}

}  // namespace sumbra::decode
