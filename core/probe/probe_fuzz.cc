// Runs every container reader and the cover search over one input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/io.h"
#include "core/probe/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  auto file = io::MemoryFile(std::vector<uint8_t>(data, data + size), "fuzz");
  auto n = static_cast<int64_t>(size);
  (void)probe::matroska(*file, n);
  (void)probe::mp4(*file, n);
  (void)probe::avi(*file, n);
  (void)probe::matroskaCover(*file, n);
  return 0;
}
