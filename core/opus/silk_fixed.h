// Integer arithmetic of the SILK layer. SILK reproduces the reference
// decoder bit for bit, so the 32-bit wrap-around, the truncating 64-bit
// products and the rounding shifts are spelled out here once, as inline
// helpers, and every SILK file uses them. Signed overflow is undefined in
// C++, so wrapping operations go through uint32_t.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace sumbra::decode {

// 32-bit wrapping add, subtract and multiply.
inline int32_t silkAdd(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t silkSub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }
inline int32_t silkMul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }
// Left shift with wrap-around (shift counts 0 ... 31).
inline int32_t silkShl(int32_t a, int s) { return int32_t(uint32_t(a) << (s & 31)); }

// The low 16 bits of b, signed ("b as int16").
inline int32_t silkI16(int32_t b) { return int16_t(uint16_t(uint32_t(b))); }

// (a * b) >> s formed in 64 bits and truncated to 32.
inline int32_t silkMulShift(int32_t a, int32_t b, int s) { return int32_t((int64_t(a) * b) >> s); }
// (a * (b as int16)) >> 16: the workhorse of the filters.
inline int32_t silkSMULWB(int32_t a, int32_t b) { return int32_t((int64_t(a) * silkI16(b)) >> 16); }
// acc + (a * (b as int16)) >> 16, wrapping.
inline int32_t silkSMLAWB(int32_t acc, int32_t a, int32_t b) {
  return silkAdd(acc, silkSMULWB(a, b));
}
// (a * b) >> 16 with a full 32-bit b.
inline int32_t silkSMULWW(int32_t a, int32_t b) { return silkMulShift(a, b, 16); }

// rnd(x, s): a right shift by s >= 1 that rounds half up.
inline int32_t silkRnd(int32_t x, int s) {
  if (s == 1) return (x >> 1) + (x & 1);
  return ((x >> (s - 1)) + 1) >> 1;
}
inline int64_t silkRnd64(int64_t x, int s) {
  if (s == 1) return (x >> 1) + (x & 1);
  return ((x >> (s - 1)) + 1) >> 1;
}

inline int32_t silkSat16(int32_t x) { return std::clamp<int32_t>(x, -32768, 32767); }
inline int32_t silkSat32(int64_t x) {
  return int32_t(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
}
inline int32_t silkAddSat32(int32_t a, int32_t b) { return silkSat32(int64_t(a) + b); }
inline int32_t silkSubSat32(int32_t a, int32_t b) { return silkSat32(int64_t(a) - b); }
// Saturating shift left by 4: the operand clamped to -2^27 ... 2^27 - 1 first.
inline int32_t silkShlSat4(int32_t a) {
  return std::clamp<int32_t>(a, -(1 << 27), (1 << 27) - 1) * 16;
}
// Saturating left shift by s of a value (s within 0 ... 31).
inline int32_t silkShlSat(int32_t a, int s) {
  int32_t lo = INT32_MIN >> s, hi = INT32_MAX >> s;
  return int32_t(uint32_t(std::clamp(a, lo, hi)) << s);
}

// Leading zeros of a 32-bit value (32 for 0).
inline int silkCLZ(int32_t x) { return x == 0 ? 32 : __builtin_clz(uint32_t(x)); }

// The random generator of SILK.
inline int32_t silkRand(int32_t seed) { return silkAdd(907633515, silkMul(seed, 196314165)); }

// Fixed-point functions.
int32_t silkSqrtApprox(int32_t x);
int32_t div32varQ(int32_t a, int32_t b, int q);
int32_t inverse32varQ(int32_t b, int q);
int32_t silkLog2Lin(int32_t x);
struct silkEnergy {
  int32_t energy;
  int shift;
};
silkEnergy silkSumSqrShift(std::span<const int16_t> x);

// LPC-domain functions.
void silkNLSFStabilize(std::span<int16_t> nlsf, std::span<const int16_t> deltaMin);
void silkNLSF2A(int16_t* aQ12, const int16_t* nlsf, int order);
void silkNLSF2AFindPoly(int32_t* out, const int32_t* cLSF, int dd);
void silkLPCFit(int16_t* aQ12, int32_t* aQ17, int qOut, int qIn, int order);
void silkBWExpander(std::span<int16_t> a, int32_t chirpQ16);
void silkBWExpander32(std::span<int32_t> a, int32_t chirpQ16);
int32_t silkLPCInversePredGain(std::span<const int16_t> aQ12);
void silkLPCAnalysisFilter(int16_t* out, const int16_t* in, const int16_t* aQ12, int length,
                           int order);

}  // namespace sumbra::decode

namespace sumbra::decode {

// One step of the short-term synthesis filter: the prediction, Q10, of the
// sample after s[-1], s[-2], ... (Q14) by the Q12 coefficients a.
inline int32_t silkLPCPredictQ10(const int32_t* s, const int16_t* a, int order) {
  int32_t p = order >> 1;
  for (int j = 0; j < order; j++) p = silkSMLAWB(p, s[-1 - j], a[j]);
  return p;
}

}  // namespace sumbra::decode
