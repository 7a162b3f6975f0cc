// Opens bytes as a DSF or DSDIFF file, reads it to the end (up to a bound)
// and seeks a few times.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/decode/dsd.h"
#include "core/decode/fuzz_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::unique_ptr<io::ReadableFile> f =
      io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz");
  auto d = decode::newDSDDecoder(f, int64_t(size));
  if (d) decode::ExerciseDecoder(**d, 4096 * 8, size_t(1) << 21);
  return 0;
}
