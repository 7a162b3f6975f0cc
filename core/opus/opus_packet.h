// The table of contents of an Opus packet and the division of a packet into
// its frames (RFC 6716 section 3), in the plain form and in the
// self-delimiting form that a multistream packet uses for every stream but
// the last (RFC 6716 Appendix B). Durations are samples per channel at 48 kHz.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/result.h"

namespace sumbra::decode {

enum class opusMode : uint8_t { silkOnly, hybrid, celtOnly };
enum class opusBandwidth : uint8_t { narrowband, mediumband, wideband, superwideband, fullband };

// What a configuration (the top five bits of the TOC byte) gives.
struct opusConfig {
  opusMode mode;
  opusBandwidth bandwidth;
  int frameSize;  // samples per frame at 48 kHz
};

// RFC 6716 Table 2, indexed by configuration.
extern const std::array<opusConfig, 32> opusConfigTable;

inline const opusConfig& opusTOCConfig(uint8_t toc) { return opusConfigTable[toc >> 3]; }
inline bool opusTOCStereo(uint8_t toc) { return (toc & 0x04) != 0; }
inline int opusTOCCode(uint8_t toc) { return toc & 0x03; }

inline constexpr int kOpusMaxFrameBytes = 1275;
inline constexpr int kOpusMaxFrames = 48;           // 120 ms of 2.5 ms frames
inline constexpr int kOpusMaxPacketSamples = 5760;  // 120 ms

// "decode: paquet Opus invalide".
const Error& errOpusPacket();

// The frames of one packet: views into the packet.
using opusFrameList = std::array<std::span<const uint8_t>, kOpusMaxFrames>;

struct opusParsed {
  uint8_t toc = 0;
  int count = 0;        // frames filled in from the front of the caller's list
  size_t consumed = 0;  // the whole packet, or in self-delimited form up to the end of its padding
};

// Divides the packet into frames placed in `frames`. Any violation of the
// framing rules gives errOpusPacket(), with nothing consumed.
Result<opusParsed> opusParsePacket(std::span<const uint8_t> packet, bool selfDelimited,
                                   opusFrameList& frames);

// The packet's duration from its first bytes; 0 when it cannot be told. A
// packet with a duration may still fail to parse.
int opusPacketSamples(std::span<const uint8_t> packet);

}  // namespace sumbra::decode
