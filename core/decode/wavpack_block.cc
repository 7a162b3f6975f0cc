/*
 * Turns the bytes of one WavPack block into integer samples or float bit patterns. decode clears
 * the state, lets visit fill it from the sub-blocks, reads the residuals with wordsLossless or
 * wordsHybrid, then runs decorrelate, undoes joint stereo, compares the checksum and calls fixup.
 * The stages share the State struct s and work in place on vals, so their order matters: visit
 * needs the header flags, and the block checksum covers the values before fixup changes them. In a
 * partial block the checksums are skipped and the samples read before the data ran out are kept.
 */
#include "core/decode/wavpack_block.h"

#include <algorithm>
#include <cmath>

#include "core/base/byte_reader.h"

namespace sumbra::decode {

namespace {

using wvmath::Add;
using wvmath::LowMask;
using wvmath::Sar;
using wvmath::Shl;
using wvmath::Sub;

// Fixed-point logarithms and exponentials of the entropy coder, both in 1/256
// steps: exp2tab[i] = 256 × (2^(i/256) − 1) and log2tab[i] = 256 × log2(1 +
// i/256), rounded.
std::array<uint8_t, 256> BuildExp2() {
  // The largest entry, at i = 255, is 254.6 rounded to 255, so the whole table fits in bytes; the
  // leading 256 of the mantissa is added back in wvExp2s.
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; i++)
    t[size_t(i)] = uint8_t(std::floor(256.0 * (std::exp2(i / 256.0) - 1.0) + 0.5));
  return t;
}
std::array<uint8_t, 256> BuildLog2() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; i++)
    t[size_t(i)] = uint8_t(std::floor(256.0 * std::log2(1.0 + i / 256.0) + 0.5));
  return t;
}
// Built when the module starts, read-only afterwards.
const std::array<uint8_t, 256> kExp2 = BuildExp2();
const std::array<uint8_t, 256> kLog2 = BuildLog2();

// Equals the size of State::passes, so the check in visit keeps the pass index inside that array.
constexpr int kMaxTerms = 16;
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
// Right shift of the slow level's decay and its rounding.
constexpr int kSlowShift = 8;
constexpr uint32_t kSlowRound = 128;

// Median adaptation: decrease by 2 and increase by 5 units of 1/128, 1/64
// and 1/32 of the median.
inline void Dec(uint32_t& m, int s) { m -= ((m + (uint32_t(1) << s) - 2) >> s) * 2; }
// A median of 0 steps up to 5, so it can leave zero again. Dec leaves 0 and 1 unchanged and takes
// 2 down to 0, so a median does not wrap below zero.
inline void Inc(uint32_t& m, int s) { m += ((m + (uint32_t(1) << s)) >> s) * 5; }

// The value range [low, high] of a ones count, and the medians' update.
inline void Range(wvEntropy& c, uint32_t q, uint32_t& low, uint32_t& high) {
  // The ranges lie end to end, and each median gives a width of (m >> 4) + 1. With medians 160, 80
  // and 48 the widths are 11, 6 and 4: q = 0 gives 0 to 10, q = 1 gives 11 to 16, q = 2 gives 17
  // to 20 and q = 3 gives 21 to 24. Each median is read before it is adapted, because the stream
  // was coded with the old value.
  uint32_t* m = c.median;
  if (q == 0) {
    low = 0;
    high = m[0] >> 4;
    Dec(m[0], 7);
    return;
  }
  low = (m[0] >> 4) + 1;
  Inc(m[0], 7);
  if (q == 1) {
    high = low + (m[1] >> 4);
    Dec(m[1], 6);
    return;
  }
  low += (m[1] >> 4) + 1;
  Inc(m[1], 6);
  if (q == 2) {
    high = low + (m[2] >> 4);
    Dec(m[2], 5);
    return;
  }
  low += (q - 2) * ((m[2] >> 4) + 1);
  high = low + (m[2] >> 4);
  Inc(m[2], 5);
}

