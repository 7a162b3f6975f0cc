// Pictures of any bytes: sampled without fault or refused.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/picture/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)sumbra::picture::Dimensions(bytes);
  (void)sumbra::picture::SampleGrid(bytes, 32);
  return 0;
}
