// JSON conventions shared by every handler: lists are [] (never null) unless
// optional, optional fields are left out when empty, texts with invalid UTF-8
// go out with replacement characters, and unknown keys are ignored on reading.
// Include this header only in units that build or read JSON; others can use
// <nlohmann/json_fwd.hpp>.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace sumbra {

using Json = nlohmann::ordered_json;

// Serialises, replacing invalid UTF-8 instead of throwing.
std::string DumpJSON(const Json& j, int indent = -1);

// Parses without exceptions; "corps JSON invalide" style errors are the caller's.
Result<Json> ParseJSON(std::string_view text);

// Sets j[key] only when the value is not empty (optional fields).
void SetOpt(Json& j, const char* key, const std::string& v);
void SetOpt(Json& j, const char* key, int64_t v);

// Typed reads that leave `out` unchanged when the key is missing or of
// another type; false only on a type mismatch.
bool GetString(const Json& j, const char* key, std::string& out);
bool GetInt(const Json& j, const char* key, int64_t& out);
bool GetBool(const Json& j, const char* key, bool& out);

}  // namespace sumbra
