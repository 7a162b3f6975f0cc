#include "core/audioprint/audioprint.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace sumbra::audioprint {
namespace {

std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> s(n);
  for (float& x : s) x = d(rng);
  return s;
}

TEST(BandEdges, AreTheListedBins) {
  const std::vector<int> want = {111, 118, 125, 132, 140, 149, 157, 167, 177, 187, 198, 210,
                                 222, 235, 249, 264, 280, 296, 314, 332, 352, 373, 395, 418,
                                 443, 469, 497, 526, 557, 590, 625, 662, 702, 743};
  EXPECT_EQ(bandEdges(), want);
}

// The transform as written, one group at a time, each group carrying its own
// twiddle from 1 by repeated multiplication: the module's shared per-stage
// twiddles must give the very same bits.
void GroupByGroup(std::vector<double>& re, std::vector<double>& im) {
  const size_t n = re.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / double(len);
    const double wr = std::cos(angle), wi = std::sin(angle);
    for (size_t g = 0; g < n; g += len) {
      double tr = 1, ti = 0;
      for (size_t j = 0; j < len / 2; ++j) {
        const size_t a = g + j, b = g + j + len / 2;
        const double ur = tr * re[b] - ti * im[b];
        const double ui = tr * im[b] + ti * re[b];
        re[b] = re[a] - ur;
        im[b] = im[a] - ui;
        re[a] = re[a] + ur;
        im[a] = im[a] + ui;
        const double nr = tr * wr - ti * wi;
        const double ni = tr * wi + ti * wr;
        tr = nr;
        ti = ni;
      }
    }
  }
}

TEST(FFT, SameBitsAsGroupByGroupAndCloseToTheDFT) {
  std::vector<float> in = Noise(kWindow * 2, 3);
  std::vector<double> re(kWindow), im(kWindow);
  for (int i = 0; i < kWindow; ++i) {
    re[size_t(i)] = in[size_t(i)];
    im[size_t(i)] = in[size_t(kWindow + i)];
  }
  std::vector<double> re2 = re, im2 = im;
  std::vector<std::complex<double>> x(kWindow);
  for (int i = 0; i < kWindow; ++i) x[size_t(i)] = {re[size_t(i)], im[size_t(i)]};

  fft(re.data(), im.data());
  GroupByGroup(re2, im2);
  for (int i = 0; i < kWindow; ++i) {
    ASSERT_EQ(std::bit_cast<uint64_t>(re[size_t(i)]), std::bit_cast<uint64_t>(re2[size_t(i)])) << i;
    ASSERT_EQ(std::bit_cast<uint64_t>(im[size_t(i)]), std::bit_cast<uint64_t>(im2[size_t(i)])) << i;
  }
  // A few bins of the forward transform, summed directly.
  for (int k : {0, 1, 111, 742, 2048, 4095}) {
    std::complex<double> sum = 0;
    for (int n = 0; n < kWindow; ++n) {
      sum += x[size_t(n)] * std::polar(1.0, -2 * std::numbers::pi * k * n / kWindow);
    }
    EXPECT_NEAR(re[size_t(k)], sum.real(), 1e-9) << k;
    EXPECT_NEAR(im[size_t(k)], sum.imag(), 1e-9) << k;
  }
}

TEST(Weakest, PicksTheEightSmallestMagnitudesLowestBitOnTies) {
  struct Case {
    const char* name;
    std::array<double, 32> d;
    uint32_t want;
  };
  std::array<double, 32> equal{};
  equal.fill(0.5);
  std::array<double, 32> mixed{};
  for (int k = 0; k < 32; ++k) mixed[size_t(k)] = 100 - k;  // the top bits are smallest
  std::array<double, 32> signs = mixed;
  signs[3] = -0.25;  // smallest by magnitude, though negative
  signs[20] = 0.25;  // a tie with bit 3
  std::array<double, 32> ties{};
  ties.fill(10);
  for (int k : {30, 2, 17, 9}) ties[size_t(k)] = -1;     // four of magnitude 1
  for (int k : {5, 25, 12, 28, 1}) ties[size_t(k)] = 2;  // five of magnitude 2: the lowest four
  const Case cases[] = {
      {"all equal", equal, 0xFFu},
      {"descending", mixed, 0xFF000000u},
      {"signs", signs, (1u << 3) | (1u << 20) | 0xFC000000u},
      {"ties", ties,
       (1u << 30) | (1u << 2) | (1u << 17) | (1u << 9) | (1u << 1) | (1u << 5) | (1u << 12) |
           (1u << 25)},
  };
  for (const Case& c : cases) {
    uint32_t got = weakest(c.d.data());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(std::popcount(got), 8) << c.name;
  }
}

TEST(Compute, LengthAndSilence) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    int values;  // -1: none
  };
  std::vector<float> quiet(200000, 0.0f);
  std::vector<float> tiny(200000);  // band energies far below the audible level
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = 1e-7f * float(std::sin(double(i)));
  std::vector<float> lateSound(100000, 0.0f);
  std::vector<float> burst = Noise(4096, 9);
  std::copy(burst.begin(), burst.end(), lateSound.end() - 4096);
  const Case cases[] = {
      {"empty", {}, -1},
      {"36863 samples", Noise(36863, 1), -1},
      {"36864 samples", Noise(36864, 1), 64},
      {"36864 + 511", Noise(36864 + 511, 1), 64},
      {"36864 + 512", Noise(36864 + 512, 1), 65},
      {"100 s", Noise(1102500, 2), 2145},
      {"digital silence", quiet, -1},
      {"below the audible level", tiny, -1},
      {"sound only in the last window", lateSound, int((100000 - 4096) / 512)},
  };
  for (const Case& c : cases) {
    std::optional<Print> p = Compute(c.samples);
    if (c.values < 0) {
      EXPECT_FALSE(p) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Values.size(), size_t(c.values)) << c.name;
    ASSERT_EQ(p->Weak.size(), p->Values.size()) << c.name;
    for (uint32_t w : p->Weak) ASSERT_EQ(std::popcount(w), kWeakBits) << c.name;
  }
}

