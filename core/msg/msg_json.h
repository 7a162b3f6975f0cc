// The wire form of messages inside larger JSON documents.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/msg/msg.h"

namespace sumbra::msg {

// {"code":…,"args":[…]}, "args" left out when empty.
nlohmann::ordered_json ToJSON(const Msg& m);
// Reads the wire form; false when j is not such an object.
bool FromJSON(const nlohmann::ordered_json& j, Msg& out);

}  // namespace sumbra::msg
