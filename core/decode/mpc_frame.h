// Musepack frames: the bit reader and entropy decoders, the SV7 and SV8 frame
// parsers, requantisation and the 32-band polyphase synthesis. One frame is
// 36 slots of 32 subband samples per channel, 1152 PCM samples. The stream
// layer (mpc.h) feeds frames to these routines and turns their output into
// 16-bit values.
//
// The arithmetic order of the synthesis is fixed (each sum runs over its terms
// in index order, without fused multiply-adds), so the output is the same on
// every build; speed comes from computing independent sums side by side.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/bytes.h"

namespace sumbra::decode {

struct mpcHuff;

// A bit reader over bytes, most significant bit first. Reading never fails:
// bits past the end read as 0, and callers tell an overrun by comparing pos
// with the bit length. A malformed request (more than 32 bits, an enumerative
// code with impossible arguments, a symbol outside its list) sets bad.
struct mpcBits {
  std::span<const uint8_t> buf;
  int64_t pos = 0;
  bool bad = false;

  mpcBits() = default;
  explicit mpcBits(std::span<const uint8_t> b, int64_t p = 0) : buf(b), pos(p) {}

  // The next n bits as an unsigned number (n <= 0: 0, nothing read).
  inline uint32_t read(int n);
  // The next 32 bits, without moving.
  inline uint32_t peek32() const;
  // A truncated binary number from 0 to max.
  uint32_t logDec(int max);
  // An n-bit word with k bits set, coded by its rank among such words.
  uint32_t enumDec(int k, int n);
  // One value of a code table.
  inline int huff(const mpcHuff& t);

  int64_t bits() const { return 8 * int64_t(buf.size()); }
  bool overrun() const { return pos > bits(); }

  // Eight bytes from byte i, big-endian; bytes outside the buffer are 0.
  uint64_t load64(int64_t i) const;
};

struct mpcHuffEntry {
  uint16_t code;  // the codeword left-aligned in 16 bits
  uint8_t len;    // its length in bits
  int16_t val;    // the value, or for a table with symbols the index base
};

// A code table: entries by falling code, an optional symbol list, and for
// each value of the next 8 bits the first entry worth trying.
struct mpcHuff {
  std::vector<mpcHuffEntry> e;
  std::vector<int8_t> sym;
  bool hasSym = false;
  uint8_t last = 0;  // the index of the last entry
  std::array<uint8_t, 256> start{};
  // For each value of the next 8 bits whose code is no longer than 8 bits:
  // the code's length (high byte) and the decoded value (low byte, signed);
  // 0 where the entries must be scanned. Built from the same entries.
  std::array<uint16_t, 256> direct{};
};

inline uint64_t mpcBits::load64(int64_t i) const {
  if (i >= 0 && i + 8 <= int64_t(buf.size())) [[likely]]
    return LoadU64be(buf.data() + i);
  uint64_t v = 0;
  for (int k = 0; k < 8; k++) {
    int64_t j = i + k;
    v = (v << 8) | ((j >= 0 && j < int64_t(buf.size())) ? buf[size_t(j)] : 0);
  }
  return v;
}

inline uint32_t mpcBits::read(int n) {
  if (n <= 0) return 0;
  if (n > 32) [[unlikely]] {
    bad = true;
    return 0;
  }
  uint64_t w = load64(pos >> 3);
  uint32_t v = uint32_t((w << (pos & 7)) >> (64 - n));
  pos += n;
  return v;
}

inline uint32_t mpcBits::peek32() const { return uint32_t((load64(pos >> 3) << (pos & 7)) >> 32); }

inline int mpcBits::huff(const mpcHuff& t) {
  const uint32_t w = peek32();
  if (const uint16_t d = t.direct[w >> 24]) {
    pos += d >> 8;
    return int8_t(d & 0xFF);
  }
  const uint32_t top = w >> 16;
  const mpcHuffEntry* e = t.e.data();
  size_t j = t.start[w >> 24];
  while (j < t.last && top < e[j].code) j++;
  const mpcHuffEntry& en = e[j];
  pos += en.len;
  if (!t.hasSym) return en.val;
  const size_t i = uint8_t(en.val - int(top >> (16 - en.len)));
  if (i >= t.sym.size()) [[unlikely]] {
    bad = true;
    return 0;
  }
  return t.sym[i];
}

mpcHuff newMpcHuff(std::span<const mpcHuffEntry> entries, std::span<const int8_t> symbols,
                   bool hasSym);

// The state carried from one frame to the next.
struct mpcParse {
  int32_t res[2][32];     // resolution per channel and band, -1 … 17
  int32_t scf[2][32][3];  // scale-factor indices per channel, band and third
  int32_t scfi[2][32];    // scale-factor selection, 0 … 3
  bool dscf[2][32];       // the next SV8 scale factor is coded absolutely
  bool ms[32];            // the band is coded mid/side
  int32_t lastMaxBand;    // the SV8 band count of the previous frame

