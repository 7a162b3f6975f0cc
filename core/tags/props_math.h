// Conversions of computed audio properties into their fields, safe for the
// absurd values that damaged headers produce.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace sumbra::tags {

// A playing time of whole milliseconds (already rounded), saturated at what a
// duration of nanoseconds can hold; negative and NaN give zero.
inline std::chrono::nanoseconds MsLength(double ms) {
  constexpr double kMaxMs = double(std::numeric_limits<int64_t>::max() / 1000000);
  if (!(ms > 0)) return std::chrono::nanoseconds{0};
  if (ms >= kMaxMs) return std::chrono::milliseconds(static_cast<int64_t>(kMaxMs));
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// The low 32 bits of a non-negative whole number held in a double (values
// beyond 64 bits saturate first); negative and NaN give zero.
inline uint32_t Low32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 0x1p64) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

}  // namespace sumbra::tags
