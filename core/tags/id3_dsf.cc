// DSF files.
// Registered in the registry's fixed order (see format.h); this format has not
// landed yet, so it registers nothing.
#include "core/tags/format.h"

namespace sumbra::tags {

void RegisterDsf(Registry&) {}

}  // namespace sumbra::tags
