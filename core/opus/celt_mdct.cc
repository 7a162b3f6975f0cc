#include "core/opus/celt_mdct.h"

#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sumbra::decode {
namespace {

// The butterflies hold one complex value per register and form its twiddle
// products as pairs of doubles: SSE2 intrinsics on x86-64, the same
// operations on GCC's generic vectors elsewhere. Each operation rounds as its
// scalar form does, and this file is compiled without contraction, so both
// give the bits of the scalar transform (celt_mdct_test.cc compares them).
#if defined(__SSE2__)
using cpx = __m128;  // r and i in the two low lanes

inline cpx Load(const celtCpx& c) {
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&c)));
}

inline void Store(celtCpx& c, cpx v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&c), _mm_castps_si128(v));
}

// -i x = (x.i, -x.r).
inline cpx MinusI(cpx x) {
  return _mm_xor_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 2, 0, 1)), _mm_set_ps(0, 0, -0.f, 0));
}

// A value widened for its products: (r, i) and (i, r).
struct wideCpx {
  __m128d v, swapped;
};

inline wideCpx Widen(cpx x) {
  __m128d d = _mm_cvtps_pd(x);
  return {d, _mm_shuffle_pd(d, d, 1)};
}

// x w in double precision, rounded once per part: (xr r - xi i, xi r + xr i).
inline cpx Mul(const wideCpx& x, const celtWideTw& w) {
  return _mm_cvtpd_ps(
      _mm_add_pd(_mm_mul_pd(x.v, _mm_load_pd(w.re)), _mm_mul_pd(x.swapped, _mm_load_pd(w.im))));
}

// x w and x conj(w) from the same four products: (xr r + xi i, xi r - xr i)
// is the second.
inline void MulAndConj(const wideCpx& x, const celtWideTw& w, cpx* byW, cpx* byConj) {
  __m128d a = _mm_mul_pd(x.v, _mm_load_pd(w.re)), b = _mm_mul_pd(x.swapped, _mm_load_pd(w.im));
  *byW = _mm_cvtpd_ps(_mm_add_pd(a, b));
  *byConj = _mm_cvtpd_ps(_mm_sub_pd(a, b));
}
#else
// The same operations on GCC's generic vector types, which the compiler
// lowers to whatever the machine has.
typedef float cpx __attribute__((vector_size(8)));
typedef double doublePair __attribute__((vector_size(16)));

inline cpx Load(const celtCpx& c) {
  cpx v;
  std::memcpy(&v, &c, sizeof v);
  return v;
}

inline void Store(celtCpx& c, cpx v) { std::memcpy(&c, &v, sizeof v); }

inline cpx MinusI(cpx x) { return __builtin_shufflevector(x, -x, 1, 2); }

struct wideCpx {
  doublePair v, swapped;
};

inline wideCpx Widen(cpx x) {
  doublePair d = __builtin_convertvector(x, doublePair);
  return {d, __builtin_shufflevector(d, d, 1, 0)};
}

inline void Factors(const celtWideTw& w, doublePair* re, doublePair* im) {
  std::memcpy(re, w.re, sizeof *re);
  std::memcpy(im, w.im, sizeof *im);
}

inline cpx Mul(const wideCpx& x, const celtWideTw& w) {
  doublePair re, im;
  Factors(w, &re, &im);
  return __builtin_convertvector(x.v * re + x.swapped * im, cpx);
}

inline void MulAndConj(const wideCpx& x, const celtWideTw& w, cpx* byW, cpx* byConj) {
  doublePair re, im;
  Factors(w, &re, &im);
  doublePair a = x.v * re, b = x.swapped * im;
  *byW = __builtin_convertvector(a + b, cpx);
  *byConj = __builtin_convertvector(a - b, cpx);
}
#endif

// The rotations of the inverse MDCT work on four floats at a time through
// GCC's vector types (SSE2 on x86-64, scalar code elsewhere).
typedef float floatQuad __attribute__((vector_size(16)));

