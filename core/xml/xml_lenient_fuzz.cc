// Hostile feeds through the lenient reader: every read stays in bounds,
// ends, and leaves no element open at a clean end; nesting never passes its
// limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/xml/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::xml;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  Options options{Mode::kLenient, 64};
  Reader r(doc, options);
  Token t;
  // A decoded document is at most three bytes per input byte (a byte that
  // is not UTF-8 becomes U+FFFD); each token but an end consumes input.
  const size_t limit = 3 * (size + 1) + 2;
  size_t starts = 0;
  size_t ends = 0;
  for (;;) {
    if (starts > limit) std::abort();
    auto more = r.Next(&t);
    if (!more) break;
    if (!*more) {
      if (r.Depth() != 0 || starts != ends) std::abort();
      break;
    }
    if (t.kind == TokenKind::kStart) starts++;
    if (t.kind == TokenKind::kEnd) ends++;
    if (r.Depth() > options.max_depth || ends > starts) std::abort();
  }
  (void)DeclaredEncoding(doc);
  return 0;
}
