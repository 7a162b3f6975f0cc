// The SILK layer of the Opus decoder (RFC 6716 section 4.2): one decoder per
// Opus stream turns the SILK frames of SILK-only and hybrid Opus frames into
// 16-bit PCM at 48 kHz, one or two output channels. All arithmetic is the
// reference decoder's integer fixed point (silk_fixed.h), so the output is
// bit-exact with it. A lost frame is concealed and comfort noise added.
//
// Decoding allocates nothing: every buffer is a fixed array of the decoder.
// One decoder serves one stream on one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/result.h"
#include "core/opus/opus_range.h"
#include "core/opus/silk_tables.h"

namespace sumbra::decode {

// "decode: trame SILK invalide".
const Error& errSilkFrame();

inline constexpr int kSilkMaxFrame = 320;    // 20 ms at 16 kHz
inline constexpr int kSilkMaxSubframe = 80;  // 5 ms at 16 kHz
inline constexpr int kSilkMaxOrder = 16;
inline constexpr int kSilkLTPMem = 320;  // 20 ms at 16 kHz

// The converter from the internal rate to 48 kHz: a 2x all-pass up-sampler
// followed by a 12-phase interpolator.
struct silkResampler {
  std::array<int32_t, 6> sIIR{};
  std::array<int16_t, 8> sFIR{};
  std::array<int16_t, 48> delayBuf{};
  int32_t invRatio = 0;
  int batchSize = 0;
  int inputDelay = 0;
  int fsInKHz = 0;
  int fsOutKHz = 0;

  void init(int fsIn, int fsOut);
  // in: L samples (L >= fsInKHz); out: L * fsOutKHz / fsInKHz samples.
  void run(int16_t* out, const int16_t* in, int len);
  void iirFIR(int16_t* out, const int16_t* in, int len);
  void up2HQ(int16_t* out, const int16_t* in, int len);
};

struct silkPLC {
  int32_t pitchLQ8 = 0;
  std::array<int16_t, 5> ltpCoefQ14{};
  std::array<int16_t, kSilkMaxOrder> prevLPCQ12{};
  bool lastFrameLost = false;
  int32_t randSeed = 0;
  int16_t randScaleQ14 = 0;
  int32_t concEnergy = 0;
  int32_t concEnergyShift = 0;
  int16_t prevLTPScaleQ14 = 0;
  std::array<int32_t, 2> prevGainQ16{};
  int fsKHz = 0;
  int nbSubfr = 0;
  int subfrLength = 0;
};

struct silkCNG {
  std::array<int32_t, kSilkMaxFrame> excBufQ14{};
  std::array<int16_t, kSilkMaxOrder> smthNLSFQ15{};
  std::array<int32_t, kSilkMaxOrder> synthState{};
  int32_t smthGainQ16 = 0;
  int32_t randSeed = 0;
  int fsKHz = 0;
};

struct silkIndices {
  std::array<int8_t, 4> gainsIndices{};
  std::array<int8_t, 4> ltpIndex{};
  std::array<int8_t, kSilkMaxOrder + 1> nlsfIndices{};
  int16_t lagIndex = 0;
  int8_t contourIndex = 0;
  int8_t signalType = 0;
  int8_t quantOffsetType = 0;
  int8_t nlsfInterpQ2 = 0;
  int8_t perIndex = 0;
  int8_t ltpScaleIndex = 0;
  int8_t seed = 0;
};

struct silkFrameControl {
  std::array<int, 4> pitchL{};
  std::array<int32_t, 4> gainsQ16{};
  std::array<std::array<int16_t, kSilkMaxOrder>, 2> predCoefQ12{};
  std::array<int16_t, 20> ltpCoefQ14{};
  int32_t ltpScaleQ14 = 0;
};

// Conditional-coding modes of a frame.
inline constexpr int kSilkIndependent = 0;
inline constexpr int kSilkIndependentNoLTPScaling = 1;
inline constexpr int kSilkConditional = 2;

// The state of one coded channel (mono or mid; side).
struct silkChannel {
  int32_t prevGainQ16 = 0;
  std::array<int32_t, kSilkMaxFrame> excQ14{};
  std::array<int32_t, kSilkMaxOrder> sLPCQ14Buf{};
  std::array<int16_t, 480> outBuf{};
  int lagPrev = 0;
  int8_t lastGainIndex = 0;
  int fsKHz = 0;
  int fsAPIHz = 0;
  int nbSubfr = 0;
  int frameLength = 0;
  int subfrLength = 0;
  int ltpMemLength = 0;
  int lpcOrder = 0;
  std::array<int16_t, kSilkMaxOrder> prevNLSFQ15{};
  bool firstFrameAfterReset = false;
  std::span<const uint8_t> pitchLagLowBitsICDF;
  std::span<const uint8_t> pitchContourICDF;
  int nFramesDecoded = 0;
  int nFramesPerPacket = 0;
  int ecPrevSignalType = 0;
  int16_t ecPrevLagIndex = 0;
  std::array<int, 3> vadFlags{};
  int lbrrFlag = 0;
  std::array<int, 3> lbrrFlags{};
  silkResampler resampler;
  const silkNLSFCB* nlsfCB = nullptr;
  silkIndices indices;
  silkCNG cng;
  int lossCnt = 0;
  int prevSignalType = 0;
  silkPLC plc;

