/*
 * Checks the Musepack decoder from the bottom up: code and numeric tables, bit reader, noise,
 * single-frame parses, requantisation, synthesis and conversion to PCM. Bit streams are built by
 * hand with MpcBitWriter in the order the decoder reads them, so where a test compares pos with
 * the number of bits written, a missing or extra read shows up. The frame tests encode with the
 * same mpcTables the parser decodes with; they can't notice a damaged table themselves and rely on
 * the shape test for that. SV7 and SV8 both go through ParseWith, which supplies the state, a
 * zeroed frame and a fresh mpcRand, and hands back all that the parse left behind.
 */
#include "core/decode/mpc_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/decode/mpc.h"
#include "tests/support/mpc_writer.h"

namespace sumbra::decode {
namespace {

using testutil::MpcBitWriter;

// What one code table must look like. A symbols value of 0 also means that hasSym must be false,
// and lo and hi bound the decoded results, not the codewords.
struct Shape {
  std::string name;
  const mpcHuff* table;
  size_t entries;
  size_t symbols;  // the symbol list's length, 0 for a table without one
  int lo, hi;      // the values (or symbols) it codes
};

// The pointers refer to the tables behind mpcCodeTables(), so the rows own nothing. The irregular
// tables are listed by hand; the SV7 quantisers follow a pattern and are appended by the loop.
std::vector<Shape> Shapes() {
  const mpcTables& T = mpcCodeTables();
  std::vector<Shape> s = {
      {"SV7 resolution difference", &T.hdr7, 10, 0, -5, 4},
      {"SV7 selection", &T.scfi7, 4, 0, 0, 3},
      {"SV7 scale-factor difference", &T.dscf7, 16, 0, -7, 8},
      {"SV8 band count", &T.bands8, 12, 33, 0, 32},
      {"SV8 resolution 0", &T.res8[0], 16, 17, 0, 16},
      {"SV8 resolution 1", &T.res8[1], 12, 17, 0, 16},
      {"SV8 selection 1", &T.scfi8[0], 3, 4, 0, 3},
      {"SV8 selection 2", &T.scfi8[1], 5, 16, 0, 15},
      {"SV8 scale factor 2nd/3rd", &T.dscf8[0], 12, 64, 0, 63},
      {"SV8 scale factor 1st", &T.dscf8[1], 13, 65, 0, 64},
      {"SV8 q1", &T.q1_8, 10, 19, 0, 18},
      {"SV8 q2 0", &T.q8[2][0], 10, 125, 0, 124},
      {"SV8 q2 1", &T.q8[2][1], 9, 125, 0, 124},
      {"SV8 q3", &T.q8[3][0], 7, 49, -128, 127},
      {"SV8 q4", &T.q8[4][0], 7, 91, -128, 127},
      {"SV8 q5 0", &T.q8[5][0], 6, 15, -7, 7},
      {"SV8 q5 1", &T.q8[5][1], 4, 15, -7, 7},
      {"SV8 q6 0", &T.q8[6][0], 8, 31, -15, 15},
      {"SV8 q6 1", &T.q8[6][1], 5, 31, -15, 15},
      {"SV8 q7 0", &T.q8[7][0], 9, 63, -31, 31},
      {"SV8 q7 1", &T.q8[7][1], 5, 63, -31, 31},
      {"SV8 q8 0", &T.q8[8][0], 11, 127, -63, 63},
      {"SV8 q8 1", &T.q8[8][1], 4, 127, -63, 63},
      {"SV8 q9 and up", &T.q9up8, 6, 256, -128, 127},
  };
  // Slot 0 is padding, as resolutions start at 1. Resolution 1 packs three samples of 3 levels in
  // a codeword (27 values) and resolution 2 two samples of 5 levels (25). From 3 on a codeword is
  // one signed sample, so 7 entries run from -3 to 3.
  const size_t q7entries[8] = {0, 27, 25, 7, 9, 15, 31, 63};
  const int q7lo[8] = {0, 0, 0, -3, -4, -7, -15, -31};
  const int q7hi[8] = {0, 26, 24, 3, 4, 7, 15, 31};
  for (int r = 1; r <= 7; r++) {
    for (int set = 0; set < 2; set++) {
      s.push_back({"SV7 q" + std::to_string(r) + " set " + std::to_string(set), &T.q7[r][set],
                   q7entries[r], 0, q7lo[r], q7hi[r]});
    }
  }
  return s;
}

// Every codeword of every table, decoded through the start table and a
// 32-bit peek: the codes fall, cover all 16-bit words once (so no code is a
// prefix of another), and give the values of the table's role.
TEST(MpcTablesTest, CodeTablesHaveTheirShapes) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const mpcHuff& t = *s.table;
    ASSERT_EQ(t.e.size(), s.entries);
    EXPECT_EQ(t.sym.size(), s.symbols);
    EXPECT_EQ(t.hasSym, s.symbols != 0);
    // One past the largest 16-bit word, so the first entry must reach up to 0xFFFF. After each
    // entry top falls to that entry's code.
    uint32_t top = 0x10000;  // the words above the current entry are taken
    std::set<int> seen;
    for (size_t j = 0; j < t.e.size(); j++) {
      const mpcHuffEntry& e = t.e[j];
      ASSERT_GE(e.len, 1);
      ASSERT_LE(e.len, 16);
      // The number of 16-bit words that begin with one codeword of this length: a 3-bit code
      // covers 0x2000 of them, and its left-aligned form must be a multiple of that.
      const uint32_t step = 1u << (16 - e.len);
      ASSERT_LT(e.code, top) << "entry " << j << ": codes fall";
      ASSERT_EQ(e.code % step, 0u) << "entry " << j << ": a whole codeword";
      // A table without symbols has one codeword per entry; a canonical one
      // has all the codewords of its length down from the entry above.
      const uint32_t end = t.hasSym ? top : e.code + step;
      // For a table without symbols this means that the entry ends exactly where the previous one
      // began. With symbols end is top by definition, and the loop below checks the codewords in
      // between instead.
      ASSERT_EQ(end, top) << "entry " << j << ": words left without a code";
      for (uint32_t w = e.code; w < end; w += step) {
        MpcBitWriter bw;
        bw.Put(w >> (16 - e.len), e.len);
        // Filler behind the codeword, so that the 32-bit peek sees set bits after it. The result
        // and the length must not depend on them.
        bw.Put(0x5A5A5A5A, 32);
        std::vector<uint8_t> bytes = bw.Bytes();
        mpcBits r(bytes);
        int v = r.huff(t);
        ASSERT_FALSE(r.bad) << "word " << w;
        ASSERT_EQ(r.pos, e.len) << "word " << w;
        EXPECT_GE(v, s.lo);
        EXPECT_LE(v, s.hi);
        // Each codeword must give a value of its own; two codewords for one value would mean a
        // wrong index base or a repeated symbol.
        EXPECT_TRUE(seen.insert(v).second) << "value " << v << " twice";
      }
      top = e.code;
    }
    // The last code has to be 0: huff stops its scan at the last entry without comparing, which is
    // right only if that entry takes all the words that remain.
    EXPECT_EQ(top, 0u) << "the code is complete";
    // Two symbol lists don't fill their range of -128 to 127. The list of 49 is used in full,
    // while the 91-symbol list has codewords for 81 of its places. Elsewhere each value from lo to
    // hi must turn up.
    const size_t values = s.symbols == 49 ? 49 : s.symbols == 91 ? 81 : size_t(s.hi - s.lo + 1);
    EXPECT_EQ(seen.size(), values);
  }
}

