// Opens an Ogg Opus stream from the input with a stand-in packet decoder
// (so that the Ogg layer, the timeline and seeking are what is exercised),
// reads it, seeks a few times and closes it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/decode/fuzz_testutil.h"
#include "core/opus/opus.h"
#include "core/opus/opus_testutil.h"

namespace {
// Granule positions may announce up to a day of concealment, which a seek
// into it decodes in full: seek inside such streams only near the start.
constexpr int64_t kSeekWithin = int64_t(48000) * 600;
constexpr size_t kMaxValues = size_t(1) << 22;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::unique_ptr<io::ReadableFile> file =
      io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz.opus");
  auto dec = decode::opusOpen(file, decode::testing::MakeStandIn);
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
  for (int64_t p : {int64_t(0), int64_t(20000), d.Length(), int64_t(-1)}) {
    (void)d.SeekSample(p);
    (void)d.Read(buf);
  }
  (void)d.Close();
  return 0;
}
