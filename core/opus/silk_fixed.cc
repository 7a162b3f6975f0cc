// Fixed-point and LPC functions of the SILK layer.
#include "core/opus/silk_fixed.h"

#include <bit>
#include <cstdlib>

#include "core/opus/silk_tables.h"

namespace sumbra::decode {

namespace {

// Leading zeros of |x| minus one: how far x can move left keeping its sign.
int headroom(int32_t x) {
  uint32_t m = x < 0 ? 0u - uint32_t(x) : uint32_t(x);
  return (m == 0 ? 32 : __builtin_clz(m)) - 1;
}

}  // namespace

int32_t silkSqrtApprox(int32_t x) {
  if (x <= 0) return 0;
  int lz = silkCLZ(x);
  int32_t frac = int32_t(std::rotr(uint32_t(x), 24 - lz) & 127);
  int32_t y = (lz & 1) ? 32768 : 46214;
  y >>= lz >> 1;
  return silkSMLAWB(y, y, 213 * frac);
}

int32_t div32varQ(int32_t a, int32_t b, int q) {
  int ha = headroom(a), hb = headroom(b);
  int32_t an = silkShl(a, ha), bn = silkShl(b, hb);
  int32_t inv = ((1 << 29) - 1) / (bn >> 16);
  int32_t r = silkSMULWB(an, inv);
  an = silkSub(an, silkShl(silkMulShift(bn, r, 32), 3));
  r = silkSMLAWB(r, an, inv);
  int s = 29 + ha - hb - q;
  if (s < 0) return silkShlSat(r, -s);
  if (s < 32) return r >> s;
  return 0;
}

int32_t inverse32varQ(int32_t b, int q) {
  int hb = headroom(b);
  int32_t bn = silkShl(b, hb);
  int32_t inv = ((1 << 29) - 1) / (bn >> 16);
  int32_t r = silkShl(inv, 16);
  int32_t err = silkShl(silkSub(1 << 29, silkSMULWB(bn, inv)), 3);
  r = silkAdd(r, silkSMULWW(err, inv));
  int s = 61 - hb - q;
  if (s <= 0) return silkShlSat(r, -s);
  if (s < 32) return r >> s;
  return 0;
}

int32_t silkLog2Lin(int32_t x) {
  if (x < 0) return 0;
  if (x >= 3967) return INT32_MAX;
  int32_t y = 1 << (x >> 7);
  int32_t f = x & 127;
  int32_t t = silkSMLAWB(f, f * (128 - f), -174);
  if (x < 2048) return y + ((y * t) >> 7);
  return y + (y >> 7) * t;
}

silkEnergy silkSumSqrShift(std::span<const int16_t> x) {
  int len = int(x.size());
  int shift = 31 - silkCLZ(len);
  auto pass = [&](uint32_t start, int s) {
    uint32_t nrg = start;
    int i = 0;
    for (; i < len - 1; i += 2) {
      uint32_t t =
          uint32_t(x[size_t(i)] * x[size_t(i)]) + uint32_t(x[size_t(i) + 1] * x[size_t(i) + 1]);
      nrg += t >> s;
    }
    if (i < len) nrg += uint32_t(x[size_t(i)] * x[size_t(i)]) >> s;
    return nrg;
  };
  uint32_t nrg = pass(uint32_t(len), shift);
  shift = std::max(0, shift + 3 - silkCLZ(int32_t(nrg)));
  nrg = pass(0, shift);
  return {int32_t(nrg), shift};
}

void silkNLSFStabilize(std::span<int16_t> nlsf, std::span<const int16_t> deltaMin) {
  int d = int(nlsf.size());
  for (int loop = 0; loop < 20; loop++) {
    int32_t minDiff = nlsf[0] - deltaMin[0];
    int at = 0;
    for (int i = 1; i < d; i++) {
      int32_t diff = nlsf[size_t(i)] - (nlsf[size_t(i) - 1] + deltaMin[size_t(i)]);
      if (diff < minDiff) minDiff = diff, at = i;
    }
    int32_t last = 32768 - (nlsf[size_t(d) - 1] + deltaMin[size_t(d)]);
    if (last < minDiff) minDiff = last, at = d;
    if (minDiff >= 0) return;
    if (at == 0) {
      nlsf[0] = deltaMin[0];
    } else if (at == d) {
      nlsf[size_t(d) - 1] = int16_t(32768 - deltaMin[size_t(d)]);
    } else {
      int32_t lo = 0;
      for (int k = 0; k < at; k++) lo += deltaMin[size_t(k)];
      lo += deltaMin[size_t(at)] >> 1;
      int32_t hi = 32768;
      for (int k = d; k > at; k--) hi -= deltaMin[size_t(k)];
      hi -= deltaMin[size_t(at)] >> 1;
      int32_t c = silkRnd(int32_t(nlsf[size_t(at) - 1]) + nlsf[size_t(at)], 1);
      if (lo > hi)
        c = c > lo ? lo : (c < hi ? hi : c);
      else
        c = c > hi ? hi : (c < lo ? lo : c);
      nlsf[size_t(at) - 1] = int16_t(c - (deltaMin[size_t(at)] >> 1));
      nlsf[size_t(at)] = int16_t(nlsf[size_t(at) - 1] + deltaMin[size_t(at)]);
    }
  }
  // No convergence: sort, then push the values apart from both ends.
  for (int i = 1; i < d; i++) {
    int16_t v = nlsf[size_t(i)];
    int j = i - 1;
    for (; j >= 0 && v < nlsf[size_t(j)]; j--) nlsf[size_t(j) + 1] = nlsf[size_t(j)];
    nlsf[size_t(j + 1)] = v;
  }
  nlsf[0] = std::max(nlsf[0], deltaMin[0]);
  for (int i = 1; i < d; i++)
    nlsf[size_t(i)] = int16_t(
        std::max<int32_t>(nlsf[size_t(i)], silkSat16(nlsf[size_t(i) - 1] + deltaMin[size_t(i)])));
  nlsf[size_t(d) - 1] =
      int16_t(std::min<int32_t>(nlsf[size_t(d) - 1], 32768 - deltaMin[size_t(d)]));
  for (int i = d - 2; i >= 0; i--)
    nlsf[size_t(i)] =
        int16_t(std::min<int32_t>(nlsf[size_t(i)], nlsf[size_t(i) + 1] - deltaMin[size_t(i) + 1]));
}

void silkNLSF2AFindPoly(int32_t* out, const int32_t* cLSF, int dd) {
  out[0] = 65536;
  out[1] = -cLSF[0];
  for (int k = 1; k < dd; k++) {
    int32_t f = cLSF[2 * k];
    out[k + 1] = silkSub(silkShl(out[k - 1], 1), int32_t(silkRnd64(int64_t(f) * out[k], 16)));
    for (int n = k; n > 1; n--)
      out[n] =
          silkAdd(out[n], silkSub(out[n - 2], int32_t(silkRnd64(int64_t(f) * out[n - 1], 16))));
    out[1] = silkSub(out[1], f);
  }
}

void silkBWExpander(std::span<int16_t> a, int32_t chirpQ16) {
  int32_t cm1 = chirpQ16 - 65536;
  size_t d = a.size();
  for (size_t i = 0; i + 1 < d; i++) {
    a[i] = int16_t(silkRnd(silkMul(chirpQ16, a[i]), 16));
    chirpQ16 += silkRnd(silkMul(chirpQ16, cm1), 16);
  }
  a[d - 1] = int16_t(silkRnd(silkMul(chirpQ16, a[d - 1]), 16));
}

void silkBWExpander32(std::span<int32_t> a, int32_t chirpQ16) {
  int32_t cm1 = chirpQ16 - 65536;
  size_t d = a.size();
  for (size_t i = 0; i + 1 < d; i++) {
    a[i] = silkSMULWW(chirpQ16, a[i]);
    chirpQ16 += silkRnd(silkMul(chirpQ16, cm1), 16);
  }
  a[d - 1] = silkSMULWW(chirpQ16, a[d - 1]);
}

void silkLPCFit(int16_t* aQ12, int32_t* aQ17, int qOut, int qIn, int order) {
  int shift = qIn - qOut;
  int i = 0;
  for (; i < 10; i++) {
    int32_t maxabs = 0;
    int idx = 0;
    for (int k = 0; k < order; k++) {
      int32_t v = aQ17[k] < 0 ? silkSub(0, aQ17[k]) : aQ17[k];
      if (v > maxabs) maxabs = v, idx = k;
    }
    maxabs = silkRnd(maxabs, shift);
    if (maxabs <= 32767) break;
    maxabs = std::min(maxabs, 163838);
    int32_t chirp = 65470 - ((maxabs - 32767) << 14) / ((maxabs * (idx + 1)) >> 2);
    silkBWExpander32({aQ17, size_t(order)}, chirp);
  }
  if (i == 10) {
    for (int k = 0; k < order; k++) {
      aQ12[k] = int16_t(silkSat16(silkRnd(aQ17[k], shift)));
      aQ17[k] = int32_t(aQ12[k]) << shift;
    }
  } else {
    for (int k = 0; k < order; k++) aQ12[k] = int16_t(silkRnd(aQ17[k], shift));
  }
}

void silkNLSF2A(int16_t* aQ12, const int16_t* nlsf, int order) {
  const uint8_t* ordering = order == 16 ? silkNLSF2AOrdering16 : silkNLSF2AOrdering10;
  int32_t cosLSF[16];
  for (int k = 0; k < order; k++) {
    int i = nlsf[k] >> 8, f = nlsf[k] & 255;
    int32_t c = silk_LSFCosTab_FIX_Q12[i];
    int32_t delta = silk_LSFCosTab_FIX_Q12[i + 1] - c;
    cosLSF[ordering[k]] = silkRnd((c << 8) + delta * f, 4);
  }
  int dd = order / 2;
  int32_t p[9], q[9];
  silkNLSF2AFindPoly(p, &cosLSF[0], dd);
  silkNLSF2AFindPoly(q, &cosLSF[1], dd);
  int32_t a[16];
  for (int k = 0; k < dd; k++) {
    int32_t pt = silkAdd(p[k + 1], p[k]);
    int32_t qt = silkSub(q[k + 1], q[k]);
    a[k] = silkSub(silkSub(0, qt), pt);
    a[order - k - 1] = silkSub(qt, pt);
  }
  silkLPCFit(aQ12, a, 12, 17, order);
  for (int i = 0; i < 16 && silkLPCInversePredGain({aQ12, size_t(order)}) == 0; i++) {
    silkBWExpander32({a, size_t(order)}, 65536 - (2 << i));
    for (int k = 0; k < order; k++) aQ12[k] = int16_t(silkRnd(a[k], 5));
  }
}

int32_t silkLPCInversePredGain(std::span<const int16_t> aQ12) {
  constexpr int32_t kLimit = 16773022;  // 0.99975 in Q24
  constexpr int32_t kMinGain = 107374;  // 1/10^4 in Q30
  int d = int(aQ12.size());
  int32_t a[16];
  int32_t dc = 0;
  for (int k = 0; k < d; k++) {
    dc += aQ12[size_t(k)];
    a[k] = int32_t(aQ12[size_t(k)]) << 12;
  }
  if (dc >= 4096) return 0;
  int32_t invGain = 1 << 30;
  for (int k = d - 1; k >= 0; k--) {
    if (a[k] > kLimit || a[k] < -kLimit) return 0;
    int32_t rc = -(a[k] << 7);
    int32_t r1 = (1 << 30) - silkMulShift(rc, rc, 32);
    invGain = silkMulShift(invGain, r1, 32) << 2;
    if (invGain < kMinGain) return 0;
    if (k == 0) break;
    int m = 32 - silkCLZ(r1);
    int32_t r2 = inverse32varQ(r1, m + 30);
    for (int n = 0; n < (k + 1) >> 1; n++) {
      int32_t t1 = a[n], t2 = a[k - n - 1];
      int64_t v1 =
          silkRnd64(int64_t(silkSubSat32(t1, int32_t(silkRnd64(int64_t(t2) * rc, 31)))) * r2, m);
      if (v1 > INT32_MAX || v1 < INT32_MIN) return 0;
      int64_t v2 =
          silkRnd64(int64_t(silkSubSat32(t2, int32_t(silkRnd64(int64_t(t1) * rc, 31)))) * r2, m);
      if (v2 > INT32_MAX || v2 < INT32_MIN) return 0;
      a[n] = int32_t(v1);
      a[k - n - 1] = int32_t(v2);
    }
  }
  return invGain;
}

void silkLPCAnalysisFilter(int16_t* out, const int16_t* in, const int16_t* aQ12, int length,
                           int order) {
  for (int i = order; i < length; i++) {
    int32_t acc = 0;
    for (int j = 0; j < order; j++) acc = silkAdd(acc, int32_t(in[i - 1 - j]) * aQ12[j]);
    int32_t v = silkSub(silkShl(in[i], 12), acc);
    out[i] = int16_t(silkSat16(silkRnd(v, 12)));
  }
  for (int i = 0; i < order && i < length; i++) out[i] = 0;
}

}  // namespace sumbra::decode
