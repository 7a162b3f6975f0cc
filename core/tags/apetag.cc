// APEv2 tags: the hooks through which MPEG files read and render them.
// Registered in the registry's fixed order (see format.h); this format has not
// landed yet, so it registers nothing.
#include "core/tags/format.h"

namespace sumbra::tags {

void InstallApeHooks(Hooks&) {}

}  // namespace sumbra::tags
