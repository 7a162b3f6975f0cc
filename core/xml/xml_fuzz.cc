// Hostile XML, as any device of the network may answer: every read stays in
// bounds, ends, and leaves no element open at a clean end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/xml/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::xml;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  Reader r(doc);
  Token t;
  for (size_t tokens = 0;; tokens++) {
    // Each token consumes input, but an empty element gives two.
    if (tokens > 2 * size + 2) std::abort();
    auto more = r.Next(&t);
    if (!more) break;
    if (!*more) {
      if (r.Depth() != 0) std::abort();
      break;
    }
  }
  return 0;
}
