// Design of the DSD decimation filters and their process-wide cache.
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <map>
#include <mutex>
#include <numbers>

#include "core/decode/dsd.h"
#include "core/decode/fault.h"

namespace sumbra::decode {
namespace {

constexpr double kBeta = 13.36726;  // Kaiser window: about 120 dB of stop-band rejection
constexpr double kAttenuation = 122.05;
// The series stops once a term no longer matters to the sum; the term limit only bounds the loop.
constexpr int kI0MaxTerms = 199;
constexpr double kI0Epsilon = 1e-17;
constexpr double kSecondCutoff = 25000;
constexpr double kSecondTransition = 143600;  // Hz × 14.36 of the second stage's band

// The modified Bessel function of order 0, by its series Σ ((x/2)^k / k!)².
double I0(double x) {
  double sum = 1, term = 1;
  const double h = x / 2;
  for (int k = 1; k <= kI0MaxTerms; ++k) {
    // Each term comes from the one before, so neither the power nor the factorial is computed
    // whole, where they could overflow. For x = 0 the first step adds nothing and the result is 1.
    term *= h / k;
    const double sq = term * term;
    sum += sq;
    if (sq < kI0Epsilon * sum) break;
  }
  return sum;
}

// Filters are held by pointer and handed out by reference, and decoders keep those references, so
// an entry must not be replaced or erased.
struct Cache {
  std::mutex mu;
  std::map<int64_t, std::unique_ptr<const dsdFilter>> filters;  // guarded by mu
  std::map<int64_t, int> builds;                                // guarded by mu
};

Cache& TheCache() {
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe.
  static Cache c;
  return c;
}

std::unique_ptr<const dsdFilter> Build(int64_t rate, int64_t out) {
  auto f = std::make_unique<dsdFilter>();
  const double R = double(rate), F = double(out);
  f->r1 = int(rate / (2 * out));

  const int first = int(std::ceil(kAttenuation / (14.36 * (2 * F - 60000) / R)));
  // Rounding up to 16 makes the number of byte tables even, so the decoder's T / 2 is exact and a
  // window centres on a byte boundary. At 2822400 Hz, 207 taps become 208, which is 26 tables.
  f->n1 = (first + 15) / 16 * 16;
  f->h1 = dsdDesign(f->n1, F, R);
  f->lut.resize(size_t(f->n1 / 8));
  for (size_t g = 0; g < f->lut.size(); ++g) {
    for (int v = 0; v < 256; ++v) {
      double s = 0;
      for (int k = 0; k < 8; ++k) {
        const double tap = f->h1[8 * g + size_t(k)];
        // The top bit goes with the earliest tap, the same order as in edgeY1, so both ways of
        // computing a window agree on which sample meets which tap. A set bit counts +1 and a
        // clear one -1.
        s += ((v >> (7 - k)) & 1) != 0 ? tap : -tap;
      }
      f->lut[g][size_t(v)] = s;
    }
  }

  // Setting the low bit makes the count odd, so there is a centre tap and `half` is exact: 150
  // becomes 151 (half 75) at 88200 Hz, and 164 becomes 165 (half 82) at 96000 Hz.
  const int second = int(std::ceil(kAttenuation / (kSecondTransition / (2 * F)))) | 1;
  f->h2 = dsdDesign(second, kSecondCutoff, 2 * F);
  f->half = (second - 1) / 2;
  return f;
}

}  // namespace

std::function<void()> dsdBuildTestHook;

std::vector<double> dsdDesign(int taps, double fc, double fs) {
  // A single tap would make M zero and the division d / M below undefined in value.
  Check(taps >= 2, "filtre de moins de deux coefficients");
  std::vector<double> h(static_cast<size_t>(taps));
  const double M = (taps - 1) / 2.0;
  const double i0b = I0(kBeta);
  double sum = 0;
  for (int j = 0; j < taps; ++j) {
    const double d = j - M;
    const double a = ((fc + fc) / fs) * d;
    // At the centre tap of an odd-length filter a is 0 and the quotient would be 0 / 0, so the
    // limit 1 is used.
    const double s = a == 0 ? 1 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
    const double q = d / M;
    // q runs from -1 to 1 across the taps. The max guards the root against a slightly negative
    // argument from rounding at the ends.
    const double w = I0(kBeta * std::sqrt(std::max(0.0, 1 - q * q))) / i0b;
    h[size_t(j)] = s * w;
    sum += h[size_t(j)];
  }
  // Dividing by the sum makes the taps add up to 1, so a constant input keeps its level.
  for (double& t : h) t /= sum;
  return h;
}

// Both rate families share the same r1 values, so the output rate must be part of the key. For r1
// = 16 and 88200 Hz it is 16 × 2^20 + 882 = 16778098; out / 100 has to stay below 2^20 to keep the
// two parts apart.
int64_t dsdFilterKey(int64_t r1, int64_t out) { return r1 << 20 | out / 100; }

const dsdFilter& dsdGetFilter(int64_t rate, int64_t out) {
  Cache& c = TheCache();
  const int64_t key = dsdFilterKey(rate / (2 * out), out);
  std::lock_guard lock(c.mu);
  auto it = c.filters.find(key);
  if (it != c.filters.end()) return *it->second;
  auto f = Build(rate, out);
  // Counted only after Build returns, so a design that throws leaves neither a count nor a cache
  // entry.
  ++c.builds[key];
  return *c.filters.emplace(key, std::move(f)).first->second;
}

int dsdFilterBuilds(int64_t key) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  auto it = c.builds.find(key);
  return it == c.builds.end() ? 0 : it->second;
}

