// The scan's CUE branch until the CUE feature lands (it replaces this file):
// no folder holds a cue image, so every audio file is indexed on its own.
#include "core/core.h"
#include "core/scan.h"

namespace sumbra {

std::vector<FoundCue> imageCues(const std::string&, const std::vector<DirEntry>&) { return {}; }

BranchResult Core::scanCueImage(const Ctx&, ScanState&, const cue::cueImage&) { return {}; }

}  // namespace sumbra
