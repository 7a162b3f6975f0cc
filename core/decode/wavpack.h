// The WavPack decoder (WavPack 4 and 5 files: lossless and hybrid lossy,
// integer and floating-point audio, 1 to 64 channels). Opening walks every
// block header once and builds an index of frames (the blocks of all
// channels for one stretch of samples), skipping damage and trailing tags;
// reading decodes one frame at a time (wavpack_block.h), plays holes between
// frames and frames that fail to decode as silence, and seeking is a binary
// search in the index. DSD files are refused.
//
// Internal to the decode module (and its tests); others reach it through the
// table of openers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/io.h"
#include "core/decode/decode.h"
#include "core/decode/wavpack_block.h"

namespace sumbra::decode {

// "decode: décodeur WavPack fermé"
const Error& errWavPackClosed();

// The header at the start of b (at least 32 bytes), when it is a valid one:
// "wvpk", a known stream version, a plausible size and sample count.
std::optional<wvHeader> wvParseHeader(std::span<const uint8_t> b);
bool wavpackSniff(std::span<const uint8_t> head);
// On success the decoder has taken the file; on failure `file` holds a file
// for the caller to close. faultForTest raises an internal fault while the
// index is built.
Result<std::unique_ptr<Decoder>> wavpackOpen(std::unique_ptr<io::ReadableFile>& file,
                                             bool faultForTest = false);

struct wvBlockPos {
  int64_t off = 0;
  wvHeader h;
};

struct wvFrame {
  int64_t off = 0;       // the first block
  int64_t end = 0;       // after the last block
  int64_t index = 0;     // first sample on the decoder's timeline
  int64_t samples = 0;   // per channel
  bool partial = false;  // the cut last block of the file
};

class wavpackDecoder final : public Decoder {
 public:
  int BitsPerSample() const override { return bits; }
  int Channels() const override { return chans; }
  Status Close() override;
  int64_t Length() const override { return length; }
  ReadResult Read(std::span<int32_t> dst) override;
  int SampleRate() const override { return rate; }
  Status SeekSample(int64_t frame) override;

  Status buildIndex();
  // The rate of a block's sample-rate sub-block; 0 when there is none.
  int64_t customRate(const wvBlockPos& b);
  Status decodeFrame(size_t k);
  bool decodeFrameBlocks(std::span<const uint8_t> bytes, const wvFrame& fr);

  std::unique_ptr<io::ReadableFile> f;
  int64_t size = 0;
  int rate = 0;
  int chans = 0;
  int bits = 0;
  bool isFloat = false;
  int outShift = 0;
  std::vector<wvFrame> frames;
  int64_t length = 0;
  int64_t pos = 0;
  size_t next = 0;
  std::vector<int32_t> buf;
  int64_t bufFrom = 0;
  int64_t bufLen = 0;
  std::vector<uint8_t> raw;
  wvBlock blk;
  Error fatal;
  bool closed = false;

  // Test seam: the next Read or SeekSample raises an internal fault.
  bool faultForTest = false;

 private:
  std::optional<wvHeader> headerAt(int64_t off);
  bool validAt(int64_t off, std::optional<wvHeader>& h);
  bool plausibleAfter(int64_t off, const wvHeader& h);
  int64_t resync(int64_t from);
  bool partialSamples(const wvBlockPos& b, int64_t& samples);
  void deliver(std::span<const int32_t> values, int blockChans, int firstChan, int64_t samples);
  ReadResult readFrames(std::span<int32_t> dst);
};

}  // namespace sumbra::decode
