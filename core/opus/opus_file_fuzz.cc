// Whole Ogg Opus files through the real packet decoder: SILK, hybrid and
// CELT frames, mode switches and multistream layouts from whatever bytes
// the pages carry; reads, seeks a few times and closes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/decode/fuzz_testutil.h"
#include "core/opus/opus.h"

namespace {
constexpr int64_t kSeekWithin = int64_t(48000) * 600;
constexpr size_t kMaxValues = size_t(1) << 21;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::unique_ptr<io::ReadableFile> file =
      io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz.opus");
  auto dec = decode::opusOpen(file);
  if (!dec) return 0;
  decode::Decoder& d = **dec;
  if (d.Length() <= kSeekWithin) {
    decode::ExerciseDecoder(d, 4096 * size_t(d.Channels()), kMaxValues);
    return 0;
  }
  std::vector<int32_t> buf(4096 * size_t(d.Channels()));
  size_t total = 0;
  for (;;) {
    decode::ReadResult r = d.Read(buf);
    total += r.n;
    if (r.err || r.n == 0 || total > kMaxValues) break;
  }
  (void)d.SeekSample(0);
  (void)d.Read(buf);
  (void)d.Close();
  return 0;
}
