// Integer loads and stores of fixed byte order, by shifts (never by casting
// file bytes to wider types).
#pragma once

#include <cstdint>

namespace sumbra {

// The bytes are promoted to int before the shift, so p[1] << 8 cannot overflow. Bytes 34 12 give
// 0x1234.
inline uint16_t LoadU16le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint16_t LoadU16be(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t LoadU24le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}
inline uint32_t LoadU24be(const uint8_t* p) {
  return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
}
inline uint32_t LoadU32le(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a p[3] of 80 or more shifted by 24
  // would reach the sign bit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t LoadU32be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t LoadU64le(const uint8_t* p) {
  // The upper half is widened to 64 bits first, because shifting a 32-bit value by 32 is
  // undefined.
  return uint64_t(LoadU32le(p)) | (uint64_t(LoadU32le(p + 4)) << 32);
}
inline uint64_t LoadU64be(const uint8_t* p) {
  return (uint64_t(LoadU32be(p)) << 32) | uint64_t(LoadU32be(p + 4));
}

inline void StoreU16le(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void StoreU16be(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void StoreU32le(uint8_t* p, uint32_t v) {
  // The lowest byte goes first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreU32be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void StoreU64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreU64be(uint8_t* p, uint64_t v) {
  // The shift runs from 56 down to 0, so the highest byte goes first.
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

}  // namespace sumbra
