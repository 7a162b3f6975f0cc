// Internet radio: the directory search, favourites, tunings and the stream
// relay. Not built yet: its routes answer 501 until the feature fills this
// class. The journal kinds of favourites ("radio_add", "radio_remove") are
// its own already.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra {

namespace http {
class Mux;
}
class Journal;

// "radio_add" and "radio_remove": the favourite station as added, or as it
// was before its removal.
struct radioData {
  int64_t user = 0;
  std::string station;  // the Station object as JSON text
};
void to_json(nlohmann::ordered_json& j, const radioData& d);
// False when the text does not read as the kinds' payload.
bool readPayload(std::string_view text, radioData& out);

class Radio {
 public:
  // Registers the journal kinds "radio_add" and "radio_remove".
  explicit Radio(Journal& journal);

  // A favourite station of an account (the Station object as JSON), and its
  // removal by favourite id; what the undo of radio changes calls.
  Status AddFavoriteStation(const Ctx& ctx, int64_t user, const std::string& station);
  Status RemoveFavoriteStation(const Ctx& ctx, int64_t user, int64_t id);
};

void RegisterRadioRoutes(http::Mux& m, Radio& radio);

}  // namespace sumbra