// The inverse of wvExp2s for positive values: the bit width is the whole part and the table gives
// the fraction. 256 has width 9 and fraction 0, which gives 2304, and wvExp2s(2304) is 256 again.
// Zero gives 0. The two returns differ only in the direction that brings the top bit to bit 8, so
// that neither shift count is negative.
int WvLog2(uint32_t v) {
  uint32_t a = v + (v >> 9);
  int b = std::bit_width(a);
  if (a > 255) return (b << 8) + kLog2[(a >> (b - 9)) & 255];
  return (b << 8) + kLog2[(a << (9 - b)) & 255];
}

// Expands a signed byte to a weight from -1024 to 1024. The extra step for positive values makes
// up for 127 being the largest byte: 127 gives 1016, plus 1080 >> 7 = 8, which is 1024; -128 gives
// -1024 directly.
int32_t RestoreWeight(uint8_t byte) {
  int32_t r = int32_t(int8_t(byte)) * 8;
  if (r > 0) r += (r + 64) >> 7;
  return r;
}

// Terms 1 to 8 also count the history samples that visit stores, so 8 is the limit set by the size
// of samplesA and samplesB. Term 0 is refused.
bool ValidTerm(int t) { return (t >= -3 && t <= -1) || (t >= 1 && t <= 8) || t == 17 || t == 18; }

}  // namespace

const std::array<uint8_t, 256>& wvExp2Table() { return kExp2; }
const std::array<uint8_t, 256>& wvLog2Table() { return kLog2; }

// The low 8 bits of x select the mantissa (256 to 511) and the rest is the exponent, where 9 means
// no shift: 2304 gives 256, 2560 gives 512 and 256 gives 1. Negative input gives the negated
// result of -x.
int32_t wvExp2s(int32_t x) {
  if (x < 0) {
    // INT32_MIN has no positive counterpart, so negating it would overflow.
    if (x == INT32_MIN) return 0;
    return int32_t(0u - uint32_t(wvExp2s(-x)));
  }
  uint32_t v = uint32_t(kExp2[size_t(x & 255)]) + 256;
  int e = x >> 8;
  if (e <= 9) return int32_t(v >> (9 - e));
  // The mask keeps the shift count below 32, since a larger count is undefined in C++.
  return int32_t(v << ((e - 9) & 31));
}

