// JSON conventions shared by every handler: lists are [] (never null) unless
// optional, optional fields are left out when empty, texts with invalid UTF-8
// go out with replacement characters, and unknown keys are ignored on reading.
// Include this header only in units that build or read JSON; others can use
// <nlohmann/json_fwd.hpp>.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace sumbra {

using Json = nlohmann::ordered_json;

// Serialises, replacing invalid UTF-8 instead of throwing.
std::string DumpJSON(const Json& j, int indent = -1);

// Appends s as a JSON string, quotes included, exactly as DumpJSON writes
// it, for the writers that stream a large answer instead of building a tree.
void AppendJSONString(std::string& out, std::string_view s);

// What one parse may build. The text's size alone does not bound the tree: a
// nesting level costs a container, and a value of two bytes costs a node of
// sixteen (an object member several times that), so every reader of text it
// did not write names the count its own size limit allows.
struct JSONLimits {
  size_t max_depth = 64;                // arrays and objects open at once
  size_t max_values = size_t(1) << 22;  // every value, container or not, the root included
};

// The work of a parse, for the tests that hold it linear in the text.
struct JSONParseStats {
  size_t values = 0;        // values built
  size_t key_compares = 0;  // comparisons of a key with one already in its object
};

// Parses without exceptions, in time linear in the text (an object's keys
// are looked up through a hash while it is read; a repeated key keeps its
// first place and its last value). Syntax errors and exceeded limits are
// errors; "corps JSON invalide" style errors are the caller's.
Result<Json> ParseJSON(std::string_view text, const JSONLimits& limits = {},
                       JSONParseStats* stats = nullptr);
// ParseJSON of the first value of text; what follows it is not read.
Result<Json> ParseFirstJSON(std::string_view text, const JSONLimits& limits = {},
                            JSONParseStats* stats = nullptr);

// Sets j[key] only when the value is not empty (optional fields).
void SetOpt(Json& j, const char* key, const std::string& v);
void SetOpt(Json& j, const char* key, int64_t v);

// Typed reads that leave `out` unchanged when the key is missing or of
// another type; false only on a type mismatch.
bool GetString(const Json& j, const char* key, std::string& out);
bool GetInt(const Json& j, const char* key, int64_t& out);
bool GetBool(const Json& j, const char* key, bool& out);

}  // namespace sumbra
