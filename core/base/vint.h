// EBML variable-size integers (RFC 8794, section 4), shared by the container
// probe and the Matroska reader: the place of the first set bit of the first
// byte gives the width, and the bits after that marker bit are the value.
#pragma once

#include <bit>
#include <cstdint>

namespace sumbra {

// The width (1 to 8) announced by a first byte; 0 for a zero byte, which
// starts no valid integer.
inline int VintWidth(uint8_t first) { return first == 0 ? 0 : std::countl_zero(first) + 1; }

// The value of the vint of width w (1 to 8) at p, marker bit removed; the
// caller has checked that w bytes are there.
inline uint64_t VintValue(const uint8_t* p, int w) {
  uint64_t v = w == 8 ? 0 : (p[0] & (0xFFu >> w));
  for (int i = 1; i < w; ++i) v = (v << 8) | p[i];
  return v;
}

// The all-ones value of width w: for an element size, "not given".
inline uint64_t VintAllOnes(int w) { return (uint64_t{1} << (7 * w)) - 1; }

}  // namespace sumbra
