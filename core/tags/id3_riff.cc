// WAV and AIFF files.
// Registered in the registry's fixed order (see format.h); this format has not
// landed yet, so it registers nothing.
#include "core/tags/format.h"

namespace sumbra::tags {

void RegisterWav(Registry&) {}
void RegisterAiff(Registry&) {}

}  // namespace sumbra::tags
