// The MP3 input of the fingerprints: a frame filter that hands the decoder
// only well-formed Layer III frames of one MPEG version and sample rate
// (dropping tags and junk), and the decoding loop that recovers from a
// decoder failure with a new decoder over the same filter.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/audioprint/bufio.h"
#include "core/audioprint/decode.h"
#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::audioprint {

// The length in bytes of the Layer III frame whose header starts at h (at
// least 4 bytes), or 0 when those bytes are not such a header.
int mp3FrameLen(const uint8_t* h);

class mp3Frames {
 public:
  explicit mp3Frames(io::ReadableFile& f) : r_(f, kBufferBytes) {}

  // Bytes of whole frames, in order; (0, io::Eof()) once no frame is left.
  io::ReadResult Read(std::span<uint8_t> dst);
  // Forgets what is left of the current frame, so that reading resumes at
  // the next one.
  void dropFrame() { pos_ = frame_.size(); }

  static constexpr size_t kBufferBytes = 65536;

 private:
  Status next();

  bufReader r_;
  std::vector<uint8_t> frame_;  // the current frame; [pos_, size) not yet handed out
  size_t pos_ = 0;
  bool started_ = false;  // the leading ID3v2 tag has been dealt with
  bool locked_ = false;   // version_ and rate_ are fixed
  int version_ = 0;       // the 2 version bits of the locked frames
  int rate_ = 0;          // the 2 sample-rate bits of the locked frames
};

// What decodeMP3 needs of an MP3 decoder made over the filter.
class mp3Decoder {
 public:
  virtual ~mp3Decoder() = default;
  virtual int sampleRate() const = 0;
  // Interleaved 16-bit little-endian stereo, 4 bytes per sample frame;
  // io::Eof() or io::UnexpectedEOF() when the frames run out, another error
  // on data it cannot decode.
  virtual io::ReadResult Read(std::span<uint8_t> dst) = 0;
};

// Makes a decoder over the filter, reading as much as it needs to learn the
// stream's sample rate; the filter's end-of-stream errors come unchanged.
using mp3DecoderMaker = Result<std::unique_ptr<mp3Decoder>> (*)(mp3Frames& src);
// The platform's decoder (libmpg123).
Result<std::unique_ptr<mp3Decoder>> newMPG123(mp3Frames& src);

// Recoveries from decoder failures allowed in one file.
inline constexpr int kMaxRecoveries = 50;

Status decodeMP3(io::ReadableFile& f, mixer& m, mp3DecoderMaker make = newMPG123);

}  // namespace sumbra::audioprint