TEST(MpcTablesTest, NumericTables) {
  const int row0[16] = {0,     -29,   213,  -459, 2037, -5153, 6574, -37489,
                        75038, 37489, 6574, 5153, 2037, 459,   213,  29};
  // Dividing an integer of this size by 65536 is exact in a double, so multiplying back must
  // return the very integer and plain equality is enough.
  for (int t = 0; t < 16; t++) EXPECT_EQ(mpcSynthWindow(0, t) * 65536, row0[t]) << t;
  const int row1[4] = {-1, -31, 218, -519};
  for (int t = 0; t < 4; t++) EXPECT_EQ(mpcSynthWindow(1, t) * 65536, row1[t]) << t;
  // The window is symmetric about its middle, with the sign changes of the
  // MPEG table.
  EXPECT_EQ(mpcSynthWindow(31, 7) * 65536, -mpcSynthWindow(1, 8) * 65536);

  const struct {
    int r;
    int32_t d;
  } d[] = {{-1, 2}, {-5, 2}, {0, 0}, {1, 1}, {4, 4}, {5, 7}, {8, 63}, {17, 32767}};
  // Negative resolutions share the offset 2. From 5 up the listed offsets are 2^(r-2) - 1, so 8
  // gives 63 and 17 gives 32767.
  for (auto c : d) EXPECT_EQ(mpcD(c.r), c.d) << c.r;
  EXPECT_EQ(mpcQuantCoef(-1), 111.28596247532738);
  EXPECT_EQ(mpcQuantCoef(0), 65536.0);
  // For resolutions 0, 1 and 17 the coefficient is 65536 / (2D + 1) with D from mpcD: divisors 1,
  // 3 and 65535.
  EXPECT_DOUBLE_EQ(mpcQuantCoef(1), 65536.0 / 3);
  EXPECT_EQ(mpcQuantCoef(17), 1.0000152590218967);
  EXPECT_EQ(mpcScaleFactor(1), std::ldexp(1.0, -15));
  EXPECT_DOUBLE_EQ(mpcScaleFactor(0), std::pow(0.8329806647658268, -1) * std::ldexp(1.0, -15));
  EXPECT_DOUBLE_EQ(mpcScaleFactor(128), std::pow(0.8329806647658268, 127) * std::ldexp(1.0, -15));
  // The table is indexed by a byte but stands for signed indices. Entry n up to 128 has the
  // exponent n - 1; from 129 on the index is n - 256, so 129 means -127 and has the exponent -128.
  EXPECT_DOUBLE_EQ(mpcScaleFactor(129), std::pow(0.8329806647658268, -128) * std::ldexp(1.0, -15));
  EXPECT_EQ(mpcBinomial(32, 16), 601080390);
  EXPECT_EQ(mpcBinomial(18, 1), 18);
  // Entries with k above n are stored as 0, and mpcBinomial looks them up without a check of its
  // own.
  EXPECT_EQ(mpcBinomial(3, 5), 0);
  EXPECT_EQ(mpcSynthCos(0, 0), std::cos(16 * M_PI / 64));
}

