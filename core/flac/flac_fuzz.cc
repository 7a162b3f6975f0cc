// Opens a FLAC stream from the input, decodes it to the end and seeks a few
// times.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/flac/flac.h"

namespace {
// Tiny frames can stand for many samples; stop before a fuzz run times out.
constexpr int64_t kMaxSamples = int64_t(1) << 22;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  auto file = io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz.flac");
  auto dec = flac::Decoder::Open(*file);
  if (!dec) return 0;
  flac::Decoder& d = **dec;
  flac::Frame f;
  int64_t samples = 0;
  while (samples < kMaxSamples && d.ReadFrame(f)) {
    samples += int64_t(f.blockSize()) * int64_t(f.samples.size());
  }
  for (int64_t target :
       {d.Info.TotalSamples / 2, int64_t(0), int64_t(5) * d.Info.MaxBlock, int64_t(1) << 40}) {
    if (d.SeekSample(target)) (void)d.ReadFrame(f);
  }
  return 0;
}
