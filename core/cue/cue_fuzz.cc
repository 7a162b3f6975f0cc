// Decodes and parses one input as a CUE sheet, and runs the pieces of a line
// on it as well.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/cue/sheet.h"
#include "core/cue/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::cue;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text = decodeCueText(bytes);
  (void)parseCue("fuzz.cue", text);
  (void)parseCue("fuzz.cue", bytes);
  Fields f = cueFields(bytes.substr(0, 256));
  (void)cueFileFields(f.rest);
  (void)cueSheetTime(f.rest);
  return 0;
}