// One character is one bit, first character first; anything but '1' counts as 0.
std::vector<uint8_t> Bits(const std::string& s) {
  MpcBitWriter w;
  for (char c : s) w.Put(c == '1', 1);
  return w.Bytes();
}

TEST(MpcBitsTest, ReadsAndBadRequests) {
  std::vector<uint8_t> b = {0xA5, 0x0F};
  mpcBits r(b);
  // Counts of 0 or less must return early: for n = 0 the shift by 64 - n would be a shift by the
  // full width, which is undefined.
  EXPECT_EQ(r.read(0), 0u);
  EXPECT_EQ(r.read(-3), 0u);
  EXPECT_EQ(r.pos, 0);
  EXPECT_EQ(r.read(4), 0xAu);
  EXPECT_EQ(r.read(33), 0u);
  EXPECT_TRUE(r.bad);
  EXPECT_EQ(r.pos, 4) << "a malformed request reads nothing";
  // Four bits of 0xA5 are gone, so 5, 0 and F come first and 20 zero bits fill the rest. pos still
  // advances by 32, to 36 of 16 bits, and that is how the overrun is seen.
  EXPECT_EQ(r.read(32), 0x50F00000u) << "bits past the end read as 0";
  EXPECT_TRUE(r.overrun());
}

// With max + 1 values and a long code of w bits, the lowest 2^w - (max + 1) values take w - 1
// bits. For max 4 that is 8 - 5 = 3 short codes (0 to 2), and "110" is 2 * 3 + 0 - 3 = 3. For max
// 32 it is 64 - 33 = 31, so 31 is the first value with 6 bits.
TEST(MpcBitsTest, TruncatedBinary) {
  const struct {
    int max;
    const char* bits;
    uint32_t want;
    int used;
  } cases[] = {
      {0, "1111", 0, 0},   {1, "0", 0, 1},       {1, "1", 1, 1},        {4, "00", 0, 2},
      {4, "01", 1, 2},     {4, "10", 2, 2},      {4, "110", 3, 3},      {4, "111", 4, 3},
      {3, "00", 0, 2},     {3, "01", 1, 2},      {3, "10", 2, 2},       {3, "11", 3, 2},
      {32, "00000", 0, 5}, {32, "11110", 30, 5}, {32, "111110", 31, 6}, {32, "111111", 32, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + " " + c.bits);
    std::vector<uint8_t> b = Bits(c.bits);
    mpcBits r(b);
    EXPECT_EQ(r.logDec(c.max), c.want);
    EXPECT_EQ(r.pos, c.used);
  }
}