bool wvBlock::visit(uint8_t id, std::span<const uint8_t> d) {
  const bool mono = s.monoData;
  ByteReader r(d);
  auto u16 = [&](uint32_t& out) {
    auto v = r.U16le();
    if (!v) return false;
    out = *v;
    return true;
  };
  // History samples and bitrate deltas are stored as signed 16-bit logarithms; the medians and
  // slow levels use u16 instead, so their top bit is not taken as a sign.
  auto s16 = [&](int32_t& out) {
    auto v = r.U16le();
    if (!v) return false;
    out = wvExp2s(int16_t(*v));
    return true;
  };
  switch (id) {
    case kWvIdTerms: {
      if (d.size() > size_t(kMaxTerms)) return false;
      s.nterms = int(d.size());
      for (size_t i = 0; i < d.size(); i++) {
        // The list is stored in reverse, so its first byte goes to the last pass; weights and
        // history samples follow the same order. Byte 0x57 has 23 in its low 5 bits, giving term
        // 18, and 2 in its top 3 bits, giving delta 2.
        wvPass& p = s.passes[d.size() - 1 - i];
        p = wvPass{};
        p.term = int(d[i] & 31) - 5;
        p.delta = d[i] >> 5;
        if (!ValidTerm(p.term) || (mono && p.term < 0)) return false;
      }
      return true;
    }
    case kWvIdWeights: {
      const size_t per = mono ? 1 : 2;
      const size_t cnt = d.size() / per;
      // The terms must come before the weights: until they are read nterms is 0, and any weight is
      // refused here. Fewer weights than passes are accepted, and the passes left over keep weight
      // 0.
      if (cnt > size_t(s.nterms)) return false;
      for (int i = 0; i < s.nterms; i++) s.passes[i].weightA = s.passes[i].weightB = 0;
      for (size_t k = 0; k < cnt; k++) {
        wvPass& p = s.passes[size_t(s.nterms) - 1 - k];
        p.weightA = RestoreWeight(d[k * per]);
        if (!mono) p.weightB = RestoreWeight(d[k * per + 1]);
      }
      return true;
    }
    case kWvIdSamples: {
      for (int i = 0; i < s.nterms; i++) {
        std::fill(std::begin(s.passes[i].samplesA), std::end(s.passes[i].samplesA), 0);
        std::fill(std::begin(s.passes[i].samplesB), std::end(s.passes[i].samplesB), 0);
      }
      if (s.version == 0x402 && (s.flags & kWvHybrid)) {
        if (!r.Skip(mono ? 2 : 4)) return false;
      }
      // The data may end after any whole pass, and the remaining passes keep their zero history.
      // Data that ends inside a pass, or goes on after the last one, makes the block fail.
      for (int i = s.nterms - 1; i >= 0 && !r.AtEnd(); i--) {
        wvPass& p = s.passes[i];
        if (p.term > 8) {
          if (!s16(p.samplesA[0]) || !s16(p.samplesA[1])) return false;
          if (!mono && (!s16(p.samplesB[0]) || !s16(p.samplesB[1]))) return false;
        } else if (p.term < 0) {
          if (!s16(p.samplesA[0]) || !s16(p.samplesB[0])) return false;
        } else {
          for (int m = 0; m < p.term; m++) {
            if (!s16(p.samplesA[m])) return false;
            if (!mono && !s16(p.samplesB[m])) return false;
          }
        }
      }
      return r.AtEnd();
    }
    case kWvIdEntropy: {
      if (d.size() != (mono ? 6u : 12u)) return false;
      for (int c = 0; c < (mono ? 1 : 2); c++) {
        for (uint32_t& m : s.c[c].median) {
          uint32_t v = 0;
          if (!u16(v)) return false;
          m = uint32_t(wvExp2s(int32_t(v)));
        }
      }
      return true;
    }
    case kWvIdHybrid: {
      const int chans = mono ? 1 : 2;
      if (s.flags & kWvHybridBitrate) {
        for (int c = 0; c < chans; c++) {
          uint32_t v = 0;
          if (!u16(v)) return false;
          s.c[c].slowLevel = uint32_t(wvExp2s(int32_t(v)));
        }
      }
      for (int c = 0; c < chans; c++) {
        uint32_t v = 0;
        if (!u16(v)) return false;
        // The accumulator is 16.16 fixed point: the stored value is the whole part that
        // updateErrorLimit uses, and the optional deltas below move it a little with each step.
        s.bitrateAcc[c] = v << 16;
      }
      if (!r.AtEnd()) {
        for (int c = 0; c < chans; c++) {
          int32_t v = 0;
          if (!s16(v)) return false;
          s.bitrateDelta[c] = uint32_t(v);
        }
        if (!r.AtEnd()) return false;
      }
      return true;
    }
    case kWvIdFloatInfo:
      if (d.size() != 4) return false;
      s.floatFlags = d[0];
      s.floatShift = d[1];
      s.floatMaxExp = d[2];
      return true;
    case kWvIdInt32Info:
      if (d.size() != 4) return false;
      s.int32SentBits = d[0];
      s.int32Zeros = d[1];
      s.int32Ones = d[2];
      s.int32Dups = d[3];
      return true;
    case kWvIdBitstream:
      if (d.empty() || d.size() % 2 != 0) return false;
      s.wv.init(d);
      s.hasWV = true;
      return true;
    case kWvIdExtBitstream:
    case kWvIdExtBitstreamNew: {
      if (d.size() < 5 || d.size() % 2 != 0) return false;
      auto crc = r.U32le();
      if (!crc) return false;
      s.crcWVX = *crc;
      s.wvx.init(d.subspan(4));
      s.hasWVX = true;
      // The newer form begins its bit stream with 5-bit fields that must be consumed here, before
      // floatValues or fixup reads sample bits. Which fields they are depends on the header flags,
      // which decode sets before the walk.
      if (id == kWvIdExtBitstreamNew) {
        if (s.flags & kWvFloat) {
          s.floatMinShZeros = int(s.wvx.get(5));
          s.floatMaxSh = int(s.wvx.get(5));
        } else {
          s.int32MaxWidth = int(s.wvx.get(5));
        }
      }
      return true;
    }
    case kWvIdDSDBlock:
      return false;
    default:
      // Unknown sub-blocks are skipped rather than refused.
      return true;
  }
}