TEST(Compute, SamePrintForTheSameSamples) {
  std::vector<float> s = Noise(60000, 4);
  EXPECT_EQ(Compute(s), Compute(s));
  // A window's value depends only on its own samples and the previous window's.
  std::optional<Print> whole = Compute(s);
  std::optional<Print> tail = Compute(std::span(s).subspan(512 * 10));
  ASSERT_TRUE(whole && tail);
  EXPECT_TRUE(std::equal(tail->Values.begin(), tail->Values.end(), whole->Values.begin() + 10));
}

// A print of n values, each with 8 weak bits.
Print Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Print p;
  for (size_t i = 0; i < n; ++i) {
    p.Values.push_back(uint32_t(rng()));
    uint32_t w = 0;
    while (std::popcount(w) < kWeakBits) w |= 1u << (rng() % 32);
    p.Weak.push_back(w);
  }
  return p;
}

Print Drop(const Print& p, size_t n) {
  Print q;
  q.Values.assign(p.Values.begin() + long(n), p.Values.end());
  q.Weak.assign(p.Weak.begin() + long(n), p.Weak.end());
  return q;
}

// Values 0 with the top 8 bits weak: 24 reliable bits per value.
Print Zeros(size_t n) {
  Print p;
  p.Values.assign(n, 0);
  p.Weak.assign(n, 0xFF000000u);
  return p;
}

TEST(Similarity, Cases) {
  const Print a = Random(800, 1);
  const Print other = Random(800, 2);

  // Overlap of exactly 430 (one offset): blocks of 108 values at 0, 108 and
  // 216; the last 106 values do not count. The blocks disagree in 24, 0 and
  // 12 bits; the result is the second lowest block score.
  Print x = Zeros(430), y = Zeros(430);
  y.Values[5] = 0xFFFFFFu;    // block 0: 24 bits
  y.Values[300] = 0xFFFu;     // block 2: 12 bits
  y.Values[400] = 0xFFFFFFu;  // beyond the blocks
  y.Values[429] = 0xFFFFFFu;

  // A tie: with 430 and 431 values only offsets 0 and +1 overlap by 430, and
  // both disagree in 48 bits. At offset 0 the blocks disagree in 0, 24 and 0
  // bits (median score 1); at +1 in 24, 0 and 24 (median below 1). The
  // earlier offset in scan order, 0, must be used.
  Print tieA = Zeros(430), tieB = Zeros(431);
  tieB.Values[108] = 0xFFFFFFu;
  tieB.Values[324] = 0xFFFFFFu;

  Print allWeak = a;
  std::fill(allWeak.Weak.begin(), allWeak.Weak.end(), 0xFFFFFFFFu);
  Print opposite = Zeros(500);
  std::fill(opposite.Values.begin(), opposite.Values.end(), 0xFFFFFFFFu);

  struct Case {
    const char* name;
    std::optional<Print> a, b;
    double want;
  };
  const Case cases[] = {
      {"identical", a, a, 1},
      {"without the first 100 values", a, Drop(a, 100), 1},
      {"the other order", Drop(a, 100), a, 1},
      {"shifted by the most tried", a, Drop(a, 260), 1},
      {"shifted beyond the offsets tried", a, Drop(a, 261), -1},
      {"missing first", std::nullopt, a, 0},
      {"missing second", a, std::nullopt, 0},
      {"fewer than 430 values", Random(429, 1), Random(429, 1), 0},
      {"overlap shorter than 430 everywhere", a, Drop(a, 371), 0},
      {"overlap of exactly 430", x, y, 1 - 12.0 / (108 * 24)},
      {"a tie goes to the more negative offset", tieA, tieB, 1},
      {"no reliable bit", allWeak, allWeak, 0},
      {"every reliable bit disagrees", Zeros(500), opposite, 0},
  };
  for (const Case& c : cases) {
    const double got = Similarity(c.a, c.b);
    if (c.want < 0) {
      EXPECT_LT(got, 0.7) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(got, c.want) << c.name;
    }
  }
  EXPECT_LT(Similarity(a, other), 0.6);
}

TEST(DecodeBytes, Cases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<Print> want;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"the version alone", {2}, Print{}},
      {"a partial word", {2, 1, 2, 3, 4, 5, 6, 7}, std::nullopt},
      {"version 1", {1, 1, 0, 0, 0, 0xFF, 0, 0, 0}, std::nullopt},
      {"two values",
       {2, 0x78, 0x56, 0x34, 0x12, 0xFF, 0, 0, 0, 1, 0, 0, 0x80, 0, 0, 0, 0xFF},
       Print{{0x12345678u, 0x80000001u}, {0xFFu, 0xFF000000u}}},
      {"one byte too many", {2, 0, 0, 0, 0, 0, 0, 0, 0, 9}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBytes(c.bytes), c.want) << c.name;
}

}  // namespace
}  // namespace sumbra::audioprint
