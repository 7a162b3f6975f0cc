// Runs the input through the readers of the fingerprint input that parse
// bytes themselves (WAV, AIFF, the MP3 frame filter, alone and under the
// platform's decoder) and through the reader of stored prints.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/audioprint/audioprint.h"
#include "core/audioprint/decode.h"
#include "core/audioprint/mp3frames.h"

namespace {
// Output samples at most: enough to pass every path, and quick.
constexpr size_t kLimit = size_t(1) << 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  using namespace sumbra::audioprint;
  const std::vector<uint8_t> bytes(data, data + size);

  if (std::optional<Print> p = DecodeBytes(bytes)) (void)Similarity(p, p);

  for (auto reader : {decodeWAV, decodeAIFF}) {
    auto f = io::MemoryFile(bytes, "fuzz");
    bufReader r(*f, 4096);
    mixer m(kLimit);
    (void)reader(r, m);
  }

  {
    auto f = io::MemoryFile(bytes, "fuzz.mp3");
    mp3Frames src(*f);
    std::vector<uint8_t> buf(1000);
    while (!src.Read(buf).err) {
    }
  }
  {
    auto f = io::MemoryFile(bytes, "fuzz.mp3");
    mixer m(kLimit);
    (void)decodeMP3(*f, m);
  }
  return 0;
}
