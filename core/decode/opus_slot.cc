// Empty slot: the Ogg Opus decoder registers nothing until it is built. Its unit then
// defines RegisterOpus and this file goes away.
#include "core/decode/registry.h"

namespace sumbra::decode {

void RegisterOpus(std::vector<opener>&) {}

}  // namespace sumbra::decode
