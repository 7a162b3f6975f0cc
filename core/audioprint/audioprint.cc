/*
 * Turns samples into a print and scores two prints against each other. Compute slides a window
 * over the samples, transforms each one, sums the energy in bands and keeps one sign bit per pair
 * of neighbouring bands, with a mask of the least certain bits. Similarity slides one print along
 * the other, takes the best alignment and then scores that alignment again in blocks. The
 * transform, the window and the band edges all read one set of constant tables, built on first use
 * and shared by every call.
 */
#include "core/audioprint/audioprint.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

#include "core/base/bytes.h"

namespace sumbra::audioprint {
namespace {

constexpr int kLog2Window = 12;
static_assert(1 << kLog2Window == kWindow);

// Everything Compute needs that depends on no input, made once.
struct Tables {
  std::array<uint16_t, kWindow> reversed{};  // bit-reversed index
  std::array<double, kWindow> window{};
  // The twiddles of every stage, made by the same recurrence as within a
  // group, so every group of a stage uses the very same numbers: stage L
  // (half = L/2) keeps its half twiddles at [half − 1, L − 1).
  std::array<double, kWindow - 1> twRe{};
  std::array<double, kWindow - 1> twIm{};
  std::vector<int> edges;

  Tables() {
    for (int i = 0; i < kWindow; ++i) {
      uint32_t r = 0;
      // Bit b moves to bit 11 − b, so index 1 goes to 2048 and index 3 to 3072.
      for (int b = 0; b < kLog2Window; ++b) r |= ((uint32_t(i) >> b) & 1) << (kLog2Window - 1 - b);
      reversed[size_t(i)] = uint16_t(r);
      window[size_t(i)] = 0.5 - 0.5 * std::cos((double(i) * (2 * std::numbers::pi)) / 4095);
    }
    for (int len = 2; len <= kWindow; len <<= 1) {
      const double angle = -2 * std::numbers::pi / len;
      const double wRe = std::cos(angle), wIm = std::sin(angle);
      double tRe = 1, tIm = 0;
      const int half = len / 2;
      for (int j = 0; j < half; ++j) {
        // The stages lie end to end: length 2 fills slot 0, length 4 slots 1 and 2, and length
        // 4096 slots 2047 to 4094, which makes kWindow − 1 in all.
        twRe[size_t(half - 1 + j)] = tRe;
        twIm[size_t(half - 1 + j)] = tIm;
        // Both new parts need the old tRe and tIm, so neither may be assigned before both are
        // computed.
        const double nRe = tRe * wRe - tIm * wIm;
        const double nIm = tRe * wIm + tIm * wRe;
        tRe = nRe;
        tIm = nIm;
      }
    }
    // One edge more than there are bands, as band j ends where j + 1 begins. The first is 300 ·
    // 4096 / 11025 = 111.46, rounded to 111; the last is 743.04, rounded to 743.
    for (int j = 0; j <= kBands; ++j) {
      double e = 300 * std::pow(2000.0 / 300.0, double(j) / kBands) * kWindow / kSampleRate;
      edges.push_back(int(std::round(e)));  // halves away from zero
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// The stages of the transform over input already in bit-reversed order.
void stages(const Tables& t, double* __restrict re, double* __restrict im) {
  for (int len = 2; len <= kWindow; len <<= 1) {
    const int half = len / 2;
    const double* __restrict wr = t.twRe.data() + (half - 1);
    const double* __restrict wi = t.twIm.data() + (half - 1);
    for (int g = 0; g < kWindow; g += len) {
      double* __restrict aRe = re + g;
      double* __restrict aIm = im + g;
      double* __restrict bRe = re + g + half;
      double* __restrict bIm = im + g + half;
      for (int j = 0; j < half; ++j) {
        // The product is taken before b is overwritten, and b is written before a because both
        // results need the old a.
        const double uRe = wr[j] * bRe[j] - wi[j] * bIm[j];
        const double uIm = wr[j] * bIm[j] + wi[j] * bRe[j];
        bRe[j] = aRe[j] - uRe;
        bIm[j] = aIm[j] - uIm;
        aRe[j] = aRe[j] + uRe;
        aIm[j] = aIm[j] + uIm;
      }
    }
  }
}

// Bits where both prints are reliable, and those of them where they agree.
struct Counts {
  int64_t agree = 0;
  int64_t reliable = 0;
  double score() const { return reliable == 0 ? 0 : double(agree) / double(reliable); }
};

Counts count(const Print& a, size_t ia, const Print& b, size_t ib, size_t n) {
  Counts c;
  for (size_t i = 0; i < n; ++i) {
    // A bit weak in either print is left out. Two masks of 8 bits leave 24 reliable bits when they
    // coincide and 16 when they share none.
    const uint32_t ok = ~(a.Weak[ia + i] | b.Weak[ib + i]);
    c.reliable += std::popcount(ok);
    c.agree += std::popcount(ok & ~(a.Values[ia + i] ^ b.Values[ib + i]));
  }
  return c;
}

}  // namespace

const std::vector<int>& bandEdges() { return tables().edges; }

void fft(double* re, double* im) {
  const Tables& t = tables();
  for (int i = 0; i < kWindow; ++i) {
    const int r = t.reversed[size_t(i)];
    // Reversal is its own inverse, so each pair comes up twice; swapping only when r > i keeps the
    // second visit from undoing the first.
    if (r > i) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  stages(t, re, im);
}

uint32_t weakest(const double* d) {
  uint32_t picked = 0;
  for (int round = 0; round < kWeakBits; ++round) {
    int cand = -1;
    for (int k = 0; k < 32; ++k) {
      if (picked & (uint32_t(1) << k)) continue;
      // The strict comparison leaves a tie with the lower bit. Fewer than 8 bits are picked when a
      // round starts, so a candidate is always found.
      if (cand < 0 || std::fabs(d[k]) < std::fabs(d[cand])) cand = k;
    }
    picked |= uint32_t(1) << cand;
  }
  return picked;
}

std::optional<Print> Compute(std::span<const float> samples) {
  // Must come before the window count, whose unsigned subtraction would wrap for fewer than
  // kWindow samples.
  if (samples.size() < size_t(kMinSamples)) return std::nullopt;
  const Tables& t = tables();
  const int* edge = t.edges.data();
  std::vector<double> re(kWindow), im(kWindow);
  std::array<double, kBands> prev{}, cur{};
  std::array<double, 32> d{};
  Print p;
  // 36864 samples give 32768 / 512 + 1 = 65 windows and so 64 values. Up to 511 samples left at
  // the end are not used.
  const size_t windows = (samples.size() - kWindow) / kStep + 1;
  p.Values.reserve(windows - 1);
  p.Weak.reserve(windows - 1);
  bool audible = false;
  for (size_t w = 0; w < windows; ++w) {
    const float* s = samples.data() + w * kStep;
    // Filling in bit-reversed order is the transform's first step.
    for (int i = 0; i < kWindow; ++i) {
      // Since the samples land in permuted order here, stages() is called directly; fft() would
      // permute them a second time.
      re[t.reversed[size_t(i)]] = double(s[i]) * t.window[size_t(i)];
    }
    // The previous window's transform left its imaginary output here.
    std::fill(im.begin(), im.end(), 0.0);
    stages(t, re.data(), im.data());
    for (int j = 0; j < kBands; ++j) {
      double e = 0;
      for (int b = edge[j]; b < edge[j + 1]; ++b) {
        e += re[size_t(b)] * re[size_t(b)] + im[size_t(b)] * im[size_t(b)];
      }
      cur[size_t(j)] = e;
      if (e > kAudible) audible = true;
    }
    if (w > 0) {
      uint32_t v = 0;
      for (int k = 0; k < 32; ++k) {
        const size_t u = size_t(k);
        // The 33 bands give 32 differences. If two neighbours go from 5 and 3 to 9 and 4, their
        // difference grows from 2 to 5, d is 3 and the bit is set; no change leaves it 0.
        d[u] = (cur[u] - cur[u + 1]) - (prev[u] - prev[u + 1]);
        if (d[u] > 0) v |= uint32_t(1) << k;
      }
      p.Values.push_back(v);
      p.Weak.push_back(weakest(d.data()));
    }
    prev = cur;
  }
  if (!audible) return std::nullopt;
  return p;
}

double Similarity(const std::optional<Print>& a, const std::optional<Print>& b) {
  if (!a || !b) return 0;
  const int64_t na = int64_t(a->Values.size()), nb = int64_t(b->Values.size());
  // count() indexes both lists with the same positions, so lists of unequal length would be read
  // past their end.
  if (int64_t(a->Weak.size()) != na || int64_t(b->Weak.size()) != nb) return 0;
  bool found = false;
  double best = 0;
  size_t bestA = 0, bestB = 0, bestN = 0;
  for (int o = -kMaxOffset; o <= kMaxOffset; ++o) {
    // A negative offset skips values of a, a positive one values of b: at −100, a from 100 on is
    // compared with b from 0. An offset beyond the list makes n negative, which the signed type
    // lets the overlap check reject.
    const int64_t ia = o <= 0 ? -o : 0, ib = o <= 0 ? 0 : o;
    const int64_t n = std::min(na - ia, nb - ib);
    if (n < kMinOverlap) continue;
    const double s = count(*a, size_t(ia), *b, size_t(ib), size_t(n)).score();
    if (s > best) {  // ties keep the earlier offset; 0 never counts
      found = true;
      best = s;
      bestA = size_t(ia);
      bestB = size_t(ib);
      bestN = size_t(n);
    }
  }
  if (!found) return 0;
  std::vector<double> blocks;
  // Only whole blocks count: an overlap of 430 gives blocks at 0, 108 and 216 and leaves out the
  // last 106 values.
  for (size_t i = 0; i + kBlock <= bestN; i += kBlock) {
    blocks.push_back(count(*a, bestA + i, *b, bestB + i, kBlock).score());
  }
  std::sort(blocks.begin(), blocks.end());
  // The median, so a few badly matching blocks do not pull the score down. The least overlap
  // already gives three blocks, so the list is not empty; an even number takes the upper of the
  // middle two.
  return blocks[blocks.size() / 2];
}

std::optional<Print> DecodeBytes(std::span<const uint8_t> bytes) {
  // The test for empty input comes first, as the other two read byte 0 and subtract 1 from the
  // size. The version byte alone passes and gives a print without values.
  if (bytes.empty() || bytes[0] != kStoredVersion || (bytes.size() - 1) % 8 != 0) {
    return std::nullopt;
  }
  const size_t n = (bytes.size() - 1) / 8;
  Print p;
  p.Values.resize(n);
  p.Weak.resize(n);
  for (size_t i = 0; i < n; ++i) {
    p.Values[i] = LoadU32le(bytes.data() + 1 + 8 * i);
    p.Weak[i] = LoadU32le(bytes.data() + 5 + 8 * i);
  }
  return p;
}

}  // namespace sumbra::audioprint
