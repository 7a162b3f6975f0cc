// The ID3 tags that FLAC files fall back on.
// Registered in the registry's fixed order (see format.h); this format has not
// landed yet, so it registers nothing.
#include "core/tags/format.h"

namespace sumbra::tags {

void InstallFlacId3Hooks(Hooks&) {}

}  // namespace sumbra::tags
