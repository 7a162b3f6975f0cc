// The scan of the library folder given on the command line.
#pragma once

#include <string>

#include "core/base/ctx.h"
#include "core/base/log.h"
#include "features/core.h"

namespace sumbra::server {

// Adds the folder as a library (kind "mixed" when new) and scans it, logging
// the outcome. Meant for the background: it returns when the scan is over.
void InitialScan(const Ctx& ctx, log::Logger& logger, Core& core, const std::string& folder);

}  // namespace sumbra::server
