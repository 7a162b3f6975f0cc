// Empty slot: the WavPack decoder registers nothing until it is built. Its unit then
// defines RegisterWavPack and this file goes away.
#include "core/decode/registry.h"

namespace sumbra::decode {

void RegisterWavPack(std::vector<opener>&) {}

}  // namespace sumbra::decode
