// Decodes one input as bitmap subtitle frames: cut into frames at the
// first bytes' lengths, read as PGS display sets and as VobSub units (with
// the input's head as the VobSub header).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/hls/bitmap.h"
#include "core/hls/frames_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::hls;
  std::span<const uint8_t> in(data, size);
  std::vector<Frame> frames;
  size_t at = 0;
  while (at + 2 <= in.size()) {
    size_t n = size_t(in[at]) << 8 | in[at + 1];
    at += 2;
    n = std::min(n, in.size() - at);
    Frame f;
    f.PTS = int64_t(at) * 40;
    f.Duration = int64_t(n % 7) - 1;
    f.Data.assign(in.begin() + at, in.begin() + at + n);
    frames.push_back(std::move(f));
    at += n;
  }
  File file;
  file.cues = {{0, 0}};
  auto s = newStream(file);
  Track t;
  t.CodecID = "S_HDMV/PGS";
  (void)eventsJSON(decodePGS(*s, t, views(frames)));
  t.CodecID = "S_VOBSUB";
  t.Private.assign(in.begin(), in.begin() + std::min<size_t>(in.size(), 256));
  (void)eventsJSON(decodeVobSub(*s, t, views(frames)));
  return 0;
}
