// Opens bytes as a WavPack file, reads it to the end (up to a bound, since a
// damaged file may index long holes of silence) and seeks a few times.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/decode/fuzz_testutil.h"
#include "core/decode/wavpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::unique_ptr<io::ReadableFile> f =
      io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz.wv");
  auto d = decode::wavpackOpen(f);
  if (d) {
    decode::ExerciseDecoder(**d, 4096 * size_t((*d)->Channels()), size_t(1) << 22);
  } else if (f) {
    (void)f->Close();
  }
  return 0;
}