size_t wvBlock::wordsLossless(int32_t* out, size_t count) {
  // The reader and the run state are kept in locals during the loop and written back below,
  // whichever way the loop ends.
  wvBits bs = s.wv;
  const bool stereo = !s.monoData;
  uint32_t holdingOne = s.holdingOne, holdingZero = s.holdingZero, zerosAcc = s.zerosAcc;
  size_t i = 0;
  for (; i < count; i++) {
    wvEntropy& c = s.c[stereo ? (i & 1) : 0];
    // The previous ones count was even, which already says that this word has q = 0. No count is
    // read, and the lines below do what Range does for q = 0.
    if (holdingZero) {
      holdingZero = 0;
      uint32_t low = bs.code(c.median[0] >> 4);
      Dec(c.median[0], 7);
      out[i] = int32_t(bs.bit() ? ~low : low);
      if (bs.overrun()) break;
      continue;
    }
    // Both channels are near silence, so a run of zeros may be coded. In mono c[1] keeps its
    // cleared medians and the test depends on c[0] alone. A run of 3 gives three zeros; the word
    // after it brings zerosAcc to 0 and is read as an ordinary word without a new run length.
    if (s.c[0].median[0] < 2 && !holdingOne && s.c[1].median[0] < 2) {
      if (zerosAcc) {
        if (--zerosAcc) {
          out[i] = 0;
          continue;
        }
      } else {
        if (!bs.gamma(zerosAcc)) break;
        if (zerosAcc) {
          for (wvEntropy& e : s.c) std::fill(std::begin(e.median), std::end(e.median), 0);
          out[i] = 0;
          if (bs.overrun()) break;
          continue;
        }
      }
    }
    uint32_t q;
    if (!bs.ones(q)) break;
    const uint32_t prev = holdingOne;
    // One ones count serves two words: its lowest bit tells whether the next word's q is raised by
    // one or is zero. A count of 5 gives q = 2 here and holds a one; a following count of 4 then
    // gives 2 + 1 = 3 and holds a zero. The held state passes from one channel to the other.
    holdingOne = q & 1;
    holdingZero = ~q & 1;
    q = (q >> 1) + prev;
    uint32_t low, high;
    Range(c, q, low, high);
    low += bs.code(high - low);
    // Negative values are stored as the complement, so that zero has a single code: low = 0 with
    // the sign bit set is -1.
    out[i] = int32_t(bs.bit() ? ~low : low);
    // Leaving before i advances keeps a word that used bits past the end out of the returned
    // count.
    if (bs.overrun()) break;
  }
  s.wv = bs;
  s.holdingOne = holdingOne;
  s.holdingZero = holdingZero;
  s.zerosAcc = zerosAcc;
  return i;
}

