/*
 * Builds small FLAC streams bit by bit, decodes them from memory and compares the samples,
 * positions and errors that come back. A bit writer sits at the bottom; helpers on top of it write
 * the stream header, frame headers, subframes and residuals, and they must be called in stream
 * order because the writer only appends. The frame tests open a stream and then call ReadFrame,
 * while the open test looks at the metadata that Decoder::Open collects. The helpers can also
 * write malformed fields, so that each refusal is reached by a stream that is valid up to that
 * point.
 */
#include "core/flac/flac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

namespace sumbra::flac {
namespace {

// Writes bits most significant first, as the format stores them.
class BitWriter {
 public:
  // Writes only the low `bits` bits of v and drops higher ones without complaint, so a value too
  // large for its field is cut. Put(5, 3) writes 1, 0, 1. A width of 0 writes nothing, and 64 is
  // the widest that the shift allows.
  void Put(uint64_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) PutBit((v >> i) & 1);
  }
  // The conversion keeps the two's complement pattern and Put cuts it to the field: -2 in 5 bits
  // becomes 11110.
  void Signed(int64_t v, int bits) { Put(uint64_t(v), bits); }
  void Unary(uint64_t q) {
    for (uint64_t i = 0; i < q; ++i) PutBit(0);
    PutBit(1);
  }
  // Signs are folded into the low bit, so 0, -1, 1, -2 become 0, 1, 2, 3. With param 2, the value
  // 5 becomes 10: quotient 2 is written as 001, then the remainder 2 as 10. Negating v + 1 instead
  // of v keeps the smallest int64_t from overflowing.
  void Rice(int64_t v, int param) {
    uint64_t u = v >= 0 ? uint64_t(v) << 1 : (uint64_t(-(v + 1)) << 1) | 1;
    Unary(u >> param);
    Put(u & ((uint64_t(1) << param) - 1), param);
  }
  // Adds nothing when the writer already stands on a byte boundary.
  void Align() {
    while (nbits_ % 8 != 0) PutBit(0);
  }
  void Bytes(std::string_view s) {
    for (char c : s) Put(uint8_t(c), 8);
  }
  // A partly filled last byte counts as a whole one, so this is a true stream offset only on a
  // byte boundary.
  size_t ByteCount() const { return bytes_.size(); }
  const std::vector<uint8_t>& Data() const { return bytes_; }