  void init();
  void setFs(int fsKHz, int fsAPIHz);
  // One frame into out (frameLength samples); returns that length.
  int decodeFrame(opusRange& dec, int16_t* out, bool lost, int mode);
  void decodeIndices(opusRange& dec, int frameIndex, bool lbrr, int mode);
  void decodeParameters(silkFrameControl& ctl, int mode);
  void decodeCore(silkFrameControl& ctl, int16_t* out, const int16_t* pulses);

  // Concealment and comfort noise (silk_plc.cc, silk_cng.cc).
  void plcReset();
  void plcRun(silkFrameControl& ctl, int16_t* frame, bool lost);
  void plcUpdate(const silkFrameControl& ctl);
  void plcConceal(silkFrameControl& ctl, int16_t* frame);
  void plcGlue(int16_t* frame, int len);
  void cngReset();
  void cngRun(const silkFrameControl& ctl, int16_t* frame, int len);
};

// The pulses of one frame (RFC 6716 section 4.2.7.8); out gets the frame's
// samples rounded up to whole blocks of 16.
void silkDecodePulses(opusRange& dec, int16_t* pulses, int signalType, int quantOffsetType,
                      int frameLength);

// What the Opus frame decoder sets before each call.
struct silkDecControl {
  int nChannelsAPI = 1;
  int nChannelsInternal = 1;
  int apiSampleRate = 48000;
  int internalSampleRate = 16000;
  int payloadSizeMs = 20;
};

struct silkDecoder {
  std::array<silkChannel, 2> ch;
  std::array<int32_t, 2> predPrevQ13{};
  std::array<int16_t, 2> sMid{};
  std::array<int16_t, 2> sSide{};
  int nChannelsAPI = 0;
  int nChannelsInternal = 0;
  bool prevDecodeOnlyMiddle = false;
  std::array<std::array<int16_t, kSilkMaxFrame + 2>, 2> tmp{};
  std::array<int16_t, 960> res{};

  silkDecoder() { reset(); }
  void reset();
  // One SILK frame of every coded channel: the number of samples per channel
  // written to out at 48 kHz (interleaved by output channel), or
  // errSilkFrame(). out has room for nChannelsAPI * 960 samples.
  Result<int> decode(const silkDecControl& ctl, bool lost, bool newPacket, opusRange& dec,
                     std::span<int16_t> out);

 private:
  void stereoDecodePred(opusRange& dec, int32_t predQ13[2]);
  void msToLR(int16_t* x1, int16_t* x2, const int32_t predQ13[2], int fsKHz, int len);
};

}  // namespace sumbra::decode
