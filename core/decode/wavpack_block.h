// WavPack blocks (stream versions 0x402 to 0x410, the block format of
// https://www.wavpack.com/WavPack5FileFormat.pdf): the sub-block walk, the
// entropy decoder of the main bit stream (lossless and the lossy part of
// hybrid files), the decorrelation passes (wavpack_decorr.cc), joint stereo,
// the block checksum and the restoration of shifted, 32-bit integer and
// floating-point values.
// One block holds one mono or stereo channel pair of a frame; the file layer
// (wavpack.h) assembles blocks into frames. Correction files (.wvc) are never
// read: hybrid blocks decode from their lossy part alone.
//
// The stream's arithmetic wraps at 32 bits; it is written in unsigned types
// so that no signed overflow happens on any input.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sumbra::decode {

// The 32-byte block header.
struct wvHeader {
  uint32_t size = 0;  // bytes after the first 8
  uint16_t version = 0;
  int64_t blockIndex = 0;
  int64_t totalSamples = -1;  // -1 when unknown
  uint32_t blockSamples = 0;
  uint32_t flags = 0;
  uint32_t crc = 0;
};

inline constexpr size_t kWvHeaderSize = 32;

// Flags of the header's flag word.
inline constexpr uint32_t kWvBytesStored = 0x3;
inline constexpr uint32_t kWvMono = 0x4;
inline constexpr uint32_t kWvHybrid = 0x8;
inline constexpr uint32_t kWvJointStereo = 0x10;
inline constexpr uint32_t kWvFloat = 0x80;
inline constexpr uint32_t kWvInt32 = 0x100;
inline constexpr uint32_t kWvHybridBitrate = 0x200;
inline constexpr uint32_t kWvHybridBalance = 0x400;
inline constexpr uint32_t kWvFirstBlock = 0x800;
inline constexpr uint32_t kWvLastBlock = 0x1000;
inline constexpr int kWvShiftLSB = 13;
inline constexpr uint32_t kWvShiftMask = 0x1Fu << kWvShiftLSB;
inline constexpr int kWvRateLSB = 23;
inline constexpr uint32_t kWvRateMask = 0xFu << kWvRateLSB;
inline constexpr uint32_t kWvFalseStereo = 0x40000000;
inline constexpr uint32_t kWvDSD = 0x80000000;

// Sub-block identifiers (the low 6 bits of the identifier byte).
inline constexpr uint8_t kWvIdTerms = 0x02;
inline constexpr uint8_t kWvIdWeights = 0x03;
inline constexpr uint8_t kWvIdSamples = 0x04;
inline constexpr uint8_t kWvIdEntropy = 0x05;
inline constexpr uint8_t kWvIdHybrid = 0x06;
inline constexpr uint8_t kWvIdFloatInfo = 0x08;
inline constexpr uint8_t kWvIdInt32Info = 0x09;
inline constexpr uint8_t kWvIdBitstream = 0x0A;
inline constexpr uint8_t kWvIdExtBitstream = 0x0C;
inline constexpr uint8_t kWvIdDSDBlock = 0x0E;
inline constexpr uint8_t kWvIdSampleRate = 0x27;
inline constexpr uint8_t kWvIdExtBitstreamNew = 0x2C;

// The wrapping arithmetic of the block's stages (wavpack_block.cc and the
// decorrelation passes of wavpack_decorr.cc).
namespace wvmath {

// Shifts whose count comes from the stream: counts of 32 and more give 0
// (or the sign) instead of undefined behaviour.
inline uint32_t Shl(uint32_t x, int k) { return k >= 32 ? 0 : x << k; }
inline int32_t Sar(int32_t x, int k) { return k >= 32 ? (x < 0 ? -1 : 0) : x >> k; }
inline uint32_t LowMask(int k) { return k >= 32 ? ~0u : (uint32_t(1) << k) - 1; }

inline int32_t Add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t Sub(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

}  // namespace wvmath

// The signed exponential of WavPack's 8.8 fixed-point logarithms.
int32_t wvExp2s(int32_t log);

// A reader of bits, least significant bit of each byte first. Bytes past
// the end load as 0 while pos keeps counting, so that an overrun is told
// afterwards rather than checked on every read.
struct wvBits {
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t pos = 0;      // next byte to load
  uint64_t cache = 0;  // bits not yet consumed, next bit lowest
  int n = 0;           // valid bits in cache

  void init(std::span<const uint8_t> d) {
    data = d.data();
    len = d.size();
    pos = 0;
    cache = 0;
    n = 0;
  }

  // Brings n above 56. Bits of cache above n are 0 or already the bits of
  // the bytes from pos on, so a wider load may overlap them.
  void refill() {
    if (pos + 8 <= len) [[likely]] {
      uint64_t w;
      __builtin_memcpy(&w, data + pos, 8);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      cache |= w << n;
      pos += size_t(63 - n) >> 3;
      n = 56 + (n & 7);
      return;
    }
    while (n <= 56) {
      uint64_t b = pos < len ? data[pos] : 0;
      cache |= b << n;
      pos++;
      n += 8;
    }
  }

  void skip(int k) {
    cache >>= k;
    n -= k;
  }

  uint32_t bit() {
    if (n < 1) refill();
    uint32_t b = uint32_t(cache & 1);
    skip(1);
    return b;
  }

