#include "core/base/ogg_crc.h"

#include <array>

namespace sumbra {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t OggCrcUpdate(uint32_t crc, std::span<const uint8_t> data) {
  for (uint8_t b : data) crc = (crc << 8) ^ kTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

uint32_t OggCrc(std::span<const uint8_t> data) { return OggCrcUpdate(0, data); }

}  // namespace sumbra