TEST(MpcBitsTest, Enumerative) {
  // C(18, 1) = 18 words: indices below 14 take 4 bits, the others 5.
  std::set<uint32_t> words;
  for (uint32_t idx = 0; idx < 18; idx++) {
    MpcBitWriter w;
    if (idx < 14) {
      w.Put(idx, 4);
    } else {
      // Index 14 becomes 28, written as 1110 and 0, and is read back as 2 * 14 + 0 - 14. The four
      // leading bits are then at least 14, which tells the long form from the short one.
      uint32_t v = idx + 14;  // 2x + bit - 14 = idx
      w.Put(v >> 1, 4);
      w.Put(v & 1, 1);
    }
    std::vector<uint8_t> b = w.Bytes();
    mpcBits r(b);
    uint32_t word = r.enumDec(1, 18);
    EXPECT_FALSE(r.bad);
    EXPECT_EQ(r.pos, idx < 14 ? 4 : 5) << idx;
    EXPECT_EQ(std::popcount(word), 1) << idx;
    EXPECT_LT(word, 1u << 18) << idx;
    words.insert(word);
  }
  // Eighteen ranks giving eighteen different one-bit words below 2^18 means that each such word
  // has exactly one rank.
  EXPECT_EQ(words.size(), 18u);

  std::vector<uint8_t> b = {0xFF, 0xFF, 0xFF, 0xFF};
  // Refused are k of 0 or less, k above n and n above 32. The buffer is all ones, so a stray read
  // wouldn't pass for the expected 0.
  const struct { int k, n; } bad[] = {{0, 5}, {6, 5}, {1, 33}, {-1, 4}};
  for (auto c : bad) {
    mpcBits r(b);
    EXPECT_EQ(r.enumDec(c.k, c.n), 0u);
    EXPECT_TRUE(r.bad) << c.k << " of " << c.n;
  }
  mpcBits r(b);
  EXPECT_EQ(r.enumDec(5, 5), 0x1Fu) << "one word: nothing read";
  EXPECT_EQ(r.pos, 0);
}

TEST(MpcBitsTest, SymbolOutsideItsListIsBad) {
  // A table whose only entry points past its one symbol.
  const mpcHuffEntry e[] = {{0x0000, 1, 5}};
  const int8_t sym[] = {3};
  // The bit 0 selects the entry, and the index is 5 - 0 = 5 in a list of length one. huff must
  // check this before it touches the list.
  mpcHuff t = newMpcHuff(e, sym, true);
  std::vector<uint8_t> b = {0x00};
  mpcBits r(b);
  EXPECT_EQ(r.huff(t), 0);
  EXPECT_TRUE(r.bad);
}

TEST(MpcNoiseTest, FirstSample) {
  mpcRand rnd;
  int32_t s[36];
  rnd.noise(s);
  // Fixes the generator's start from r1 = r2 = 1. The value, -380, comes up again in the SV8 noise
  // test, where ParseWith also begins with a fresh mpcRand.
  EXPECT_EQ(s[0], 128 + 2 - 510);
  for (int32_t v : s) {
    EXPECT_GE(v, -510);
    EXPECT_LE(v, 510);
  }
}

// The outcome of one parse. r still refers to the bytes kept by ParseWith, so its position and
// flag may be read later, but its buffer only until that copy is replaced.
struct Parsed {
  bool ok;
  mpcBits r;
  mpcParse st;
  mpcFrame fr;
};

