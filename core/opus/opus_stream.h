// The Opus frame decoder of one elementary stream (RFC 6716 section 4.5):
// SILK-only, hybrid and CELT-only frames with the transitions between the
// modes, the redundant 5 ms CELT frames and the concealment of lost frames;
// and the multistream decoder that routes the streams' channels to the
// output channels (RFC 7845 section 5.1.1). Output is float at 48 kHz.
//
// Every buffer is made once per decoder: decoding a packet allocates only
// the two-byte silence frame of a hybrid-to-SILK switch (which lives on the
// stack here).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/result.h"
#include "core/opus/celt_frame.h"
#include "core/opus/opus_multistream.h"
#include "core/opus/opus_packet.h"
#include "core/opus/opus_range.h"
#include "core/opus/silk.h"

namespace sumbra::decode {

// "decode: paquet multiflux invalide".
const Error& errOpusMultistream();

struct opusStreamDecoder {
  int channels = 1;
  std::unique_ptr<silkDecoder> silk;
  std::unique_ptr<celtDecoder> celt;
  silkDecControl ctl;
  int streamChannels = 1;
  std::optional<opusBandwidth> bandwidth;
  opusMode mode = opusMode::silkOnly;
  int frameSize = 120;
  std::optional<opusMode> prevMode;
  bool prevRedundancy = false;
  opusRange dec;
  std::array<int16_t, 5760> pcmSilk{};
  std::array<float, 480> transition{};
  std::array<float, 480> redundant{};
  // The final range of the last frame, as the reference decoder reports it
  // (the range decoder's, XORed with the redundant frame's); 0 after a
  // concealed frame. Read by the tests.
  uint32_t rangeFinal = 0;

  void reset();
  // One frame of frameSize samples per channel into out; a frame of 0 or 1
  // byte is concealed. errOpusPacket() when it cannot be decoded.
  Status decodeFrame(uint8_t toc, std::span<const uint8_t> frame, std::span<float> out,
                     int frameSize);
  // samples samples per channel of concealment; what cannot be concealed is silence.
  void conceal(std::span<float> out, int samples);
  // The frame routine: data of at most 1 byte is no frame (concealment).
  // Returns the samples produced per channel, or -1.
  int decodeFrameInner(std::span<const uint8_t> data, std::span<float> out, int n);
};

std::unique_ptr<opusStreamDecoder> newOpusStreamDecoder(int channels);

class opusMultistreamDecoder final : public opusMultistream {
 public:
  int channels = 0;
  int coupled = 0;
  std::vector<uint8_t> mapping;
  std::vector<std::unique_ptr<opusStreamDecoder>> streams;
  opusFrameList frames{};
  std::vector<float> tmp;

  Status decode(std::span<const uint8_t> packet, std::span<float> out, int samples) override;
  void conceal(std::span<float> out, int samples) override;
  void reset() override;
  void place(int stream, std::span<const float> src, std::span<float> out, int samples);

  // Test-only: the final range of every stream after the last packet.
  std::vector<uint32_t> finalRanges() const;
};

}  // namespace sumbra::decode
