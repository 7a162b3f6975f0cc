// Empty slot: the Monkey's Audio decoder registers nothing until it is built. Its unit then
// defines RegisterAPE and this file goes away.
#include "core/decode/registry.h"

namespace sumbra::decode {

void RegisterAPE(std::vector<opener>&) {}

}  // namespace sumbra::decode
