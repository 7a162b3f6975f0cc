// Opens a Musepack stream from the input, decodes it to the end and seeks a
// few times, reading a little after each seek.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/decode/mpc.h"

namespace {
// A small file may announce many frames that play as silence; stop before a
// fuzz run times out.
constexpr int64_t kMaxFrames = int64_t(1) << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::unique_ptr<io::ReadableFile> file =
      io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz.mpc");
  auto dec = decode::mpcOpen(file);
  if (!dec) return 0;
  decode::Decoder& d = **dec;
  std::vector<int32_t> buf(4096 * size_t(d.Channels()));
  int64_t frames = 0;
  while (frames < kMaxFrames) {
    decode::ReadResult r = d.Read(buf);
    if (r.err || r.n == 0) break;
    frames += int64_t(r.n) / d.Channels();
  }
  for (int64_t target : {d.Length() / 2, int64_t(0), int64_t(1152 * 40 + 7), d.Length(),
                         int64_t(-1), int64_t(1) << 40}) {
    if (d.SeekSample(target)) (void)d.Read(buf);
  }
  (void)d.Close();
  return 0;
}
