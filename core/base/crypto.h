// Hashes and secure random bytes (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace sumbra {

std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data);
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);
std::array<uint8_t, 20> Sha1(std::string_view data);
std::array<uint8_t, 32> Sha256(std::string_view data);

// Cryptographically secure random bytes.
Result<std::vector<uint8_t>> RandomBytes(size_t n);

// Compares without leaking the position of the first difference.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace sumbra
