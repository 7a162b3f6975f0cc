// The plan engine. Not built yet: its routes answer 501 until the feature
// fills this class. planTarget, which the moving operations share, is here.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace sumbra {

namespace http {
class Mux;
}

class Plans {};

// Plan preview and apply (the journal's routes are the journal's own).
void RegisterPlanRoutes(http::Mux& m, Plans& plans);

// The absolute target inside the library root that a client's `to` names
// for the file at `current`: "\" read as "/", the file's own extension
// optional in `to` and always added back in the file's letter case, an
// absolute `to` below the root accepted, every component cleaned as a file
// name. "plan.emptyTarget", "plan.outsideLibrary" (".." or a path leaving
// the root) or "plan.badName" (a hidden or empty name) otherwise.
Result<std::string> planTarget(std::string_view root, std::string_view current,
                               std::string_view to);

}  // namespace sumbra
