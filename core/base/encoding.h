// Hex and base64 (standard with and without padding, URL-safe without).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra {

std::string HexEncode(std::span<const uint8_t> b);  // lower case
Result<std::vector<uint8_t>> HexDecode(std::string_view s);

enum class B64 { kStd, kRawStd, kRawURL };
std::string Base64Encode(std::span<const uint8_t> b, B64 kind = B64::kStd);
Result<std::vector<uint8_t>> Base64Decode(std::string_view s, B64 kind = B64::kStd);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace sumbra
