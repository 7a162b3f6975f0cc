// The range decoder against the encoder of RFC 6716 section 5.1: what one
// writes the other reads back, with the same bit counts after every symbol.
#include "core/opus/opus_range.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/opus/opus_range_testutil.h"

namespace sumbra::decode {
namespace {

using testing::RangeEncoder;

enum Kind { kSymbol, kBin, kBit, kIcdf, kUint, kRaw, kKinds };

struct Sym {
  Kind kind;
  uint32_t value;
  uint32_t fl = 0, fh = 0, ft = 0;  // kSymbol, kBin (ft = bits)
  unsigned param = 0;               // logp, ftb, raw bit count
  std::vector<uint8_t> table;       // kIcdf
  int tell = 0, tellFrac = 0;       // the encoder's after the symbol
};

// A decreasing inverse cumulative table ending in 0, of total 2^ftb.
std::vector<uint8_t> RandomTable(std::mt19937& g, unsigned ftb) {
  const uint32_t total = uint32_t(1) << ftb;
  std::vector<uint8_t> t;
  uint32_t left = total;
  while (left > 0) {
    const uint32_t step = t.size() >= 10 ? left : 1 + g() % left;
    left -= step;
    t.push_back(uint8_t(left));
  }
  return t;
}

Sym RandomSym(std::mt19937& g) {
  Sym s{Kind(g() % kKinds), 0};
  switch (s.kind) {
    case kSymbol:
      s.ft = 1 + g() % 65535;
      s.fl = g() % s.ft;
      s.fh = s.fl + 1 + g() % (s.ft - s.fl);
      break;
    case kBin:
      s.ft = 1 + g() % 15;
      s.fl = g() % (uint32_t(1) << s.ft);
      s.fh = s.fl + 1 + g() % ((uint32_t(1) << s.ft) - s.fl);
      break;
    case kBit:
      s.param = 1 + g() % 15;
      s.value = g() % 2;
      break;
    case kIcdf:
      s.param = 1 + g() % 8;
      s.table = RandomTable(g, s.param);
      s.value = g() % s.table.size();
      // A symbol of zero width cannot be coded.
      while ((s.value == 0 ? (uint32_t(1) << s.param) : s.table[s.value - 1]) == s.table[s.value])
        s.value = (s.value + 1) % uint32_t(s.table.size());
      break;
    case kUint:
      s.ft = 2 + g() % (g() % 2 ? 250 : 0xFFFFFFF0u);
      s.value = g() % s.ft;
      break;
    default:
      s.param = g() % 26;
      s.value = s.param == 0 ? 0 : g() & ((uint32_t(1) << s.param) - 1);
      break;
  }
  return s;
}

void Encode(RangeEncoder& e, Sym& s) {
  switch (s.kind) {
    case kSymbol:
      e.encode(s.fl, s.fh, s.ft);
      break;
    case kBin:
      e.encodeBin(s.fl, s.fh, s.ft);
      break;
    case kBit:
      e.bitLogp(s.value != 0, s.param);
      break;
    case kIcdf:
      e.icdf(int(s.value), s.table.data(), s.param);
      break;
    case kUint:
      e.uint(s.value, s.ft);
      break;
    default:
      e.bits(s.value, s.param);
      break;
  }
  s.tell = e.tell();
  s.tellFrac = e.tellFrac();
}

// Decodes one symbol; for the interval kinds, checks that the decoded value
// lies in the interval and consumes it.
uint32_t Decode(opusRange& d, const Sym& s) {
  switch (s.kind) {
    case kSymbol: {
      const uint32_t v = d.decode(s.ft);
      EXPECT_TRUE(v >= s.fl && v < s.fh) << v << " not in [" << s.fl << ", " << s.fh << ")";
      d.update(s.fl, s.fh, s.ft);
      return s.value;
    }
    case kBin: {
      const uint32_t v = d.decodeBin(s.ft);
      EXPECT_TRUE(v >= s.fl && v < s.fh) << v << " not in [" << s.fl << ", " << s.fh << ")";
      d.update(s.fl, s.fh, uint32_t(1) << s.ft);
      return s.value;
    }
    case kBit:
      return d.bitLogp(s.param) ? 1 : 0;
    case kIcdf:
      return uint32_t(d.icdf(s.table, s.param));
    case kUint:
      return d.uint(s.ft);
    default:
      return d.bits(s.param);
  }
}

TEST(OpusRange, RandomMixesRoundTrip) {
  std::mt19937 g(20261214);
  int symbols = 0;
  for (int frame = 0; frame < 400; ++frame) {
    const size_t count = 1 + g() % 600;
    std::vector<Sym> syms;
    for (size_t i = 0; i < count; ++i) syms.push_back(RandomSym(g));
    RangeEncoder e(count * 8 + 8);
    for (Sym& s : syms) Encode(e, s);
    ASSERT_TRUE(e.done());

    opusRange d;
    d.init(e.frame());
    ASSERT_EQ(d.tell(), 1);
    for (size_t i = 0; i < syms.size(); ++i) {
      const Sym& s = syms[i];
      const uint32_t v = Decode(d, s);
      ASSERT_EQ(v, s.value) << "frame " << frame << ", symbol " << i << " of kind " << s.kind;
      ASSERT_EQ(d.tell(), s.tell) << "frame " << frame << ", symbol " << i;
      ASSERT_EQ(d.tellFrac(), s.tellFrac) << "frame " << frame << ", symbol " << i;
      ++symbols;
    }
  }
  EXPECT_GE(symbols, 100000);
}

// What a fixed series of operations reads from a frame.
std::vector<uint32_t> ReadSeries(std::span<const uint8_t> frame) {
  static const uint8_t table[] = {200, 100, 20, 0};
  opusRange d;
  d.init(frame);
  std::vector<uint32_t> out;
  for (int i = 0; i < 40; ++i) {
    out.push_back(d.bitLogp(unsigned(1 + i % 15)));
    out.push_back(uint32_t(d.icdf(table, 8)));
    out.push_back(d.uint(uint32_t(3 + 1000 * i)));
    out.push_back(d.bits(unsigned(i % 26)));
    out.push_back(uint32_t(d.tell()));
    out.push_back(uint32_t(d.tellFrac()));
  }
  return out;
}

TEST(OpusRange, BytesBeyondTheFrameReadAsZero) {
  opusRange d;
  d.init({});
  EXPECT_EQ(d.tell(), 1);
  EXPECT_EQ(d.tellFrac(), 8);
  const std::vector<uint8_t> zeros(1024, 0);
  EXPECT_EQ(ReadSeries({}), ReadSeries(zeros));
  // A short frame reads as itself followed by zeros, from both ends: the raw
  // bits come from its last byte first.
  const std::vector<uint8_t> one = {0x5A};
  std::vector<uint8_t> padded(1024, 0);
  padded[0] = 0x5A;
  opusRange a, b;
  a.init(one);
  b.init(padded);
  EXPECT_EQ(a.bitLogp(3), b.bitLogp(3));
  EXPECT_EQ(a.bits(8), 0x5Au);
}

TEST(OpusRange, UintOfOneReadsNothing) {
  const std::vector<uint8_t> frame = {0x12, 0x34, 0x56, 0x78};
  opusRange d;
  d.init(frame);
  const opusRange before = d;
  EXPECT_EQ(d.uint(1), 0u);
  EXPECT_EQ(d.uint(0), 0u);
  EXPECT_EQ(d.tellFrac(), before.tellFrac());
  EXPECT_EQ(d.rng, before.rng);
  EXPECT_EQ(d.val, before.val);
  EXPECT_EQ(d.offs, before.offs);
}

TEST(OpusRange, WideUintTakesItsLowBitsFromTheEnd) {
  RangeEncoder e(8);
  e.uint(0xABCDE, uint32_t(1) << 20);
  ASSERT_TRUE(e.done());
  std::vector<uint8_t> frame = e.frame();
  EXPECT_EQ(frame[7], 0xDE);
  EXPECT_EQ(frame[6] & 0x0F, 0x0C);
  opusRange d;
  d.init(frame);
  EXPECT_EQ(d.uint(uint32_t(1) << 20), 0xABCDEu);
  frame[7] = 0;
  d.init(frame);
  EXPECT_EQ(d.uint(uint32_t(1) << 20), 0xABC00u);
}

TEST(OpusRange, UintOutOfRangeGivesTheLargestValue) {
  // ft = 257: the top part is coded with a total of 129 and one raw bit, which
  // can together say 257, one beyond the largest value.
  RangeEncoder e(8);
  e.encode(128, 129, 129);
  e.bits(1, 1);
  ASSERT_TRUE(e.done());
  opusRange d;
  d.init(e.frame());
  EXPECT_EQ(d.uint(257), 256u);
}

}  // namespace
}  // namespace sumbra::decode
