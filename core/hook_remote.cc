// Remote playback's restore and close until the renderer feature lands (it
// replaces this file).
#include "core/core.h"

namespace sumbra {

void Core::restoreQueues() {}
void Core::closeRemote() {}

}  // namespace sumbra