// Sets how coarse the next hybrid words may be. Without kWvHybridBitrate the accumulators are
// themselves logarithms of the limit. With it the limit follows the signal: the channel's average
// log level less its bitrate, plus 256, so a difference of 0 gives a limit of 1.
void wvBlock::updateErrorLimit() {
  const bool stereo = !s.monoData;
  s.bitrateAcc[0] += s.bitrateDelta[0];
  int32_t b[2] = {int32_t(s.bitrateAcc[0] >> 16), 0};
  if (stereo) {
    s.bitrateAcc[1] += s.bitrateDelta[1];
    b[1] = int32_t(s.bitrateAcc[1] >> 16);
  }
  const int chans = stereo ? 2 : 1;
  if (!(s.flags & kWvHybridBitrate)) {
    for (int c = 0; c < chans; c++) s.c[c].errorLimit = uint32_t(wvExp2s(b[c]));
    return;
  }
  int32_t slow[2];
  for (int c = 0; c < chans; c++) slow[c] = int32_t((s.c[c].slowLevel + kSlowRound) >> kSlowShift);
  if (stereo && (s.flags & kWvHybridBalance)) {
    // Shares twice b[0] between the channels, giving more to the louder one. With slow levels 1000
    // and 1200 and b = {300, 20}, balance is 221 >> 1 = 110 and b becomes {190, 410}. When balance
    // exceeds b[0] in either direction, one channel takes everything so that the other does not go
    // negative.
    int32_t balance = (slow[1] - slow[0] + b[1] + 1) >> 1;
    if (balance > b[0]) {
      b[1] = b[0] * 2;
      b[0] = 0;
    } else if (-balance > b[0]) {
      b[0] = b[0] * 2;
      b[1] = 0;
    } else {
      b[1] = b[0] + balance;
      b[0] = b[0] - balance;
    }
  }
  for (int c = 0; c < chans; c++) {
    s.c[c].errorLimit = slow[c] - b[c] > -256 ? uint32_t(wvExp2s(slow[c] - b[c] + 256)) : 0;
  }
}

bool wvBlock::wordHybrid(int chan, int32_t& out) {
  wvBits& bs = s.wv;
  wvEntropy& c = s.c[chan];
  if (s.c[0].median[0] < 2 && !s.holdingZero && !s.holdingOne && s.c[1].median[0] < 2) {
    if (s.zerosAcc) {
      if (--s.zerosAcc) {
        // A zero inside a run adds no logarithm, so the average level only decays.
        c.slowLevel -= (c.slowLevel + kSlowRound) >> kSlowShift;
        out = 0;
        return true;
      }
    } else {
      if (!bs.gamma(s.zerosAcc)) return false;
      if (s.zerosAcc) {
        c.slowLevel -= (c.slowLevel + kSlowRound) >> kSlowShift;
        for (wvEntropy& e : s.c) std::fill(std::begin(e.median), std::end(e.median), 0);
        out = 0;
        return !bs.overrun();
      }
    }
  }
  uint32_t q;
  if (s.holdingZero) {
    q = 0;
    s.holdingZero = 0;
  } else {
    if (!bs.ones(q)) return false;
    const uint32_t prev = s.holdingOne;
    s.holdingOne = q & 1;
    q = (q >> 1) + prev;
    s.holdingZero = ~s.holdingOne & 1;
  }
  // Called once per pair, before channel 0's slowLevel is updated below; channel 1 uses the limit
  // worked out here.
  if (chan == 0) updateErrorLimit();
  uint32_t low, high;
  Range(c, q, low, high);
  low &= 0x7FFFFFFF;
  high &= 0x7FFFFFFF;
  // Masking to 31 bits can leave low above high, and high - low would then wrap to a huge width.
  if (low > high) high = low;
  uint32_t mid;
  if (c.errorLimit == 0) {
    mid = low + bs.code(high - low);
  } else {
    // Each bit halves the range until it is no wider than the error limit, and the middle stands
    // for the value. For 0 to 15 with limit 3, mid is 8; a 1 gives 8 to 15 with mid 12, a 0 gives
    // 8 to 11, and the result is 10.
    mid = (high + low + 1) >> 1;
    while (high - low > c.errorLimit) {
      if (bs.bit()) {
        low = mid;
      } else {
        high = mid - 1;
      }
      mid = (high + low + 1) >> 1;
    }
  }
  const uint32_t sign = bs.bit();
  if (s.flags & kWvHybridBitrate) {
    // The level loses 1/256 of itself and gains the new logarithm, so it settles near 256 times
    // the average logarithm; updateErrorLimit divides by 256 again.
    c.slowLevel = c.slowLevel - ((c.slowLevel + kSlowRound) >> kSlowShift) + uint32_t(WvLog2(mid));
  }
  if (bs.overrun()) return false;
  out = int32_t(sign ? ~mid : mid);
  return true;
}

