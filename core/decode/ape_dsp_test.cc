/*
 * Checks the arithmetic under the Monkey's Audio decoder stage by stage: range decoding with the
 * residual coders, the NN filter, the predictor and the rebuilding of channels. The range tests
 * write a stream with the test encoder, read it back in the same order and then look at the flags
 * bad and over. The filter tests compare with slow plain loops kept here. The predictor tests use
 * small numbers worked out by hand, or cut one frame into slices and expect the same output.
 * Random input comes from fixed seeds, so a failure repeats.
 */
#include "core/decode/ape_dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/support/ape_encoder.h"

namespace sumbra::decode {
namespace {

using testutil::ApeRangeEncoder;
using testutil::ApeRiceState;

// Both ends of -spread..spread can occur. Equal seeds give equal values within one build, and the
// tests compare two computations rather than stored numbers.
std::vector<int32_t> RandomResiduals(size_t n, int32_t spread, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int32_t> d(-spread, spread);
  std::vector<int32_t> v(n);
  for (int32_t& x : v) x = d(gen);
  return v;
}

TEST(ApeRangeTest, SymbolsAndBitsRoundTrip) {
  ApeRangeEncoder enc;
  for (uint32_t s = 0; s < 64; ++s) enc.EncodeSymbol(s, 3990);
  // The encoder takes a version where the decoder takes a table: 3990 goes with kApeCounts3980,
  // 3989 with kApeCounts3970. The reads below follow the writes one for one, since a range coder's
  // state depends on everything coded before.
  for (uint32_t s = 0; s < 64; ++s) enc.EncodeSymbol(s, 3989);
  enc.EncodeBits(0x1234, 16);
  enc.EncodeBits(5, 3);
  enc.EncodeFreq(777, 1, 1000);
  std::vector<uint8_t> b = enc.Finish();

  apeRange rc;
  rc.start(b, b.size());
  for (uint32_t s = 0; s < 64; ++s) ASSERT_EQ(rc.symbol(kApeCounts3980), s);
  for (uint32_t s = 0; s < 64; ++s) ASSERT_EQ(rc.symbol(kApeCounts3970), s);
  EXPECT_EQ(rc.bits(16), 0x1234u);
  EXPECT_EQ(rc.bits(3), 5u);
  // culFreq finds the value and consume then removes it, with the width 1 it was written with.
  // Both steps are needed before the state fits a next read.
  uint32_t f = rc.culFreq(1000);
  rc.consume(f, 1);
  EXPECT_EQ(f, 777u);
  EXPECT_FALSE(rc.bad);
  EXPECT_FALSE(rc.over);
  EXPECT_EQ(rc.pos, b.size());  // the decoder reads exactly what the encoder wrote
}

TEST(ApeRangeTest, CountTablesEndWithUnitWidths) {
  for (const apeCounts* t : {&kApeCounts3980, &kApeCounts3970}) {
    EXPECT_EQ((*t)[0], 0u);
    // Symbols 21 to 63 are 43 symbols sharing 65536 - 65493 = 43 counts, so one each: the round
    // trip above needs a width of at least one per symbol.
    EXPECT_EQ((*t)[21], 65493u);
    EXPECT_EQ((*t)[64], 65536u);
    EXPECT_TRUE(std::is_sorted(t->begin(), t->end()));
  }
  // Versions 3980 to 3989 keep the table of the earlier versions.
  EXPECT_EQ(&apeRange::countsFor(3950), &kApeCounts3970);
  // Addresses are compared, so countsFor has to return a reference to the shared table.
  EXPECT_EQ(&apeRange::countsFor(3989), &kApeCounts3970);
  EXPECT_EQ(&apeRange::countsFor(3990), &kApeCounts3980);
}

// The residual coders of both generations, from their starting state and
// from the states of the edge cases.
struct RiceCase {
  const char* name;
  int version;  // 3990: value3990; else value3900
  uint32_t k, ksum;
  int32_t spread;
  // Goes to EncodeValue3900; the cases of version 3990 do not use it.
  bool escape;
};

TEST(ApeRangeTest, ResidualsRoundTrip) {
  const RiceCase cases[] = {
      {"3990 start", 3990, 10, 1u << 14, 3000, false},
      {"3990 pivot 1 (ksum below 32)", 3990, 10, 5, 2, false},
      {"3990 split pivot (ksum 2^24 and more)", 3990, 10, 1u << 26, 1 << 28, false},
      {"3990 escape (large values)", 3990, 10, 1u << 14, 1 << 29, false},
      {"3980 start", 3980, 10, 1u << 14, 3000, false},
      {"3970 start", 3970, 10, 1u << 14, 3000, false},
      {"3950 k 0", 3950, 0, 0, 20, false},
      {"3950 escape width", 3950, 10, 1u << 14, 3000, true},
      {"3980 wide (17 to 31 bits)", 3980, 24, 1u << 29, 1 << 27, false},
  };
  for (const RiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> r = RandomResiduals(3000, c.spread, 7);
    ApeRangeEncoder enc;
    // Encoder and decoder keep separate states that start alike and move with each coded value.
    // The stream carries no k or ksum, so one differing update would spoil the values after it.
    ApeRiceState es{c.k, c.ksum};
    for (int32_t v : r) {
      if (c.version == 3990) {
        testutil::EncodeValue3990(enc, es, v);
      } else {
        testutil::EncodeValue3900(enc, es, c.version, v, c.escape);
      }
    }
    std::vector<uint8_t> b = enc.Finish();
    apeRange rc;
    rc.start(b, b.size());
    apeRice ds{c.k, c.ksum};
    for (size_t i = 0; i < r.size(); ++i) {
      int32_t got = c.version == 3990 ? rc.value3990(ds) : rc.value3900(ds, c.version);
      ASSERT_EQ(got, r[i]) << "value " << i;
    }
    // A wrong update after the last value would show in no decoded value, only here.
    EXPECT_EQ(ds.k, es.k);
    EXPECT_EQ(ds.ksum, es.ksum);
    EXPECT_FALSE(rc.bad);
    EXPECT_FALSE(rc.over);
  }
}

TEST(ApeRangeTest, KStaysAtZeroAndAt24) {
  ApeRangeEncoder enc;
  ApeRiceState es;
  std::vector<int32_t> r(200, 0);
  r.insert(r.end(), 200, 1 << 29);
  for (int32_t v : r) testutil::EncodeValue3900(enc, es, 3980, v);
  std::vector<uint8_t> b = enc.Finish();
  apeRange rc;
  rc.start(b, b.size());
  apeRice ds;
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(rc.value3900(ds, 3980), 0);
  EXPECT_EQ(ds.k, 0u);
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(rc.value3900(ds, 3980), 1 << 29);
  // The sum has passed 2^29 and k still ends at 24, so k stops there while the sum goes on
  // growing.
  EXPECT_GT(ds.ksum, 1u << 29);
  EXPECT_EQ(ds.k, 24u);
}

TEST(ApeRangeTest, DataEndingEarlyReadsZerosAndSetsOver) {
  ApeRangeEncoder enc;
  ApeRiceState es;
  std::vector<int32_t> r = RandomResiduals(500, 5000, 3);
  for (int32_t v : r) testutil::EncodeValue3990(enc, es, v);
  std::vector<uint8_t> b = enc.Finish();
  // Only a prefix is given: the rest must never be touched.
  std::vector<uint8_t> cut(b.begin(), b.begin() + b.size() / 2);
  apeRange rc;
  rc.start(cut, cut.size());
  apeRice ds;
  // r.size() means that no overrun was seen yet. About half of the 500 values fit in the prefix,
  // so the first overrun has to come after value 100 and before the end.
  size_t first_over = r.size();
  for (size_t i = 0; i < r.size() && !rc.pastBuffer(); ++i) {
    rc.value3990(ds);
    if (rc.over && first_over == r.size()) first_over = i;
  }
  EXPECT_TRUE(rc.over);
  EXPECT_LT(first_over, r.size());
  EXPECT_GT(first_over, 100u);

  // The start fetches two bytes: a limit of 1 is already overrun, 2 is not.
  apeRange lim;
  lim.start(b, 1);
  EXPECT_TRUE(lim.over);
  // The same object is started again: start must clear the over flag left by the limit of 1.
  lim.start(b, 2);
  EXPECT_FALSE(lim.over);
}

TEST(ApeRangeTest, ImpossibleStatesSetBad) {
  std::vector<uint8_t> ff(64, 0xFF);
  apeRange rc;
  rc.start(ff, ff.size());
  // 3 does not divide the range: the highest code lies past the last value.
  EXPECT_EQ(rc.culFreq(3), 2u);
  // The quotient would be 3, one past the last of the values 0 to 2. The result is held at 2 and
  // the flag reports the damage.
  EXPECT_TRUE(rc.bad);

  apeRange s;
  s.start(ff, ff.size());
  uint32_t r = s.culShift(40);  // no shift of 40: the quotient becomes 1
  EXPECT_EQ(r, s.low);
  EXPECT_TRUE(s.bad);
}

// The NN filter against a plain version with an unbounded history.
std::vector<int32_t> ReferenceNN(int order, int shift, bool v3980, std::vector<int32_t> x) {
  // Both histories begin with order zeros and grow by one per value, so the window is their last
  // order entries. With order 16 and 3 values done, base is 19 - 16 = 3.
  std::vector<int16_t> m(size_t(order), 0), in(size_t(order), 0), delta(size_t(order), 0);
  int32_t avg = 0;
  for (int32_t& v : x) {
    size_t base = in.size() - size_t(order);
    int64_t d = 0;
    for (int j = 0; j < order; ++j) d += int64_t(in[base + j]) * m[j];
    // The sign comes from the residual, before the prediction is added. A positive residual gives
    // -1, and a positive past output left a negative delta, so their product raises the weight.
    // The dot product above must use the weights from before this change.
    int s = v < 0 ? 1 : v > 0 ? -1 : 0;
    for (int j = 0; j < order; ++j) m[j] = int16_t(m[j] + s * delta[base + j]);
    // Adds half a unit, then shifts. With shift 11, d = 3072 gives 4096 >> 11 = 2 and d = 3000
    // gives 4024 >> 11 = 1. The sum is unsigned so that it wraps instead of overflowing.
    int32_t dw = static_cast<int32_t>(uint32_t(d) + (1u << (shift - 1)));
    int32_t y = static_cast<int32_t>(uint32_t(v) + uint32_t(dw >> shift));
    v = y;
    in.push_back(int16_t(std::clamp(y, -32768, 32767)));
    if (v3980) {
      int64_t a = std::abs(int64_t(y));
      // With avg = 300 the step is 32 above 900, 16 above 400, 8 for other nonzero values and 0
      // for zero. The average is updated afterwards, so a value is judged by those before it.
      int16_t st = a > 3 * int64_t(avg) ? 32 : a > 4 * int64_t(avg) / 3 ? 16 : a > 0 ? 8 : 0;
      delta.push_back(y < 0 ? st : int16_t(-st));
      avg += int32_t((a - avg) / 16);
      size_t n = delta.size();
      // The newest entry is n - 1, so a delta is halved when it is 1, 2 and 8 values old: 32
      // becomes 16, 8, then 4.
      delta[n - 2] >>= 1;
      delta[n - 3] >>= 1;
      delta[n - 9] >>= 1;
    } else {
      delta.push_back(y == 0 ? 0 : y > 0 ? -4 : 4);
      size_t n = delta.size();
      // In the older generation the halvings come at ages 4 and 8: 4 becomes 2, then 1.
      delta[n - 5] >>= 1;
      delta[n - 9] >>= 1;
    }
  }
  return x;
}

TEST(ApeNNTest, LongFramesMatchAnUnboundedHistory) {
  struct Case {
    int order, shift;
    bool v3980;
  } cases[] = {{16, 11, true},   {32, 10, true},  {256, 13, true},
               {1280, 15, true}, {16, 11, false}, {64, 11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    std::vector<int32_t> x = RandomResiduals(3 * kApeHistory + 123, 20000, uint32_t(c.order));
    apeNN f(c.order, c.shift, c.v3980);
    std::vector<int32_t> got = x;
    f.decode(got);
    EXPECT_EQ(got, ReferenceNN(c.order, c.shift, c.v3980, x));
    // A reset filter gives the same again.
    f.reset();
    std::vector<int32_t> again = x;
    // Two calls must equal one: the filter carries its history from call to call.
    f.decode(std::span<int32_t>(again).first(1000));
    f.decode(std::span<int32_t>(again).subspan(1000));
    EXPECT_EQ(again, got);
  }
}

TEST(ApeNNTest, DotAdaptMatchesPlainLoop) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> d(-32768, 32767);
  for (int order : {16, 32, 64, 256, 1280}) {
    for (int32_t x : {-5, 0, 9}) {
      const size_t n = static_cast<size_t>(order);
      std::vector<int16_t> m(n), in(n), delta(n);
      for (size_t j = 0; j < size_t(order); ++j) {
        m[j] = int16_t(d(gen));
        in[j] = int16_t(d(gen));
        delta[j] = int16_t(d(gen) / 1024);
      }
      uint32_t want = 0;
      std::vector<int16_t> m2 = m;
      for (size_t j = 0; j < size_t(order); ++j) {
        // The products are summed as unsigned: two of 2^30 already exceed int32_t, and the
        // filter's sum is expected to wrap likewise.
        want += uint32_t(int32_t(in[j]) * m[j]);
        m2[j] = int16_t(m[j] + (x < 0 ? delta[j] : x > 0 ? -delta[j] : 0));
      }
      EXPECT_EQ(nnDotAdapt(m.data(), in.data(), delta.data(), order, x), int32_t(want));
      EXPECT_EQ(m, m2);
    }
  }
}

TEST(ApeNNTest, LevelsTable) {
  struct Case {
    int level;
    std::vector<std::pair<int, int>> filters;
  } cases[] = {{1000, {}},
               {2000, {{16, 11}}},
               {3000, {{64, 11}}},
               {4000, {{32, 10}, {256, 13}}},
               {5000, {{16, 11}, {256, 13}, {1280, 15}}},
               {1500, {}}};
  for (const Case& c : cases) {
    std::vector<apeNN> f = apeFilters(c.level, 3990);
    ASSERT_EQ(f.size(), c.filters.size()) << c.level;
    for (size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(f[i].order, c.filters[i].first);
      EXPECT_EQ(f[i].shift, c.filters[i].second);
      EXPECT_EQ(f[i].round, 1 << (c.filters[i].second - 1));
    }
  }
}

TEST(ApePredictorTest, ResetSetsTheInitialWeights) {
  apePredictor p;
  p.decode(100, 7);
  p.reset();
  EXPECT_EQ(p.ma, (std::array<int32_t, 4>{360, 317, -109, 98}));
  EXPECT_EQ(p.mb, (std::array<int32_t, 5>{}));
  EXPECT_EQ(p.lastA, 0);
  EXPECT_EQ(p.outA, 0);
  // From a reset state the first value is the residual itself.
  EXPECT_EQ(p.decode(1234, 99), 1234);
}

TEST(ApePredictorTest, ReconstructionWrapsToTheWidthAndStopsBeyondIt) {
  apePredictor py, px;
  // Both predictors are reset here, so each call stands alone. From position 0 the result equals
  // the number of sample frames written.
  auto recon = [&](apeLayout layout, int bits, const std::vector<int32_t>& ey,
                   const std::vector<int32_t>& ex, std::vector<int32_t>& out) {
    py.reset();
    px.reset();
    return apeReconstruct(layout, bits, ey, ex, 0, ey.size(), py, px, out);
  };
  std::vector<int32_t> out(8, -1);
  // Sample frame 0: Y = 2, X = 1, so the values are 0 and 2. Sample frame 1
  // makes the second channel far beyond what 16 bits can hold.
  EXPECT_EQ(recon(apeLayout::kStereo, 16, {2, 1000000, 0, 0}, {1, 1000000, 0, 0}, out), 1u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], -1);  // nothing of the failing sample frame is written