inline floatQuad Load4(const float* p) {
  floatQuad v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void Store4(float* p, floatQuad v) { std::memcpy(p, &v, sizeof v); }

inline floatQuad Reverse(floatQuad v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }

celtWideTw WideTw(celtCpx w) { return {{w.r, w.r}, {-double(w.i), w.i}}; }

// The 5- and 3-point DFTs of the radix-5 and radix-3 butterflies, on inputs
// already twiddled: y[j] = x[0] + sum over q of x[q] W^(jq mod P), the
// products widened and the sums taken in q order. The factors W^0 = 1 are
// left out: a product by 1 is the value itself. The table's W^(P-k) is
// exactly conj(W^k) (the rounded cosine and sine of mirrored angles), so
// each x[q] W^k gives x[q] W^(P-k) from the same products.
template <int P>
void SmallDFT(cpx* x, const celtWideTw* roots) {
  cpx prod[P][P];  // prod[q][k] = x[q] W^k
  cpx y0 = x[0];
  for (int q = 1; q < P; q++) {
    y0 += x[q];
    wideCpx w = Widen(x[q]);
    for (int k = 1; k <= P / 2; k++) MulAndConj(w, roots[k], &prod[q][k], &prod[q][P - k]);
  }
  for (int j = 1; j < P; j++) {
    cpx acc = x[0];
    for (int q = 1; q < P; q++) acc += prod[q][j * q % P];
    x[j] = acc;
  }
  x[0] = y0;
}

inline void Radix2(cpx* x) {
  cpx a = x[0];
  x[0] = a + x[1];
  x[1] = a - x[1];
}

inline void Radix4(cpx* x) {
  cpx s0 = x[0] + x[2], d0 = x[0] - x[2];
  cpx s1 = x[1] + x[3], d1 = x[1] - x[3];
  cpx d1j = MinusI(d1);
  x[0] = s0 + s1;
  x[1] = d0 + d1j;
  x[2] = s0 - s1;
  x[3] = d0 - d1j;
}

// Every butterfly of one stage: the P sub-transforms of m points in each
// block of P m, their points q >= 1 times the stage's twiddles, combined by
// `combine` in place.
template <int P, typename Combine>
void Stage(celtCpx* data, int n, int m, const celtWideTw* tw, Combine combine) {
  for (celtCpx* block = data; block < data + n; block += P * m) {
    const celtWideTw* t = tw;
    for (int i = 0; i < m; i++) {
      cpx x[P];
      x[0] = Load(block[i]);
      for (int q = 1; q < P; q++) x[q] = Mul(Widen(Load(block[i + q * m])), *t++);
      combine(x);
      for (int q = 0; q < P; q++) Store(block[i + q * m], x[q]);
    }
  }
}

// The order in which the recursion's leaves read the input: out[q] =
// in[q fstride] at the last level.
void LeafOrder(celtFFTPlan& p, int out, int in, int fstride, int level) {
  int f = p.factors[size_t(level)];
  int m = p.n / fstride / f;
  for (int q = 0; q < f; q++) {
    if (m == 1)
      p.order[size_t(out + q)] = int16_t(in + q * fstride);
    else
      LeafOrder(p, out + q * m, in + q * fstride, fstride * f, level + 1);
  }
}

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
    LeafOrder(p, 0, 0, 1, 0);
    for (int k = 0; k < 5; k++) p.roots5[size_t(k)] = WideTw(p.tw[size_t(k * p.n / 5)]);
    for (int k = 0; k < 3; k++) p.roots3[size_t(k)] = WideTw(p.tw[size_t(k * p.n / 3)]);
    int fstride = 1;
    for (int level = 0; level < p.nfactors - 1; level++) {
      int f = p.factors[size_t(level)];
      int m = p.n / fstride / f;
      p.stageTwStart[size_t(level)] = int(p.stageTw.size());
      for (int i = 0; i < m; i++)
        for (int q = 1; q < f; q++) p.stageTw.push_back(WideTw(p.tw[size_t(fstride * i * q)]));
      fstride *= f;
    }
  }
  return s;
}

}  // namespace

const celtStatic& celtTables() {
  static const celtStatic tables = BuildTables();
  return tables;
}

void celtFFTPlan::work(celtCpx* out, const celtCpx* in) const {
  // Every size ends in the factor 5: the leaves are 5-point transforms of
  // the input in leaf order, whose twiddles are all 1.
  for (int b = 0; b < n; b += 5) {
    cpx x[5];
    for (int q = 0; q < 5; q++) x[q] = Load(in[order[size_t(b + q)]]);
    SmallDFT<5>(x, roots5.data());
    for (int q = 0; q < 5; q++) Store(out[b + q], x[q]);
  }
  int m = 5;
  for (int level = nfactors - 2; level >= 0; level--) {
    const celtWideTw* t = stageTw.data() + stageTwStart[size_t(level)];
    int f = factors[size_t(level)];
    switch (f) {
      case 2:
        Stage<2>(out, n, m, t, [](cpx* x) { Radix2(x); });
        break;
      case 3:
        Stage<3>(out, n, m, t, [&](cpx* x) { SmallDFT<3>(x, roots3.data()); });
        break;
      default:
        Stage<4>(out, n, m, t, [](cpx* x) { Radix4(x); });
        break;
    }
    m *= f;
  }
}