// Parses bytes as one frame, from a given state or a fresh one. The reader
// looks at a copy of the bytes that lasts until the next call.
template <typename F>
Parsed ParseWith(const std::vector<uint8_t>& bytes, const mpcParse* from, F parse) {
  // Callers pass temporaries such as w.Bytes(), which die at the end of the call expression while
  // the returned reader still points at the data. Being static in a template, there is one copy
  // per parse type: SV7 and SV8 don't overwrite each other's.
  static std::vector<uint8_t> keep;
  keep = bytes;
  Parsed p{false, mpcBits(keep), {}, {}};
  if (from) {
    // The state is copied, so the caller's from stays unchanged and can serve for another parse.
    p.st = *from;
  } else {
    p.st.clear();
  }
  std::memset(&p.fr, 0, sizeof(p.fr));
  mpcRand rnd;
  p.ok = parse(p.r, p.st, p.fr, rnd);
  return p;
}

// maxBand is the index of the last band, so 0 still means one band. Mid/side is switched off in
// both wrappers.
Parsed SV7(const std::vector<uint8_t>& bytes, int maxBand, const mpcParse* from = nullptr) {
  return ParseWith(bytes, from, [&](mpcBits& r, mpcParse& st, mpcFrame& fr, mpcRand& rnd) {
    return mpcParseSV7(r, st, fr, rnd, maxBand, false);
  });
}

Parsed SV8(const std::vector<uint8_t>& bytes, int maxBand, bool first, const mpcParse* from) {
  return ParseWith(bytes, from, [&](mpcBits& r, mpcParse& st, mpcFrame& fr, mpcRand& rnd) {
    return mpcParseSV8(r, st, fr, rnd, maxBand, false, first);
  });
}

// The stream holds all resolutions first, then the selections, the scale factors and at last the
// samples, each going through the bands in order. In hdr7 the value 4, and in dscf7 the value 8,
// is no difference but announces an absolute number in raw bits. Selection 3 uses one index for
// all three thirds.
TEST(MpcSV7FrameTest, AbsoluteResolution) {
  const mpcTables& T = mpcCodeTables();
  MpcBitWriter w;
  w.Put(2, 4), w.Put(0, 4);             // band 0: resolutions 2 and 0
  w.PutCode(T.hdr7, 4), w.Put(9, 4);    // band 1, left: absolute 9
  w.PutCode(T.hdr7, 0);                 // band 1, right: 0
  w.PutCode(T.scfi7, 3);                // band 0 left
  w.PutCode(T.scfi7, 3);                // band 1 left
  w.PutCode(T.dscf7, 8), w.Put(20, 6);  // band 0 left: absolute 20
  w.PutCode(T.dscf7, 2);                // band 1 left: 0 + 2
  w.Put(0, 1);                          // band 0: set 0
  // A codeword carries two samples, so 18 of them fill the 36. The value 12 is 2 + 5 * 2.
  for (int k = 0; k < 18; k++) w.PutCode(T.q7[2][0], 12);
  for (int k = 0; k < 36; k++) w.Put(64, 8);  // band 1: 8 raw bits each
  Parsed p = SV7(w.Bytes(), 1);
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.r.bad);
  EXPECT_EQ(p.r.pos, w.bits());
  EXPECT_EQ(p.st.res[0][1], 9);
  EXPECT_EQ(p.st.res[1][1], 0);
  EXPECT_EQ(p.st.scf[0][0][0], 20);
  EXPECT_EQ(p.st.scf[0][1][2], 2);
  EXPECT_EQ(p.fr.q[0][0][0], 0) << "12 is (2, 2) less 2 each";
  EXPECT_EQ(p.fr.q[1][0][35], 64 - mpcD(9));
}

// Four raw bits reach 15 at most, so a resolution of 18 can come about only through a difference;
// hence the second band.
TEST(MpcSV7FrameTest, ResolutionAbove17Rejects) {
  const mpcTables& T = mpcCodeTables();
  MpcBitWriter w;
  w.Put(15, 4), w.Put(0, 4);
  w.PutCode(T.hdr7, 3);  // 15 + 3
  w.PutCode(T.hdr7, 0);
  EXPECT_FALSE(SV7(w.Bytes(), 1).ok);
}

