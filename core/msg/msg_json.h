// The wire form of messages inside larger JSON documents.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/msg/msg.h"

namespace sumbra::msg {

// {"code":…,"args":[…]}, "args" left out when empty.
nlohmann::ordered_json ToJSON(const Msg& m);
// Reads the wire form; false when j is not such an object.
bool FromJSON(const nlohmann::ordered_json& j, Msg& out);

// A text for a person in an answer: its French text under `key` and its
// message under key + "Msg", so that a client can show its own translation.
void PutText(nlohmann::ordered_json& j, std::string_view key, const std::string& text,
             const Msg& m);
// A text that may come without its message (a row written before messages
// were kept): the message is left out when there is none.
void PutText(nlohmann::ordered_json& j, std::string_view key, const std::string& text,
             const std::optional<Msg>& m);
// A list of texts and their messages, which run in step.
void PutTexts(nlohmann::ordered_json& j, std::string_view key,
              const std::vector<std::string>& texts, const std::vector<Msg>& msgs);

// A stored message; none when the text is empty or not a message.
std::optional<Msg> storedMsg(std::string_view text);

}  // namespace sumbra::msg
