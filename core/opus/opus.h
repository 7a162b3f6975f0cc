// The Decoder of Ogg Opus files (RFC 7845): 24-bit samples at 48 kHz with
// the header's output gain and the WAVE channel order, the pre-skip and the
// end trimmed by granule positions, holes in the timeline filled with
// concealment, and seeking by bisection over the file with a fixed pre-roll.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/decode/decode.h"
#include "core/opus/opus_multistream.h"
#include "core/opus/opus_ogg.h"

namespace sumbra::decode {

// "decode: décodeur fermé".
const Error& errOpusClosed();

// The registry's content test: an Ogg page at the start whose first packet
// is an identification header.
bool opusSniff(std::span<const uint8_t> head);

// The registry's open function: on success the decoder owns the file.
Result<std::unique_ptr<Decoder>> opusOpen(std::unique_ptr<io::ReadableFile>& file,
                                          opusMultistreamMaker make = newOpusMultistream);

class opusDecoder final : public Decoder {
 public:
  int BitsPerSample() const override { return 24; }
  int Channels() const override { return head.channels; }
  Status Close() override;
  int64_t Length() const override { return length; }
  ReadResult Read(std::span<int32_t> values) override;
  int SampleRate() const override { return 48000; }
  Status SeekSample(int64_t frame) override;

  // One packet of the group being decoded.
  struct groupPacket {
    std::vector<uint8_t> data;
    int samples = 0;
  };

  io::ReadableFile* r = nullptr;
  int64_t size = 0;
  std::unique_ptr<io::ReadableFile> closer;
  opusHead head;
  int64_t dataPos = 0;
  uint32_t serial = 0;
  std::optional<oggPackets> op;
  std::unique_ptr<opusMultistream> ms;
  float gain = 1;
  std::vector<int> order;
  int64_t length = 0;
  int64_t startOff = 0;
  std::vector<float> pcm;
  size_t pcmPos = 0;  // frames of pcm already used
  int64_t pos = 0;
  bool known = false;
  int64_t discard = 0;
  std::vector<groupPacket> group;
  size_t gi = 0;
  int64_t seekBase = -1;
  int64_t plcLeft = 0;
  int64_t drop = 0;
  bool eof = false;
  Error err;

  Status findStart();
  Result<int64_t> findLength();
  void restart(int64_t offset, bool fromBeginning);
  Status decodeMore();
  void seekTarget(int64_t target);
  struct found {
    int64_t offset = -1;
    int64_t granule = -1;
  };
  found bisect(int64_t target);

 private:
  size_t pcmFrames() const;
  void deliver(std::span<int32_t> out, size_t frames);
  bool closed_ = false;
};

// Opens the Opus stream of a file of the given size; the file is not owned
// (the registry's open function hands it over with `closer`).
Result<std::unique_ptr<opusDecoder>> newOpusDecoder(io::ReadableFile& file, int64_t size,
                                                    opusMultistreamMaker make = newOpusMultistream);

}  // namespace sumbra::decode
