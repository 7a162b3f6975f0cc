// The plan engine. Not built yet: its routes answer 501 until the feature
// fills this class.
#pragma once

namespace sumbra {

namespace http {
class Mux;
}

class Plans {};

// Plan preview and apply (the journal's routes are the journal's own).
void RegisterPlanRoutes(http::Mux& m, Plans& plans);

}  // namespace sumbra
