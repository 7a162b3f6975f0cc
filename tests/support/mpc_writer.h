// A small Musepack SV7 writer for tests: no tool here writes stream version 7
// (the encoder writes SV8 only), so this one makes SV7 files whose frames
// carry random but valid content, for the decoder to be checked against the
// reference decoder on longer and damaged streams. Bands use resolutions 8 to
// 17 as raw bits and 1 to 7 through the SV7 code tables run backwards; it
// writes no noise bands. It also offers the bit writer and the table coding
// that unit tests use to build single frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/decode/mpc_frame.h"

namespace sumbra::testutil {

// Bits most significant first.
class MpcBitWriter {
 public:
  void Put(uint32_t value, int n);
  // The codeword of a value (a table without symbols) or of a symbol (a table
  // with symbols).
  void PutCode(const decode::mpcHuff& table, int value);
  int64_t bits() const { return bits_; }
  // The bytes, the last one padded with zero bits.
  std::vector<uint8_t> Bytes() const { return bytes_; }
  // The bytes padded to whole 32-bit words, each word's bytes reversed: the
  // layout of an SV7 stream.
  std::vector<uint8_t> SV7Words() const;

 private:
  std::vector<uint8_t> bytes_;
  int64_t bits_ = 0;
};

struct SV7Options {
  int frames = 40;
  int maxBand = 20;
  bool midSide = true;
  int rateIndex = 0;  // 44100, 48000, 37800, 32000
  bool gapless = true;
  int lastFrameSamples = 700;  // 0 means a whole frame
  // The frame count of the header; below 0: the count written.
  int64_t declaredFrames = -1;
  uint32_t seed = 1;
};

// A whole SV7 file: "MP+", the version byte 0x17, the 168-bit header, then
// the frames, each a 20-bit length and the frame's bits, and for a
// true-gapless stream the last frame's sample count again (11 bits).
std::vector<uint8_t> WriteSV7(const SV7Options& o);

// Where frame i starts, in bits from the first byte after "MP+" and the
// version byte, for the damage tests.
std::vector<int64_t> SV7FramePositions(const SV7Options& o);

}  // namespace sumbra::testutil
