// A small Monkey's Audio encoder for tests: it writes files of the versions
// that no tool here writes (3950 to 3989, besides 3990), at every compression
// level, so the decoder can be checked against the reference decoder on them,
// and it offers its range coder and residual coders so unit tests can make
// streams that reach the coder's rare states. It runs the decoder's stages
// forward: the predictor, then the NN filters from last to first, then the
// residual coder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sumbra::testutil {

// The range encoder whose output the decoder reads: its first byte carries
// no data, the code follows most significant byte first.
class ApeRangeEncoder {
 public:
  ApeRangeEncoder();
  // Encodes the interval [c, c + w) of a total of 2^n.
  void EncodeShift(uint32_t c, uint32_t w, uint32_t n);
  // Encodes the interval [c, c + w) of a total t.
  void EncodeFreq(uint32_t c, uint32_t w, uint32_t t);
  void EncodeBits(uint32_t value, uint32_t n) { EncodeShift(value, 1, n); }
  // An overflow symbol from 0 to 63 with the counts of the given version.
  void EncodeSymbol(uint32_t s, int version);
  // Ends the stream so that every symbol decodes; returns the bytes.
  std::vector<uint8_t> Finish();

 private:
  void Normalize();
  void ShiftOut();

  std::vector<uint8_t> out_;
  uint32_t low_ = 0;  // bit 31 is a pending carry
  uint32_t range_ = 1u << 31;
};

// The adaptive state of the residual coder of one channel.
struct ApeRiceState {
  uint32_t k = 10;
  uint32_t ksum = 1u << 14;
};

// Encodes one signed residual as a version-3990 stream.
void EncodeValue3990(ApeRangeEncoder& enc, ApeRiceState& rice, int32_t residual);
// Encodes one signed residual as a version-3950 to 3989 stream. With
// force_escape, the escape symbol 63 carries the width even when it is not
// needed.
void EncodeValue3900(ApeRangeEncoder& enc, ApeRiceState& rice, int version, int32_t residual,
                     bool force_escape = false);

struct ApeEncodeOptions {
  int version = 3990;
  int level = 2000;
  int channels = 2;
  int bits = 16;
  int rate = 44100;
  // Sample frames per frame from version 3980 on; 0 takes what the usual
  // encoder uses (73728, or more at c4000 and c5000). Earlier versions have
  // 294912, always.
  uint32_t blocks_per_frame = 0;
  // Length of an ID3v2 tag written in front (0: none).
  uint32_t id3_size = 0;
  // Marks silent frames and frames with equal channels with their codes.
  bool special_codes = true;
};

// Encodes interleaved samples (values of `bits` bits, or anything for tests
// that want out-of-range samples) into a whole file.
std::vector<uint8_t> EncodeApe(std::span<const int32_t> samples, const ApeEncodeOptions& opt);

}  // namespace sumbra::testutil