size_t wvBlock::wordsHybrid(int32_t* out, size_t count) {
  const bool stereo = !s.monoData;
  for (size_t i = 0; i < count; i++) {
    if (!wordHybrid(stereo ? int(i & 1) : 0, out[i])) return i;
  }
  return count;
}

bool wvBlock::floatValues(int32_t* v, size_t count) {
  const int flags = s.floatFlags;
  // Without the extension stream the floats are rebuilt from the integers alone. The results are
  // IEEE single-precision bit patterns held in int32_t.
  if (!s.hasWVX) {
    for (size_t i = 0; i < count; i++) {
      if (v[i] == 0) continue;
      uint32_t x = Shl(uint32_t(v[i]), s.floatShift);
      uint32_t sign = 0;
      if (int32_t(x) < 0) {
        x = 0u - x;
        sign = 1;
      }
      int e = s.floatMaxExp;
      if (x >= 0x1000000) {
        while (x & 0xF000000) {
          x >>= 1;
          ++e;
        }
      } else if (e) {
        int k = 0;
        // Normalises until bit 23, the implied leading one, is set. When the exponent reaches 0
        // the loop stops without a further shift, because denormals have the same scale as
        // exponent 1.
        while (!(x & 0x800000) && --e) {
          k++;
          x <<= 1;
        }
        if (k && (flags & 1)) x |= LowMask(k);
      }
      v[i] = int32_t(sign << 31 | uint32_t(e & 255) << 23 | (x & 0x7FFFFF));
    }
    return true;
  }
  wvBits& bx = s.wvx;
  uint32_t crc = kCrcStart;
  for (size_t i = 0; i < count; i++) {
    uint32_t mant = 0, expo = 0, sign = 0;
    // An integer of zero may stand for a float too small for the integer scale, sent here
    // literally, or for a negative zero, for which only the sign is sent.
    if (v[i] == 0) {
      if (flags & 8) {
        if (bx.bit()) {
          mant = bx.get(23);
          if (s.floatMaxExp > 24) expo = bx.get(8);
          sign = bx.bit();
        } else if (flags & 16) {
          sign = bx.bit();
        }
      }
    } else {
      uint32_t x = Shl(uint32_t(v[i]), s.floatShift);
      if (int32_t(x) < 0) {
        x = 0u - x;
        sign = 1;
      }
      // This one magnitude marks exponent 255: infinity when the mantissa stays 0, otherwise NaN
      // with its mantissa bits from the stream.
      if (x == 0x1000000) {
        if (bx.bit()) mant = bx.get(23);
        expo = 255;
      } else {
        int e = s.floatMaxExp;
        int k = 0;
        if (x >= 0x1000000) {
          while (x & 0xF000000) {
            x >>= 1;
            ++e;
          }
        } else if (e) {
          while (!(x & 0x800000) && --e) {
            k++;
            x <<= 1;
          }
        }
        if (k) {
          if ((flags & 1) || ((flags & 2) && bx.bit())) {
            x |= LowMask(k);
          } else if (flags & 4) {
            // Of the k bits opened by normalising, the lowest z are zero and the others are read.
            // With k = 10, floatMaxSh = 6 and floatMinShZeros = 2, lo and z are both 4, and 6 bits
            // fill positions 4 to 9.
            int lo = (s.floatMaxSh && s.floatMaxSh < k) ? k - s.floatMaxSh : 0;
            int z = std::clamp(s.floatMinShZeros, lo, k);
            // Only a value shifted to nothing has more than 23 bits to fill.
            if (k - z > 32) return false;
            x |= Shl(bx.get(k - z), z) & LowMask(k);
          }
        }
        mant = x & 0x7FFFFF;
        expo = uint32_t(e & 255);
      }
    }
    crc = crc * 27 + mant * 9 + expo * 3 + sign;
    v[i] = int32_t(sign << 31 | expo << 23 | mant);
  }
  return s.partial || (crc == s.crcWVX && !bx.overrun());
}

