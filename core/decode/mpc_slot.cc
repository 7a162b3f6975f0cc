// Empty slot: the Musepack decoder registers nothing until it is built. Its unit then
// defines RegisterMusepack and this file goes away.
#include "core/decode/registry.h"

namespace sumbra::decode {

void RegisterMusepack(std::vector<opener>&) {}

}  // namespace sumbra::decode
