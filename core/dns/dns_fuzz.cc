// Hostile DNS messages, as any host of the link may send on port 5353: every
// read stays bounded and in bounds, and what was read can be written again
// and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/dns/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::dns;
  std::span<const uint8_t> packet(data, size);
  auto m = ReadMessage(packet);
  if (m) {
    for (Compression c : {Compression::kNone, Compression::kNames}) {
      // Each record's data stays within the 16-bit lengths it was read with,
      // and names within the steps they were read in.
      auto again = WriteMessage(*m, c);
      if (!again || !ReadMessage(*again)) std::abort();
    }
  }
  // Names anywhere in the packet, as pointers may lead.
  for (size_t off = 0; off < size && off < 64; off++) {
    size_t next = 0;
    (void)ReadName(packet, off, &next);
  }
  return 0;
}
