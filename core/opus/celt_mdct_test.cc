/*
 * Checks the FFT plans and the inverse MDCT against known spectra, a double-precision evaluation
 * of the formulas and a scalar single-precision form. The direct evaluation yields only the new
 * samples, so it is compared beyond the overlap and within a tolerance. The scalar form also does
 * the overlap and must agree bit for bit over the whole buffer. It reads the same trigonometric,
 * window and twiddle tables as the tested code, so errors in those entries can only show in the
 * other tests.
 */
#include "core/opus/celt_mdct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace sumbra::decode {
namespace {

constexpr double kPi = std::numbers::pi;

// Factors are taken as 4s, then 2, 3 and 5: 480 / 4 / 4 / 2 / 3 leaves 5. The transform relies on
// the 5 coming last, as its leaves are 5-point DFTs.
TEST(CeltFFT, PlansFactorTheirSizes) {
  struct Case {
    int shift, n;
    std::vector<int> factors;
  } cases[] = {{0, 480, {4, 4, 2, 3, 5}},
               {1, 240, {4, 4, 3, 5}},
               {2, 120, {4, 2, 3, 5}},
               {3, 60, {4, 3, 5}}};
  for (const Case& c : cases) {
    const celtFFTPlan& p = celtTables().plans[size_t(c.shift)];
    EXPECT_EQ(p.n, c.n);
    EXPECT_EQ(std::vector<int>(p.factors.begin(), p.factors.begin() + p.nfactors), c.factors);
  }
}

TEST(CeltFFT, ImpulseAndPureTones) {
  for (const celtFFTPlan& p : celtTables().plans) {
    std::vector<celtCpx> in(static_cast<size_t>(p.n)), out(static_cast<size_t>(p.n));
    // A unit impulse at index 0 meets only the twiddle 1, so every bin must be 1.
    in[0] = {1, 0};
    p.work(out.data(), in.data());
    for (int k = 0; k < p.n; k++) {
      EXPECT_NEAR(out[size_t(k)].r, 1, 1e-6) << p.n << " " << k;
      EXPECT_NEAR(out[size_t(k)].i, 0, 1e-6) << p.n << " " << k;
    }
    // A tone turning k0 times cancels the transform's negative exponent in bin k0, which sums to
    // n, while the other bins sum to 0. The tolerance grows with n: 0.096 for 480 points.
    for (int k0 : {0, 1, 7, p.n / 3, p.n - 1}) {
      for (int j = 0; j < p.n; j++) {
        double a = 2 * kPi * double(j) * k0 / p.n;
        in[size_t(j)] = {float(std::cos(a)), float(std::sin(a))};
      }
      p.work(out.data(), in.data());
      for (int k = 0; k < p.n; k++) {
        double want = k == k0 ? p.n : 0;
        EXPECT_NEAR(out[size_t(k)].r, want, 2e-4 * p.n) << p.n << " " << k0 << " " << k;
        EXPECT_NEAR(out[size_t(k)].i, 0, 2e-4 * p.n) << p.n << " " << k0 << " " << k;
      }
    }
  }
}

TEST(CeltMDCT, RotationTableParts) {
  const celtStatic& t = celtTables();
  // The four parts lie end to end, each half as long as the one before: 960 + 480 + 240 + 120 =
  // 1800.
  int start = 0;
  for (int shift = 0; shift < 4; shift++) {
    int L = 1920 >> shift;
    constexpr int kStarts[4] = {0, 960, 1440, 1680};
    EXPECT_EQ(start, kStarts[shift]);
    EXPECT_FLOAT_EQ(t.trig[size_t(start)], float(std::cos(2 * kPi * 0.125 / L)));
    EXPECT_FLOAT_EQ(t.trig[size_t(start + L / 2 - 1)],
                    float(std::cos(2 * kPi * (L / 2 - 1 + 0.125) / L)));
    start += L / 2;
  }
  EXPECT_EQ(start, 1800);
  // With x = sin(pi / 480), about 0.006545, the first entry is sin(pi / 2 * x * x) = 6.7287e-05.
  // The last is short of 1 by about 2e-9, which single precision rounds away.
  EXPECT_NEAR(t.window[0], 6.7286966e-05f, 1e-10);
  EXPECT_NEAR(t.window[47], 0.50806798f, 1e-7);
  EXPECT_FLOAT_EQ(t.window[119], 1.0f);
}

// The same transform evaluated directly in double precision: the rotations
// and a plain O(n^2) DFT.
std::vector<double> DirectIMDCT(const std::vector<float>& in, int stride, int shift) {
  int L = 1920 >> shift, n = L / 4, half = L / 2;
  std::vector<std::complex<double>> z(static_cast<size_t>(n)), f(static_cast<size_t>(n));
  auto t = [&](int i) { return std::cos(2 * kPi * (i + 0.125) / L); };
  for (int j = 0; j < n; j++) {
    double x1 = in[size_t(2 * j * stride)], x2 = in[size_t((half - 1 - 2 * j) * stride)];
    // Even coefficients come from the front and odd ones from the back, so each is used once: with
    // half = 120, j = 0 takes 0 and 119, j = 59 takes 118 and 1.
    z[size_t(j)] = {t(j) * x1 - t(n + j) * x2, t(j) * x2 + t(n + j) * x1};
  }
  for (int k = 0; k < n; k++) {
    std::complex<double> acc = 0;
    for (int j = 0; j < n; j++) acc += z[size_t(j)] * std::polar(1.0, -2 * kPi * j * k / n);
    f[size_t(k)] = acc;
  }
  std::vector<double> out(static_cast<size_t>(half));
  for (int k = 0; k < n; k++) {
    double re = f[size_t(k)].real(), im = f[size_t(k)].imag();
    out[size_t(2 * k)] = im * t(k) + re * t(n + k);
    out[size_t(half - 1 - 2 * k)] = im * t(n + k) - re * t(k);
  }
  return out;
}

TEST(CeltMDCT, MatchesDirectEvaluation) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1000, 1000);
  const celtStatic& tab = celtTables();
  for (int shift = 0; shift < 4; shift++) {
    for (int stride : {1, 2 << shift >> shift}) {
      int half = 960 >> shift;
      std::vector<float> in(static_cast<size_t>(half * stride));
      for (float& v : in) v = u(rng);
      std::vector<float> out(size_t(half + kCeltOverlap), 0.f);
      // Holds the rotated input and the FFT output, n values each; n is 480 at most.
      std::vector<celtCpx> work(960);
      celtIMDCT(in.data(), stride, out.data(), shift, kCeltOverlap, tab.window.data(), work.data());
      std::vector<double> want = DirectIMDCT(in, stride, shift);
      double err = 0, norm = 0;
      // Samples below kCeltOverlap are already windowed, so they are left out. The output starts
      // 60 places in, hence the offset: at shift 3, out[120..179] meets want[60..119].
      for (int i = kCeltOverlap; i < half + kCeltOverlap / 2; i++) {
        double d = out[size_t(i)] - want[size_t(i - kCeltOverlap / 2)];
        err += d * d;
        norm += want[size_t(i - kCeltOverlap / 2)] * want[size_t(i - kCeltOverlap / 2)];
      }
      EXPECT_LT(std::sqrt(err / norm), 1e-5) << "shift " << shift << " stride " << stride;
    }
  }
}

