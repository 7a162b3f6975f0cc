// Hostile answers of a device on the network: SOAP replies and faults, SSDP
// datagrams. Every read ends, stays in bounds, and a fault read is never 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/upnp/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra::upnp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parseResponse(in, "GetPositionInfoResponse");
  if (auto f = parseFault(in); f && f->Code == 0) std::abort();
  std::string loc = parseLocation(in);
  if (!loc.empty() && !loc.starts_with("http://")) std::abort();
  (void)ParseTime(in);
  (void)atoi(in);
  return 0;
}
