// Hostile packets on port 5353: the query reader and what the responder does
// with its result must stay bounded and in bounds.
#include <cstddef>
#include <cstdint>

#include "server/bonjour/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::bonjour;
  std::span<const uint8_t> packet(data, size);
  auto q = ParseQuery(packet);
  if (q) {
    Service s{"My.Server", "sumbra-0123ab", 7744, {{"version", "1.0"}}};
    if (Wanted(s, q->questions)) {
      auto reply = Response(s, q->id, q->questions, {10, 0, 0, 1}, false);
      (void)reply;
    }
  }
  return 0;
}