double dsdLutSum(std::span<const dsdTable> lut, std::span<const uint8_t> bytes) {
  // The loops index the bytes without checks, one byte per table, so this check is what keeps them
  // inside the window.
  Check(bytes.size() >= lut.size(), "fenêtre plus courte que les tables");
  const size_t n = lut.size();
  const uint8_t* b = bytes.data();
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += lut[i][b[i]];
    s1 += lut[i + 1][b[i + 1]];
    s2 += lut[i + 2][b[i + 2]];
    s3 += lut[i + 3][b[i + 3]];
  }
  // With 26 tables, the loop above covers 24 and the last two land in s0. Moving them to other
  // sums could change the last bit of the result.
  for (; i < n; ++i) s0 += lut[i][b[i]];
  return (s2 + s3) + (s0 + s1);
}

double dsdDot(std::span<const double> taps, std::span<const double> values) {
  Check(values.size() >= taps.size(), "fenêtre plus courte que le filtre");
  const size_t n = taps.size();
  const double* h = taps.data();
  const double* x = values.data();
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += h[i] * x[i];
    s1 += h[i + 1] * x[i + 1];
    s2 += h[i + 2] * x[i + 2];
    s3 += h[i + 3] * x[i + 3];
  }
  // For 151 taps this adds the final three products to s0.
  for (; i < n; ++i) s0 += h[i] * x[i];
  return (s2 + s3) + (s0 + s1);
}

// The batched forms below give exactly what the single ones give for each of
// their values: each value keeps its own four partial sums, added in the same
// order. Working on two windows (four frames) at once only gives the
// processor more independent sums to overlap.

void dsdLutSums(std::span<const dsdTable> lut, std::span<const uint8_t> bytes, size_t stride,
                std::span<double> out) {
  const size_t T = lut.size(), count = out.size();
  if (count == 0) return;
  // Dividing instead of multiplying avoids overflow in count × stride, and the min keeps the
  // unsigned subtraction from wrapping when the buffer is shorter than one window. For 162 bytes,
  // 26 tables and stride 2, (162 - 26) / 2 = 68, so up to 69 windows fit.
  Check(stride > 0 && (count - 1) <= (bytes.size() - std::min(bytes.size(), T)) / stride &&
            bytes.size() >= T,
        "fenêtres hors du tampon");
  const uint8_t* base = bytes.data();
  size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const uint8_t* a = base + j * stride;
    const uint8_t* b = a + stride;
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0, b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    size_t i = 0;
    for (; i + 4 <= T; i += 4) {
      const double* t0 = lut[i].v.data();
      const double* t1 = lut[i + 1].v.data();
      const double* t2 = lut[i + 2].v.data();
      const double* t3 = lut[i + 3].v.data();
      a0 += t0[a[i]];
      b0 += t0[b[i]];
      a1 += t1[a[i + 1]];
      b1 += t1[b[i + 1]];
      a2 += t2[a[i + 2]];
      b2 += t2[b[i + 2]];
      a3 += t3[a[i + 3]];
      b3 += t3[b[i + 3]];
    }
    for (; i < T; ++i) {
      a0 += lut[i][a[i]];
      b0 += lut[i][b[i]];
    }
    out[j] = (a2 + a3) + (a0 + a1);
    out[j + 1] = (b2 + b3) + (b0 + b1);
  }
  // An odd count leaves one window, which goes through the single form.
  if (j < count) out[j] = dsdLutSum(lut, bytes.subspan(j * stride, T));
}

