// Shape decoding of the CELT bands (RFC 6716 sections 4.3.4 and 4.3.5, with
// the hybrid folding of RFC 8251): PVQ codewords, split angles, stereo
// parameters, spectral folding, collapse masks and anti-collapse noise.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "core/decode/fault.h"
#include "core/opus/celt_frame.h"

namespace sumbra::decode {
namespace {

// Bit budgets here are counted in eighths of a bit, so 1 << kBitRes (8) is one whole bit;
// tellFrac() readings, pulse costs and remainingBits share that unit.
constexpr int kBitRes = 3;
// At this spread a band with one block and no negative tfChange is not folded: quantAllBands
// leaves its source null, and unfilled parts become noise.
constexpr int kSpreadAggressive = 3;

// Wraps modulo 2^32. The sequence is part of the decoded result, so adding, dropping or reordering
// a call changes every later noise value.
inline uint32_t LCG(uint32_t seed) { return 1664525u * seed + 1013904223u; }

// Rounded Q15 product of the low 16 bits of both arguments: 16384 * 16384 gives 8192.
inline int FracMul16(int a, int b) { return (16384 + int32_t(int16_t(a)) * int16_t(b)) >> 15; }

// Number of significant bits, 4 for x = 8. Zero is handled apart because __builtin_clz(0) is
// undefined.
inline int ILog(uint32_t x) { return x ? 32 - __builtin_clz(x) : 0; }

// floor(sqrt(x)) for 32-bit x.
uint32_t ISqrt32(uint32_t x) {
  // The floating-point root is an estimate that the two loops correct in either direction. The
  // squares are taken in 64 bits because (r + 1)^2 reaches 2^32 when r is 65535.
  uint32_t r = uint32_t(std::sqrt(double(x)));
  while (uint64_t(r) * r > x) r--;
  while (uint64_t(r + 1) * (r + 1) <= x) r++;
  return r;
}

// The pulse-cache row of band i at LM (LM = -1 is the split-down row).
inline const uint8_t* CacheRow(int band, int LM) {
  // Entry 0 of a row is its highest q, and entry q holds the cost of that q less one eighth of a
  // bit. A negative index marks a combination without a row.
  int idx = At(celtCacheIndex50, kCeltBands * (LM + 1) + band);
  Check(idx >= 0, "cache d'impulsions absent");
  return celtCacheBits50 + idx;
}

// Up to 8 the pulse count equals q, then each octave has eight steps: q = 15 gives 15, 16 gives
// 16, 17 gives 18 and 24 gives 32.
inline int PulsesOfQ(int q) { return q < 8 ? q : (8 + (q & 7)) << ((q >> 3) - 1); }

// Scales X to the norm gain. The tiny start value of E keeps an all-zero vector from dividing by
// zero; it simply stays zero.
void Renormalise(float* X, int N, float gain) {
  float E = 1e-15f;
  for (int i = 0; i < N; i++) E += X[i] * X[i];
  float g = (1.f / std::sqrt(E)) * gain;
  for (int i = 0; i < N; i++) X[i] = g * X[i];
}

uint32_t PVQU(int n, int k) {
  // U(n, k) is symmetric, so the table stores rows by the smaller argument and the larger one is
  // the column.
  int lo = n < k ? n : k, hi = n < k ? k : n;
  Check(lo >= 0 && lo < 15, "codebook PVQ hors table");
  return At(celtPVQU, celtPVQRow[lo] + hi);
}

}  // namespace

// Cosine in Q15 of a Q14 angle (16384 is a quarter turn), in integers so that every machine splits
// the bits alike: x = 8192 gives 23171. x must stay below 16384, where the squared term becomes
// 32768 and no longer fits int16_t; computeTheta handles both ends itself.
int celtBitexactCos(int x) {
  int tmp = (4096 + x * x) >> 13;
  int x2 = int16_t(tmp);
  x2 = int16_t((32767 - x2) + FracMul16(x2, (-7651 + FracMul16(x2, (8277 + FracMul16(-626, x2))))));
  return 1 + x2;
}

// log2(isin / icos) in steps of 1/2048, from the difference in bit lengths plus a polynomial on
// the normalised mantissas. For 20000 and 10000 both mantissas become 20000, the polynomials
// cancel and the result is 2048, one doubling.
int celtBitexactLog2tan(int isin, int icos) {
  int lc = ILog(uint32_t(icos)), ls = ILog(uint32_t(isin));
  icos = int16_t(icos << (15 - lc));
  isin = int16_t(isin << (15 - ls));
  return (ls - lc) * (1 << 11) + FracMul16(isin, FracMul16(isin, -2597) + 7932) -
         FracMul16(icos, FracMul16(icos, -2597) + 7932);
}

// Number of steps the split angle is coded in; 1 means that no angle is sent. The share per degree
// of freedom is limited by what the budget leaves after pulseCap and four bits, and by eight bits.
int celtComputeQN(int N, int b, int offset, int pulseCap, bool stereo) {
  int N2 = 2 * N - 1;
  if (stereo && N == 2) N2--;
  int qb = Div(b + N2 * offset, N2);
  qb = std::min(b - pulseCap - (4 << kBitRes), qb);
  qb = std::min(8 << kBitRes, qb);
  if (qb < (1 << kBitRes >> 1)) return 1;
  int qn = celtExp2Table8[qb & 7] >> (14 - (qb >> kBitRes));
  // Rounded up to an even number (5 becomes 6), so that the equal split qn / 2 is itself a step;
  // computeTheta builds its probabilities around that middle.
  return (qn + 1) >> 1 << 1;
}

// Finds the q whose cost is nearest to b, the lower one on a tie. Costs are stored less one, hence
// b--; q = 0 has no stored cost and counts as -1, so a budget of 0 matches it exactly.
int celtBits2Pulses(int band, int LM, int b) {
  const uint8_t* cache = CacheRow(band, LM);
  int lo = 0, hi = cache[0];
  b--;
  for (int i = 0; i < 6; i++) {
    int mid = (lo + hi + 1) >> 1;
    if (int(cache[mid]) >= b)
      hi = mid;
    else
      lo = mid;
  }
  return b - (lo == 0 ? -1 : int(cache[lo])) <= int(cache[hi]) - b ? lo : hi;
}

// Turns codeword i into N signed pulses whose magnitudes add up to K, and returns their sum of
// squares. N must be at least 2 and i below U(N, K) + U(N, K + 1).
float celtDecodePulsesIndex(int* iy, int N, int K, uint32_t i) {
  // One coefficient per step: its magnitude is the number of pulses the
  // remaining index cannot place in the n - 1 dimensions after it.
  // Sum of squares in integers: it is at most K^2, far below 2^24, where
  // every partial sum in single precision is exact, so the result is the
  // same float without a chain of float additions.
  int yy = 0;
  // n and k are the dimensions and pulses still to be placed; every step lowers n by one and k by
  // the magnitude it emits.
  int n = N, k = K;
  // Every U(n, k) looked up below has min(n, k) <= min(N, K + 1) and
  // max(n, k) <= max(N, K + 1): one check of that corner covers them all.
  if (N > 2) {
    const int lo = std::min(N, K + 1), hi = std::max(N, K + 1);
    Check(K >= 0 && lo < 15 && celtPVQRow[lo] + hi < int(std::size(celtPVQU)),
          "codebook PVQ hors table");
  }
  auto emit = [&](int v) {
    *iy++ = v;
    yy += v * v;
  };
  // U(a, b) for a <= b is row(a)[b]: each step below knows which of its
  // arguments is the smaller one.
  auto row = [](int a) { return celtPVQU + celtPVQRow[a]; };
  while (n > 2) {
    // The indices from U(n, k + 1) on code a negative value, reduced by it;
    // the magnitude is then how far k must fall for U(n, k) to reach the
    // index (0 for an index in [U(n, k), U(n, k + 1)) when k < n).
    const int k0 = k;
    uint32_t p;
    int s;
    // With k >= n the values for k and k + 1 lie in the single row n. Otherwise the row changes
    // with k and n is the column.
    if (k >= n) {
      const uint32_t* un = row(n);
      p = un[k + 1];
      s = -int(i >= p);
      // s is 0 or -1, so the mask subtracts p for a negative coefficient and nothing for a
      // positive one, without a branch.
      i -= p & uint32_t(s);
      // The index lies below U(n, n), so the search ends under k = n, where k becomes the smaller
      // argument and selects the row. It stops at k = 0 at the latest, as U(0, n) is 0.
      if (un[n] > i) {
        k = n;
        do p = row(--k)[n];
        while (p > i);
      } else {
        // As below (k < n): the first three steps counted without a branch,
        // U(n, n) <= i being their floor.
        auto above = [&](int kk) { return int(un[std::max(kk, n)] > i); };
        k -= above(k) + above(k - 1) + above(k - 2);
        for (p = un[k]; p > i; p = un[k]) k--;
      }
    } else {
      p = row(k + 1)[n];
      s = -int(i >= p);
      i -= p & uint32_t(s);
      // The magnitude is mostly 0, 1 or 2: those steps of the search are
      // counted without a branch (U(k, n) grows with k, and U(0, n) = 0), a
      // loop of unpredictable length being slower than the three lookups.
      auto above = [&](int kk) { return int(row(std::max(kk, 0))[n] > i); };
      k -= above(k) + above(k - 1) + above(k - 2);
      // Continues where a magnitude exceeds three and, in any case, loads p = U(k, n) for the
      // final k, which is subtracted from the index below.
      for (p = row(k)[n]; p > i; p = row(k)[n]) k--;
    }
    i -= p;
    // (v + s) ^ s is v for s = 0 and -v for s = -1.
    emit((k0 - k + s) ^ s);
    n--;
  }
  // Two dimensions need no table, since U(2, k + 1) is 2k + 1. With k = 1 the indices 0, 1, 2 and
  // 3 decode to (1, 0), (0, 1), (0, -1) and (-1, 0).
  uint32_t p = uint32_t(2 * k + 1);
  int s = -int(i >= p);
  i -= p & uint32_t(s);
  int k0 = k;
  k = int((i + 1) >> 1);
  if (k) i -= uint32_t(2 * k - 1);
  emit((k0 - k + s) ^ s);
  s = -int(i);
  emit((k + s) ^ s);
  return float(yy);
}

float celtDecodePulses(int* iy, int N, int K, opusRange& dec) {
  // v is the codebook size, the number of vectors with K pulses in N dimensions; dec.uint is given
  // it as the range of the index.
  uint32_t v = PVQU(N, K) + PVQU(N, K + 1);
  return celtDecodePulsesIndex(iy, N, K, dec.uint(v));
}

namespace {

// Rotates the pairs (x[i], x[i + stride]) in place, first upwards and then downwards, so each
// rotation works on results of earlier ones and a single pulse spreads over its neighbours. The
// order of the passes is part of the result.
void ExpRotation1(float* X, int len, int stride, float c, float s) {
  float ms = -s;
  float* x = X;
  for (int i = 0; i < len - stride; i++) {
    float x1 = x[0], x2 = x[stride];
    x[stride] = c * x2 + s * x1;
    *x++ = c * x1 + ms * x2;
  }
  x = &X[len - 2 * stride - 1];
  for (int i = len - 2 * stride - 1; i >= 0; i--) {
    float x1 = x[0], x2 = x[stride];
    x[stride] = c * x2 + s * x1;
    *x-- = c * x1 + ms * x2;
  }
}

}  // namespace

// A positive dir applies the spreading and a negative one undoes it, with the passes in reverse
// order and the sines negated. Vectors with many pulses (2K >= len) are left alone, as is spread
// 0.
void celtExpRotation(float* X, int len, int dir, int stride, int K, int spread) {
  static constexpr int kFactor[3] = {15, 10, 5};
  if (2 * K >= len || spread == 0) return;
  int factor = kFactor[spread - 1];
  // More pulses or a larger factor give a smaller angle. For len = 16, K = 2 and spread 2 the
  // factor is 10, gain 0.444 and theta 0.099, about 8.9 degrees.
  float gain = (1.f * float(len)) / float(len + factor * K);
  float theta = 0.5f * (gain * gain);
  constexpr float kHalfPi = 0.5f * 3.141592653f;
  float c = float(std::cos(double(kHalfPi * theta)));
  float s = float(std::cos(double(kHalfPi * (1.f - theta))));
  // Second distance, close to the square root of the block length: len = 16 with stride 1 ends at
  // 4. It stays 0 for blocks under eight coefficients, which get the adjacent pass alone.
  int stride2 = 0;
  if (len >= 8 * stride) {
    stride2 = 1;
    while ((stride2 * stride2 + stride2) * stride + (stride >> 2) < len) stride2++;
  }
  // From here len is the length of one block. Blocks are rotated separately, so an empty one stays
  // empty and the mask algUnquant takes from the pulses remains valid.
  len /= stride;
  for (int i = 0; i < stride; i++) {
    if (dir < 0) {
      if (stride2) ExpRotation1(X + i * len, len, stride2, s, c);
      ExpRotation1(X + i * len, len, 1, c, s);
    } else {
      ExpRotation1(X + i * len, len, 1, c, -s);
      if (stride2) ExpRotation1(X + i * len, len, stride2, s, -c);
    }
  }
}

// Replaces neighbouring pairs in each of the stride interleaved sequences by their scaled sum and
// difference. The factor 1/sqrt(2) preserves the energy and makes a second call undo the first.
void celtHaar1(float* X, int N0, int stride) {
  N0 >>= 1;
  for (int i = 0; i < stride; i++) {
    for (int j = 0; j < N0; j++) {
      float a = 0.70710678f * X[stride * 2 * j + i];
      float b = 0.70710678f * X[stride * (2 * j + 1) + i];
      X[stride * 2 * j + i] = a + b;
      X[stride * (2 * j + 1) + i] = a - b;
    }
  }
}

// Turns mid and side into left (X) and right (Y), each of unit norm. X must come in with unit norm
// and Y already scaled by the side gain; mid is applied here.
void celtStereoMerge(float* X, float* Y, float mid, int N) {
  float xp = 0, side = 0;
  // One loop, so that the two sums' chains of additions overlap.
  for (int j = 0; j < N; j++) {
    xp += Y[j] * X[j];
    side += Y[j] * Y[j];
  }
  xp = mid * xp;
  float mid2 = mid;
  // Squared norms of mid * X - Y and mid * X + Y, expanded so that the one pass above supplies
  // every sum.
  float El = mid2 * mid2 + side - 2 * xp;
  float Er = mid2 * mid2 + side + 2 * xp;
  // With almost no energy in a channel the reciprocal root would blow up rounding errors, so both
  // channels take X.
  if (Er < 6e-4f || El < 6e-4f) {
    for (int j = 0; j < N; j++) Y[j] = X[j];
    return;
  }
  float lgain = 1.f / std::sqrt(El);
  float rgain = 1.f / std::sqrt(Er);
  for (int j = 0; j < N; j++) {
    float l = mid * X[j], r = Y[j];
    X[j] = lgain * (l - r);
    Y[j] = rgain * (l + r);
  }
}

// Gathers coefficients interleaved by block (X[j * stride + i]) into contiguous blocks, which
// quantPartition can then halve in time. interleaveHadamard with the same arguments is the exact
// inverse.
void celtBandDec::deinterleaveHadamard(float* X, int N0, int stride, bool hadamard) {
  int N = N0 * stride;
  Check(N <= int(tmp.size()), "bande trop large");
  if (hadamard) {
    // The orders for strides 2, 4, 8 and 16 lie end to end, starting at 0, 2, 6 and 14, hence
    // stride - 2 and the limit of 30 entries.
    const int16_t* order = &At(celtOrderyTable, stride - 2);
    Check(stride - 2 + stride <= 30, "ordre de Hadamard hors table");
    for (int i = 0; i < stride; i++)
      for (int j = 0; j < N0; j++) tmp[size_t(order[i] * N0 + j)] = X[j * stride + i];
  } else {
    for (int i = 0; i < stride; i++)
      for (int j = 0; j < N0; j++) tmp[size_t(i * N0 + j)] = X[j * stride + i];
  }
  for (int j = 0; j < N; j++) X[j] = tmp[size_t(j)];
}

void celtBandDec::interleaveHadamard(float* X, int N0, int stride, bool hadamard) {
  int N = N0 * stride;
  Check(N <= int(tmp.size()), "bande trop large");
  if (hadamard) {
    const int16_t* order = &At(celtOrderyTable, stride - 2);
    Check(stride - 2 + stride <= 30, "ordre de Hadamard hors table");
    for (int i = 0; i < stride; i++)
      for (int j = 0; j < N0; j++) tmp[size_t(j * stride + i)] = X[order[i] * N0 + j];
  } else {
    for (int i = 0; i < stride; i++)
      for (int j = 0; j < N0; j++) tmp[size_t(j * stride + i)] = X[i * N0 + j];
  }
  for (int j = 0; j < N; j++) X[j] = tmp[size_t(j)];
}

// A band of one coefficient has unit magnitude and needs just a sign. It costs a whole bit when
// that much remains; otherwise nothing is read and the sign is positive.
unsigned celtBandDec::quantBandN1(float* X, float* Y, float* foldOut) {
  float* x = X;
  for (int c = 0; c < (Y ? 2 : 1); c++) {
    int sign = 0;
    if (remainingBits >= 1 << kBitRes) {
      sign = int(dec->bits(1));
      remainingBits -= 1 << kBitRes;
    }
    x[0] = sign ? -1.f : 1.f;
    x = Y;
  }
  if (foldOut) foldOut[0] = X[0];
  return 1;
}

// Reads one codeword and scales it to the norm gain. K must be positive, because no pulses would
// make Ryy zero; quantPartition handles that case without calling here.
unsigned celtBandDec::algUnquant(float* X, int N, int K, int B, float gain) {
  Check(N <= int(iy.size()), "bande trop large");
  float Ryy = celtDecodePulses(iy.data(), N, K, *dec);
  float g = (1.f / std::sqrt(Ryy)) * gain;
  for (int j = 0; j < N; j++) X[j] = g * float(iy[size_t(j)]);
  celtExpRotation(X, N, -1, B, K, spread);
  if (B <= 1) return 1;
  int N0 = N / B;
  unsigned mask = 0;
  // Bit b is set when short block b received a pulse: pulses 0, 0, 1, 0 with B = 2 give mask 2.
  for (int b = 0; b < B; b++) {
    int any = 0;
    for (int j = 0; j < N0; j++) any |= iy[size_t(b * N0 + j)];
    mask |= unsigned(any != 0) << b;
  }
  return mask;
}

// Reads how the energy divides between two halves or between mid and side. It takes the cost from
// *b and clears fill bits of a half without energy, but leaves remainingBits to the caller, who
// subtracts qalloc.
celtBandDec::theta celtBandDec::computeTheta(int N, int* b, int B, int B0, int LM, bool stereo,
                                             int* fill) {
  theta th;
  int pulseCap = celtLogN400[i] + LM * (1 << kBitRes);
  int offset = (pulseCap >> 1) - (stereo && N == 2 ? 16 : 4);
  int qn = celtComputeQN(N, *b, offset, pulseCap, stereo);
  if (stereo && i >= intensity) qn = 1;
  int tell = dec->tellFrac();
  int itheta = 0;
  if (qn != 1) {
    if (stereo && N > 2) {
      // Steps up to the middle weigh 3 and those beyond weigh 1. With qn = 4, x0 is 2 and ft is
      // 11: steps 0 to 2 own three values each, steps 3 and 4 one each.
      int x0 = qn / 2;
      uint32_t ft = uint32_t(3 * (x0 + 1) + x0);
      uint32_t s = Div(dec->rng, ft);
      uint32_t v = dec->val / s + 1;
      int fs = int(ft - std::min(v, ft));
      int x = fs < 3 * (x0 + 1) ? fs / 3 : x0 + 1 + (fs - 3 * (x0 + 1));
      if (x <= x0)
        dec->update(uint32_t(3 * x), uint32_t(3 * x + 3), ft);
      else
        dec->update(uint32_t(x + 2 * x0 + 2), uint32_t(x + 2 * x0 + 3), ft);
      itheta = x;
    } else if (B0 > 1 || stereo) {
      itheta = int(dec->uint(uint32_t(qn + 1)));
    } else {
      // Triangular weights with the peak at the middle: qn = 4 gives 1, 2, 3, 2, 1 and ft = 9. The
      // integer root inverts the triangular running sum on either slope, so fm = 3 finds itheta =
      // 2 with fl = 3 and fs = 3.
      int h = qn >> 1;
      uint32_t ft = uint32_t((h + 1) * (h + 1));
      uint32_t s = Div(dec->rng, ft);
      uint32_t v = dec->val / s + 1;
      int fm = int(ft - std::min(v, ft));
      int fs, fl;
      if (fm < (h * (h + 1) >> 1)) {
        itheta = int(ISqrt32(8 * uint32_t(fm) + 1) - 1) >> 1;
        fs = itheta + 1;
        fl = itheta * (itheta + 1) >> 1;
      } else {
        itheta = int(2 * (qn + 1) - int(ISqrt32(8 * uint32_t(int(ft) - fm - 1) + 1))) >> 1;
        fs = qn + 1 - itheta;
        fl = int(ft) - ((qn + 1 - itheta) * (qn + 2 - itheta) >> 1);
      }
      dec->update(uint32_t(fl), uint32_t(fl + fs), ft);
    }
    itheta = int(uint32_t(itheta * 16384) / uint32_t(qn));
  } else if (stereo) {
    // The flag is read even when disableInv discards it; skipping the read would put the range
    // decoder out of step for the rest of the frame.
    if (*b > 2 << kBitRes && remainingBits > 2 << kBitRes) th.inv = dec->bitLogp(2);
    if (disableInv) th.inv = false;
    itheta = 0;
  }
  th.qalloc = dec->tellFrac() - tell;
  *b -= th.qalloc;
  // Everything goes to the first half. The low B bits of fill belong to it and the next B to the
  // other; the extreme delta makes the caller's bit split give it the whole budget.
  if (itheta == 0) {
    th.imid = 32767;
    th.iside = 0;
    *fill &= (1 << B) - 1;
    th.delta = -16384;
  } else if (itheta == 16384) {
    th.imid = 0;
    th.iside = 32767;
    *fill &= ((1 << B) - 1) << B;
    th.delta = 16384;
  } else {
    th.imid = celtBitexactCos(int16_t(itheta));
    th.iside = celtBitexactCos(int16_t(16384 - itheta));
    // Positive when the side is the louder part, which moves bits from mid to side in the callers.
    th.delta = FracMul16((N - 1) << 7, celtBitexactLog2tan(th.iside, th.imid));
  }
  th.itheta = itheta;
  return th;
}

// Decodes X recursively: as long as the budget exceeds the row's dearest codebook by more than a
// bit and a half, it halves the vector and shares out bits and gain. A leaf reads pulses, folds,
// makes noise or stays silent. Returns one bit per short block that has content.
unsigned celtBandDec::quantPartition(float* X, int N, int b, int B, float* source, int LM,
                                     float gain, int fill) {
  const uint8_t* cache = CacheRow(i, LM);
  int B0 = B;
  if (LM != -1 && b > cache[cache[0]] + 12 && N > 2) {
    N >>= 1;
    float* Y = X + N;
    LM -= 1;
    // A single block is halved in frequency, so both halves inherit its one fill bit: 1 becomes 3.
    if (B == 1) fill = (fill & 1) | (fill << 1);
    B = (B + 1) >> 1;
    theta th = computeTheta(N, &b, B, B0, LM, false, &fill);
    float mid = (1.f / 32768) * float(th.imid);
    float side = (1.f / 32768) * float(th.iside);
    int delta = th.delta;
    // For a split in time, moves some bits towards the quieter half. Angles 0 and 16384 have no
    // low bits and are excluded, one half being empty there.
    if (B0 > 1 && (th.itheta & 0x3fff)) {
      if (th.itheta > 8192)
        delta -= delta >> (4 - LM);
      else
        delta = std::min(0, delta + (N << kBitRes >> (5 - LM)));
    }
    int mbits = std::max(0, std::min(b, (b - delta) / 2));
    int sbits = b - mbits;
    remainingBits -= th.qalloc;
    float* source2 = source ? source + N : nullptr;
    int rebalance = remainingBits;
    unsigned cm;
    // The half with more bits goes first so that what it leaves can help the other. If it was
    // given 100 and used 60, 40 remain; beyond a reserve of 24, 16 are passed on. Nothing moves to
    // a half with zero gain.
    if (mbits >= sbits) {
      cm = quantPartition(X, N, mbits, B, source, LM, gain * mid, fill);
      rebalance = mbits - (rebalance - remainingBits);
      if (rebalance > 3 << kBitRes && th.itheta != 0) sbits += rebalance - (3 << kBitRes);
      cm |= quantPartition(Y, N, sbits, B, source2, LM, gain * side, fill >> B) << (B0 >> 1);
    } else {
      cm = quantPartition(Y, N, sbits, B, source2, LM, gain * side, fill >> B) << (B0 >> 1);
      rebalance = sbits - (rebalance - remainingBits);
      if (rebalance > 3 << kBitRes && th.itheta != 16384) mbits += rebalance - (3 << kBitRes);
      cm |= quantPartition(X, N, mbits, B, source, LM, gain * mid, fill);
    }
    return cm;
  }
  int q = celtBits2Pulses(i, LM, b);
  auto cost = [&](int pq) { return pq == 0 ? 0 : int(cache[pq]) + 1; };
  int currBits = cost(q);
  remainingBits -= currBits;
  // The nearest q may cost more than is left, so pulses are given up until the budget holds; q = 0
  // costs nothing and ends the loop.
  while (remainingBits < 0 && q > 0) {
    remainingBits += currBits;
    q--;
    currBits = cost(q);
    remainingBits -= currBits;
  }
  if (q != 0) return algUnquant(X, N, PulsesOfQ(q), B, gain);
  unsigned cmMask = (1u << B) - 1;
  fill &= int(cmMask);
  // Nothing to fold from in these blocks: the result is silence with mask 0, which antiCollapse
  // may later replace.
  if (!fill) {
    for (int j = 0; j < N; j++) X[j] = 0;
    return 0;
  }
  unsigned cm;
  if (!source) {
    for (int j = 0; j < N; j++) {
      seed = LCG(seed);
      X[j] = float(int32_t(seed) >> 20);
    }
    cm = cmMask;
  } else {
    for (int j = 0; j < N; j++) {
      seed = LCG(seed);
      // Fold data averages about 1 in size (quantBand scales it so), which puts this dither some
      // 48 dB lower. It also gives a stretch of zeros a norm to scale.
      float t = (seed & 0x8000) ? 1.f / 256 : -1.f / 256;
      X[j] = source[j] + t;
    }
    // Blocks whose source was empty remain marked empty, although they now hold dither.
    cm = unsigned(fill);
  }
  Renormalise(X, N, gain);
  return cm;
}

// Changes the time-frequency resolution around quantPartition: positive tfChange merges short
// blocks, negative divides them. The source goes through the same steps as the band, and
// afterwards X and the mask are taken back in reverse order.
unsigned celtBandDec::quantBand(float* X, int N, int b, int B, float* source, int LM,
                                float* foldOut, float gain, float* scratch, int fill) {
  int N0 = N, NB = N, B0 = B, timeDivide = 0, recombine = 0;
  bool longBlocks = B0 == 1;
  int tf = tfChange;
  NB = Div(NB, B);
  if (N == 1) return quantBandN1(X, nullptr, foldOut);
  if (tf > 0) recombine = tf;
  // The steps below overwrite the source, which later bands may still fold from, so they work on a
  // copy. The last band has no scratch and may spoil the original.
  if (scratch && source && (recombine || ((NB & 1) == 0 && tf < 0) || B0 > 1)) {
    for (int j = 0; j < N; j++) scratch[j] = source[j];
    source = scratch;
  }
  for (int k = 0; k < recombine; k++) {
    if (source) celtHaar1(source, N >> k, 1 << k);
    fill = celtBitInterleave[fill & 0xF] | celtBitInterleave[(fill >> 4) & 0xF] << 2;
  }
  B >>= recombine;
  NB <<= recombine;
  // With B = 1, NB = 8 and tf = -2 this ends at B = 4 and NB = 2; an odd block length stops it
  // early. New blocks inherit the fill bits of the block they came from.
  while ((NB & 1) == 0 && tf < 0) {
    if (source) celtHaar1(source, NB, B);
    fill |= fill << B;
    B <<= 1;
    NB >>= 1;
    timeDivide++;
    tf++;
  }
  B0 = B;
  int NB0 = NB;
  if (B0 > 1 && source) deinterleaveHadamard(source, NB >> recombine, B0 << recombine, longBlocks);
  unsigned cm = quantPartition(X, N, b, B, source, LM, gain, fill);
  if (B0 > 1) interleaveHadamard(X, NB >> recombine, B0 << recombine, longBlocks);
  NB = NB0;
  B = B0;
  for (int k = 0; k < timeDivide; k++) {
    B >>= 1;
    NB <<= 1;
    cm |= cm >> B;
    celtHaar1(X, NB, B);
  }
  for (int k = 0; k < recombine; k++) {
    cm = At(celtBitDeinterleave, cm);
    celtHaar1(X, N0 >> k, 1 << k);
  }
  B <<= recombine;
  // Scaled by sqrt(N0) so that fold data has a mean square of 1 whatever the width of its band.
  if (foldOut) {
    float n = float(std::sqrt(double(N0)));
    for (int j = 0; j < N0; j++) foldOut[j] = n * X[j];
  }
  return cm & ((1u << B) - 1);
}

// Decodes a band of joint stereo as mid and side, then converts it to left and right. For N = 2
// the side is perpendicular to the mid, so one sign bit describes it; wider bands run quantBand
// twice and merge.
unsigned celtBandDec::quantBandStereo(float* X, float* Y, int N, int b, int B, float* source,
                                      int LM, float* foldOut, float* scratch, int fill) {
  if (N == 1) return quantBandN1(X, Y, foldOut);
  int origFill = fill;
  theta th = computeTheta(N, &b, B, B, LM, true, &fill);
  float mid = (1.f / 32768) * float(th.imid);
  float side = (1.f / 32768) * float(th.iside);
  unsigned cm;
  if (N == 2) {
    int sbits = (th.itheta != 0 && th.itheta != 16384) ? 1 << kBitRes : 0;
    int mbits = b - sbits;
    bool c = th.itheta > 8192;
    remainingBits -= th.qalloc + sbits;
    float* x2 = c ? Y : X;
    float* y2 = c ? X : Y;
    int sign = sbits ? int(dec->bits(1)) : 0;
    sign = 1 - 2 * sign;
    // Takes origFill because x2 may be the side, whose angle has made computeTheta clear the low
    // fill bits.
    cm = quantBand(x2, N, mbits, B, source, LM, foldOut, 1.f, scratch, origFill);
    y2[0] = float(-sign) * x2[1];
    y2[1] = float(sign) * x2[0];
    X[0] = mid * X[0];
    X[1] = mid * X[1];
    Y[0] = side * Y[0];
    Y[1] = side * Y[1];
    float t = X[0];
    X[0] = t - Y[0];
    Y[0] = t + Y[0];
    t = X[1];
    X[1] = t - Y[1];
    Y[1] = t + Y[1];
  } else {
    int mbits = std::max(0, std::min(b, (b - th.delta) / 2));
    int sbits = b - mbits;
    remainingBits -= th.qalloc;
    int rebalance = remainingBits;
    if (mbits >= sbits) {
      cm = quantBand(X, N, mbits, B, source, LM, foldOut, 1.f, scratch, fill);
      rebalance = mbits - (rebalance - remainingBits);
      if (rebalance > 3 << kBitRes && th.itheta != 0) sbits += rebalance - (3 << kBitRes);
      // The side has no source and leaves no fold data, so later bands fold from the mid. Its gain
      // is applied here, as celtStereoMerge expects.
      cm |= quantBand(Y, N, sbits, B, nullptr, LM, nullptr, side, nullptr, fill >> B);
    } else {
      cm = quantBand(Y, N, sbits, B, nullptr, LM, nullptr, side, nullptr, fill >> B);
      rebalance = sbits - (rebalance - remainingBits);
      if (rebalance > 3 << kBitRes && th.itheta != 16384) mbits += rebalance - (3 << kBitRes);
      cm |= quantBand(X, N, mbits, B, source, LM, foldOut, 1.f, scratch, fill);
    }
    celtStereoMerge(X, Y, mid, N);
  }
  if (th.inv)
    for (int j = 0; j < N; j++) Y[j] = -Y[j];
  return cm;
}

// Walks the bands upwards, giving each a budget, a stretch of lower spectrum to fold from and a
// fill mask, and records its collapse mask and fold data for the bands above. Bands must be
// decoded in this order, as each depends on the bits, noise seed and fold data left by its
// predecessors.
void celtDecoder::quantAllBands(int start, int end, float* X_, float* Y_, uint8_t* masks,
                                const int* pulses, bool transient, int spread, bool dualStereo,
                                int intensity, const int* tfRes, int total, int balance,
                                opusRange* dec, int LM, int codedBands) {
  const int M = 1 << LM;
  const int B = transient ? M : 1;
  const int normOffset = M * celtEBands[start];
  const int C = Y_ ? 2 : 1;
  bd.dec = dec;
  bd.i = 0;
  bd.intensity = intensity;
  bd.spread = spread;
  bd.tfChange = 0;
  bd.remainingBits = 0;
  bd.disableInv = disableInv;
  bd.seed = rng;
  float* norm1 = norm.data();
  float* norm2 = norm1 + M * celtEBands[kCeltBands - 1] - normOffset;
  // Borrows the place of the topmost band in X_, which is not decoded until the others are done;
  // the last band therefore gets no scratch.
  float* scratch = X_ + M * celtEBands[kCeltBands - 1];
  int lowbandOffset = 0;
  bool updateLowband = true;
  for (int i = start; i < end; i++) {
    bd.i = i;
    bool last = i == end - 1;
    float* X = X_ + M * celtEBands[i];
    float* Y = Y_ ? Y_ + M * celtEBands[i] : nullptr;
    int N = M * celtEBands[i + 1] - M * celtEBands[i];
    int tell = dec->tellFrac();
    // Together with the addition at the end of the loop, balance gathers what earlier bands were
    // allotted but did not use, or overspent.
    if (i != start) balance -= tell;
    int remaining = total - tell - 1;
    bd.remainingBits = remaining;
    int b = 0;
    if (i <= codedBands - 1) {
      // The surplus is spread over up to three bands: a balance of 30 gives this one 10, or all 30
      // if it is the last coded one.
      int currBalance = balance / std::min(3, codedBands - i);
      b = std::max(0, std::min(16383, std::min(remaining + 1, pulses[i] + currBalance)));
    }
    // Folding starts from the latest band with at least N coefficients below it and whose
    // predecessor got more than one bit per coefficient.
    if ((M * celtEBands[i] - N >= M * celtEBands[start] || i == start + 1) &&
        (updateLowband || lowbandOffset == 0))
      lowbandOffset = i;
    if (i == start + 1) {
      // Hybrid folding (RFC 8251): the second band may fold from below the
      // first, so the first band's fold data is extended down to it.
      int n1 = M * (celtEBands[start + 1] - celtEBands[start]);
      int n2 = M * (celtEBands[start + 2] - celtEBands[start + 1]);
      // With n1 = 8 and n2 = 12, entries 4 to 7 are repeated at 8 to 11; a second band no wider
      // than the first copies nothing.
      for (int j = 0; j < n2 - n1; j++) norm1[n1 + j] = norm1[2 * n1 - n2 + j];
      if (dualStereo)
        for (int j = 0; j < n2 - n1; j++) norm2[n1 + j] = norm2[2 * n1 - n2 + j];
    }
    bd.tfChange = tfRes[i];
    float* bandScratch = last ? nullptr : scratch;
    int effectiveLowband = -1;
    unsigned xcm, ycm;
    if (lowbandOffset != 0 && (spread != kSpreadAggressive || B > 1 || bd.tfChange < 0)) {
      effectiveLowband = std::max(0, M * celtEBands[lowbandOffset] - normOffset - N);
      int foldStart = lowbandOffset;
      while (M * celtEBands[--foldStart] > effectiveLowband + normOffset) {
      }
      int foldEnd = lowbandOffset - 1;
      while (++foldEnd < i && M * celtEBands[foldEnd] < effectiveLowband + normOffset + N) {
      }
      // Joins the masks of the bands the source stretch touches, so a block counts as filled if
      // one of them had content there.
      xcm = ycm = 0;
      int f = foldStart;
      do {
        xcm |= masks[f * C + 0];
        ycm |= masks[f * C + C - 1];
      } while (++f < foldEnd);
    } else {
      xcm = ycm = (1u << B) - 1;
    }
    // Joint coding starts at this band and keeps one fold history, so the two channels' histories
    // are averaged into the first.
    if (dualStereo && i == intensity) {
      dualStereo = false;
      for (int j = 0; j < M * celtEBands[i] - normOffset; j++)
        norm1[j] = 0.5f * (norm1[j] + norm2[j]);
    }
    float* foldOut1 = last ? nullptr : norm1 + M * celtEBands[i] - normOffset;
    float* src1 = effectiveLowband != -1 ? norm1 + effectiveLowband : nullptr;
    if (dualStereo) {
      float* foldOut2 = last ? nullptr : norm2 + M * celtEBands[i] - normOffset;
      float* src2 = effectiveLowband != -1 ? norm2 + effectiveLowband : nullptr;
      xcm = bd.quantBand(X, N, b / 2, B, src1, LM, foldOut1, 1.f, bandScratch, int(xcm));
      ycm = bd.quantBand(Y, N, b / 2, B, src2, LM, foldOut2, 1.f, bandScratch, int(ycm));
    } else {
      if (Y)
        xcm = bd.quantBandStereo(X, Y, N, b, B, src1, LM, foldOut1, bandScratch, int(xcm | ycm));
      else
        xcm = bd.quantBand(X, N, b, B, src1, LM, foldOut1, 1.f, bandScratch, int(xcm | ycm));
      ycm = xcm;
    }
    masks[i * C + 0] = uint8_t(xcm);
    masks[i * C + C - 1] = uint8_t(ycm);
    balance += pulses[i] + tell;
    updateLowband = b > (N << kBitRes);
  }
  // The noise sequence continues into the next call instead of starting again.
  rng = bd.seed;
}

// Puts low noise into short blocks whose mask bit is clear, so that a transient frame has no
// holes. The level depends on the bits spent and on the energy of earlier frames; seed is a copy,
// so the caller's value does not advance.
void celtDecoder::antiCollapse(float* X_, const uint8_t* masks, int LM, int C, int size, int start,
                               int end, const int* pulses, uint32_t seed) {
  for (int i = start; i < end; i++) {
    int N0 = celtEBands[i + 1] - celtEBands[i];
    int depth = int(uint32_t(1 + pulses[i]) / uint32_t(N0)) >> LM;
    // Half of 2^(-depth / 8): the better a band was coded, the lower the noise limit.
    float thresh = 0.5f * float(std::exp(0.6931471805599453094 * double(-0.125f * float(depth))));
    float sqrt1 = 1.f / float(std::sqrt(double(N0 << LM)));
    for (int c = 0; c < C; c++) {
      float prev1 = oldLogE[size_t(c * kCeltBands + i)];
      float prev2 = oldLogE2[size_t(c * kCeltBands + i)];
      // A mono frame is compared with the louder of the two stored channels.
      if (C == 1) {
        prev1 = std::max(prev1, oldLogE[size_t(kCeltBands + i)]);
        prev2 = std::max(prev2, oldLogE2[size_t(kCeltBands + i)]);
      }
      float Ediff = oldBandE[size_t(c * kCeltBands + i)] - std::min(prev1, prev2);
      Ediff = std::max(0.f, Ediff);
      // The further the band has risen above the quieter of the two earlier energies, the weaker
      // the noise. Without a rise r is 2 and the threshold decides.
      float r = 2.f * float(std::exp(0.6931471805599453094 * double(-Ediff)));
      if (LM == 3) r *= 1.41421356f;
      r = std::min(thresh, r);
      r = r * sqrt1;
      float* X = X_ + c * size + (celtEBands[i] << LM);
      bool renormalize = false;
      for (int k = 0; k < 1 << LM; k++) {
        if (!(masks[i * C + c] & 1 << k)) {
          for (int j = 0; j < N0; j++) {
            seed = LCG(seed);
            X[(j << LM) + k] = (seed & 0x8000) ? r : -r;
          }
          renormalize = true;
        }
      }
      // Noise added energy, so the band is brought back to unit norm; bands left untouched keep
      // their exact values.
      if (renormalize) Renormalise(X, N0 << LM, 1.f);
    }
  }
}

}  // namespace sumbra::decode
