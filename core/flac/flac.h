// The FLAC decoder: native FLAC streams (RFC 9639) from a seekable source,
// decoded frame by frame into signed 32-bit samples per channel, with
// positioning at the frame that holds a given sample.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/flac/bit_reader.h"

namespace sumbra::flac {

// From the STREAMINFO block.
struct StreamInfo {
  int MinBlock = 0;  // block sizes in samples
  int MaxBlock = 0;
  int SampleRate = 0;        // Hz
  int Channels = 0;          // 1 to 8
  int BitsPerSample = 0;     // 1 to 32
  int64_t TotalSamples = 0;  // per channel; 0 when the encoder did not know
};

// One decoded frame.
struct Frame {
  int64_t first = 0;  // number of the frame's first sample
  // One list per channel, in channel order, of block-size samples
  // right-justified at the frame's sample size.
  std::vector<std::vector<int32_t>> samples;
  int blockSize() const { return samples.empty() ? 0 : int(samples[0].size()); }
};

// The messages of the decoder. The first two are single values.
const Error& ErrNotFLAC();   // "flac.notFLAC"
const Error& ErrBadFrame();  // "flac.badFrame"
Error ErrBadSubframe();
Error ErrReservedSubframe(int type);
Error ErrLPCPrecision();
Error ErrLPCShift();
Error ErrReservedResidual();
Error ErrBadPartition();

struct seekPoint {
  int64_t sample = 0;  // first sample of the frame it designates
  int64_t offset = 0;  // that frame's byte distance from the first frame
};

// What readHeader finds in a frame header.
struct frameHeader {
  int blockSize = 0;
  int sampleRate = 0;
  int channels = 0;
  int assignment = 0;  // 0-7 independent, 8 left/side, 9 side/right, 10 mid/side
  int bits = 0;
  int64_t first = 0;
};

class Decoder {
 public:
  // Reads the stream header and stands at the first frame. The source is not
  // owned: the caller closes it, after the decoder is gone.
  static Result<std::unique_ptr<Decoder>> Open(io::ReadableFile& src);

  // The next frame; io::Eof() after the last. Damaged data ends the reading
  // with its error.
  Status ReadFrame(Frame& frame);

  // Positions so that the next ReadFrame decodes the frame that holds the
  // sample, or the last frame found before the end of the source.
  Status SeekSample(int64_t sample);

  StreamInfo Info;

  // Internals, open to the tests.
  const std::vector<seekPoint>& seekTable() const { return seekTable_; }
  int64_t firstFrame() const { return firstFrame_; }
  struct Found {
    int64_t offset = -1;
    frameHeader header;
  };
  // The first frame whose header passes every test, searched from a byte
  // offset; offset −1 when there is none.
  Found findFrame(int64_t from, int64_t limit);
  // The frame found nearest below the target by bisection of the bytes.
  Found bisect(int64_t target);

 private:
  explicit Decoder(io::ReadableFile& src) : src_(&src) {}

  Status at(int64_t offset);
  // A refusal of damaged data, unless the source failed first: data cut
  // short is reported as such, not as whatever the missing bits would mean.
  Error refuse(Error e) const { return br_.err() ? br_.err() : std::move(e); }
  Status readHeader(frameHeader& h);
  template <typename T>
  Status subframe(T* out, int blockSize, int bits);
  template <typename T>
  Status residual(T* out, int blockSize, int order);

  io::ReadableFile* src_;
  int64_t size_ = 0;
  int64_t firstFrame_ = 0;
  std::vector<seekPoint> seekTable_;
  bitReader br_;
  // The side channel of a 32-bit stream needs 33 bits.
  std::vector<int64_t> wide_;
  std::vector<uint8_t> chunk_;
};

}  // namespace sumbra::flac
