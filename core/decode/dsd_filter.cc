// Design of the DSD decimation filters and their process-wide cache.
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

#include "core/decode/dsd.h"
#include "core/decode/fault.h"

namespace sumbra::decode {
namespace {

constexpr double kBeta = 13.36726;  // Kaiser window: about 120 dB of stop-band rejection
constexpr double kAttenuation = 122.05;
constexpr int kI0MaxTerms = 199;
constexpr double kI0Epsilon = 1e-17;
constexpr double kSecondCutoff = 25000;
constexpr double kSecondTransition = 143600;  // Hz × 14.36 of the second stage's band

// The modified Bessel function of order 0, by its series Σ ((x/2)^k / k!)².
double I0(double x) {
  double sum = 1, term = 1;
  const double h = x / 2;
  for (int k = 1; k <= kI0MaxTerms; ++k) {
    term *= h / k;
    const double sq = term * term;
    sum += sq;
    if (sq < kI0Epsilon * sum) break;
  }
  return sum;
}

struct Cache {
  std::mutex mu;
  std::map<int64_t, std::unique_ptr<const dsdFilter>> filters;  // guarded by mu
  std::map<int64_t, int> builds;                                // guarded by mu
};

Cache& TheCache() {
  static Cache c;
  return c;
}

std::unique_ptr<const dsdFilter> Build(int64_t rate, int64_t out) {
  auto f = std::make_unique<dsdFilter>();
  const double R = double(rate), F = double(out);
  f->r1 = int(rate / (2 * out));

  const int first = int(std::ceil(kAttenuation / (14.36 * (2 * F - 60000) / R)));
  f->n1 = (first + 15) / 16 * 16;
  f->h1 = dsdDesign(f->n1, F, R);
  f->lut.resize(size_t(f->n1 / 8));
  for (size_t g = 0; g < f->lut.size(); ++g) {
    for (int v = 0; v < 256; ++v) {
      double s = 0;
      for (int k = 0; k < 8; ++k) {
        const double tap = f->h1[8 * g + size_t(k)];
        s += ((v >> (7 - k)) & 1) != 0 ? tap : -tap;
      }
      f->lut[g][size_t(v)] = s;
    }
  }

  const int second = int(std::ceil(kAttenuation / (kSecondTransition / (2 * F)))) | 1;
  f->h2 = dsdDesign(second, kSecondCutoff, 2 * F);
  f->half = (second - 1) / 2;
  return f;
}

}  // namespace

std::function<void()> dsdBuildTestHook;

std::vector<double> dsdDesign(int taps, double fc, double fs) {
  Check(taps >= 2, "filtre de moins de deux coefficients");
  std::vector<double> h(static_cast<size_t>(taps));
  const double M = (taps - 1) / 2.0;
  const double i0b = I0(kBeta);
  double sum = 0;
  for (int j = 0; j < taps; ++j) {
    const double d = j - M;
    const double a = ((fc + fc) / fs) * d;
    const double s = a == 0 ? 1 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
    const double q = d / M;
    const double w = I0(kBeta * std::sqrt(std::max(0.0, 1 - q * q))) / i0b;
    h[size_t(j)] = s * w;
    sum += h[size_t(j)];
  }
  for (double& t : h) t /= sum;
  return h;
}

int64_t dsdFilterKey(int64_t r1, int64_t out) { return r1 << 20 | out / 100; }

const dsdFilter& dsdGetFilter(int64_t rate, int64_t out) {
  Cache& c = TheCache();
  const int64_t key = dsdFilterKey(rate / (2 * out), out);
  std::lock_guard lock(c.mu);
  auto it = c.filters.find(key);
  if (it != c.filters.end()) return *it->second;
  auto f = Build(rate, out);
  ++c.builds[key];
  return *c.filters.emplace(key, std::move(f)).first->second;
}

int dsdFilterBuilds(int64_t key) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  auto it = c.builds.find(key);
  return it == c.builds.end() ? 0 : it->second;
}

double dsdLutSum(std::span<const std::array<double, 256>> lut, std::span<const uint8_t> bytes) {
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
  for (; i < n; ++i) s0 += h[i] * x[i];
  return (s2 + s3) + (s0 + s1);
}

}  // namespace sumbra::decode
