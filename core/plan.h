// The plan engine and the journal's history with its undo. Not built yet:
// its routes answer 501 until the feature fills this class.
#pragma once

namespace sumbra {

namespace http {
class Mux;
}

class Plans {};

// Plan preview and apply, the journal list, one batch and its undo.
void RegisterPlanRoutes(http::Mux& m, Plans& plans);

}  // namespace sumbra
