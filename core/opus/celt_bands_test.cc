/*
 * Checks the band decoding piece by piece: pulse codewords, single coefficients, silence and
 * noise, the stereo angle, the merge and the integer trigonometry. Most cases call a celtBandDec
 * method or a free function directly with hand-set budgets and masks, so a result can be worked
 * out without a real stream. Where bits are read they come from a fixed byte pattern, and the
 * tests look at whether the decoder moved instead of what it read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <set>
#include <vector>

#include "core/opus/celt_frame.h"

namespace sumbra::decode {
namespace {

// Every index of a small codebook decodes to its own vector of K pulses, and
// there are exactly V(N, K) = U(N, K) + U(N, K + 1) of them.
TEST(CeltPVQ, DecodingIsABijection) {
  for (int N = 2; N <= 7; N++) {
    for (int K = 1; K <= 6; K++) {
      uint32_t V = celtPVQUAt(N, K) + celtPVQUAt(N, K + 1);
      std::set<std::vector<int>> seen;
      for (uint32_t i = 0; i < V; i++) {
        std::vector<int> iy(static_cast<size_t>(N));
        float yy = celtDecodePulsesIndex(iy.data(), N, K, i);
        int l1 = 0, l2 = 0;
        for (int v : iy) l1 += std::abs(v), l2 += v * v;
        ASSERT_EQ(l1, K) << N << " " << K << " " << i;
        ASSERT_EQ(yy, float(l2));
        // With V indices decoded, a set of size V means that no two gave the same vector.
        seen.insert(iy);
      }
      EXPECT_EQ(seen.size(), size_t(V)) << N << " " << K;
    }
  }
}

// bd.dec points at the dec beside it, so a copied fixture would still read through the first one's
// decoder; the tests build a new one in place for every case.
struct BandFixture {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0x5a);
  opusRange dec;
  celtBandDec bd;
  BandFixture() {
    dec.init(bytes);
    bd.dec = &dec;
    bd.seed = 1234;
    bd.spread = 2;
  }
};

// The cases sit on both sides of 8, one whole bit: 7 must read nothing and yield +1, while 8 pays
// for a sign.
TEST(CeltBands, OneCoefficientBand) {
  struct Case {
    int remaining;
    bool readsSign;
  } cases[] = {{7, false}, {0, false}, {8, true}, {100, true}};
  for (const Case& c : cases) {
    BandFixture f;
    f.bd.remainingBits = c.remaining;
    float x = 0, fold = 0;
    int before = f.dec.tellFrac();
    EXPECT_EQ(f.bd.quantBandN1(&x, nullptr, &fold), 1u);
    EXPECT_EQ(f.dec.tellFrac() != before, c.readsSign) << c.remaining;
    if (!c.readsSign) {
      EXPECT_EQ(x, 1.f);
    }
    EXPECT_EQ(std::abs(x), 1.f);
    EXPECT_EQ(fold, x);
    EXPECT_EQ(f.bd.remainingBits, c.readsSign ? c.remaining - 8 : c.remaining);
  }
}

TEST(CeltBands, NoPulsesNoFillStaysSilentThenAntiCollapseFillsIt) {
  BandFixture f;
  f.bd.i = 10;
  std::vector<float> X(16, 3.f);
  // A budget of 0 selects no pulses and fill 0 leaves nothing to fold, so the band must be
  // overwritten with zeros and report mask 0.
  EXPECT_EQ(f.bd.quantPartition(X.data(), 16, 0, 4, nullptr, 2, 1.f, 0), 0u);
  for (float v : X) EXPECT_EQ(v, 0.f);

  // Band 10 at LM = 2 holds 8 coefficients in 4 short blocks, all collapsed.
  auto d = newCeltDecoder(1);
  std::fill(d->X.begin(), d->X.end(), 0.f);
  uint8_t masks[2 * kCeltBands] = {};
  for (int i = 0; i < kCeltBands; i++) masks[i] = 0xF;
  masks[10] = 0;
  int pulses[kCeltBands] = {};
  // Equal energies mean no rise, so the noise level comes from the threshold 0.5 and is then
  // scaled to unit norm: eight values of about 0.354 in size.
  d->oldBandE.fill(0);
  d->oldLogE.fill(0);
  d->oldLogE2.fill(0);
  d->antiCollapse(d->X.data(), masks, 2, 1, 480, 10, 11, pulses, 99);
  float* band = d->X.data() + (celtEBands[10] << 2);
  double e = 0;
  for (int j = 0; j < 8; j++) {
    EXPECT_NE(band[j], 0.f);
    e += double(band[j]) * band[j];
  }
  EXPECT_NEAR(e, 1.0, 1e-5);
}

TEST(CeltBands, NoSourceMeansNoiseAtUnitNorm) {
  BandFixture f;
  f.bd.i = 3;
  std::vector<float> X(4);
  // No bits and no source, but both blocks marked in fill: the result is noise and the mask comes
  // back as 3.
  unsigned cm = f.bd.quantPartition(X.data(), 4, 0, 2, nullptr, 2, 1.f, 3);
  EXPECT_EQ(cm, 3u);
  double e = 0;
  for (float v : X) e += double(v) * v;
  EXPECT_NEAR(e, 1.0, 1e-6);
  // The values are the generator's top bits before scaling.
  uint32_t s = 1234;
  // Repeats the generator from the fixture's seed; the final seed must match too, which shows that
  // one value was drawn per coefficient.
  std::vector<float> raw(4);
  for (float& v : raw) s = 1664525u * s + 1013904223u, v = float(int32_t(s) >> 20);
  double r = std::sqrt(std::inner_product(raw.begin(), raw.end(), raw.begin(), 1e-15));
  for (int j = 0; j < 4; j++) EXPECT_NEAR(X[size_t(j)], raw[size_t(j)] / r, 1e-6);
  EXPECT_EQ(f.bd.seed, s);
}

// Band 15 lies above the intensity limit of 12, so no angle is coded. The inversion flag needs
// more than 16 (two bits) both in the band's budget and in what remains, hence the pairs with 16
// and 17.
TEST(CeltBands, IntensityBandReadsOnlyTheInversionBit) {
  struct Case {
    int b, remaining;
    bool disableInv, reads;
  } cases[] = {
      {17, 17, false, true},
      {16, 100, false, false},
      {100, 16, false, false},
      {100, 100, true, true},  // read, then ignored
  };
  for (const Case& c : cases) {
    BandFixture f;
    f.bd.i = 15;
    f.bd.intensity = 12;
    f.bd.remainingBits = c.remaining;
    f.bd.disableInv = c.disableInv;
    int b = c.b, fill = 1;
    auto th = f.bd.computeTheta(4, &b, 1, 1, 0, true, &fill);
    EXPECT_EQ(th.itheta, 0);
    EXPECT_EQ(th.qalloc > 0, c.reads) << c.b << " " << c.remaining;
    if (c.disableInv) {
      EXPECT_FALSE(th.inv);
    }
  }
}

TEST(CeltBands, StereoMergeFallsBackToTheMid) {
  // The left energy comes to about 1e-4 + 1e-6 - 1.2e-5 = 8.9e-5, below the limit of 6e-4, so Y
  // must become a copy of X.
  std::vector<float> X = {0.6f, 0.8f}, Y = {1e-3f, 0.f};
  celtStereoMerge(X.data(), Y.data(), 0.01f, 2);
  EXPECT_EQ(Y, X);
  // Perpendicular unit vectors give both channels an energy of 0.49 + 1 = 1.49, so the normal path
  // runs.
  std::vector<float> X2 = {0.6f, 0.8f}, Y2 = {0.8f, -0.6f};
  celtStereoMerge(X2.data(), Y2.data(), 0.7f, 2);
  EXPECT_NE(Y2, X2);
  EXPECT_NEAR(X2[0] * X2[0] + X2[1] * X2[1], 1.f, 1e-5);
}

TEST(CeltBands, BitExactTrigonometry) {
  // Called for 0 < itheta < 16384 only; the ends are handled by the caller.
  EXPECT_NEAR(celtBitexactCos(8192), 23170, 3);
  int prev = 32768;
  for (int x = 1; x < 16384; x += 97) {
    int c = celtBitexactCos(x);
    EXPECT_LE(c, prev) << x;
    EXPECT_NEAR(c, 32768 * std::cos(x * M_PI / 32768), 4) << x;
    prev = c;
  }
  // Equal arguments cancel exactly, and a larger sine gives a positive result, the sign the bit
  // split relies on.
  EXPECT_EQ(celtBitexactLog2tan(23170, 23170), 0);
  EXPECT_GT(celtBitexactLog2tan(30000, 10000), 0);
}

// Holds up to rounding, hence the tolerance; quantBand relies on it when it undoes its resolution
// changes.
TEST(CeltBands, HaarIsItsOwnInverse) {
  std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8}, y = x;
  celtHaar1(y.data(), 8, 1);
  celtHaar1(y.data(), 8, 1);
  for (size_t i = 0; i < x.size(); i++) EXPECT_NEAR(y[i], x[i], 1e-5);
}

}  // namespace
}  // namespace sumbra::decode
