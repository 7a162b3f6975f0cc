// Opens bytes as a Monkey's Audio file, reads it to the end (up to a bound,
// since a damaged file may be many frames of silence) and seeks a few times.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/decode/ape.h"
#include "core/decode/fuzz_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::unique_ptr<io::ReadableFile> f =
      io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz.ape");
  auto d = decode::newAPEDecoder(f);
  if (d) decode::ExerciseDecoder(**d, 4096 * 2, size_t(1) << 22);
  return 0;
}
