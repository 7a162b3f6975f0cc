// The signal path inside one Monkey's Audio frame (file versions 3950 to
// 3990): the range decoder with its adaptive Rice states, the NN filters of
// each compression level, the adaptive predictor and the reconstruction of
// one or two channels. Every state is reset at the start of a frame, so a
// frame decodes without knowledge of the frames before it.
//
// Nothing here stops on bad data: impossible coder states set `bad`, reads
// past the frame's data set `over` and yield zero bytes, and out-of-range
// samples end the reconstruction early. The arithmetic that the format lets
// wrap (coder registers, `ksum`, NN dot products and weights, the predictor)
// is done in unsigned types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sumbra::decode {

// Cumulative counts of the overflow symbol (65 counts from 0 to 65536): one
// table for the residuals of version 3990, one for the earlier versions
// (3980 to 3989 included, as their encoder and every reference decoder have
// it).
using apeCounts = std::array<uint32_t, 65>;
extern const apeCounts kApeCounts3980;
extern const apeCounts kApeCounts3970;

// The residual coder's adaptive state of one channel.
struct apeRice {
  uint32_t k = 10;
  uint32_t ksum = 1u << 14;

  void reset() {
    k = 10;
    ksum = 1u << 14;
  }
};

// The range decoder of one frame. `buf` holds the frame's bytes after the CRC
// word and the special codes, most significant byte first; only its first
// `limit` bytes are data of the file.
struct apeRange {
  std::span<const uint8_t> buf;
  size_t pos = 0;
  size_t limit = 0;
  uint32_t low = 0;
  uint32_t rng = 0;
  uint32_t buffer = 0;
  uint32_t help = 0;
  bool over = false;  // a byte at or past `limit` was fetched
  bool bad = false;   // the coder met an impossible state

  void start(std::span<const uint8_t> data, size_t data_limit);

  // Whether the coder fetched bytes beyond the end of `buf` itself.
  bool pastBuffer() const { return pos > buf.size(); }

  uint8_t next() {
    uint8_t b = pos < buf.size() ? buf[pos] : 0;
    if (pos >= limit) over = true;
    ++pos;
    return b;
  }

  void normalize() {
    while (rng <= (1u << 23)) {
      buffer = (buffer << 8) | next();
      low = (low << 8) | ((buffer >> 1) & 0xFF);
      rng <<= 8;
    }
  }

  uint32_t culFreq(uint32_t total) {
    normalize();
    help = total != 0 ? rng / total : 0;
    if (help == 0) {
      bad = true;
      help = 1;
    }
    uint32_t r = low / help;
    if (r >= total) {
      bad = true;
      r = total != 0 ? total - 1 : 0;
    }
    return r;
  }

  uint32_t culShift(uint32_t n) {
    normalize();
    help = n < 32 ? rng >> n : 0;
    if (help == 0) {
      bad = true;
      help = 1;
    }
    uint32_t r = low / help;
    if (n < 32 && r >= (1u << n)) {
      bad = true;
      r = (1u << n) - 1;
    }
    return r;
  }

  // Consumes the decoded interval [c, c + w) of the last quotient.
  void consume(uint32_t c, uint32_t w) {
    low -= c * help;
    rng = help * w;
    if (rng == 0) {
      bad = true;
      rng = 1u << 31;
    }
  }

  uint32_t bits(uint32_t n) {
    uint32_t r = culShift(n);
    consume(r, 1);
    return r;
  }

  uint32_t symbol(const apeCounts& table) {
    uint32_t p = culShift(16);
    if (p > 65492) {
      consume(p, 1);
      return p - 65472;
    }
    uint32_t i = 0;
    while (table[i + 1] <= p) ++i;
    consume(table[i], table[i + 1] - table[i]);
    return i;
  }

  int32_t value3990(apeRice& rice);
  int32_t value3900(apeRice& rice, int version);
  // The overflow table of a file version.
  static const apeCounts& countsFor(int version);
};

// One NN (sign-sign LMS) filter. `in` and `delta` keep kApeHistory values of
// history beyond the filter's order, so the window moves back only once every
// kApeHistory values.
inline constexpr int kApeHistory = 4096;

struct apeNN {
  int order = 0;
  int shift = 0;
  int32_t round = 0;
  bool v3980 = true;
  std::vector<int16_t> m;
  std::vector<int16_t> in;
  std::vector<int16_t> delta;
  int idx = 0;
  int32_t avg = 0;

  apeNN(int filter_order, int filter_shift, bool version3980);
  void reset();
  // Filters the values in place.
  void decode(std::span<int32_t> values);
};

// The dot product of the weights with a window of past outputs (the weights
// as they were), wrapping in 32 bits, and the sign-sign adaptation of the
// weights by the steps of the same window for the input x.
int32_t nnDotAdapt(int16_t* m, const int16_t* in, const int16_t* delta, int order, int32_t x);

// The NN cascade of a compression level, first filter first; empty for
// level 1000. An unknown level gives none either (the container refuses it).
std::vector<apeNN> apeFilters(int level, int version);

struct apePredictor {
  int32_t lastA = 0, prevA = 0, dA1 = 0, dA2 = 0;
  int32_t lastB = 0, dB1 = 0, dB2 = 0, dB3 = 0;
  int32_t sA1 = 0, sA2 = 0;
  int32_t sB1 = 0, sB2 = 0, sB3 = 0;
  int32_t inB = 0;
  int32_t outA = 0;
  std::array<int32_t, 4> ma{};
  std::array<int32_t, 5> mb{};

  void reset();
  // Given this channel's filtered residual and the cross-channel input,
  // returns the channel's value.
  int32_t decode(int32_t a, int32_t b);
};

// How the channels of a frame are coded.
enum class apeLayout {
  kMono,          // one channel
  kPseudoStereo,  // one channel decoded, given to both
  kStereo,        // two coded channels (Y and X)
};

// Runs the predictors over sample frames [from, to) of filtered residuals
// and writes their interleaved values into out (1 or 2 values a sample
// frame), continuing from the predictors' state: reset both before a frame's
// first sample frame. A value outside the range of `bits` ends the
// reconstruction; returns the index of the first sample frame not written
// (`to` when all were).
size_t apeReconstruct(apeLayout layout, int bits, std::span<const int32_t> ey,
                      std::span<const int32_t> ex, size_t from, size_t to, apePredictor& predY,
                      apePredictor& predX, std::span<int32_t> out);

}  // namespace sumbra::decode
