// The WAV streams that the server makes itself: a 44-byte header in front of
// a seekable PCM body, served as one seekable file so that byte ranges decode
// (or cut) only what a client reads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/decode/decode.h"
#include "core/flac/flac.h"

namespace sumbra {

struct Track;

// "cue.negative" "position négative": a seek before the start.
const Error& ErrNegativePosition();
// "cue.emptyRange" "plage vide".
const Error& ErrEmptyRange();

struct pcmFormat {
  int rate = 0;  // frames per second
  int channels = 0;
  int bits = 0;  // per sample, 16 or 24 here
  int blockAlign() const { return channels * bits / 8; }
};

// Sheets count their times in CD frames of 1/75 s.
inline constexpr int64_t kCDFramesPerSecond = 75;

inline constexpr size_t kWAVHeaderSize = 44;

// The canonical RIFF/WAVE header of one `fmt ` chunk of integer PCM (tag 1,
// also for 24 bits and many channels) and the `data` chunk's header. Sizes
// past 4 GiB keep their low 32 bits: players stream such files anyway.
std::array<uint8_t, kWAVHeaderSize> wavHeader(const pcmFormat& f, int64_t dataSize);

// A seekable PCM body. Read delivers 0 bytes with io::Eof() at the end;
// Seek may go past the end; a negative position is ErrNegativePosition().
class pcmBody {
 public:
  virtual ~pcmBody() = default;
  virtual io::ReadResult Read(std::span<uint8_t> dst) = 0;
  virtual Result<int64_t> Seek(int64_t off, io::Whence whence) = 0;
  virtual int64_t Size() const = 0;
};

// The position that a seek of `off` from `whence` reaches, or
// ErrNegativePosition().
Result<int64_t> seekPosition(int64_t pos, int64_t end, int64_t off, io::Whence whence);

// The header and the body as one read-only file for http::ServeContent: no
// descriptor, no modification time. A body that ends before its announced
// size ends the stream with io::UnexpectedEOF(), so the response is cut
// rather than padded with bytes that are not the audio.
class prefixedReader : public io::ReadableFile {
 public:
  prefixedReader(std::vector<uint8_t> head, pcmBody& body, int64_t bodySize, std::string name);

  io::ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override;
  io::ReadResult Read(std::span<uint8_t> dst) override;
  Result<int64_t> Seek(int64_t off, io::Whence whence) override;
  Result<int64_t> Size() override { return Length(); }
  Status Close() override { return Ok(); }
  const std::string& Name() const override { return name_; }

  int64_t Length() const { return static_cast<int64_t>(head_.size()) + size_; }

 private:
  std::vector<uint8_t> head_;
  pcmBody* body_;
  int64_t size_;
  int64_t pos_ = 0;
  std::string name_;
};

// The PCM of a decoder from output frame `first` to `last` (exclusive):
// `step` input frames averaged into one output frame, shifted down to 16 or
// 24 bits. Frames the decoder fails to deliver are silence; a failed seek
// fails this read and every later one.
class decodedBody : public pcmBody {
 public:
  io::ReadResult Read(std::span<uint8_t> dst) override;
  Result<int64_t> Seek(int64_t off, io::Whence whence) override;
  int64_t Size() const override { return (last_ - first_) * format_.blockAlign(); }

  const pcmFormat& format() const { return format_; }
  int step() const { return step_; }
  int shift() const { return shift_; }

  // Output frames held per load.
  static constexpr int64_t kLoadFrames = 4096;

 private:
  friend Result<std::unique_ptr<decodedBody>> newDecodedBody(decode::Decoder& dec, int64_t first,
                                                             int64_t last, bool hires);
  decodedBody() = default;
  Status load(int64_t frame);

  decode::Decoder* dec_ = nullptr;  // owned by the request
  int64_t first_ = 0, last_ = 0;    // output frames
  int step_ = 1;
  pcmFormat format_;
  int shift_ = 0;
  int64_t pos_ = 0;
  std::vector<uint8_t> buf_;  // output frames from bufStart_ on
  int64_t bufStart_ = 0;
  bool loaded_ = false;
  int64_t next_ = -1;        // the input frame the decoder delivers next; -1 unknown
  std::vector<int32_t> in_;  // decoded input values, reused
  Error err_;                // the first seek failure
};

// The body of source frames `first` to `last` (last < 0: to the end) of an
// open decoder: "decode.badFormat", "decode.noLength" or ErrEmptyRange() when
// there is nothing that can be served. Without `hires` a source above 48 kHz
// is halved (or quartered) and every source goes out in 16 bits.
Result<std::unique_ptr<decodedBody>> newDecodedBody(decode::Decoder& dec, int64_t first,
                                                    int64_t last, bool hires);

// A byte window of an open file (a raw CD image, the data of a WAV image).
class sectionBody : public pcmBody {
 public:
  sectionBody(io::ReadableFile& f, int64_t start, int64_t length)
      : f_(&f), start_(start), length_(length) {}
  io::ReadResult Read(std::span<uint8_t> dst) override;
  Result<int64_t> Seek(int64_t off, io::Whence whence) override;
  int64_t Size() const override { return length_; }

 private:
  io::ReadableFile* f_;
  int64_t start_, length_;
  int64_t pos_ = 0;
};

// Samples `first` to `last` (exclusive) of a FLAC stream in 16 bits, decoded
// one whole FLAC frame at a time.
class flacBody : public pcmBody {
 public:
  flacBody(std::unique_ptr<flac::Decoder> dec, int64_t first, int64_t last);
  io::ReadResult Read(std::span<uint8_t> dst) override;
  Result<int64_t> Seek(int64_t off, io::Whence whence) override;
  int64_t Size() const override { return (last_ - first_) * format_.blockAlign(); }
  const pcmFormat& format() const { return format_; }

 private:
  Status load(int64_t sample);

  std::unique_ptr<flac::Decoder> dec_;
  int64_t first_, last_;
  pcmFormat format_;
  int shift_ = 0;
  int64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  int64_t bufStart_ = 0;
  int64_t next_ = -1;
  flac::Frame frame_;
};

// What readWAVHeader finds.
struct wavInfo {
  int rate = 0;
  int channels = 0;
  int bits = 0;
  int64_t dataOffset = 0;
  int64_t dataSize = 0;
};

// Walks the RIFF chunks of a WAV file up to its `data` chunk:
// "cue.wavUnreadable", "cue.wavNoData" or "cue.wavNoFormat" when the file
// does not lead there.
Result<wavInfo> readWAVHeader(io::ReadableFile& f);

// The PCM body of a CUE part of a "bin", "wav" or "flac" image.
struct cueBody {
  std::unique_ptr<pcmBody> body;
  int64_t size = 0;
  pcmFormat format;
};

// The body of a CUE part (its frames of 1/75 s, end exclusive) cut from its
// open image by the image's format; "cue.formatUnsupported" for a format
// that is not cut here.
Result<cueBody> cuePCM(io::ReadableFile& f, const Track& t);

}  // namespace sumbra
