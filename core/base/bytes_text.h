// Bytes read as text: file signatures, tag fields and bodies are compared and
// parsed as the characters they hold, without a copy.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace sumbra {

// The bytes as characters; the view lives as long as the bytes do.
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Whether the bytes begin with those of `prefix` (a signature may hold NULs:
// pass it as a sized view).
inline bool HasPrefix(std::span<const uint8_t> b, std::string_view prefix) {
  return b.size() >= prefix.size() && AsText(b.first(prefix.size())) == prefix;
}

}  // namespace sumbra
