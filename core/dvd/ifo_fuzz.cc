// Reads one input as IFO files: a 4-byte little-endian length, that many
// bytes of VIDEO_TS.IFO, and the rest as every title set's VTS_nn_0.IFO.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/bytes.h"
#include "core/dvd/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  if (size < 4) return 0;
  size_t vmgLen = std::min<size_t>(LoadU32le(data), size - 4);
  std::vector<uint8_t> vmg(data + 4, data + 4 + vmgLen);
  std::vector<uint8_t> vts(data + 4 + vmgLen, data + size);
  dvd::FileSource read = [&](const std::string& name) -> Result<std::vector<uint8_t>> {
    if (name == "VIDEO_TS.IFO") return vmg;
    return vts;
  };
  auto titles = dvd::titlesFrom(read);
  if (titles) (void)dvd::MainTitles(*titles);
  (void)dvd::vobusFrom(read, 1);
  return 0;
}
