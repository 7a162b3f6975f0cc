// The image finder and the fingerprint finder until their features land
// (each moves its functions into its own unit and out of this file).
#include "core/core.h"

namespace sumbra {

void Core::startImageFinder() {}
void Core::startPrintFinder() {}
void Core::kickImages() {}
void Core::kickPrints() {}

}  // namespace sumbra