bool wvBlock::fixup(int32_t* v, size_t count) {
  const uint32_t flags = s.flags;
  const bool lossy = flags & kWvHybrid;
  int shift = int((flags & kWvShiftMask) >> kWvShiftLSB);
  // Float blocks leave here, so neither the header's shift nor the clamp for lossy blocks is
  // applied to them.
  if (flags & kWvFloat) return floatValues(v, count);
  if (flags & kWvInt32) {
    const int sent = s.int32SentBits;
    int zeros = s.int32Zeros, ones = s.int32Ones, dups = s.int32Dups;
    // Puts back low bits that were the same in every sample: zeros, ones or copies of the lowest
    // bit. With a count of 2, x = 5 becomes 20, 23 and 23 in turn, while copying the lowest bit of
    // x = 4 gives 16. The counts are captured by reference, so changes made to them further down
    // take effect here.
    auto pad = [&](uint32_t x) {
      if (zeros) return Shl(x, zeros);
      if (ones) return Shl(x + 1, ones) - 1;
      if (dups) {
        uint32_t b = x & 1;
        return Shl(x + b, dups) - b;
      }
      return x;
    };
    if (s.hasWVX) {
      wvBits& bx = s.wvx;
      const int maxWidth = s.int32MaxWidth;
      uint32_t crc = kCrcStart;
      for (size_t i = 0; i < count; i++) {
        uint32_t x = uint32_t(v[i]);
        if (sent) {
          int toRead = sent;
          // Large values carry fewer extra bits, so that the total stays within maxWidth. With
          // sent = 8, maxWidth = 24 and a 20-bit magnitude, width is 28, so 4 bits are read and
          // the lowest 4 become zero.
          if (maxWidth) {
            uint32_t mag = v[i] < 0 ? ~x : x;
            int width = std::bit_width(mag) + sent;
            if (width > maxWidth) toRead = sent - (width - maxWidth);
          }
          if (toRead > 32) return false;
          if (toRead > 0) {
            x = Shl(x, toRead) | bx.get(toRead);
            x = Shl(x, sent - toRead);
          } else {
            x = Shl(x, sent);
          }
        }
        x = pad(x);
        crc = crc * 9 + (x & 0xFFFF) * 3 + ((x >> 16) & 0xFFFF);
        v[i] = int32_t(x);
      }
      if (!s.partial && (crc != s.crcWVX || bx.overrun())) return false;
    } else if (!sent && (zeros || ones || dups)) {
      // Moves padding into the final shift, up to a shift of 8, so that the clamp below works on
      // the narrower values: zeros = 12 with shift 0 becomes zeros = 4 with shift 8.
      while (lossy && (flags & kWvBytesStored) == 3 && shift < 8) {
        if (zeros) {
          zeros--;
        } else if (ones) {
          ones--;
        } else if (dups) {
          dups--;
        } else {
          break;
        }
        shift++;
      }
      for (size_t i = 0; i < count; i++) v[i] = int32_t(pad(uint32_t(v[i])));
    } else {
      // The low bits were sent in a stream that this block does not have, so the shift fills their
      // places with zeros.
      shift += zeros + sent + ones + dups;
    }
  }
  if (lossy) {
    static constexpr int32_t kMin[4] = {-128, -32768, -8388608, INT32_MIN};
    static constexpr int32_t kMax[4] = {127, 32767, 8388607, INT32_MAX};
    // Lossy values can overshoot the sample range, and shifting them first would wrap. The limits
    // are therefore scaled down and compared before the shift: 16 bits with shift 4 allow -2048 to
    // 2047, which come out as -32768 and 32752.
    const int32_t lo = Sar(kMin[flags & kWvBytesStored], shift);
    const int32_t hi = Sar(kMax[flags & kWvBytesStored], shift);
    const int32_t loShifted = int32_t(Shl(uint32_t(lo), shift));
    const int32_t hiShifted = int32_t(Shl(uint32_t(hi), shift));
    for (size_t i = 0; i < count; i++) {
      if (v[i] < lo) {
        v[i] = loShifted;
      } else if (v[i] > hi) {
        v[i] = hiShifted;
      } else {
        v[i] = int32_t(Shl(uint32_t(v[i]), shift));
      }
    }
  } else if (shift) {
    for (size_t i = 0; i < count; i++) v[i] = int32_t(Shl(uint32_t(v[i]), shift));
  }
  return true;
}

