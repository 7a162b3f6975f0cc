// The administration page: the embedded single-page application served at
// "/" for every path outside /api/ and /t/.
#pragma once

#include "core/http/http.h"

namespace sumbra::web {

// GET and HEAD of the embedded files ("/" is index.html), with the page's
// security headers on every answer but the 405 for other methods.
http::Handler Handler();

}  // namespace sumbra::web