// The transform in its plain scalar form: the decimation-in-time recursion
// with a direct DFT for radices 3 and 5, every twiddle product formed in
// double precision from single-precision operands and rounded to single.
celtCpx ScalarMul(celtCpx a, celtCpx b) {
  // The product of two floats is exact in double, so only the sum and the narrowing to float
  // round, as in the vector code's products.
  double ar = a.r, ai = a.i, br = b.r, bi = b.i;
  return {float(ar * br - ai * bi), float(ar * bi + ai * br)};
}

// Splits the input into f interleaved sub-transforms of m points, then combines them in place.
// fstride is the product of the factors already used: for n = 60 the levels have (f, m, fstride) =
// (4, 15, 1), (3, 5, 4), (5, 1, 12).
void ScalarFFT(const celtFFTPlan& p, celtCpx* out, const celtCpx* in, int fstride, int level) {
  const int f = p.factors[size_t(level)], m = p.n / fstride / f;
  for (int q = 0; q < f; q++) {
    if (m == 1)
      out[q] = in[q * fstride];
    else
      ScalarFFT(p, out + q * m, in + q * fstride, fstride * f, level + 1);
  }
  const celtCpx* t = p.tw.data();
  for (int i = 0; i < m; i++) {
    // The results overwrite the places the inputs came from, so all of them are gathered before
    // the first store.
    celtCpx s[5], y[5];
    for (int q = 0; q < f; q++) s[q] = ScalarMul(out[i + q * m], t[i * q * fstride]);
    if (f == 4) {
      celtCpx s0 = {s[0].r + s[2].r, s[0].i + s[2].i}, d0 = {s[0].r - s[2].r, s[0].i - s[2].i};
      celtCpx s1 = {s[1].r + s[3].r, s[1].i + s[3].i}, d1 = {s[1].r - s[3].r, s[1].i - s[3].i};
      y[0] = {s0.r + s1.r, s0.i + s1.i};
      y[1] = {d0.r + d1.i, d0.i - d1.r};
      y[2] = {s0.r - s1.r, s0.i - s1.i};
      y[3] = {d0.r - d1.i, d0.i + d1.r};
    } else {
      for (int j = 0; j < f; j++) {
        y[j] = s[0];
        for (int q = 1; q < f; q++) {
          // m * fstride is n / f, so this picks an f-th root of unity, and the modulo keeps the
          // index inside the table. The sum runs in q order because another order could round
          // differently.
          celtCpx v = ScalarMul(s[q], t[(j * q % f) * m * fstride]);
          y[j] = {y[j].r + v.r, y[j].i + v.i};
        }
      }
    }
    for (int j = 0; j < f; j++) out[i + j * m] = y[j];
  }
}