  // The next k bits (k at most 32) as a number, first bit lowest.
  uint32_t get(int k) {
    if (k == 0) return 0;
    if (n < k) refill();
    uint32_t v = uint32_t(cache & ((uint64_t(1) << k) - 1));
    skip(k);
    return v;
  }

  // Elias gamma: up to 32 ones, a zero, then that count less one bits.
  bool gamma(uint32_t& v) {
    if (n < 34) refill();
    int k = std::countr_one(cache);
    if (k > 32) return false;
    skip(k + 1);
    if (k < 2) {
      v = uint32_t(k);
      return true;
    }
    v = (uint32_t(1) << (k - 1)) + get(k - 1);
    return true;
  }

  // A run of ones ended by a zero: fewer than 16 is the count; 16 ones and
  // the zero are followed by a gamma code of what is beyond 16.
  bool ones(uint32_t& v) {
    if (n < 18) refill();
    int k = std::countr_one(cache);
    if (k < 16) [[likely]] {
      skip(k + 1);
      v = uint32_t(k);
      return true;
    }
    if (k > 16) return false;
    skip(17);
    uint32_t g;
    if (!gamma(g)) return false;
    v = 16 + g;
    return true;
  }

  // A value from 0 to m in a truncated binary code.
  uint32_t code(uint32_t m) {
    if (m < 2) return m == 0 ? 0 : bit();
    const int b = std::bit_width(m);
    const uint32_t x = uint32_t((uint64_t(1) << b) - m - 1);
    uint32_t v = get(b - 1);
    if (v < x) return v;
    return 2 * v - x + bit();
  }

  bool overrun() const { return pos * 8 - size_t(n) > len * 8; }
};

struct wvPass {
  int term = 0;
  int delta = 0;
  int32_t weightA = 0, weightB = 0;
  int32_t samplesA[8] = {}, samplesB[8] = {};
};

struct wvEntropy {
  uint32_t median[3] = {};
  uint32_t slowLevel = 0;
  uint32_t errorLimit = 0;
};

// Walks the sub-blocks of a whole block (header included) and hands each
// identifier (low 6 bits) and its data to visit, which answers whether to go
// on. In a partial block, a sub-block cut by the end gets the bytes that are
// there (rounded down to an even count) and ends the walk. False when the
// block is malformed or visit said stop.
template <typename V>
bool wvMetadata(std::span<const uint8_t> block, bool partial, V&& visit) {
  if (block.size() < kWvHeaderSize) return false;
  size_t p = kWvHeaderSize;
  const size_t end = block.size();
  while (p < end) {
    // A partial block may also end inside a sub-block's own header.
    if (end - p < 2) return partial;
    uint8_t id = block[p];
    size_t len = size_t(block[p + 1]) * 2;
    p += 2;
    if (id & 0x80) {
      if (end - p < 2) return partial;
      len += (size_t(block[p]) << 9) + (size_t(block[p + 1]) << 17);
      p += 2;
    }
    size_t dataLen = len;
    if (id & 0x40) {
      if (len == 0) return false;
      dataLen--;
    }
    id &= 0x3F;
    if (len > end - p) {
      if (!partial) return false;
      size_t have = (end - p) & ~size_t(1);
      return visit(id, block.subspan(p, std::min(have, dataLen)));
    }
    if (!visit(id, block.subspan(p, dataLen))) return false;
    p += len;
  }
  return true;
}

// The outcome of decoding one block.
struct wvDecoded {
  std::span<const int32_t> values;  // interleaved left/right unless mono
  uint32_t samples = 0;             // per channel
  bool ok = false;
};

// The state of one block decode; every field but vals is cleared per block.
struct wvBlock {
  struct State {
    uint32_t flags = 0;
    uint16_t version = 0;
    wvPass passes[16];
    int nterms = 0;
    wvEntropy c[2];
    uint32_t bitrateDelta[2] = {};
    uint32_t bitrateAcc[2] = {};
    uint32_t holdingOne = 0, holdingZero = 0, zerosAcc = 0;
    wvBits wv, wvx;
    bool hasWV = false, hasWVX = false;
    uint32_t crcWVX = 0;
    int int32SentBits = 0, int32Zeros = 0, int32Ones = 0, int32Dups = 0, int32MaxWidth = 0;
    int floatFlags = 0, floatShift = 0, floatMaxExp = 0, floatMinShZeros = 0, floatMaxSh = 0;
    bool partial = false;
    bool monoData = false;
  };
  State s;
  std::vector<int32_t> vals;

  // Decodes the block (its bytes from the header on). A partial block is the
  // last block of a cut file: it gives what could be read, unchecked.
  wvDecoded decode(std::span<const uint8_t> block, const wvHeader& h, bool partial);

  // The stages of decode, each on the state that the stages before it left.
  bool visit(uint8_t id, std::span<const uint8_t> d);
  size_t wordsLossless(int32_t* out, size_t count);
  size_t wordsHybrid(int32_t* out, size_t count);
  bool wordHybrid(int chan, int32_t& out);
  void updateErrorLimit();
  void decorrelate(int32_t* v, size_t samples);
  bool fixup(int32_t* v, size_t count);
  bool floatValues(int32_t* v, size_t count);
};

// The tables of the entropy decoder, built when the module starts.
const std::array<uint8_t, 256>& wvExp2Table();
const std::array<uint8_t, 256>& wvLog2Table();

}  // namespace sumbra::decode
