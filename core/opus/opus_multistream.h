// What the Ogg Opus decoder asks of the layer that decodes its packets: one
// Ogg packet of a multistream (RFC 7845 section 5.1.1, RFC 6716 Appendix B)
// into interleaved floating-point samples at 48 kHz, nominally within ±1.0,
// in the decoded channel order of the identification header.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/base/result.h"
#include "core/opus/opus_ogg.h"

namespace sumbra::decode {

class opusMultistream {
 public:
  virtual ~opusMultistream() = default;
  // Decodes one packet of `samples` samples per channel (its duration) into
  // out, which holds samples × channels values and which the caller has
  // cleared.
  virtual Status decode(std::span<const uint8_t> packet, std::span<float> out, int samples) = 0;
  // Conceals `samples` samples per channel into the cleared out.
  virtual void conceal(std::span<float> out, int samples) = 0;
  // Forgets every stream's history, before decoding from another offset.
  virtual void reset() = 0;
};

// The decoders of the streams that the header describes; more than 8 streams
// or more than 8 coded channels is errUnsupported().
Result<std::unique_ptr<opusMultistream>> newOpusMultistream(const opusHead& head);

// How the Ogg decoder makes its packet decoder, so that tests can put a
// double in its place.
using opusMultistreamMaker = Result<std::unique_ptr<opusMultistream>> (*)(const opusHead&);

}  // namespace sumbra::decode