void ScalarIMDCT(const float* in, int stride, float* out, int shift) {
  const celtStatic& tab = celtTables();
  const celtFFTPlan& p = tab.plans[size_t(shift)];
  // Gives the part starts 0, 960, 1440 and 1680.
  const float* t = tab.trig.data() + (1920 - (1920 >> shift));
  const float* w = tab.window.data();
  const int n = p.n, half = 2 * n, overlap = kCeltOverlap;
  std::vector<celtCpx> z(static_cast<size_t>(n)), f(static_cast<size_t>(n));
  for (int j = 0; j < n; j++) {
    float x1 = in[2 * j * stride], x2 = in[(half - 1 - 2 * j) * stride];
    z[size_t(j)] = {t[j] * x1 - t[n + j] * x2, t[j] * x2 + t[n + j] * x1};
  }
  ScalarFFT(p, f.data(), z.data(), 1, 0);
  float* o = out + overlap / 2;
  for (int k = 0; k < n; k++) {
    float re = f[size_t(k)].r, im = f[size_t(k)].i;
    o[2 * k] = im * t[k] + re * t[n + k];
    o[half - 1 - 2 * k] = im * t[n + k] - re * t[k];
  }
  for (int k = 0; k < overlap / 2; k++) {
    // Both values are read first, since the two results replace them. x2 is the old tail and x1 a
    // new sample, as the new ones begin at index 60.
    float x1 = out[overlap - 1 - k], x2 = out[k];
    out[k] = w[overlap - 1 - k] * x2 - w[k] * x1;
    out[overlap - 1 - k] = w[overlap - 1 - k] * x1 + w[k] * x2;
  }
}

// The vectorised stages and rotations give the scalar form's bits, on every
// size and input stride that synthesis uses.
TEST(CeltMDCT, SameBitsAsTheScalarForm) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-30000, 30000);
  for (int shift = 0; shift < 4; shift++) {
    const celtFFTPlan& p = celtTables().plans[size_t(shift)];
    std::vector<celtCpx> in(static_cast<size_t>(p.n)), got(in.size()), want(in.size());
    for (celtCpx& c : in) c = {u(rng), u(rng)};
    p.work(got.data(), in.data());
    ScalarFFT(p, want.data(), in.data(), 1, 0);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(celtCpx)), 0)
        << "FFT of " << p.n;
    // Stride 1 takes the shuffled vector loads, the others the indexed gather.
    for (int stride : {1, 2, 4, 8}) {
      const int half = 960 >> shift;
      std::vector<float> coeffs(static_cast<size_t>(half * stride));
      for (float& v : coeffs) v = u(rng);
      std::vector<float> a(size_t(half + kCeltOverlap)), b(a.size());
      // Both buffers need the same tail, as the overlap reads it.
      for (size_t i = 0; i < size_t(kCeltOverlap); i++) a[i] = b[i] = u(rng);
      std::vector<celtCpx> work(960);
      celtIMDCT(coeffs.data(), stride, a.data(), shift, kCeltOverlap, celtTables().window.data(),
                work.data());
      ScalarIMDCT(coeffs.data(), stride, b.data(), shift);
      // The last 60 entries lie past the written range and stay zero, so a stray write there would
      // show too.
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
          << "shift " << shift << " stride " << stride;
    }
  }
}

// With no new signal x1 is 0, so tail[k] alone yields two samples: itself times w[119 - k] at k,
// and times w[k] at the mirrored place 119 - k. Past the overlap nothing but zeros may remain.
TEST(CeltMDCT, ZeroSpectrumLeavesTheWindowedFoldOfTheTail) {
  const celtStatic& tab = celtTables();
  const float* w = tab.window.data();
  for (int shift = 0; shift < 4; shift++) {
    int half = 960 >> shift;
    std::vector<float> in(static_cast<size_t>(half), 0.f);
    std::vector<float> out(static_cast<size_t>(half + kCeltOverlap), 0.f);
    std::vector<float> tail(kCeltOverlap / 2);
    for (int k = 0; k < kCeltOverlap / 2; k++) tail[size_t(k)] = out[size_t(k)] = float(k + 1);
    std::vector<celtCpx> work(960);
    celtIMDCT(in.data(), 1, out.data(), shift, kCeltOverlap, w, work.data());
    for (int k = 0; k < kCeltOverlap / 2; k++) {
      EXPECT_FLOAT_EQ(out[size_t(k)], w[kCeltOverlap - 1 - k] * tail[size_t(k)]);
      EXPECT_FLOAT_EQ(out[size_t(kCeltOverlap - 1 - k)], w[k] * tail[size_t(k)]);
    }
    for (int i = kCeltOverlap; i < half + kCeltOverlap / 2; i++) EXPECT_EQ(out[size_t(i)], 0.f);
  }
}

}  // namespace
}  // namespace sumbra::decode