void celtIMDCT(const float* in, int stride, float* out, int shift, int overlap, const float* window,
               celtCpx* work) {
  const celtStatic& tab = celtTables();
  const celtFFTPlan& plan = tab.plans[size_t(shift)];
  static constexpr int kTrigStart[4] = {0, 960, 1440, 1680};
  const float* t = tab.trig.data() + kTrigStart[shift];
  const int n = plan.n, half = 2 * n;  // n = L/4, half = L/2; n is a multiple of 4
  celtCpx* z = work;
  celtCpx* f = work + n;
  // Pre-rotation, four points at a time: x1 = in[2j stride] ascending, x2 =
  // in[(half - 1 - 2j) stride] descending.
  for (int j = 0; j < n; j += 4) {
    floatQuad x1, x2;
    if (stride == 1) {
      x1 = __builtin_shufflevector(Load4(in + 2 * j), Load4(in + 2 * j + 4), 0, 2, 4, 6);
      x2 = __builtin_shufflevector(Load4(in + half - 4 - 2 * j), Load4(in + half - 8 - 2 * j), 3, 1,
                                   7, 5);
    } else {
      auto at = [&](int k) { return in[k * stride]; };
      x1 = floatQuad{at(2 * j), at(2 * j + 2), at(2 * j + 4), at(2 * j + 6)};
      x2 = floatQuad{at(half - 1 - 2 * j), at(half - 3 - 2 * j), at(half - 5 - 2 * j),
                     at(half - 7 - 2 * j)};
    }
    floatQuad ta = Load4(t + j), tb = Load4(t + n + j);
    floatQuad re = ta * x1 - tb * x2, im = ta * x2 + tb * x1;
    Store4(&z[j].r, __builtin_shufflevector(re, im, 0, 4, 1, 5));
    Store4(&z[j + 2].r, __builtin_shufflevector(re, im, 2, 6, 3, 7));
  }
  plan.work(f, z);
  // Post-rotation: point k gives o[2k] and o[half - 1 - 2k]; the pairs
  // o[2k], o[2k + 1] are written together, from points k and n - 1 - k.
  float* o = out + overlap / 2;
  for (int k = 0; k < n; k += 4) {
    floatQuad f0 = Load4(&f[k].r), f1 = Load4(&f[k + 2].r);
    floatQuad re = __builtin_shufflevector(f0, f1, 0, 2, 4, 6);
    floatQuad im = __builtin_shufflevector(f0, f1, 1, 3, 5, 7);
    floatQuad a = im * Load4(t + k) + re * Load4(t + n + k);
    const int kb = n - 4 - k;  // points n - 1 - k down to n - 4 - k
    floatQuad g0 = Load4(&f[kb].r), g1 = Load4(&f[kb + 2].r);
    floatQuad reb = __builtin_shufflevector(g0, g1, 6, 4, 2, 0);
    floatQuad imb = __builtin_shufflevector(g0, g1, 7, 5, 3, 1);
    floatQuad b = imb * Reverse(Load4(t + n + kb)) - reb * Reverse(Load4(t + kb));
    Store4(o + 2 * k, __builtin_shufflevector(a, b, 0, 4, 1, 5));
    Store4(o + 2 * k + 4, __builtin_shufflevector(a, b, 2, 6, 3, 7));
  }
  // Overlap with the previous block's tail, four from each end at a time.
  int k = 0;
  for (; k + 4 <= overlap / 2; k += 4) {
    const int kb = overlap - 4 - k;
    floatQuad x1 = Reverse(Load4(out + kb)), x2 = Load4(out + k);
    floatQuad wa = Reverse(Load4(window + kb)), wb = Load4(window + k);
    Store4(out + k, wa * x2 - wb * x1);
    Store4(out + kb, Reverse(wa * x1 + wb * x2));
  }
  for (; k < overlap / 2; k++) {
    float x1 = out[overlap - 1 - k], x2 = out[k];
    float wa = window[overlap - 1 - k], wb = window[k];
    out[k] = wa * x2 - wb * x1;
    out[overlap - 1 - k] = wa * x1 + wb * x2;
  }
}

}  // namespace sumbra::decode
