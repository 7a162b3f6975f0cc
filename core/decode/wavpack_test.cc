/*
 * Tests the WavPack decoder from its bit reader up to whole files. Low-level tests feed
 * hand-written bits, table indexes and flags straight to the block code. Block tests take a
 * fixture's first block apart with SubBlocks, change the list, put it back together with Block and
 * decode the result with DecodeBlock. File tests wrap bytes in a memory file, open it through
 * wavpackOpen and compare the values read, the format reported or the error text. Where a test has
 * to set or read the decoder's internals, it gets to the concrete class through WavpackImpl.
 */
#include "core/decode/wavpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/decode/contract_testutil.h"
#include "core/decode/wavpack_block.h"
#include "core/decoders/decoders.h"
#include "tests/support/testutil.h"

namespace sumbra::decode {
namespace {

using testing::ReadAll;

std::string WavpackFixture(const std::string& name) {
  return testutil::FixtureDir("wavpack") + "/" + name;
}

std::vector<uint8_t> FixtureBytes(const std::string& name) {
  return testutil::ReadBytes(WavpackFixture(name));
}

// The flag behind `closed` is handed to the memory file, so a test can see whether the decoder
// closed its file. It has to outlive the decoder returned here. The local pointer goes to
// wavpackOpen by reference, so a file left in it after a refusal is destroyed on return; a test
// that needs the file afterwards has to call wavpackOpen itself.
Result<std::unique_ptr<Decoder>> OpenWavpack(std::vector<uint8_t> bytes, bool* closed = nullptr) {
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(std::move(bytes), "x.wv", closed);
  return wavpackOpen(f);
}

// A failed open is recorded as a test failure but does not stop the caller, which gets an empty
// vector and so must not index the result blindly.
std::vector<int32_t> DecodeBytes(std::vector<uint8_t> bytes) {
  auto d = OpenWavpack(std::move(bytes));
  if (!d) {
    ADD_FAILURE() << d.error().Text();
    return {};
  }
  return ReadAll(**d);
}

// The cast is to a reference, so a decoder of another class throws std::bad_cast instead of giving
// a null pointer.
wavpackDecoder& WavpackImpl(Decoder& d) { return dynamic_cast<wavpackDecoder&>(d); }

// Bits in reading order ("1101": first bit 1) packed least significant bit
// first.
std::vector<uint8_t> BitString(const std::string& bits) {
  // Rounds up to whole bytes, and the bits left over in the last one stay 0.
  std::vector<uint8_t> out((bits.size() + 7) / 8);
  for (size_t i = 0; i < bits.size(); i++) {
    // Bit i of the string lands in byte i / 8 at position i % 8: "1101" sets positions 0, 1 and 3
    // and gives 0x0B.
    if (bits[i] == '1') out[i / 8] |= uint8_t(1 << (i % 8));
  }
  return out;
}

// One sub-block of a block.
struct Sub {
  uint8_t id;  // the low 6 bits
  std::vector<uint8_t> data;
};

// The sub-blocks of a whole block.
std::vector<Sub> SubBlocks(std::span<const uint8_t> block) {
  std::vector<Sub> subs;
  EXPECT_TRUE(wvMetadata(block, false, [&](uint8_t id, std::span<const uint8_t> d) {
    // The payload is copied because the span only points into the block, while the tests resize
    // and rewrite these bytes.
    subs.push_back({id, {d.begin(), d.end()}});
    return true;
  }));
  return subs;
}

// A block with the given header bytes and sub-blocks, its size field set.
std::vector<uint8_t> Block(std::span<const uint8_t> header, const std::vector<Sub>& subs) {
  // The header must hold at least kWvHeaderSize bytes. Apart from the size, its fields are kept as
  // given, the checksum at byte 28 included, so an edited block still decodes only if its samples
  // come out unchanged.
  std::vector<uint8_t> b(header.begin(), header.begin() + kWvHeaderSize);
  for (const Sub& s : subs) {
    // Lengths are counted in 16-bit words. An odd payload is rounded up, flagged with 0x40 and
    // padded with one zero byte below: 3 bytes become 2 words, from which the flag takes the last
    // byte off again.
    const size_t words = (s.data.size() + 1) / 2;
    uint8_t id = s.id | (s.data.size() % 2 ? 0x40 : 0);
    // One byte counts up to 255 words. Above that, 0x80 marks a three-byte count, low byte first:
    // 600 bytes are 300 words, written as 0x2C, 0x01, 0x00.
    if (words > 255) {
      b.insert(b.end(),
               {uint8_t(id | 0x80), uint8_t(words), uint8_t(words >> 8), uint8_t(words >> 16)});
    } else {
      b.insert(b.end(), {id, uint8_t(words)});
    }
    b.insert(b.end(), s.data.begin(), s.data.end());
    if (s.data.size() % 2) b.push_back(0);
  }
  // The size field leaves out the first 8 bytes of the block, which is why code that cuts a block
  // out of a file adds 8 to it.
  const uint32_t size = uint32_t(b.size() - 8);
  std::memcpy(b.data() + 4, &size, 4);
  return b;
}

// The first block of a fixture.
std::vector<uint8_t> FirstBlock(const std::string& name) {
  // The fixture has to begin with a block header; with a tag in front the parse fails and the
  // result is empty.
  std::vector<uint8_t> f = FixtureBytes(name);
  auto h = wvParseHeader(f);
  EXPECT_TRUE(h);
  if (!h) return {};
  f.resize(size_t(h->size) + 8);
  return f;
}

wvDecoded DecodeBlock(wvBlock& b, std::span<const uint8_t> block) {
  auto h = wvParseHeader(block);
  if (!h) return {};
  return b.decode(block, *h, false);
}

TEST(WavPackTablesTest, Exp2AndLog2) {
  // The logarithms have 8 fractional bits and are offset by one: the value is 2^(log / 256 - 1).
  // So 2304, which is 9 × 256, gives 256, and 2048 + 128, which is 8.5 × 256, gives 2^7.5, cut to
  // 181. A negative logarithm gives the negated value. INT32_MIN, whose negation does not fit in
  // 32 bits, must give 0.
  const struct {
    int32_t log;
    int32_t value;
  } cases[] = {
      {0, 0}, {2304, 256}, {2560, 512}, {-2304, -256}, {255, 0}, {2048 + 128, 181}, {INT32_MIN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wvExp2s(c.log), c.value) << c.log;
  EXPECT_EQ(wvExp2Table()[0], 0);
  // The table holds the fraction of the power without its leading 1: 256 × (2^0.5 - 1) is about
  // 106. The logarithm table below is the inverse: 256 × log2(1.5) is about 150.
  EXPECT_EQ(wvExp2Table()[128], 106);
  EXPECT_EQ(wvExp2Table()[255], 255);
  EXPECT_EQ(wvLog2Table()[0], 0);
  EXPECT_EQ(wvLog2Table()[128], 150);
  EXPECT_EQ(wvLog2Table()[255], 255);
}

// A gamma code is a run of ones ended by a 0, then one bit fewer than the run, low bit first,
// under an implied top bit: "111001" is 4 + 2. For kCode, `max` is the largest value, and the
// shorter codes go to the smallest values. With max 4, values 0 to 2 take two bits and 3 and 4
// take three. The extra bit is appended as the lowest, so with max 7 "011" reads 2 from "01", then
// gives 2 × 2 + 1 = 5.
TEST(WavPackBitsTest, Codes) {
  const std::string ones16(16, '1'), ones17(17, '1'), ones32(32, '1'), ones33(33, '1');
  enum Kind { kGamma, kOnes, kCode };
  const struct {
    const char* what;
    Kind kind;
    std::string bits;
    uint32_t max;
    bool ok;
    uint32_t value;
    size_t consumed;
  } cases[] = {
      {"gamma 0", kGamma, "0", 0, true, 0, 1},
      {"gamma 1", kGamma, "10", 0, true, 1, 2},
      {"gamma 2 + 1", kGamma, "1101", 0, true, 3, 4},
      {"gamma 4 + 2", kGamma, "111001", 0, true, 6, 6},
      {"gamma of 32 ones", kGamma, ones32 + "0" + std::string(31, '1'), 0, true, 0xFFFFFFFFu, 64},
      {"gamma of 33 ones", kGamma, ones33 + "0", 0, false, 0, 0},
      {"ones 0", kOnes, "0", 0, true, 0, 1},
      {"ones 3", kOnes, "1110", 0, true, 3, 4},
      {"ones 15", kOnes, std::string(15, '1') + "0", 0, true, 15, 16},
      {"ones 16 and gamma 0", kOnes, ones16 + "0" + "0", 0, true, 16, 18},
      {"ones 16 and gamma 1", kOnes, ones16 + "0" + "10", 0, true, 17, 19},
      {"ones 17", kOnes, ones17 + "0", 0, false, 0, 0},
      {"code of 0", kCode, "1", 0, true, 0, 0},
      {"code of 1", kCode, "1", 1, true, 1, 1},
      {"code of 4, short", kCode, "10", 4, true, 1, 2},
      {"code of 4, long 3", kCode, "110", 4, true, 3, 3},
      {"code of 4, long 4", kCode, "111", 4, true, 4, 3},
      {"code of 7", kCode, "011", 7, true, 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data = BitString(c.bits);
    wvBits b;
    b.init(data);
    uint32_t v = 0;
    bool ok = true;
    switch (c.kind) {
      case kGamma:
        ok = b.gamma(v);
        break;
      case kOnes:
        ok = b.ones(v);
        break;
      case kCode:
        v = b.code(c.max);
        break;
    }
    EXPECT_EQ(ok, c.ok);
    // After a refused code neither the value nor the position is checked, so the cases that expect
    // a refusal leave both at 0.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(v, c.value);
    // `pos` counts the bytes loaded and `n` the bits still unspent, so the difference is what the
    // code consumed. This catches a code that gives the right value but leaves the reader out of
    // step for the next one.
    EXPECT_EQ(b.pos * 8 - size_t(b.n), c.consumed);
    EXPECT_FALSE(b.overrun());
  }
}

TEST(WavPackBitsTest, ReadsAcrossRefillsAndTellsAnOverrun) {
  std::vector<uint8_t> data(21);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 37 + 11);
  wvBits b;
  b.init(data);
  for (size_t at = 0; at + 7 <= data.size() * 8; at += 7) {
    uint32_t want = 0;
    // Rebuilds the expected 7 bits one at a time from the bytes, low bit first, independently of
    // how the reader refills. As 7 does not divide 8, the reads start at changing bit offsets and
    // often straddle two bytes.
    for (int k = 0; k < 7; k++) want |= uint32_t((data[(at + k) / 8] >> ((at + k) % 8)) & 1) << k;
    ASSERT_EQ(b.get(7), want) << at;
  }
  // The 24 reads used exactly the 168 bits there are, and reaching the end is not yet an overrun.
  EXPECT_FALSE(b.overrun());
  (void)b.get(7);  // 168 bits hold 24 reads of 7; the 25th runs past them
  EXPECT_TRUE(b.overrun());
  EXPECT_EQ(b.get(32), 0u) << "past the end, bits read as 0";
}

TEST(WavPackBlockTest, SubBlockRules) {
  const std::vector<uint8_t> stereo = FirstBlock("s16-h.wv");
  const std::vector<uint8_t> mono = FirstBlock("m8.wv");
  ASSERT_FALSE(stereo.empty());
  ASSERT_FALSE(mono.empty());
  wvBlock ref;
  wvDecoded plain = DecodeBlock(ref, stereo);
  ASSERT_TRUE(plain.ok);
  const std::vector<int32_t> plainValues(plain.values.begin(), plain.values.end());

  // Takes the block apart, lets `fn` change the list of sub-blocks and rebuilds it under the
  // original header. The source block is untouched, so the cases are independent of one another.
  auto edit = [](const std::vector<uint8_t>& block, auto fn) {
    std::vector<Sub> subs = SubBlocks(block);
    fn(subs);
    return Block(block, subs);
  };
  // The reference points into the vector, so it must not be kept across an insertion or removal.
  // If the id is absent the failure is recorded and the first sub-block stands in, which needs a
  // list that is not empty.
  auto find = [](std::vector<Sub>& subs, uint8_t id) -> Sub& {
    for (Sub& s : subs) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no sub-block " << int(id);
    return subs.front();
  };
  // Terms are stored last pass first; term t is the byte t + 5.
  const struct {
    const char* what;
    std::vector<uint8_t> block;
    bool ok;
  } cases[] = {
      {"rebuilt unchanged", edit(stereo, [](auto&) {}), true},
      {"without its RIFF header and block checksum",
       edit(stereo,
            [](std::vector<Sub>& s) {
              std::erase_if(s, [](const Sub& x) { return x.id == 0x21 || x.id == 0x2F; });
            }),
       true},
      {"with an extra block checksum and RIFF header",
       edit(stereo,
            [](std::vector<Sub>& s) {
              // Both payloads are arbitrary bytes and the case must still decode, so this decode
              // call may not judge the block by them.
              s.insert(s.begin(), Sub{0x2F, {1, 2, 3, 4}});
              s.push_back(Sub{0x21, {9, 9, 9}});
            }),
       true},
      {"DSD data",
       edit(stereo,
            [](std::vector<Sub>& s) {
              s.push_back(Sub{0x0E, {0, 0}});
            }),
       false},
      {"no main bit stream",
       edit(stereo,
            [](std::vector<Sub>& s) {
              std::erase_if(s, [](const Sub& x) { return x.id == 0x0A; });
            }),
       false},
      {"term 9", edit(stereo, [&](std::vector<Sub>& s) { find(s, 0x02).data[0] = 14; }), false},
      {"term 0", edit(stereo, [&](std::vector<Sub>& s) { find(s, 0x02).data[0] = 5; }), false},
      {"term -4", edit(stereo, [&](std::vector<Sub>& s) { find(s, 0x02).data[0] = 1; }), false},
      {"17 terms",
       edit(stereo, [&](std::vector<Sub>& s) { find(s, 0x02).data.assign(17, 18 + 5); }), false},
      {"more weights than passes",
       edit(stereo,
            [&](std::vector<Sub>& s) {
              Sub& w = find(s, 0x03);
              // A stereo pass takes two weights of one byte and one term byte, so this is one pass
              // too many: 5 terms would come with 12 weights where 10 fit.
              w.data.resize(2 * find(s, 0x02).data.size() + 2, 0);
            }),
       false},
      {"samples ending inside a pass",
       edit(stereo,
            [&](std::vector<Sub>& s) { find(s, 0x04).data.resize(find(s, 0x04).data.size() - 2); }),
       false},
      {"samples left over",
       edit(stereo,
            [&](std::vector<Sub>& s) {
              Sub& x = find(s, 0x04);
              // Four bytes are two more 16-bit history samples, left over once the passes have
              // taken theirs.
              x.data.insert(x.data.end(), {1, 0, 1, 0});
            }),
       false},
      {"entropy variables of a mono block",
       edit(stereo, [&](std::vector<Sub>& s) { find(s, 0x05).data.resize(6); }), false},
      {"a term of -1 in a mono block",
       edit(mono, [&](std::vector<Sub>& s) { find(s, 0x02).data[0] = 4; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wvBlock b;
    // A fresh block decoder for each case keeps weights, history and flags of the previous one
    // from leaking in.
    wvDecoded d = DecodeBlock(b, c.block);
    EXPECT_EQ(d.ok, c.ok);
    // The accepted cases differ from the fixture only in sub-blocks that must not affect the
    // audio, so their values have to equal the plain decode exactly.
    if (c.ok && d.ok) {
      EXPECT_TRUE(
          std::equal(d.values.begin(), d.values.end(), plainValues.begin(), plainValues.end()));
    }
  }

  // The header's checksum and flags.
  std::vector<uint8_t> badCrc = stereo;
  // Byte 28 is the lowest byte of the header's checksum. One flipped bit has to make the decode
  // fail although the audio data is intact.
  badCrc[28] ^= 1;
  std::vector<uint8_t> monoAndFalse = mono;
  // Byte 27 is the top byte of the flags stored at 24, so 0x40 sets bit 30 here and 0x80 sets bit
  // 31 below.
  monoAndFalse[27] |= 0x40;
  std::vector<uint8_t> dsd = stereo;
  dsd[27] |= 0x80;
  for (const auto& b : {badCrc, monoAndFalse, dsd}) {
    wvBlock dec;
    EXPECT_FALSE(DecodeBlock(dec, b).ok);
  }
}

TEST(WavPackBlockTest, FixUpShiftsAndClips) {
  constexpr uint32_t k16 = 1;  // 2 bytes stored
  // Hybrid values are clipped before the shift, to the stored width less the shift: with 16 bits
  // and a shift of 4 the limits are -2048 and 2047, so 3000 becomes 2047 << 4 = 32752. Without the
  // hybrid flag nothing is clipped, and 40000 passes through even at 16 bits.
  const struct {
    const char* what;
    uint32_t flags;
    std::vector<int32_t> in, out;
  } cases[] = {
      {"hybrid 16-bit clipped",
       kWvHybrid | k16,
       {40000, -40000, 1000, 32767},
       {32767, -32768, 1000, 32767}},
      {"hybrid 16-bit, shift 4",
       kWvHybrid | k16 | (4u << kWvShiftLSB),
       {3000, -3000, 100},
       {2047 << 4, -2048 * 16, 1600}},
      {"lossless shift 0", k16, {40000, -5}, {40000, -5}},
      {"lossless shift 4", k16 | (4u << kWvShiftLSB), {1000, -5}, {16000, -80}},
      {"hybrid 8-bit", kWvHybrid, {200, -200, 5}, {127, -128, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wvBlock b;
    // The flags are set by hand, without decoding a block, so fixup sees only them and otherwise
    // the initial state.
    b.s.flags = c.flags;
    std::vector<int32_t> v = c.in;
    ASSERT_TRUE(b.fixup(v.data(), v.size()));
    EXPECT_EQ(v, c.out);
  }
}

TEST(WavPackOpenTest, Format) {
  const struct {
    const char* file;
    int rate, channels, bits;
    int64_t length;
  } cases[] = {
      {"s16.wv", 44100, 2, 16, 88200}, {"m8.wv", 22050, 1, 16, 11025},
      {"s24.wv", 48000, 2, 24, 12000}, {"s32.wv", 48000, 2, 32, 12000},
      {"f32.wv", 44100, 2, 32, 11025}, {"c9.wv", 44100, 9, 16, 11025},
      {"m51.wv", 44100, 6, 16, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto d = OpenWavpack(FixtureBytes(c.file));
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ((*d)->SampleRate(), c.rate);
    EXPECT_EQ((*d)->Channels(), c.channels);
    EXPECT_EQ((*d)->BitsPerSample(), c.bits);
    EXPECT_EQ((*d)->Length(), c.length);
  }
  auto m8 = OpenWavpack(FixtureBytes("m8.wv"));
  ASSERT_TRUE(m8);
  EXPECT_EQ(WavpackImpl(**m8).outShift, 8);
}

TEST(WavPackOpenTest, TheRegistryFindsTheFileByContentOrExtension) {
  std::vector<uint8_t> head = FixtureBytes("id3v2.wv");
  EXPECT_FALSE(wavpackSniff(head)) << "an ID3v2 tag in front hides the first block";
  EXPECT_TRUE(wavpackSniff(FixtureBytes("s16.wv")));
  // The content of the second file was rejected by the sniffer just above, so only its extension
  // can lead the registry to the decoder.
  for (const char* name : {"s16.wv", "id3v2.wv"}) {
    auto d = Open(WavpackFixture(name));
    ASSERT_TRUE(d) << name << ": " << d.error().Text();
    EXPECT_EQ((*d)->Length(), 88200);
  }
}

// The first block of s16.wv with the sample-rate index 15 and, when given,
// a sample-rate sub-block.
std::vector<uint8_t> WithRateBlock(const std::vector<uint8_t>* rate) {
  std::vector<uint8_t> f = FixtureBytes("s16.wv");
  auto h = wvParseHeader(f);
  std::vector<uint8_t> first(f.begin(), f.begin() + long(h->size) + 8);
  std::vector<Sub> subs = SubBlocks(first);
  if (rate) subs.insert(subs.begin(), Sub{kWvIdSampleRate, *rate});
  std::vector<uint8_t> b = Block(first, subs);
  // Setting the whole rate field gives index 15. The patch is made on the rebuilt block, since
  // Block copies the header of `first`, which still has the old index.
  const uint32_t flags = h->flags | kWvRateMask;
  std::memcpy(b.data() + 24, &flags, 4);
  // The later blocks follow unchanged and keep their own rate index, so the custom rate is found
  // in the first block alone.
  b.insert(b.end(), f.begin() + long(h->size) + 8, f.end());
  return b;
}

TEST(WavPackOpenTest, CustomRate) {
  // The rate is stored low byte first: 0x00BB80 is 48000. `big` is 0x01000001, one more than 2^24,
  // and has to be refused.
  const std::vector<uint8_t> r3 = {0x80, 0xBB, 0x00};
  const std::vector<uint8_t> r4 = {0x80, 0xBB, 0x00, 0x80};  // the top bit is not part of it
  const std::vector<uint8_t> big = {0x01, 0x00, 0x00, 0x01};
  const std::vector<uint8_t> zero = {0, 0, 0};
  const struct {
    const char* what;
    const std::vector<uint8_t>* rate;
    int want;  // 0: refused
  } cases[] = {
      {"3 bytes", &r3, 48000}, {"4 bytes", &r4, 48000},      {"above 2^24", &big, 0},
      {"rate 0", &zero, 0},    {"no sub-block", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = OpenWavpack(WithRateBlock(c.rate));
    if (c.want == 0) {
      // Rates that cannot be used are refused as unsupported rather than replaced by a default.
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().SameAs(errUnsupported())) << d.error().Text();
      continue;
    }
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ((*d)->SampleRate(), c.want);
    EXPECT_EQ(WavpackImpl(**d).customRate({0, *wvParseHeader(WithRateBlock(c.rate))}), c.want);
  }
}

// A frame of `pairs` stereo blocks and `monos` mono blocks without audio
// data (their headers are all that opening reads).
std::vector<uint8_t> ChannelFrame(int pairs, int monos) {
  std::vector<uint8_t> out;
  const int n = pairs + monos;
  for (int i = 0; i < n; i++) {
    // The size field is 24: the 32 header bytes less the 8 it leaves out, so the next block starts
    // right after this header.
    uint8_t h[32] = {'w', 'v', 'p', 'k', 24, 0, 0, 0, 0x10, 0x04};
    uint32_t samples = 100;
    // Pairs come first, then the mono blocks. The first and last flags delimit the frame, and a
    // frame of one block carries both.
    uint32_t flags = 1 | (9u << kWvRateLSB) | (i >= pairs ? kWvMono : 0) |
                     (i == 0 ? kWvFirstBlock : 0) | (i == n - 1 ? kWvLastBlock : 0);
    std::memcpy(h + 20, &samples, 4);
    std::memcpy(h + 24, &flags, 4);
    out.insert(out.end(), h, h + 32);
  }
  return out;
}

TEST(WavPackOpenTest, ChannelCounts) {
  // The limit is 64 channels, not a number of blocks: 31 pairs and 2 mono blocks make 33 blocks
  // and are accepted, while 32 pairs and 1 mono block make 65 channels and are refused.
  const struct {
    int pairs, monos;
    bool ok;
  } cases[] = {{32, 0, true}, {31, 2, true}, {32, 1, false}, {33, 0, false}, {0, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pairs) + " pairs, " + std::to_string(c.monos) + " mono");
    auto d = OpenWavpack(ChannelFrame(c.pairs, c.monos));
    EXPECT_EQ(bool(d), c.ok);
    if (!d) {
      EXPECT_TRUE(d.error().SameAs(errUnsupported()));
      continue;
    }
    EXPECT_EQ((*d)->Channels(), 2 * c.pairs + c.monos);
    // No audio data: the frame fails to decode and plays as silence.
    std::vector<int32_t> all = ReadAll(**d);
    EXPECT_EQ(all.size(), size_t(100 * (2 * c.pairs + c.monos)));
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](int32_t v) { return v == 0; }));
  }
}

TEST(WavPackReadTest, FloatValues) {
  // The file's first values: 0.5, 1.0, -1.0, 2.0, -0.0, NaN, +inf, -inf,
  // 1e-40, -3e-39, 0.0, 1e-8.
  auto d = OpenWavpack(FixtureBytes("fx.wv"));
  ASSERT_TRUE(d) << d.error().Text();
  std::vector<int32_t> v = ReadAll(**d);
  // Stops the test here, since the comparison below takes the first 12 values.
  ASSERT_GE(v.size(), 12u);
  // Floats are scaled by 2^31 and saturated: 0.5 gives 2^30, and 1.0 would give 2^31, one more
  // than fits, while -1.0 fits exactly. NaN and the tiny values give 0, and 1e-8 × 2^31 is 21.47,
  // cut to 21.
  const std::vector<int32_t> want = {1073741824, INT32_MAX, INT32_MIN, INT32_MAX, 0, 0,
                                     INT32_MAX,  INT32_MIN, 0,         0,         0, 21};
  EXPECT_EQ(std::vector<int32_t>(v.begin(), v.begin() + 12), want);
}

TEST(WavPackReadTest, Contract) {
  for (const char* name : {"s16.wv", "m8.wv", "f32.wv", "s24-b4.wv", "m51.wv", "flipped.wv",
                           "first-lost.wv", "cut-stereo.wv", "s16-bs4410.wv"}) {
    SCOPED_TRACE(name);
    // The contract check receives a function that opens the file, not a decoder, so it can start
    // from a fresh one.
    testing::ExpectDecoderContract([&] { return OpenWavpack(FixtureBytes(name)); });
  }
}

TEST(WavPackReadTest, SeekIntoAHole) {
  std::vector<int32_t> plain = DecodeBytes(FixtureBytes("blocks22050.wv"));
  auto d = OpenWavpack(FixtureBytes("first-lost.wv"));
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->SeekSample(1000));
  std::vector<int32_t> rest = ReadAll(**d);
  // Seeking counts samples per channel, while ReadAll returns interleaved values: skipping 1000
  // stereo samples drops 2000 values.
  ASSERT_EQ(rest.size(), plain.size() - 2000);
  // The hole covers the first 22050 samples. From 1000 on, 21050 of them are left to play as
  // silence, and after that the audio must line up with the undamaged file at 22050.
  EXPECT_TRUE(
      std::all_of(rest.begin(), rest.begin() + 2 * 21050, [](int32_t v) { return v == 0; }));
  EXPECT_TRUE(std::equal(rest.begin() + 2 * 21050, rest.end(), plain.begin() + 2 * 22050));
}

TEST(WavPackReadTest, Close) {
  bool closed = false;
  auto d = OpenWavpack(FixtureBytes("s16.wv"), &closed);
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE(closed);
  EXPECT_TRUE((*d)->Close()) << "nothing on a second call";
  std::vector<int32_t> buf(64);
  // A closed decoder must return an error and no values, and the seek below must give the same
  // text.
  ReadResult r = (*d)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "decode: décodeur WavPack fermé");
  EXPECT_EQ((*d)->SeekSample(0).error().Text(), "decode: décodeur WavPack fermé");
}

TEST(WavPackReadTest, FaultsAreContained) {
  bool closed = false;
  std::unique_ptr<io::ReadableFile> f = io::MemoryFile(FixtureBytes("s16.wv"), "x.wv", &closed);
  // The second argument provokes a fault during opening. It has to come back as an error, with the
  // file neither closed nor taken from the caller.
  auto failed = wavpackOpen(f, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "decode: WavPack : panique interceptée à l'ouverture : faute provoquée pour un test");
  ASSERT_TRUE(f) << "the file stays with the caller";
  EXPECT_FALSE(closed);
  (void)f->Close();

  const std::string kept = "decode: WavPack : panique interceptée : faute provoquée pour un test";
  for (bool inSeek : {false, true}) {
    SCOPED_TRACE(inSeek ? "seek" : "read");
    auto d = OpenWavpack(FixtureBytes("s16.wv"));
    ASSERT_TRUE(d);
    // The fault hits the first call, whichever it is. The decoder then keeps that error, and both
    // reading and seeking go on returning it.
    WavpackImpl(**d).faultForTest = true;
    std::vector<int32_t> buf(4096);
    if (inSeek) {
      EXPECT_EQ((*d)->SeekSample(5).error().Text(), kept);
    } else {
      EXPECT_EQ((*d)->Read(buf).err.Text(), kept);
    }
    EXPECT_EQ((*d)->Read(buf).err.Text(), kept) << "kept";
    EXPECT_EQ((*d)->SeekSample(0).error().Text(), kept) << "a seek does not clear it";
  }
}

TEST(WavPackReadTest, AFileThatBecameShorterEndsTheStream) {
  // A file that is shorter than when it was opened ends the stream at the
  // frame that can no longer be read.
  auto d = OpenWavpack(FixtureBytes("s16.wv"));
  ASSERT_TRUE(d);
  wavpackDecoder& w = WavpackImpl(**d);
  // Moves the end of the fourth frame past the end of the file, which stands for a file cut after
  // opening. The three frames before it still play, 11025 stereo samples each, 66150 values in
  // all.
  w.frames[3].end = w.size + 100;
  std::vector<int32_t> all = ReadAll(**d);
  EXPECT_EQ(all.size(), size_t(2 * 3 * 11025));
}

// Every prefix of the files opens and reads to the end without an error, or
// is refused as unsupported. For integer files without an extended stream,
// what is read is a prefix of the whole file's decode.
TEST(WavPackReadTest, TruncatedPrefixes) {
  for (const char* name : {"s16.wv", "m8.wv", "n16-b3.wv", "s16-h.wv", "m51.wv", "s32.wv", "fx.wv",
                           "apev2-id3v1.wv", "id3v2.wv"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> all = FixtureBytes(name);
    std::vector<int32_t> whole = DecodeBytes(all);
    const bool prefixes = std::string(name) != "s32.wv" && std::string(name) != "fx.wv";
    // Tries some 60 lengths per file. The minimum of 1 keeps the loop moving for a file under 60
    // bytes, where the division gives 0. The loop starts at 0, so the empty file is tried too.
    const size_t step = std::max<size_t>(1, all.size() / 60);
    for (size_t n = 0; n < all.size(); n += step) {
      auto d = OpenWavpack(std::vector<uint8_t>(all.begin(), all.begin() + long(n)));
      if (!d) {
        EXPECT_TRUE(d.error().SameAs(errUnsupported())) << n << ": " << d.error().Text();
        continue;
      }
      std::vector<int32_t> got = ReadAll(**d);
      if (prefixes) {
        // Has to come before the comparison, which walks `whole` for as many values as `got` holds
        // and would run past its end if more had been read.
        ASSERT_LE(got.size(), whole.size()) << n;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin())) << n;
      }
    }
  }
}

}  // namespace
}  // namespace sumbra::decode