  void clear();
};

// Quantised samples by band, channel and sample. A frame writes only the
// bands and channels whose resolution is not 0; requantisation multiplies the
// others by 0.
struct mpcFrame {
  int32_t q[32][2][36];
};

struct mpcRand {
  uint32_t r1 = 1;
  uint32_t r2 = 1;
  // 36 samples of -510 … 510.
  void noise(int32_t* out);
};

// Subband samples of one channel: 36 slots of 32 bands.
using mpcSubbands = double[36][32];
// The same by band: 32 bands of 36 slots, the form the decoder works in (the
// samples of a band are neighbours, as requantisation produces them).
using mpcBandSamples = double[32][36];

// One channel's synthesis state: the 64 values of each slot of the frame,
// after those of the previous frame's last 15 slots, which the window still
// reaches.
struct mpcSynth {
  static constexpr int kHistory = 15;
  alignas(64) double h[kHistory + 36][64];

  void reset();
  // 36 slots of subband samples (bands above `bands` are 0) into 1152 samples.
  void run(const mpcBandSamples& in, int bands, double* out);
  // The same from samples by slot.
  void run(const mpcSubbands& in, int bands, double* out);
};

// Parse one frame into state and samples; false when the frame's structure is
// refused. The caller judges the reader afterwards (bad, overrun, bits used).
bool mpcParseSV7(mpcBits& r, mpcParse& st, mpcFrame& fr, mpcRand& rnd, int maxBand, bool msOn);
bool mpcParseSV8(mpcBits& r, mpcParse& st, mpcFrame& fr, mpcRand& rnd, int maxBand, bool msOn,
                 bool first);

// Subband samples of bands 0 … maxBand for both channels.
void mpcRequant(const mpcParse& st, const mpcFrame& fr, int maxBand, mpcBandSamples* out);
// The same by slot.
void mpcRequant(const mpcParse& st, const mpcFrame& fr, int maxBand, mpcSubbands* out);

// D(r): the offset of the quantised values of resolution r (r up to 17).
int32_t mpcD(int r);

// The numeric tables, built once at start.
struct mpcNumeric {
  int64_t binomial[33][33];  // C(n, k)
  double quant[19];          // by resolution + 1, from -1 to 17
  double scale[256];         // by the low eight bits of a scale-factor index
  double cosine[64][32];     // matrixing: [i][k] = cos((i + 16)(2k + 1)π/64)
  double window[32][16];     // synthesis window: [j][t] = D[j + 32t] / 65536

  mpcNumeric();
};
const mpcNumeric& mpcNum();

inline int64_t mpcBinomial(int n, int k) { return mpcNum().binomial[n][k]; }
inline double mpcQuantCoef(int r) { return mpcNum().quant[r + 1]; }
inline double mpcScaleFactor(int n) { return mpcNum().scale[n]; }
inline double mpcSynthCos(int i, int k) { return mpcNum().cosine[i][k]; }
inline double mpcSynthWindow(int j, int t) { return mpcNum().window[j][t]; }

// The code tables of the two stream versions.
struct mpcTables {
  mpcHuff hdr7;      // SV7 resolution difference
  mpcHuff scfi7;     // SV7 scale-factor selection
  mpcHuff dscf7;     // SV7 scale-factor difference
  mpcHuff q7[8][2];  // SV7 quantisers, resolutions 1 … 7, two sets
  mpcHuff bands8;    // SV8 band count difference
  mpcHuff res8[2];   // SV8 resolution, two contexts
  mpcHuff scfi8[2];  // SV8 scale-factor selection, one and two channels
  mpcHuff dscf8[2];  // SV8 scale-factor difference: second/third, first of frame
  mpcHuff q1_8;      // SV8 resolution 1: count of non-zero samples
  mpcHuff q8[9][2];  // SV8 quantisers, resolutions 2 … 8, two contexts
  mpcHuff q9up8;     // SV8 resolutions 9 and up: high bits
};
const mpcTables& mpcCodeTables();

}  // namespace sumbra::decode
