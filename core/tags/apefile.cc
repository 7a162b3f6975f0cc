// Monkey's Audio, WavPack and Musepack files.
// Registered in the registry's fixed order (see format.h); this format has not
// landed yet, so it registers nothing.
#include "core/tags/format.h"

namespace sumbra::tags {

void RegisterMonkeysAudio(Registry&) {}
void RegisterWavPack(Registry&) {}
void RegisterMusepack(Registry&) {}

}  // namespace sumbra::tags