// A stored index may exceed a byte, as requantisation looks only at its low eight bits. An index
// that has run far too high is replaced by 32896 = 0x8080, whose low byte 128 is the smallest
// factor in the table. Negative indices are kept: -3 ends in 0xFD, entry 253.
TEST(MpcSV7FrameTest, ScaleFactorIndices) {
  const mpcTables& T = mpcCodeTables();
  const struct {
    const char* what;
    int32_t prev;
    int diff;
    int32_t stored;
    int entry;
  } cases[] = {
      {"reached as 1030", 1027, 3, 32896, 128},
      {"negative", 0, -3, -3, 253},
      {"after a seek", 0x01010101, -2, 32896, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MpcBitWriter w;
    w.Put(1, 4), w.Put(0, 4);  // band 0: resolution 1 on the left
    w.PutCode(T.scfi7, 3);     // one index for the whole frame
    w.PutCode(T.dscf7, c.diff);
    w.Put(0, 1);
    // Three samples to a codeword, so 12 codewords make 36. 26 is 2 + 2 * 3 + 2 * 9, and less 1
    // each the samples are 1, which leaves just factor times coefficient to compare below.
    for (int k = 0; k < 12; k++) w.PutCode(T.q7[1][0], 26);  // (1, 1, 1)
    mpcParse from;
    from.clear();
    // The first index of a frame is coded against the last third of the previous frame, so this is
    // the one that matters.
    from.scf[0][0][2] = c.prev;
    Parsed p = SV7(w.Bytes(), 0, &from);
    ASSERT_TRUE(p.ok);
    for (int k = 0; k < 3; k++) EXPECT_EQ(p.st.scf[0][0][k], c.stored);
    mpcSubbands y[2];
    mpcRequant(p.st, p.fr, 0, y);
    EXPECT_EQ(y[0][0][0], mpcScaleFactor(c.entry) * mpcQuantCoef(1));
  }
}

TEST(MpcSV8FrameTest, BandCounts) {
  const mpcTables& T = mpcCodeTables();
  // A first frame with maxBand 31 reads its count as a number up to 32.
  Parsed empty = SV8(Bits("00000"), 31, true, nullptr);
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.st.lastMaxBand, 0);
  EXPECT_EQ(empty.r.pos, 5);

  // The previous count plus the difference symbol, less 33 above 32.
  mpcParse from;
  from.clear();
  from.lastMaxBand = 8;
  MpcBitWriter w;
  w.PutCode(T.bands8, 32);
  // 8 + 32 = 40 is above 32, so the count is 40 - 33 = 7. Nothing is written after it: the
  // remaining reads find zeros, and the parser leaves judging an overrun to its caller.
  Parsed p = SV8(w.Bytes(), 10, false, &from);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.st.lastMaxBand, 7);

  from.lastMaxBand = 3;
  MpcBitWriter w2;
  w2.PutCode(T.bands8, 10);  // 13 bands where 11 at most are coded
  EXPECT_FALSE(SV8(w2.Bytes(), 10, false, &from).ok);
}

// Noise needs scale factors but no sample bits, so the stream ends after them. Later thirds are
// coded as difference symbols offset by 31: 25 means -6, which takes 24 to 18 and then 12. The
// absolute 30 is stored less 6.
TEST(MpcSV8FrameTest, ResolutionSymbol16IsNoise) {
  const mpcTables& T = mpcCodeTables();
  MpcBitWriter w;
  w.Put(1, 1);               // logDec(1): one band
  w.PutCode(T.res8[0], 16);  // left: noise
  w.PutCode(T.res8[0], 0);   // right: nothing
  w.PutCode(T.scfi8[0], 0);
  w.Put(30, 7);  // absolute scale factor
  w.PutCode(T.dscf8[0], 25);
  w.PutCode(T.dscf8[0], 25);
  Parsed p = SV8(w.Bytes(), 0, true, nullptr);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.r.pos, w.bits());
  EXPECT_EQ(p.st.res[0][0], -1);
  EXPECT_EQ(p.st.scf[0][0][0], 24);
  EXPECT_EQ(p.st.scf[0][0][1], 18);
  EXPECT_EQ(p.st.scf[0][0][2], 12);
  EXPECT_EQ(p.fr.q[0][0][0], -380);
}

