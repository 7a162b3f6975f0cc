// The Monkey's Audio decoder: reads one frame at a time at the offset the
// seek table gives, decodes it (ape_dsp.h) and accepts it only when its
// stored CRC matches. A damaged frame becomes silence of the same length, so
// the timeline never shifts; a seek table whose offsets go wrong from some
// frame on is repaired on the fly by searching for the byte shift that makes
// frames decode again; a file cut short delivers what its last frame holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/decode/ape_dsp.h"
#include "core/decode/ape_header.h"
#include "core/decode/decode.h"

namespace sumbra::decode {

// A correction found by resynchronisation: from `frame` on, offsets move by `shift`.
struct apeShift {
  int64_t frame = 0;
  int64_t shift = 0;
};

class apeDecoder final : public Decoder {
 public:
  apeDecoder(std::unique_ptr<io::ReadableFile> file, int64_t file_size, apeHeader header);

  int BitsPerSample() const override { return h.bits == 8 ? 16 : h.bits; }
  int Channels() const override { return h.channels; }
  Status Close() override;
  int64_t Length() const override { return h.total; }
  ReadResult Read(std::span<int32_t> dst) override;
  int SampleRate() const override { return h.rate; }
  Status SeekSample(int64_t p) override;

  // Test seams. testHook runs at the start of every frame decode ("frame")
  // and in the worker of the second channel's filters ("worker"); a fault it
  // raises is contained like any other. workerMin is the least decoded
  // sample frames for which the worker runs.
  std::function<void(std::string_view stage)> testHook;
  int64_t workerMin = 2048;
  int64_t workerRuns = 0;

  int64_t okFrames = 0;
  int64_t badFrames = 0;
  const std::vector<apeShift>& shiftList() const { return shifts; }

 private:
  enum class Kind { kDecoded, kDamaged, kPastEnd, kCutShort };
  struct Outcome {
    Kind kind;
    int64_t good = 0;  // good sample frames of a frame cut short
  };

  int64_t frameLen(int64_t k) const;
  int64_t shiftFor(int64_t k) const;
  Status fill();
  Status decodeOrConceal(int64_t k);
  // Decodes frame k at shift s into dst. A trial decode (of resynchronisation
  // and probes) works in slices, so garbage stops at its first impossible
  // value; the outcome is the same.
  Result<Outcome> decodeFrame(int64_t k, int64_t s, std::vector<int32_t>& dst, bool trial);
  Result<bool> decodes(int64_t k, int64_t s);
  Result<std::optional<apeShift>> resync(int64_t k, int64_t s);
  Result<bool> anyFrameDecodes();
  bool crcOK(std::span<const int32_t> values, uint32_t stored);
  size_t decodeResiduals(size_t from, size_t to, bool two, std::optional<size_t>& overrunPos,
                         bool& stopped);
  void filterChannels(size_t from, size_t to, bool two, bool allowWorker);
  ReadResult readFrames(std::span<int32_t> dst);
  Status seekTo(int64_t p);
  static void grow(std::vector<int32_t>& v, size_t n);

  std::unique_ptr<io::ReadableFile> f;
  int64_t fileSize;
  apeHeader h;
  std::vector<apeShift> shifts;
  std::vector<int32_t> out;
  int64_t outLen = 0;
  int64_t outPos = 0;
  int64_t next = 0;
  int64_t stopAt = -1;
  int64_t readPos = 0;
  Error err;
  int64_t failRun = 0;
  std::vector<uint8_t> raw, logic, crcBuf;
  std::vector<int32_t> tmp, ey, ex;
  apeRange rc;
  apeRice riceY, riceX;
  std::vector<apeNN> nnY, nnX;
  apePredictor predY, predX;
};

// The registry's open routine and the decoder's own constructor.
Result<std::unique_ptr<Decoder>> openAPE(std::unique_ptr<io::ReadableFile>& file);
Result<std::unique_ptr<apeDecoder>> newAPEDecoder(std::unique_ptr<io::ReadableFile>& file);

}  // namespace sumbra::decode
