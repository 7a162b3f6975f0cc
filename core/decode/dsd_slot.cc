// Empty slot: the DSD decoder (DSF and DFF) registers nothing until it is built. Its unit then
// defines RegisterDSD and this file goes away.
#include "core/decode/registry.h"

namespace sumbra::decode {

void RegisterDSD(std::vector<opener>&) {}

}  // namespace sumbra::decode
