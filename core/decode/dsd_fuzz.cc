// Opens bytes as a DSF or DSDIFF file, reads it to the end (up to a bound)
// and seeks a few times.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/decode/dsd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::unique_ptr<io::File> f = io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz");
  auto d = decode::newDSDDecoder(f, int64_t(size));
  if (!d) return 0;
  std::vector<int32_t> buf(4096 * 8);
  constexpr size_t kMaxValues = size_t(1) << 21;
  size_t total = 0;
  for (;;) {
    decode::ReadResult r = (*d)->Read(buf);
    total += r.n;
    if (r.err || r.n == 0 || total > kMaxValues) break;
  }
  const int64_t len = (*d)->Length();
  for (int64_t p : {int64_t(0), len / 3, len - 1, len, int64_t(-1)}) {
    (void)(*d)->SeekSample(p);
    (void)(*d)->Read(buf);
  }
  (void)(*d)->Close();
  return 0;
}
