/*
 * Checks the fixed-point primitives under the SILK decoder, from single arithmetic helpers up to
 * filters and the resampler. Helpers with a defined bit pattern are compared exactly, including
 * where they wrap or saturate, while the approximate ones (square root, division, prediction gain)
 * are held to a tolerance around a floating-point value. The filter tests chain the units as a
 * decoder would: codebook vectors are stabilized, turned into prediction coefficients and then
 * judged by the inverse prediction gain, whose 0 means the filter is rejected.
 */
#include "core/opus/silk_fixed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/opus/silk.h"
#include "core/opus/silk_tables.h"

namespace sumbra::decode {
namespace {

TEST(SilkArithmetic, Helpers) {
  struct Case {
    const char* what;
    // Held in 64 bits so that a helper returning a wide result is compared before any truncation.
    // The rounding rows fix the direction of ties: 2.5 becomes 3 but -2.5 becomes -2, so halves go
    // up, not away from zero.
    int64_t got, want;
  } cases[] = {
      {"add wraps", silkAdd(INT32_MAX, 1), INT32_MIN},
      {"sub wraps", silkSub(INT32_MIN, 1), INT32_MAX},
      {"mul wraps", silkMul(65536, 65536), 0},
      {"shl wraps", silkShl(0x40000000, 1), INT32_MIN},
      {"as int16", silkI16(0x18000), -32768},
      {"as int16 positive", silkI16(0x17fff), 32767},
      {"smulwb takes the low half", silkSMULWB(65536, 0x18000), -32768},
      {"smulww keeps 64 bits", silkSMULWW(INT32_MAX, 65536), INT32_MAX},
      {"rnd 1 of 5", silkRnd(5, 1), 3},
      {"rnd 1 of -5", silkRnd(-5, 1), -2},
      {"rnd 2 of 6", silkRnd(6, 2), 2},
      {"rnd 2 of -6", silkRnd(-6, 2), -1},
      {"rnd 8 of 383", silkRnd(383, 8), 1},
      {"rnd64 31", silkRnd64(int64_t(3) << 30, 31), 2},
      {"sat16 high", silkSat16(40000), 32767},
      {"sat16 low", silkSat16(-40000), -32768},
      {"add saturating", silkAddSat32(INT32_MAX, 1), INT32_MAX},
      {"sub saturating", silkSubSat32(INT32_MIN, 1), INT32_MIN},
      {"shl 4 saturating", silkShlSat4(1 << 27), int64_t((1 << 27) - 1) * 16},
      {"shl 4 saturating low", silkShlSat4(INT32_MIN), int64_t(-(1 << 27)) * 16},
      {"shl saturating clamps first", silkShlSat(3, 30), 1 << 30},
      {"random generator", silkRand(0), 907633515},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The argument of silkLog2Lin is a base-2 logarithm in Q7, so 128 is one octave and 2048 gives
// 2^16. Negative input yields 0, and from 3967, just below 31 octaves, the result is pinned to
// INT32_MAX.
TEST(SilkFixed, Log2LinAndSqrt) {
  struct Case {
    int32_t x;
    int32_t want;
  } log2lin[] = {{-1, 0},       {-1000, 0},        {0, 1},           {128, 2},
                 {2048, 65536}, {3967, INT32_MAX}, {5000, INT32_MAX}};
  for (const Case& c : log2lin) EXPECT_EQ(silkLog2Lin(c.x), c.want) << c.x;
  EXPECT_EQ(silkSqrtApprox(0), 0);
  EXPECT_EQ(silkSqrtApprox(-5), 0);
  EXPECT_EQ(silkSqrtApprox(INT32_MIN), 0);
  for (int32_t x : {1, 2, 100, 65536, 1000000, 123456789, INT32_MAX}) {
    double want = std::sqrt(double(x));
    EXPECT_NEAR(silkSqrtApprox(x), want, want * 0.01 + 1) << x;
  }
}

TEST(SilkFixed, SumSqrShift) {
  std::vector<int16_t> loud(80, -32768);
  // The energy is the true sum shifted right by the returned shift: 80 * 2^30 does not fit in 32
  // bits, and 8 bits down it is 335544320.
  silkEnergy e = silkSumSqrShift(loud);
  EXPECT_EQ(e.energy, 335544320);
  EXPECT_EQ(e.shift, 8);
  int16_t small[] = {3, 4, 0};
  e = silkSumSqrShift(small);
  EXPECT_EQ(e.energy, 25);
  EXPECT_EQ(e.shift, 0);
}

TEST(SilkFixed, DivisionsWithinTheirApproximation) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> num(-(1 << 30), 1 << 30), den(1 << 16, 1 << 30);
  for (int i = 0; i < 20000; i++) {
    int32_t a = num(rng), b = den(rng) * (i % 2 ? 1 : -1);
    // Cycles the result's Q format through 0 to 16 so that many normalizing shifts are met.
    int q = i % 17;
    double exact = std::ldexp(double(a), q) / b;
    // Quotients near or past the 32-bit range are skipped, as no int32_t result could match them.
    if (std::fabs(exact) < 1e9) {
      double got = div32varQ(a, b, q);
      EXPECT_NEAR(got, exact, std::fabs(exact) * 1e-4 + 2) << a << " " << b << " " << q;
    }
    int qi = 47 + i % 8;
    double inv = std::ldexp(1.0, qi) / b;
    if (std::fabs(inv) < 1e9) {
      double got = inverse32varQ(b, qi);
      EXPECT_NEAR(got, inv, std::fabs(inv) * 1e-4 + 2) << b << " " << qi;
    }
  }
  // The gain steps of the decoder: previous over current gain, Q16.
  EXPECT_NEAR(div32varQ(65536, 65536, 16), 65536, 1);
  EXPECT_NEAR(div32varQ(65536, 2 * 65536, 16), 32768, 1);
}

TEST(SilkFixed, InversePredictionGain) {
  // The result is the inverse power gain in Q30, so a filter that predicts nothing gives exactly
  // 1.0, which is 1 << 30.
  int16_t zeros[16] = {};
  EXPECT_EQ(silkLPCInversePredGain({zeros, 10}), 1 << 30);
  EXPECT_EQ(silkLPCInversePredGain({zeros, 16}), 1 << 30);
  int16_t dc[10] = {2048, 2048};  // sums to 4096: a pole at DC
  EXPECT_EQ(silkLPCInversePredGain(dc), 0);
  int16_t half[10] = {2048};  // a single reflection of 0.5 keeps 3/4 of the power
  EXPECT_NEAR(silkLPCInversePredGain(half), 0.75 * (1 << 30), 1 << 12);
  int16_t unstable[2] = {-2000, 4200};  // a last reflection beyond 1
  EXPECT_EQ(silkLPCInversePredGain(unstable), 0);
  // The reflections are 4090/4096 and 8100/8186, leaving about 0.00293 * 0.0209 = 0.00006 of the
  // power, under the 1/10^4 floor.
  int16_t resonant[2] = {8100, -4090};  // stable, but a gain beyond 10^4
  EXPECT_EQ(silkLPCInversePredGain(resonant), 0);
}

TEST(SilkFixed, NLSFStabilize) {
  const int16_t* delta = silk_NLSF_DELTA_MIN_NB_MB_Q15;
  int16_t spaced[10] = {2000, 5000, 8000, 11000, 14000, 17000, 20000, 23000, 26000, 29000};
  int16_t copy[10];
  std::copy(std::begin(spaced), std::end(spaced), copy);
  silkNLSFStabilize(copy, {delta, 11});
  EXPECT_TRUE(std::equal(std::begin(spaced), std::end(spaced), copy));

  int16_t equal[10] = {2000, 5000, 8000, 11000, 16000, 16000, 20000, 23000, 26000, 29000};
  silkNLSFStabilize(equal, {delta, 11});
  // The coinciding pair is spread evenly about its midpoint 16000 by the minimum gap delta[5], and
  // neighbours that already have room must not move.
  EXPECT_EQ(equal[5] - equal[4], delta[5]);
  EXPECT_EQ(equal[4], 16000 - (delta[5] >> 1));
  EXPECT_EQ(equal[3], 11000);
  EXPECT_EQ(equal[6], 20000);

  // Too close to both ends: pushed in to the end spacings.
  int16_t ends[10] = {10, 5000, 8000, 11000, 14000, 17000, 20000, 23000, 26000, 32760};
  silkNLSFStabilize(ends, {delta, 11});
  EXPECT_EQ(ends[0], delta[0]);
  EXPECT_EQ(ends[9], 32768 - delta[10]);
}

TEST(SilkFixed, NLSF2AIsStable) {
  // Every stage-1 vector of both codebooks, as NLSFs, gives a stable filter.
  for (const silkNLSFCB* cb : {&silk_NLSF_CB_NB_MB, &silk_NLSF_CB_WB}) {
    for (int v = 0; v < cb->nVectors; v++) {
      int16_t nlsf[16], a[16];
      // Stage-1 entries are Q8 and NLSFs are Q15, hence the shift by 7: 128 becomes 16384, the
      // middle of the range.
      for (int i = 0; i < cb->order; i++)
        nlsf[i] = int16_t(cb->cb1[size_t(v * cb->order + i)] << 7);
      silkNLSFStabilize({nlsf, size_t(cb->order)}, cb->deltaMin);
      silkNLSF2A(a, nlsf, cb->order);
      EXPECT_GT(silkLPCInversePredGain({a, size_t(cb->order)}), 0) << cb->order << " " << v;
    }
  }
}

TEST(SilkFixed, BandwidthExpansion) {
  int16_t a[3] = {4096, 4096, 4096};
  // The chirp factor is Q16, so 32768 is 0.5, and its power grows by one with each coefficient.
  silkBWExpander(a, 32768);  // halves, then quarters, then eighths
  EXPECT_EQ(a[0], 2048);
  EXPECT_EQ(a[1], 1024);
  EXPECT_EQ(a[2], 512);
  int32_t b[3] = {1 << 20, 1 << 20, 1 << 20};
  silkBWExpander32(b, 32768);
  EXPECT_EQ(b[0], 1 << 19);
  EXPECT_EQ(b[1], 1 << 18);
  EXPECT_EQ(b[2], 1 << 17);
}

TEST(SilkFixed, AnalysisFilter) {
  // The filter of a[0] = 1.0 (Q12) takes the difference of neighbours.
  int16_t in[6] = {100, 200, 400, 400, -100, 32767};
  int16_t coef[1] = {4096};
  int16_t out[6];
  silkLPCAnalysisFilter(out, in, coef, 6, 1);
  // The first output is 0 because a full order of history is needed, and the last, 32767 + 100,
  // saturates.
  int16_t want[6] = {0, 100, 200, 0, -500, 32767};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), out));
}

