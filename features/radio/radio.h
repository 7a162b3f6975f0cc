// Internet radio: the directory search, favourites, tunings and the stream
// relay. Not built yet: its routes answer 501 until the feature fills this
// class.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra {

namespace http {
class Mux;
}

class Radio {
 public:
  // A favourite station of an account (the Station object as JSON), and its
  // removal by favourite id; what the undo of radio changes calls.
  Status AddFavoriteStation(const Ctx& ctx, int64_t user, const std::string& station);
  Status RemoveFavoriteStation(const Ctx& ctx, int64_t user, int64_t id);
};

void RegisterRadioRoutes(http::Mux& m, Radio& radio);

}  // namespace sumbra