wvDecoded wvBlock::decode(std::span<const uint8_t> block, const wvHeader& h, bool partial) {
  s = State{};
  s.flags = h.flags;
  s.version = h.version;
  s.partial = partial;
  const bool mono = h.flags & kWvMono;
  const bool falseStereo = h.flags & kWvFalseStereo;
  if ((mono && falseStereo) || (h.flags & kWvDSD)) return {};
  s.monoData = mono || falseStereo;
  if (!wvMetadata(block, partial,
                  [this](uint8_t id, std::span<const uint8_t> d) { return visit(id, d); })) {
    return {};
  }
  if (!s.hasWV) return {};
  size_t n = h.blockSamples;
  const size_t count = s.monoData ? n : 2 * n;
  // Room for two channels is reserved even for mono data, because false stereo is expanded in
  // place at the end.
  if (vals.size() < 2 * n) vals.resize(2 * n);
  int32_t* v = vals.data();
  size_t got = (h.flags & kWvHybrid) ? wordsHybrid(v, count) : wordsLossless(v, count);
  if (got < count) {
    if (!partial) return {};
    // A cut stereo block may end on a left value without its right one; that half pair is dropped.
    if (!s.monoData) got &= ~size_t(1);
    if (got == 0) return {};
    n = s.monoData ? got : got / 2;
  }
  decorrelate(v, n);
  uint32_t crc = kCrcStart;
  if (s.monoData) {
    for (size_t i = 0; i < n; i++) crc = crc * 3 + uint32_t(v[i]);
  } else {
    const bool joint = h.flags & kWvJointStereo;
    for (size_t i = 0; i < n; i++) {
      int32_t l = v[2 * i], r = v[2 * i + 1];
      if (joint) {
        // The left slot holds left minus right, and the right slot holds right plus half that
        // difference. Left 10 and right 7 are stored as 3 and 8: 8 - 1 gives 7, then 3 + 7 gives
        // 10. The right value must come first, while l is still the difference.
        r = Sub(r, l >> 1);
        l = Add(l, r);
        v[2 * i] = l;
        v[2 * i + 1] = r;
      }
      crc = crc * 9 + uint32_t(l) * 3 + uint32_t(r);
    }
  }
  if (!partial && crc != h.crc) return {};
  const size_t values = s.monoData ? n : 2 * n;
  if (!fixup(v, values)) return {};
  if (falseStereo) {
    // Runs from the end because both copies go to positions at or after i; going forward would
    // overwrite v[1] before it was read.
    for (size_t i = n; i-- > 0;) v[2 * i + 1] = v[2 * i] = v[i];
  }
  // The span points into vals, so it holds only until the next decode on this object.
  return {std::span<const int32_t>(v, mono ? n : 2 * n), uint32_t(n), true};
}

}  // namespace sumbra::decode
