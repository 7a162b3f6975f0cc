// The CELT layer of the Opus decoder (RFC 6716 section 4.3, with the updates
// of RFC 8251): one decoder per elementary stream turns CELT frames of 2.5 to
// 20 ms into 48 kHz float PCM. All signal arithmetic is single precision in
// the reference decoder's order of operations; the bitstream side (symbols,
// allocation) is integer arithmetic and must agree with the encoder exactly.
//
// Decoding a frame allocates nothing: every buffer is a fixed array of the
// decoder. One decoder serves one stream on one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/opus/celt_tables.h"
#include "core/opus/opus_range.h"

namespace sumbra::decode {

inline constexpr int kCeltDecodeBuffer = 2048;
inline constexpr int kCeltMemory = kCeltDecodeBuffer + kCeltOverlap;  // 2168
inline constexpr int kCeltLPCOrder = 24;
inline constexpr int kCeltMaxPeriod = 1024;

struct celtDecoder;

// The band decoding context, refilled at the start of every frame.
struct celtBandDec {
  opusRange* dec = nullptr;
  int i = 0;
  int intensity = 0;
  int spread = 0;
  int tfChange = 0;
  int remainingBits = 0;
  uint32_t seed = 0;
  bool disableInv = false;
  std::array<int, 176> iy{};
  std::array<float, 176> tmp{};

  // Shape decoding of one band (or one half of a split band); see celt_bands.cc.
  unsigned quantBand(float* X, int N, int b, int B, float* source, int LM, float* foldOut,
                     float gain, float* scratch, int fill);
  unsigned quantBandStereo(float* X, float* Y, int N, int b, int B, float* source, int LM,
                           float* foldOut, float* scratch, int fill);
  unsigned quantPartition(float* X, int N, int b, int B, float* source, int LM, float gain,
                          int fill);
  unsigned quantBandN1(float* X, float* Y, float* foldOut);
  unsigned algUnquant(float* X, int N, int K, int B, float gain);
  void deinterleaveHadamard(float* X, int N0, int stride, bool hadamard);
  void interleaveHadamard(float* X, int N0, int stride, bool hadamard);

  struct theta {
    bool inv = false;
    int imid = 0, iside = 0, delta = 0, itheta = 0, qalloc = 0;
  };
  theta computeTheta(int N, int* b, int B, int B0, int LM, bool stereo, int* fill);
};

struct celtDecoder {
  int channels = 1;
  int streamChannels = 1;
  int start = 0;
  int end = kCeltBands;
  bool disableInv = false;

  // Everything below is cleared by reset().
  uint32_t rng = 0;
  int lastPitchIndex = 0;
  int lossCount = 0;
  bool skipPLC = false;
  int pfPeriod = 0, pfPeriodOld = 0;
  float pfGain = 0, pfGainOld = 0;
  int pfTapset = 0, pfTapsetOld = 0;
  std::array<float, 2> preemphMem{};
  std::array<std::array<float, kCeltMemory>, 2> decodeMem{};
  std::array<std::array<float, kCeltLPCOrder>, 2> lpc{};
  std::array<float, 2 * kCeltBands> oldBandE{};
  std::array<float, 2 * kCeltBands> oldLogE{};
  std::array<float, 2 * kCeltBands> oldLogE2{};
  std::array<float, 2 * kCeltBands> backgroundLogE{};
  std::array<float, 2 * kCeltMaxFrame> X{};
  std::array<float, kCeltMaxFrame> freq{};
  std::array<float, 2 * kCeltMaxFrame> norm{};
  std::array<celtCpx, kCeltMaxFrame> mdctBuf{};
  std::array<float, kCeltOverlap> etmp{};
  std::array<float, kCeltLPCOrder + kCeltMaxPeriod> exc{};
  std::array<float, kCeltMaxPeriod> firTmp{};
  std::array<float, kCeltMaxPeriod> lpBuf{};
  celtBandDec bd;
  opusRange ownDec;

  // Test hook: counts the frames concealed from pitch (not from noise).
  int pitchConcealed = 0;

  void reset();

  // Decodes one frame of frameSize (120, 240, 480 or 960) samples per channel
  // into pcm (frameSize x channels interleaved floats). data empty or of one
  // byte: the frame is concealed. dec, when given, is positioned after the
  // SILK part of a hybrid frame. Returns frameSize, or -1 (nothing changed)
  // for another frame size or more than 1275 bytes.
  int decode(std::span<const uint8_t> data, std::span<float> pcm, int frameSize, opusRange* dec);

  // Pieces shared with concealment and tests.
  void synthesis(const float* X, const float* energies, int start, int effEnd, int C, int CC,
                 bool transient, int LM, bool silence);
  void deemphasis(int N, float* pcm);
  void decodeLost(int N, int LM);

  void quantAllBands(int start, int end, float* X, float* Y, uint8_t* masks, const int* pulses,
                     bool transient, int spread, bool dualStereo, int intensity, const int* tfRes,
                     int total, int balance, opusRange* dec, int LM, int codedBands);
  void antiCollapse(float* X, const uint8_t* masks, int LM, int C, int size, int start, int end,
                    const int* pulses, uint32_t seed);

 private:
  int plcPitchSearch(int C);
  void combInto(float* y, const float* x, int T, float g, int tapset);
};

// A decoder for 1 or 2 output channels, in the reset state.
std::unique_ptr<celtDecoder> newCeltDecoder(int channels);

// Pieces of band decoding with no state of their own, exposed for tests.
int celtComputeQN(int N, int b, int offset, int pulseCap, bool stereo);
int celtBits2Pulses(int band, int LM, int b);
float celtDecodePulses(int* iy, int N, int K, opusRange& dec);
float celtDecodePulsesIndex(int* iy, int N, int K, uint32_t index);
void celtExpRotation(float* X, int len, int dir, int stride, int K, int spread);
void celtHaar1(float* X, int N0, int stride);
void celtStereoMerge(float* X, float* Y, float mid, int N);
int celtBitexactLog2tan(int isin, int icos);
int celtBitexactCos(int x);

// The post-filter comb (in place, y == x allowed): n samples cross-faded over
// overlap from (T0, g0, tapset0) to (T1, g1, tapset1).
void celtCombFilter(float* y, const float* x, int T0, int T1, int n, float g0, float g1,
                    int tapset0, int tapset1, const float* window, int overlap);

// Laplace-distributed coarse energy symbol (RFC 6716 section 4.3.2.1).
int celtLaplaceDecode(opusRange& dec, unsigned fs, int decay);

// The bit allocation of RFC 6716 section 4.3.3; returns the coded band count.
struct celtAllocation {
  int codedBands = 0;
  int intensity = 0;
  bool dualStereo = false;
  int balance = 0;
  std::array<int, kCeltBands> pulses{};
  std::array<int, kCeltBands> fineQuant{};
  std::array<int, kCeltBands> finePriority{};
};
void celtComputeAllocation(int start, int end, const int* offsets, const int* cap, int trim,
                           int total, int C, int LM, opusRange& dec, celtAllocation& out);

// Concealment helpers (celt_plc.cc).
int celtPitchSearch(const float* x, const float* y, int len, int maxPitch);
void celtAutocorr(const float* x, int n, float* ac, const float* window, int overlap, int lag);
void celtLPC(float* lpc, const float* ac, int p);

}  // namespace sumbra::decode
