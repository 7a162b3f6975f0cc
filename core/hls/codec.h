// What module hls knows of codecs: the codec kind of a track (whether and how
// it can be repackaged), display names, RFC 6381 codec strings, the AAC
// AudioSpecificConfig, samples per frame, and the AC-3/E-AC-3 sync-frame
// headers (ATSC A/52 and its Annex E) with the dac3 and dec3 contents (ETSI
// TS 102 366, Annex F). Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hls/ebml.h"
#include "core/hls/media.h"

namespace sumbra::hls {

// Codec kinds; 7 is given to none.
inline constexpr int kUnsupported = 0;
inline constexpr int kAVC = 1;
inline constexpr int kHEVC = 2;
inline constexpr int kMPEG2Video = 3;
inline constexpr int kAAC = 4;
inline constexpr int kAC3 = 5;
inline constexpr int kEAC3 = 6;
inline constexpr int kTextSubtitles = 8;
inline constexpr int kPGS = 9;
inline constexpr int kVobSub = 10;

int codec(const Track& t);
std::string codecName(const Track& t);
// Empty for codecs without one.
std::string codecString(const Track& t);
std::string hevcCodecString(bytes record);
std::vector<uint8_t> aacConfig(const Track& t);
// PCM samples per channel in one frame (one block) of the track.
int samplesPerFrame(const Track& t, bytes frame);

// The header of one AC-3 or E-AC-3 sync frame.
struct dolbyHeader {
  int size = 0;  // bytes of the frame
  bool independent = false;
  int blocks = 0;  // of 256 samples per channel
  int fscod = 0;
  int bsid = 0;
  int bsmod = 0;
  int acmod = 0;
  int lfeon = 0;
  int frmsizecod = 0;
  int chanmap = -1;  // of a dependent E-AC-3 frame, -1 when absent
};

// The header at the start of b; bits past the end read as 0. ok is false
// (with what was read) for bytes without a sync word or an invalid size.
dolbyHeader parseDolby(bytes b, bool* ok);
// The headers of the consecutive sync frames that b holds.
std::vector<dolbyHeader> dolbyFrames(bytes b);
std::vector<uint8_t> dac3(bytes frame);
std::vector<uint8_t> dec3(bytes frame, double sampleRate);

}  // namespace sumbra::hls