 private:
  void PutBit(uint64_t b) {
    // A fresh byte starts as zero, so only one bits need storing, and the unwritten bits of the
    // last byte read as zeros.
    if (nbits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (nbits_ % 8));
    ++nbits_;
  }
  std::vector<uint8_t> bytes_;
  size_t nbits_ = 0;
};

// Bit by bit, independently of the decoder's table.
uint8_t CRC8(std::span<const uint8_t> data) {
  uint8_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= byte;
    // Each round shifts one bit out and folds in the polynomial when that bit was set. For a
    // single byte 0x01, seven shifts give 0x80 and the eighth gives 0x07.
    for (int i = 0; i < 8; ++i) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// The values declared in STREAMINFO. The decoder checks a frame's sample rate and channel count
// against them, and multiplies a fixed-blocking frame number by maxBlock.
struct Stream {
  int rate = 44100;
  int channels = 1;
  int bits = 16;
  int maxBlock = 4096;
  int64_t total = 0;
};

// The fields before the final loop take 144 bits, or 18 bytes; with the 16 zero bytes the body is
// 34 bytes long, the length that StreamHeader declares. The smallest block size is fixed at 16,
// which the open test expects back.
void StreamInfoBody(BitWriter& w, const Stream& s) {
  w.Put(16, 16);
  w.Put(uint64_t(s.maxBlock), 16);
  w.Put(0, 24);
  w.Put(0, 24);
  w.Put(uint64_t(s.rate), 20);
  // Channels and sample size are stored less one, which is how 32 bits fits a 5-bit field as 31.
  w.Put(uint64_t(s.channels - 1), 3);
  w.Put(uint64_t(s.bits - 1), 5);
  w.Put(uint64_t(s.total), 36);
  for (int i = 0; i < 16; ++i) w.Put(0, 8);
}

// Writes 4 + 4 + 34 = 42 bytes, a whole number, so the frame header that follows starts on a byte
// boundary as Header::Write needs.
void StreamHeader(BitWriter& w, const Stream& s) {
  w.Bytes("fLaC");
  w.Put(0x80, 8);  // last block, STREAMINFO
  w.Put(34, 24);
  StreamInfoBody(w, s);
}

// The fields of a frame header; Write computes its CRC-8 (or a wrong one).
struct Header {
  bool variable = false;
  uint64_t number = 0;
  // Code 7 announces a 16-bit size field, so a case can name a block size directly without finding
  // a code for it.
  int bsCode = 7;
  int blockSize = 0;  // for codes 6 and 7: the field holds blockSize − 1
  // Code 0 takes the rate from STREAMINFO, so the rate check passes unless a case sets another
  // code.
  int rateCode = 0;
  int rateField = 0;  // codes 12 to 14
  // 0 to 7 mean that many channels plus one, coded independently; 8 is left/side, 9 side/right and
  // 10 mid/side.
  int assignment = 0;
  // Code 4 means 16-bit samples. The decoder takes the size from this code, not from STREAMINFO,
  // unless the code is 0.
  int sizeCode = 4;
  int reserved = 0;
  bool badCRC = false;
  bool badNumber = false;

  void Write(BitWriter& w) const {
    // The writer must be on a byte boundary here: the CRC covers whole bytes from this offset on,
    // and a shared first byte would spoil it.
    size_t start = w.ByteCount();
    // Together with the zero bit that follows, this gives the 15 bits 0x7FFC that the decoder
    // compares.
    w.Put(0x3FFE, 14);
    w.Put(0, 1);
    w.Put(variable, 1);
    w.Put(uint64_t(bsCode), 4);
    w.Put(uint64_t(rateCode), 4);
    w.Put(uint64_t(assignment), 4);
    w.Put(uint64_t(sizeCode), 3);
    w.Put(uint64_t(reserved), 1);
    if (badNumber) {
      // A lead byte of all ones has no zero to end its length prefix, so it announces no valid
      // length.
      w.Put(0xFF, 8);
    } else if (number < 0x80) {
      w.Put(number, 8);
    } else if (number < 0x800) {
      w.Put(0xC0 | (number >> 6), 8);
      w.Put(0x80 | (number & 0x3F), 8);
    } else {
      // Up to 36 bits: 0xFE and six continuation bytes.
      w.Put(0xFE, 8);
      // Six groups of 6 bits, highest first. 12345 is 3 · 4096 + 57, so it is written as FE 80 80
      // 80 83 80 B9, longer than it needs to be but still decoded to the same number.
      for (int i = 5; i >= 0; --i) w.Put(0x80 | ((number >> (6 * i)) & 0x3F), 8);
    }
    // The order matters: the decoder reads the block size field before the rate field, and both
    // before the CRC.
    if (bsCode == 6) w.Put(uint64_t(blockSize - 1), 8);
    // A block size of 65536 is stored as 0xFFFF; the decoder adds the one back and refuses the
    // result as above its limit of 65535.
    if (bsCode == 7) w.Put(uint64_t(blockSize - 1), 16);
    if (rateCode == 12) w.Put(uint64_t(rateField), 8);
    if (rateCode == 13 || rateCode == 14) w.Put(uint64_t(rateField), 16);
    // Taken after the optional fields, since they are covered too, and before the CRC byte itself
    // is appended.
    uint8_t crc = CRC8(std::span(w.Data()).subspan(start));
    // Flipping one bit guarantees a mismatch whatever the right value is.
    w.Put(badCRC ? crc ^ 1 : crc, 8);
  }
};

// With wasted bits, the values in v are those stored, before the decoder shifts them left, so they
// must fit in bits − wasted bits.
void Verbatim(BitWriter& w, const std::vector<int64_t>& v, int bits, int wasted = 0) {
  w.Put(0, 1);
  w.Put(1, 6);
  if (wasted > 0) {
    w.Put(1, 1);
    // The count is stored less one: 2 wasted bits are the flag 1 followed by 0, 1.
    w.Unary(uint64_t(wasted - 1));
  } else {
    w.Put(0, 1);
  }
  for (int64_t x : v) w.Signed(x, bits - wasted);
}

// One sample stands for the whole block. For a side channel, `bits` must be one more than the
// frame's sample size.
void Constant(BitWriter& w, int64_t v, int bits) {
  w.Put(0, 8);  // zero bit, type 0, no wasted bits
  w.Signed(v, bits);
}

// A residual in one partition of 4-bit Rice parameters.
void Residual(BitWriter& w, const std::vector<int64_t>& values, int param) {
  w.Put(0, 2);
  w.Put(0, 4);
  // param must stay below 15, which the decoder takes as the escape code in this coding method.
  // The caller passes block size less predictor order values, because the warm-up samples have no
  // residual.
  w.Put(uint64_t(param), 4);
  for (int64_t v : values) w.Rice(v, param);
}

void FrameEnd(BitWriter& w) {
  // The decoder skips to a byte boundary before the CRC-16, and the next frame must start on one.
  w.Align();
  w.Put(0, 16);  // CRC-16, not checked
}

// A stream of one frame: header h, then what `body` writes.
std::vector<uint8_t> OneFrame(const Stream& s, const Header& h,
                              const std::function<void(BitWriter&)>& body) {
  BitWriter w;
  StreamHeader(w, s);
  h.Write(w);
  body(w);
  FrameEnd(w);
  return w.Data();
}

// The decoder is opened on the file by reference and goes on reading after OpenBytes returns, so
// the two travel together. Members are destroyed in reverse order, so the decoder goes before its
// file.
struct Decoded {
  std::unique_ptr<io::ReadableFile> file;
  std::unique_ptr<Decoder> dec;
};

// If Open fails, `dec` stays null and the error is lost, so callers assert on `dec` before they
// use it.
Decoded OpenBytes(std::vector<uint8_t> data) {
  Decoded d;
  d.file = io::MemoryFile(std::move(data), "mem.flac");
  auto dec = Decoder::Open(*d.file);
  if (dec) d.dec = std::move(*dec);
  return d;
}

// Each case decodes a single frame. A good frame must match in position and samples and be
// followed by the end of the stream; a bad one must fail with the message key in `code`.
TEST(FLACFrameTest, HandBuiltFrames) {
  const Stream mono;
  Stream stereo;
  stereo.channels = 2;
  Stream wide = stereo;
  wide.bits = 32;
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

  struct Case {
    const char* what;
    Stream stream;
    Header header;
    std::function<void(BitWriter&)> body;
    int64_t first;
    std::vector<std::vector<int32_t>> want;  // per channel
    std::string code;                        // else the message key wanted
  };
  const Case cases[] = {
      {"verbatim",
       mono,
       {.blockSize = 5},
       [](BitWriter& w) {
         Verbatim(w, {1, -2, 3, 32767, -32768}, 16);
       },
       0,
       {{1, -2, 3, 32767, -32768}},
       ""},
      {"constant, block size code 1 (192)",
       mono,
       {.bsCode = 1},
       [](BitWriter& w) { Constant(w, -5, 16); },
       0,
       {std::vector<int32_t>(192, -5)},
       ""},
      {"block size from an 8-bit field",
       mono,
       {.bsCode = 6, .blockSize = 3},
       [](BitWriter& w) { Constant(w, 7, 16); },
       0,
       {{7, 7, 7}},
       ""},
      {"fixed order 2",
       mono,
       {.blockSize = 5},
       [](BitWriter& w) {
         // Type 8 + order selects the fixed predictor, here order 2, which continues a straight
         // line: 0 + 2·2 − 1 = 3, then 1 + 2·3 − 2 = 5, then −1 + 2·5 − 3 = 6.
         w.Put(0, 1), w.Put(10, 6), w.Put(0, 1);
         w.Signed(1, 16), w.Signed(2, 16);
         Residual(w, {0, 1, -1}, 2);
       },
       0,
       {{1, 2, 3, 5, 6}},
       ""},
      {"LPC order 2, 64-bit sum, shift 1",
       mono,
       {.blockSize = 4},
       [](BitWriter& w) {
         // LPC types start at 32 for order 1, so the field holds 32 + order − 1.
         w.Put(0, 1), w.Put(32 + 1, 6), w.Put(0, 1);
         w.Signed(100, 16), w.Signed(-100, 16);
         w.Put(3, 4);                      // precision 4 bits
         w.Signed(1, 5);                   // shift 1
         // The first coefficient applies to the newest sample, so 3 weighs the previous one and -1
         // the one before it.
         w.Signed(3, 4), w.Signed(-1, 4);  // coefficients
         // The last sample shows that the shift rounds down: −497 >> 1 is −249, and the residual
         // −1 makes −250. Rounding towards zero would give −249.
         Residual(w, {1, -1}, 1);
       },
       0,
       {{100, -100, -199, -250}},  // (3·−100 − 100) >> 1 + 1; (3·−199 + 100) >> 1 − 1
       ""},
      {"escape partition: raw values, then zeros",
       mono,
       {.blockSize = 4},
       [](BitWriter& w) {
         w.Put(0, 1), w.Put(8, 6), w.Put(0, 1);  // fixed order 0
         w.Put(1, 2), w.Put(1, 4);               // 5-bit parameters, 2 partitions
         // 31 is the escape code for 5-bit parameters. The next 5 bits give the width of the raw
         // values, and -16 and 15 are the limits of that width.
         w.Put(31, 5), w.Put(5, 5), w.Signed(-16, 5), w.Signed(15, 5);
         // At width 0 no bits follow, and both values of the partition decode as 0.
         w.Put(31, 5), w.Put(0, 5);
       },
       0,
       {{-16, 15, 0, 0}},
       ""},
      {"Rice parameter of 5 bits",
       mono,
       {.blockSize = 2},
       [](BitWriter& w) {
         w.Put(0, 1), w.Put(8, 6), w.Put(0, 1);
         // 20 does not fit a 4-bit parameter, so the case needs coding method 1.
         w.Put(1, 2), w.Put(0, 4), w.Put(20, 5);
         // -1000000 folds to 1999999, which is one times 2^20 plus 951423, so the unary part is
         // just 0, 1.
         w.Rice(-1000000, 20), w.Rice(999999, 20);
       },
       0,
       {{-1000000, 999999}},
       ""},
      {"2 wasted bits: 14 bits read, shifted left by 2",
       mono,
       {.blockSize = 2},
       [](BitWriter& w) {
         // -8192 is the smallest 14-bit value; shifted left by 2 it reaches -32768, the smallest
         // 16-bit sample.
         Verbatim(w, {1, -8192}, 16, 2);
       },
       0,
       {{4, -32768}},
       ""},
      {"mid/side: mid 10, side 3",
       stereo,
       {.blockSize = 1, .assignment = 10},
       [](BitWriter& w) { Constant(w, 10, 16), Constant(w, 3, 17); },
       0,
       {{12}, {9}},
       ""},
      {"left/side: left 5, side -2",
       stereo,
       {.blockSize = 1, .assignment = 8},
       [](BitWriter& w) { Constant(w, 5, 16), Constant(w, -2, 17); },
       0,
       {{5}, {7}},
       ""},
      {"side/right: side -2, right 7",
       stereo,
       {.blockSize = 1, .assignment = 9},
       [](BitWriter& w) { Constant(w, -2, 17), Constant(w, 7, 16); },
       0,
       {{5}, {7}},
       ""},
      {"sample size code 7: 32-bit samples",
       mono,
       {.blockSize = 2, .sizeCode = 7},
       [](BitWriter& w) {
         // The stream declares 16 bits, so this passes only if the frame's own size code decides
         // the width.
         Verbatim(w, {kMin, kMax}, 32);
       },
       0,
       {{kMin, kMax}},
       ""},
      {"32-bit mid/side: the side channel needs 33 bits",
       wide,
       {.blockSize = 1, .assignment = 10, .sizeCode = 7},
       [](BitWriter& w) {
         // Doubling mid and restoring the low bit from side gives −1 again. Then (−1 + 2^32 − 1)
         // >> 1 is kMax and (−1 − 2^32 + 1) >> 1 is kMin, sums that need more than 32 bits.
         Constant(w, -1, 32);                    // (L + R) >> 1
         Constant(w, int64_t(kMax) - kMin, 33);  // L − R = 2^32 − 1
       },
       0,
       {{kMax}, {kMin}},
       ""},
      {"32-bit left/side",
       wide,
       {.blockSize = 1, .assignment = 8, .sizeCode = 7},
       [](BitWriter& w) { Constant(w, kMin, 32), Constant(w, int64_t(kMin) - kMax, 33); },
       0,
       {{kMin}, {kMax}},
       ""},
      {"variable blocking: the coded number is the first sample",
       mono,
       {.variable = true, .number = 12345, .blockSize = 1},
       [](BitWriter& w) { Constant(w, 0, 16); },
       12345,
       {{0}},
       ""},
      {"fixed blocking: frame 10 of 4096 starts at 40960",
       mono,
       {.number = 10, .blockSize = 1},
       [](BitWriter& w) { Constant(w, 0, 16); },
       40960,
       {{0}},
       ""},
      {"sample rate from a kHz field",
       Stream{.rate = 44000},
       {.blockSize = 1, .rateCode = 12, .rateField = 44},
       [](BitWriter& w) { Constant(w, 1, 16); },
       0,
       {{1}},
       ""},
      {"sample rate from a tens-of-Hz field",
       Stream{.rate = 44100},
       {.blockSize = 1, .rateCode = 14, .rateField = 4410},
       [](BitWriter& w) { Constant(w, 1, 16); },
       0,
       {{1}},
       ""},

      // Headers that fail.
      {"16-bit block size field of 65536",
       mono,
       {.blockSize = 65536},
       [](BitWriter& w) { Constant(w, 0, 16); },
       0,
       {},
       "flac.badFrame"},
      {"sample rate differs from STREAMINFO",
       mono,
       {.blockSize = 1, .rateCode = 10},
       [](BitWriter& w) { Constant(w, 0, 16); },
       0,
       {},
       "flac.badFrame"},
      {"header CRC-8 wrong",
       mono,
       {.blockSize = 1, .badCRC = true},
       [](BitWriter& w) { Constant(w, 0, 16); },
       0,
       {},
       "flac.badFrame"},
      {"reserved bit set",
       mono,
       {.blockSize = 1, .reserved = 1},
       [](BitWriter& w) { Constant(w, 0, 16); },
       0,
       {},
       "flac.badFrame"},
      {"channel count differs",
       mono,
       {.blockSize = 1, .assignment = 1},
       [](BitWriter& w) { Constant(w, 0, 16), Constant(w, 0, 16); },
       0,
       {},
       "flac.badFrame"},
      {"channel assignment 11",
       mono,
       {.blockSize = 1, .assignment = 11},
       [](BitWriter& w) {},
       0,
       {},
       "flac.badFrame"},
      {"block size code 0", mono, {.bsCode = 0}, [](BitWriter& w) {}, 0, {}, "flac.badFrame"},
      {"sample rate code 15",
       mono,
       {.blockSize = 1, .rateCode = 15},
       [](BitWriter& w) {},
       0,
       {},
       "flac.badFrame"},
      {"sample size code 3",
       mono,
       {.blockSize = 1, .sizeCode = 3},
       [](BitWriter& w) {},
       0,
       {},
       "flac.badFrame"},
      {"invalid coded number",
       mono,
       {.blockSize = 1, .badNumber = true},
       [](BitWriter& w) {},
       0,
       {},
       "flac.badFrame"},

      // Subframes that fail.
      {"leading subframe bit set",
       mono,
       {.blockSize = 1},
       [](BitWriter& w) { w.Put(0x80, 8), w.Put(0, 16); },
       0,
       {},
       "flac.badSubframe"},
      {"LPC precision code 15",
       mono,
       {.blockSize = 4},
       [](BitWriter& w) {
         // Type 32 is order 1, so one warm-up sample comes before the precision code.
         w.Put(0, 1), w.Put(32, 6), w.Put(0, 1), w.Signed(0, 16);
         w.Put(15, 4), w.Put(0, 32);
       },
       0,
       {},
       "flac.lpcPrecision"},
      {"negative LPC shift",
       mono,
       {.blockSize = 4},
       [](BitWriter& w) {
         w.Put(0, 1), w.Put(32, 6), w.Put(0, 1), w.Signed(0, 16);
         w.Put(3, 4), w.Signed(-1, 5), w.Signed(1, 4);
         // The decoder refuses a negative shift only after it has read the residual, so the three
         // values for block size 4 and order 1 must be valid.
         Residual(w, {0, 0, 0}, 0);
       },
       0,
       {},
       "flac.lpcShift"},
      {"partition order 4 in a block of 1000",
       mono,
       {.blockSize = 1000},
       [](BitWriter& w) { w.Put(0, 1), w.Put(8, 6), w.Put(0, 1), w.Put(0, 2), w.Put(4, 4); },
       0,
       {},
       "flac.badPartition"},
      {"partition shorter than the predictor order",
       mono,
       {.blockSize = 8},
       [](BitWriter& w) {
         w.Put(0, 1), w.Put(12, 6), w.Put(0, 1);  // fixed order 4
         for (int i = 0; i < 4; ++i) w.Signed(0, 16);
         // The first partition also accounts for the warm-up samples. 8 >> 2 leaves 2 places,
         // fewer than the order 4.
         w.Put(0, 2), w.Put(2, 4);  // 4 partitions of 2
       },
       0,
       {},
       "flac.badPartition"},
      {"fixed order above the block size",
       mono,
       {.blockSize = 3},
       [](BitWriter& w) { w.Put(0, 1), w.Put(12, 6), w.Put(0, 1), w.Put(0, 64); },
       0,
       {},
       "flac.badPartition"},
      {"LPC order above the block size",
       mono,
       {.blockSize = 3},
       [](BitWriter& w) { w.Put(0, 1), w.Put(31 + 32, 6), w.Put(0, 1), w.Put(0, 64); },
       0,
       {},
       "flac.badPartition"},
      {"wasted bits as many as the sample size",
       mono,
       {.blockSize = 1},
       [](BitWriter& w) { w.Put(0, 1), w.Put(1, 6), w.Put(1, 1), w.Unary(15), w.Put(0, 8); },
       0,
       {},
       "flac.badSubframe"},
      {"residual coding method 2",
       mono,
       {.blockSize = 4},
       [](BitWriter& w) { w.Put(0, 1), w.Put(8, 6), w.Put(0, 1), w.Put(2, 2), w.Put(0, 16); },
       0,
       {},
       "flac.reservedResidual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = OpenBytes(OneFrame(c.stream, c.header, c.body));
    // The stream headers are all valid, so an expected failure has to come from ReadFrame. A
    // failed ASSERT leaves the whole test and skips the later cases; a failed EXPECT does not.
    ASSERT_TRUE(d.dec);
    Frame f;
    Status st = d.dec->ReadFrame(f);
    if (!c.code.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(msg::Is(st.error(), c.code)) << st.error().Text();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(f.first, c.first);
    // Compares the channel count and block length as well as the values.
    EXPECT_EQ(f.samples, c.want);
    Status end = d.dec->ReadFrame(f);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().SameAs(io::Eof())) << end.error().Text();
  }
}

TEST(FLACFrameTest, ReservedSubframeTypes) {
  // A selection from the two reserved ranges, 2 to 7 and 13 to 31, with both ends of each.
  for (int type : {2, 3, 4, 5, 6, 7, 13, 20, 31}) {
    Decoded d = OpenBytes(OneFrame({}, {.blockSize = 1}, [&](BitWriter& w) {
      w.Put(0, 1), w.Put(uint64_t(type), 6), w.Put(0, 1), w.Put(0, 32);
    }));
    ASSERT_TRUE(d.dec);
    Frame f;
    Status st = d.dec->ReadFrame(f);
    ASSERT_FALSE(st);
    ASSERT_TRUE(msg::Is(st.error(), "flac.reservedSubframe")) << type;
    // The full text is compared to show that the type number reaches the message, so a change to
    // its French wording must be made here too.
    EXPECT_EQ(st.error().Text(),
              "flac : type de sous-trame réservé (" + std::to_string(type) + ")");
  }
}

// Separates three endings: a stream that stops before a frame header is complete ends normally,
// one that stops later in a frame is truncated, and other bytes where a header should start are a
// bad frame.
TEST(FLACFrameTest, EndOfStream) {
  auto frame = [](BitWriter& w, uint64_t number) {
    Header{.number = number, .blockSize = 2}.Write(w);
    Verbatim(w, {1, 2}, 16);
    FrameEnd(w);
  };
  BitWriter w;
  // The largest block matches the frames' 2 samples, so frame number 1 starts at sample 2.
  StreamHeader(w, {.maxBlock = 2});
  frame(w, 0);
  // The offset at which the second frame starts: 42 bytes of stream header plus a 15-byte frame.
  size_t one = w.ByteCount();
  frame(w, 1);
  const std::vector<uint8_t> two = w.Data();

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int frames;             // read before the end
    // When set, the error must be this very sentinel; `code` is looked at only when this is null.
    const Error* sentinel;  // the end's identity, or null for a message key
    std::string code;
  };
  // A frame header here takes 8 bytes: 4 fixed, 1 for the number, 2 for the block size and 1 CRC.
  // So one + 3 stops inside the header, and one + 8 just before the subframe.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(two.begin(), two.begin() + long(n)); };
  auto plus = [&](std::string_view tail) {
    std::vector<uint8_t> d = two;
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  const Case cases[] = {
      {"clean end after the last frame", two, 2, &io::Eof(), ""},
      {"end inside a frame header", cut(one + 3), 1, &io::Eof(), ""},
      {"end inside the subframes", cut(one + 8), 1, &io::UnexpectedEOF(), ""},
      {"end inside the CRC-16", cut(two.size() - 1), 1, &io::UnexpectedEOF(), ""},
      {"a trailing tag after the last frame", plus("TAG and more bytes"), 2, nullptr,
       "flac.badFrame"},
      {"a lone byte after the last frame", plus("\xFF"), 2, &io::Eof(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = OpenBytes(c.data);
    ASSERT_TRUE(d.dec);
    Frame f;
    for (int i = 0; i < c.frames; ++i) {
      Status st = d.dec->ReadFrame(f);
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(f.first, i * 2);
    }
    Status st = d.dec->ReadFrame(f);
    ASSERT_FALSE(st);
    if (c.sentinel) {
      EXPECT_TRUE(st.error().SameAs(*c.sentinel)) << st.error().Text();
    } else {
      EXPECT_TRUE(msg::Is(st.error(), c.code)) << st.error().Text();
    }
  }
}

// An ID3v2.4 tag of `size` bytes (and a footer when asked) in front.
std::vector<uint8_t> WithID3(std::vector<uint8_t> flac, size_t size, bool footer = false) {
  std::vector<uint8_t> out = {'I', 'D', '3', 4, 0, uint8_t(footer ? 0x10 : 0)};
  // Four bytes of 7 bits each, highest first: 200 becomes 0, 0, 1, 72. Read as plain bytes that
  // would be 328, so the cases catch a reader that ignores the format. The size leaves out the
  // 10-byte header and the footer.
  for (int s : {21, 14, 7, 0}) out.push_back(uint8_t((size >> s) & 0x7F));
  out.resize(out.size() + size, 0);
  if (footer) {
    // The header is copied first because inserting a range of `out` into itself would use
    // iterators that the insertion may invalidate.
    std::vector<uint8_t> f(out.begin(), out.begin() + 10);
    f[0] = '3', f[1] = 'D', f[2] = 'I';
    out.insert(out.end(), f.begin(), f.end());
  }
  out.insert(out.end(), flac.begin(), flac.end());
  return out;
}

TEST(FLACOpenTest, StreamHeaders) {
  BitWriter good;
  StreamHeader(good,
               {.rate = 48000, .channels = 2, .bits = 24, .maxBlock = 4608, .total = 123456789});
  const std::vector<uint8_t> plain = good.Data();

  auto blocks = [](std::function<void(BitWriter&)> body) {
    BitWriter w;
    w.Bytes("fLaC");
    body(w);
    return w.Data();
  };
  // `len` is both the declared and the written length: below 34 the body is cut, above it zeros
  // are added.
  auto info = [](BitWriter& w, bool last, int len, Stream s) {
    w.Put((last ? 0x80 : 0) | 0, 8);
    w.Put(uint64_t(len), 24);
    BitWriter b;
    StreamInfoBody(b, s);
    for (int i = 0; i < len; ++i) w.Put(i < 34 ? b.Data()[size_t(i)] : 0, 8);
  };
  auto seekTable = [](BitWriter& w, bool last, std::vector<std::pair<uint64_t, uint64_t>> pts,
                      int extra) {
    w.Put(last ? 0x83 : 0x03, 8);
    // `extra` bytes are counted in the block length but form no full 18-byte point.
    w.Put(pts.size() * 18 + size_t(extra), 24);
    for (auto [s, o] : pts) w.Put(s, 64), w.Put(o, 64), w.Put(4096, 16);
    for (int i = 0; i < extra; ++i) w.Put(0, 8);
  };

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::string code;       // message key, or
    const Error* sentinel;  // an identity, or neither for success
    // The offset just past the last metadata block, checked on success only: 42 for the plain
    // stream, plus whatever a tag or a longer block adds.
    int64_t firstFrame;
  };
  const Case cases[] = {
      {"plain", plain, "", nullptr, 4 + 4 + 34},
      {"an ID3v2 tag of 1000 bytes in front", WithID3(plain, 1000), "", nullptr, 10 + 1000 + 42},
      {"an ID3v2 size is syncsafe", WithID3(plain, 200), "", nullptr, 10 + 200 + 42},
      {"two ID3v2 tags", WithID3(WithID3(plain, 10), 10), "flac.notFLAC", nullptr, 0},
      {"an ID3v2 tag with a footer", WithID3(plain, 20, true), "flac.notFLAC", nullptr, 0},
      {"no marker", std::vector<uint8_t>(plain.begin() + 4, plain.end()), "flac.notFLAC", nullptr,
       0},
      {"empty", {}, "", &io::Eof(), 0},
      {"shorter than the marker", {'f', 'L'}, "", &io::UnexpectedEOF(), 0},
      {"an ID3v2 tag and nothing after", WithID3({}, 10), "", &io::UnexpectedEOF(), 0},
      {"cut inside STREAMINFO", std::vector<uint8_t>(plain.begin(), plain.end() - 1), "",
       &io::UnexpectedEOF(), 0},
      {"cut after a block that is not last", blocks([&](BitWriter& w) { info(w, false, 34, {}); }),
       "", &io::UnexpectedEOF(), 0},
      {"STREAMINFO of 33 bytes", blocks([&](BitWriter& w) { info(w, true, 33, {}); }),
       "flac.notFLAC", nullptr, 0},
      {"sample rate 0", blocks([&](BitWriter& w) { info(w, true, 34, {.rate = 0}); }),
       "flac.notFLAC", nullptr, 0},
      {"no STREAMINFO", blocks([&](BitWriter& w) { w.Put(0x81, 8), w.Put(0, 24); }), "flac.notFLAC",
       nullptr, 0},
      {"a padding block cut short", blocks([&](BitWriter& w) {
         info(w, false, 34, {});
         // Declares 100 bytes but supplies 8, so skipping the block must notice that the data runs
         // out.
         w.Put(0x81, 8), w.Put(100, 24), w.Put(0, 64);
       }),
       "", &io::UnexpectedEOF(), 0},
      {"a longer STREAMINFO is read", blocks([&](BitWriter& w) {
         // The 6 bytes beyond the known fields must be skipped, which puts the first frame at 48.
         info(w, true, 40,
              {.rate = 48000, .channels = 2, .bits = 24, .maxBlock = 4608, .total = 123456789});
       }),
       "", nullptr, 4 + 4 + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the decoder that refers to it, so it is destroyed after it.
    auto file = io::MemoryFile(c.data);
    auto dec = Decoder::Open(*file);
    if (!c.code.empty() || c.sentinel) {
      ASSERT_FALSE(dec);
      if (c.sentinel) {
        EXPECT_TRUE(dec.error().SameAs(*c.sentinel)) << dec.error().Text();
      } else {
        EXPECT_TRUE(msg::Is(dec.error(), c.code)) << dec.error().Text();
      }
      continue;
    }
    ASSERT_TRUE(dec) << dec.error().Text();
    const StreamInfo& in = (*dec)->Info;
    EXPECT_EQ(in.MinBlock, 16);
    EXPECT_EQ(in.MaxBlock, 4608);
    EXPECT_EQ(in.SampleRate, 48000);
    EXPECT_EQ(in.Channels, 2);
    EXPECT_EQ(in.BitsPerSample, 24);
    EXPECT_EQ(in.TotalSamples, 123456789);
    EXPECT_EQ((*dec)->firstFrame(), c.firstFrame);
    Frame f;
    // STREAMINFO promises 123456789 samples, yet with no frame data the result is the normal end
    // of the stream.
    Status st = (*dec)->ReadFrame(f);
    EXPECT_TRUE(!st && st.error().SameAs(io::Eof())) << "no frame: the end of the stream";
  }

  // Seek tables: placeholders dropped, points of every table kept in file
  // order, a partial point ignored; a later STREAMINFO replaces an earlier one.
  std::vector<uint8_t> tables = blocks([&](BitWriter& w) {
    info(w, false, 34, {.rate = 8000});
    // A sample number of all ones marks a placeholder, and the 17 extra bytes are one short of a
    // point, so this table yields two points.
    seekTable(w, false, {{0, 0}, {~uint64_t(0), 7}, {4096, 100}}, 17);
    info(w, false, 34, {.rate = 44100});
    seekTable(w, true, {{8192, 200}}, 0);
  });
  auto file = io::MemoryFile(tables);
  auto dec = Decoder::Open(*file);
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_EQ((*dec)->Info.SampleRate, 44100);
  const auto& pts = (*dec)->seekTable();
  // Samples 0 and 4096 come from the first table and 8192 from the second, so the later STREAMINFO
  // did not clear the points already read.
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[1].sample, 4096);
  EXPECT_EQ(pts[1].offset, 100);
  EXPECT_EQ(pts[2].sample, 8192);
}

}  // namespace
}  // namespace sumbra::flac