TEST(SilkResampler, RatiosAndLengths) {
  struct Case {
    int rate;
    // Step through the doubled input per output sample, in Q16 and rounded up: 2 * 8000 / 48000 *
    // 65536 = 21845.3 gives 21846.
    int32_t invRatio;
  } cases[] = {{8000, 21846}, {12000, 32768}, {16000, 43691}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    silkResampler r;
    r.init(c.rate, 48000);
    EXPECT_EQ(r.invRatio, c.invRatio);
    for (int ms : {10, 20}) {
      int len = c.rate / 1000 * ms;
      // The value 12345 marks samples not yet written, so the first one left shows how many run()
      // produced.
      std::vector<int16_t> in(size_t(len), 1000), out(1000, 12345);
      r.run(out.data(), in.data(), len);
      int n = 0;
      while (n < 1000 && out[size_t(n)] != 12345) n++;
      EXPECT_EQ(n, 48 * ms);
    }
    // A constant input comes out at the same level once the filters settle.
    std::vector<int16_t> in(size_t(c.rate / 50), 1000), out(960);
    // The resampler keeps its state from the runs above, so the filters have already seen 30 ms of
    // the same level.
    r.run(out.data(), in.data(), int(in.size()));
    EXPECT_NEAR(out[900], 1000, 10);
  }
}

}  // namespace
}  // namespace sumbra::decode
