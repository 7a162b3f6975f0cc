// Hostile device descriptions: reading one ends, stays in bounds and never
// recurses per nesting level; a device read has its identity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/upnp/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::upnp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = deviceFromDescription(in, "http://10.77.0.2:49494/description.xml");
  if (d && (d->UDN.empty() || d->transport.empty())) {
    // An AVTransport whose control URL does not resolve is possible; an
    // empty identity is not.
    if (d->UDN.empty()) std::abort();
  }
  return 0;
}