void dsdDots(std::span<const double> taps, std::span<const double> values, size_t stride,
             std::span<double> out) {
  const size_t n = taps.size(), count = out.size();
  if (count == 0) return;
  // The size test stands before the subtraction, so values.size() - n cannot wrap.
  Check(stride > 0 && values.size() >= n && (count - 1) <= (values.size() - n) / stride,
        "fenêtres hors du tampon");
  const double* h = taps.data();
  size_t j = 0;
#if defined(__SSE2__)
  // Four frames at once; lanes (S0, S1) and (S2, S3) of each frame are the
  // four partial sums, each a product rounded then added as in dsdDot.
  for (; j + 4 <= count; j += 4) {
    const double* x = values.data() + j * stride;
    __m128d lo0 = _mm_setzero_pd(), hi0 = lo0, lo1 = lo0, hi1 = lo0, lo2 = lo0, hi2 = lo0,
            lo3 = lo0, hi3 = lo0;
    const double* x1 = x + stride;
    const double* x2 = x + 2 * stride;
    const double* x3 = x + 3 * stride;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      // hl holds taps i and i + 1, hh the next two, shared by the four frames. The unaligned loads
      // are needed because x moves by any stride.
      const __m128d hl = _mm_loadu_pd(h + i), hh = _mm_loadu_pd(h + i + 2);
      lo0 = _mm_add_pd(lo0, _mm_mul_pd(hl, _mm_loadu_pd(x + i)));
      hi0 = _mm_add_pd(hi0, _mm_mul_pd(hh, _mm_loadu_pd(x + i + 2)));
      lo1 = _mm_add_pd(lo1, _mm_mul_pd(hl, _mm_loadu_pd(x1 + i)));
      hi1 = _mm_add_pd(hi1, _mm_mul_pd(hh, _mm_loadu_pd(x1 + i + 2)));
      lo2 = _mm_add_pd(lo2, _mm_mul_pd(hl, _mm_loadu_pd(x2 + i)));
      hi2 = _mm_add_pd(hi2, _mm_mul_pd(hh, _mm_loadu_pd(x2 + i + 2)));
      lo3 = _mm_add_pd(lo3, _mm_mul_pd(hl, _mm_loadu_pd(x3 + i)));
      hi3 = _mm_add_pd(hi3, _mm_mul_pd(hh, _mm_loadu_pd(x3 + i + 2)));
    }
    double s[4][4];
    _mm_storeu_pd(s[0], lo0), _mm_storeu_pd(s[0] + 2, hi0);
    _mm_storeu_pd(s[1], lo1), _mm_storeu_pd(s[1] + 2, hi1);
    _mm_storeu_pd(s[2], lo2), _mm_storeu_pd(s[2] + 2, hi2);
    _mm_storeu_pd(s[3], lo3), _mm_storeu_pd(s[3] + 2, hi3);
    for (; i < n; ++i) {
      // Leftover taps go to the first partial sum, as in dsdDot; a different place would break the
      // bit-for-bit match.
      for (size_t f = 0; f < 4; ++f) s[f][0] += h[i] * x[f * stride + i];
    }
    for (size_t f = 0; f < 4; ++f) out[j + f] = (s[f][2] + s[f][3]) + (s[f][0] + s[f][1]);
  }
#endif
  // Handles the last frames that do not fill a group of four, or every frame when SSE2 is not
  // available.
  for (; j < count; ++j) out[j] = dsdDot(taps, values.subspan(j * stride, n));
}

}  // namespace sumbra::decode