  // A second value of 40000 is a 16-bit sample read as unsigned: it wraps.
  EXPECT_EQ(recon(apeLayout::kStereo, 16, {40000}, {20000}, out), 1u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 40000 - 65536);
  // 70000 is no 16-bit sample at all.
  EXPECT_EQ(recon(apeLayout::kStereo, 16, {70000}, {35000}, out), 0u);

  // A width of n bits accepts -2^n to 2^n - 1 and wraps into the signed range; anything beyond
  // stops. For 16 bits, 65535 becomes -1 and -65536 becomes 0, while 65536 and -65537 are refused.
  struct Case {
    int bits;
    int32_t in;
    size_t done;
    int32_t out;
  } cases[] = {
      {16, 40000, 1, 40000 - 65536},
      {16, 65535, 1, -1},
      {16, 65536, 0, 0},
      {16, -65536, 1, 0},
      {16, -65537, 0, 0},
      {24, 40000, 1, 40000},
      {24, 1 << 23, 1, -(1 << 23)},
      {8, 127, 1, 127},
      {8, 128, 1, -128},
      {8, 255, 1, -1},
      {8, 256, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.in);
    out.assign(8, 12345);
    ASSERT_EQ(recon(apeLayout::kMono, c.bits, {c.in}, {}, out), c.done);
    if (c.done == 1) {
      EXPECT_EQ(out[0], c.out);
    }
  }

  EXPECT_EQ(recon(apeLayout::kPseudoStereo, 16, {5}, {}, out), 1u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 5);
}

TEST(ApePredictorTest, SlicesGiveTheWholeFrame) {
  std::vector<int32_t> ey = RandomResiduals(5000, 300, 1), ex = RandomResiduals(5000, 300, 2);
  apePredictor py, px;
  std::vector<int32_t> whole(10000), sliced(10000);
  py.reset();
  px.reset();
  size_t a = apeReconstruct(apeLayout::kStereo, 24, ey, ex, 0, 5000, py, px, whole);
  py.reset();
  px.reset();
  size_t b = 0;
  // The result is a position in the frame, not a count, so b == from ends the loop after a slice
  // that stopped early. The predictors are not reset between slices. The last slice runs from 4662
  // to 5000.
  for (size_t from = 0; from < 5000 && b == from; from += 777) {
    b = apeReconstruct(apeLayout::kStereo, 24, ey, ex, from, std::min<size_t>(from + 777, 5000), py,
                       px, sliced);
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(whole, sliced);
}

}  // namespace
}  // namespace sumbra::decode
