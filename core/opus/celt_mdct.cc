#include "core/opus/celt_mdct.h"

#include <cmath>
#include <numbers>

namespace sumbra::decode {
namespace {

celtStatic BuildTables() {
  celtStatic s;
  constexpr double kPi = std::numbers::pi;
  for (int i = 0; i < kCeltOverlap; i++) {
    double x = std::sin(0.5 * kPi * (i + 0.5) / kCeltOverlap);
    s.window[size_t(i)] = float(std::sin(0.5 * kPi * x * x));
  }
  size_t pos = 0;
  for (int shift = 0; shift < 4; shift++) {
    int L = 1920 >> shift;
    for (int i = 0; i < L / 2; i++) s.trig[pos++] = float(std::cos(2 * kPi * (i + 0.125) / L));
  }
  for (int shift = 0; shift < 4; shift++) {
    celtFFTPlan& p = s.plans[size_t(shift)];
    p.n = 480 >> shift;
    for (int k = 0; k < p.n; k++) {
      double a = -2 * kPi * k / p.n;
      p.tw[size_t(k)] = {float(std::cos(a)), float(std::sin(a))};
    }
    int left = p.n;
    for (int radix : {4, 2, 3, 5}) {
      while (left % radix == 0) {
        p.factors[size_t(p.nfactors++)] = radix;
        left /= radix;
      }
    }
  }
  return s;
}

// a x b formed in double precision and rounded once per part, so that the
// twiddle products do not depend on how the compiler schedules them.
inline celtCpx Mul(celtCpx a, celtCpx b) {
  double ar = a.r, ai = a.i, br = b.r, bi = b.i;
  return {float(ar * br - ai * bi), float(ar * bi + ai * br)};
}

// The butterflies of radices 3 and 5: a direct DFT of P points, with the
// loops unrolled for the radix. Its inputs live on this call's stack, since
// the plan is shared between threads. The input twiddle i q fstride stays
// below n; the DFT's own are the P-th roots of unity, (j q mod P) u with
// u = n / P.
template <int P>
void SmallDFT(celtCpx* out, const celtCpx* t, int m, int fstride) {
  const int u = m * fstride;
  for (int i = 0; i < m; i++) {
    celtCpx s[P];
    for (int q = 0; q < P; q++) s[q] = Mul(out[i + q * m], t[i * q * fstride]);
    for (int j = 0; j < P; j++) {
      celtCpx acc = s[0];
      for (int q = 1; q < P; q++) {
        celtCpx v = Mul(s[q], t[(j * q % P) * u]);
        acc.r += v.r;
        acc.i += v.i;
      }
      out[i + j * m] = acc;
    }
  }
}

}  // namespace

const celtStatic& celtTables() {
  static const celtStatic tables = BuildTables();
  return tables;
}

void celtFFTPlan::work(celtCpx* out, const celtCpx* in, int fstride, int level) const {
  int p = factors[size_t(level)];
  int len = n / fstride;  // the length of this level's output
  int m = len / p;
  if (m == 1) {
    for (int q = 0; q < p; q++) out[q] = in[q * fstride];
  } else {
    for (int q = 0; q < p; q++) work(out + q * m, in + q * fstride, fstride * p, level + 1);
  }
  const celtCpx* t = tw.data();
  switch (p) {
    case 2:
      for (int i = 0; i < m; i++) {
        celtCpx a = out[i];
        celtCpx b = Mul(out[i + m], t[fstride * i]);
        out[i] = {a.r + b.r, a.i + b.i};
        out[i + m] = {a.r - b.r, a.i - b.i};
      }
      break;
    case 4:
      for (int i = 0; i < m; i++) {
        celtCpx x0 = out[i];
        celtCpx t1 = Mul(out[i + m], t[fstride * i]);
        celtCpx t2 = Mul(out[i + 2 * m], t[2 * fstride * i]);
        celtCpx t3 = Mul(out[i + 3 * m], t[3 * fstride * i]);
        celtCpx s0 = {x0.r + t2.r, x0.i + t2.i}, d0 = {x0.r - t2.r, x0.i - t2.i};
        celtCpx s1 = {t1.r + t3.r, t1.i + t3.i}, d1 = {t1.r - t3.r, t1.i - t3.i};
        out[i] = {s0.r + s1.r, s0.i + s1.i};
        out[i + m] = {d0.r + d1.i, d0.i - d1.r};  // d0 - i d1
        out[i + 2 * m] = {s0.r - s1.r, s0.i - s1.i};
        out[i + 3 * m] = {d0.r - d1.i, d0.i + d1.r};  // d0 + i d1
      }
      break;
    case 3:
      SmallDFT<3>(out, t, m, fstride);
      break;
    default:
      SmallDFT<5>(out, t, m, fstride);
      break;
  }
}

void celtIMDCT(const float* in, int stride, float* out, int shift, int overlap, const float* window,
               celtCpx* work) {
  const celtStatic& tab = celtTables();
  const celtFFTPlan& plan = tab.plans[size_t(shift)];
  static constexpr int kTrigStart[4] = {0, 960, 1440, 1680};
  const float* t = tab.trig.data() + kTrigStart[shift];
  int n = plan.n, half = 2 * n;  // n = L/4, half = L/2
  celtCpx* z = work;
  celtCpx* f = work + n;
  for (int j = 0; j < n; j++) {
    float x1 = in[2 * j * stride], x2 = in[(half - 1 - 2 * j) * stride];
    z[j] = {t[j] * x1 - t[n + j] * x2, t[j] * x2 + t[n + j] * x1};
  }
  plan.work(f, z, 1, 0);
  float* o = out + overlap / 2;
  for (int k = 0; k < n; k++) {
    float re = f[k].r, im = f[k].i;
    o[2 * k] = im * t[k] + re * t[n + k];
    o[half - 1 - 2 * k] = im * t[n + k] - re * t[k];
  }
  for (int k = 0; k < overlap / 2; k++) {
    float x1 = out[overlap - 1 - k], x2 = out[k];
    float wa = window[overlap - 1 - k], wb = window[k];
    out[k] = wa * x2 - wb * x1;
    out[overlap - 1 - k] = wa * x1 + wb * x2;
  }
}

}  // namespace sumbra::decode