TEST(MpcSynthTest, SilenceAfterAudio) {
  mpcSynth syn;
  syn.reset();
  static mpcSubbands audio, silence;
  for (int s = 0; s < 36; s++) {
    for (int k = 0; k < 32; k++) audio[s][k] = std::sin(s * 0.7 + k) * 0.1;
  }
  std::memset(silence, 0, sizeof(silence));
  double out[1152];
  syn.run(audio, 32, out);
  // The same mpcSynth must be used for both runs, since the tail comes from the history it keeps.
  syn.run(silence, 32, out);
  bool tail = false;
  for (int i = 0; i < 15 * 32; i++) tail = tail || out[i] != 0;
  EXPECT_TRUE(tail) << "the first 15 slots carry the tail of the audio";
  // From slot 15 on the window reaches only slots of the silent frame, so the output has to be
  // exactly 0, not merely small.
  for (int i = 15 * 32; i < 1152; i++) ASSERT_EQ(out[i], 0.0) << i;
}

// Halves round away from zero, and the result is held to -32768 … 32767. 1e12 lies far outside
// int32_t once scaled, so it must be clipped before it is narrowed.
TEST(MpcSynthTest, Rounding) {
  const struct {
    double in;
    int32_t want;
  } cases[] = {
      {0.5 / 32768, 1},
      {-0.5 / 32768, -1},
      {0.49999 / 32768, 0},
      {-0.49999 / 32768, 0},
      {1.5 / 32768, 2},
      {-2.5 / 32768, -3},
      {1.0, 32767},
      {-1.0, -32768},
      {32766.5 / 32768, 32767},
      {-32767.5 / 32768, -32768},
      {1e12, 32767},
      {-1e12, -32768},
      {0.0, 0},
      {0.4999999999999999 / 32768, 0},
  };
  for (auto c : cases) EXPECT_EQ(mpcToPCM(c.in), c.want) << c.in;
}

TEST(MpcSynthTest, RoundingOfWholeBlocks) {
  // Halves, the values next to them, clipping, zeros of both signs and a
  // NaN: the block conversions give what the one-sample conversion gives,
  // in every lane of their vectors and in the samples left over after them.
  std::vector<double> v;
  for (double k : {0.0, 1.0, 2.0, 3.0, 100.0, 32766.0, 32767.0, -1.0, -2.0, -32768.0, -32767.0}) {
    for (double d : {0.5, -0.5}) {
      const double x = (k + d) / 32768;
      // The neighbour toward zero matters most at 0.5: just below it, adding 0.5 in double
      // arithmetic would itself round up to 1.
      v.insert(v.end(), {x, std::nextafter(x, 0.0), std::nextafter(x, 2 * x + 1)});
    }
  }
  v.insert(v.end(), {0.0, -0.0, 1.0, -1.0, 1e12, -1e12, 1.0 / 65536, -1.0 / 65536, std::nan("")});
  const int64_t n = int64_t(v.size());
  // The right channel is the left one reversed, so swapped or shifted channels give different
  // values.
  std::vector<double> r(v.rbegin(), v.rend());
  // Of the 75 values, lengths such as 75, 17 and 7 leave a remainder after vectors of any even
  // width, and 1 may never fill a vector at all.
  for (int64_t len : {n, n - 1, int64_t(17), int64_t(9), int64_t(7), int64_t(1)}) {
    SCOPED_TRACE(len);
    std::vector<int32_t> mono(static_cast<size_t>(len)), stereo(2 * static_cast<size_t>(len));
    mpcToPCMMono(v.data(), mono.data(), len);
    mpcToPCMStereo(v.data(), r.data(), stereo.data(), len);
    for (int64_t i = 0; i < len; i++) {
      ASSERT_EQ(mono[size_t(i)], mpcToPCM(v[size_t(i)])) << v[size_t(i)];
      ASSERT_EQ(stereo[2 * size_t(i)], mpcToPCM(v[size_t(i)])) << v[size_t(i)];
      ASSERT_EQ(stereo[2 * size_t(i) + 1], mpcToPCM(r[size_t(i)])) << r[size_t(i)];
    }
  }
}

}  // namespace
}  // namespace sumbra::decode
