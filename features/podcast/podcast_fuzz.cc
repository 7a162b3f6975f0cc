// What a chapters host sends: the file read into the table of contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/text.h"
#include "features/podcast/podcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto chapters = parseChapters(in);
  if (chapters) {
    for (const Chapter& c : *chapters) {
      // Titles are cleaned; they reach clients as JSON text.
      if (!IsValidUTF8(c.title) || c.title.size() > 300 + 3) __builtin_trap();
    }
  }
  return 0;
}
