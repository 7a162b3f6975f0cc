// Empty slot: the Ogg Vorbis decoder registers nothing until it is built. Its unit then
// defines RegisterVorbis and this file goes away.
#include "core/decode/registry.h"

namespace sumbra::decode {

void RegisterVorbis(std::vector<opener>&) {}

}  // namespace sumbra::decode
