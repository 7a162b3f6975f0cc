// Opens an Ogg Opus stream from the input with a stand-in packet decoder
// (so that the Ogg layer, the timeline and seeking are what is exercised),
// reads it, seeks a few times and closes it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/decode/fuzzing.h"
#include "core/opus/opus.h"
#include "core/opus/opus_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::unique_ptr<io::File> file =
      io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz.opus");
  auto dec = decode::opusOpen(file, decode::testing::MakeStandIn);
  if (!dec) return 0;
  // A few granule positions can announce hours of concealment: stop early.
  decode::ExerciseDecoder(**dec, 4096 * size_t((*dec)->Channels()), size_t(1) << 22);
  return 0;
}
