#include "core/base/ogg_crc.h"

#include <array>

#include "core/base/bytes.h"

namespace sumbra {
namespace {

// kTables[0] is the byte-at-a-time table; kTables[k] advances a byte's
// contribution over k further zero bytes, so that eight bytes are taken per
// step (the checksum of every page a decoder reads is worked out).
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[0][i] = r;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
  return t;
}

constexpr auto kTables = MakeTables();

}  // namespace

uint32_t OggCrcUpdate(uint32_t crc, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t hi =
        crc ^ (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    crc = kTables[7][hi >> 24] ^ kTables[6][(hi >> 16) & 0xFF] ^ kTables[5][(hi >> 8) & 0xFF] ^
          kTables[4][hi & 0xFF] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
          kTables[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = (crc << 8) ^ kTables[0][((crc >> 24) ^ *p) & 0xFF];
  return crc;
}

uint32_t OggCrc(std::span<const uint8_t> data) { return OggCrcUpdate(0, data); }

bool OggPageChecksumMatches(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  static constexpr uint8_t kZero[4] = {};
  uint32_t crc = OggCrcUpdate(0, head.first(22));
  crc = OggCrcUpdate(crc, kZero);
  crc = OggCrcUpdate(crc, head.subspan(26));
  crc = OggCrcUpdate(crc, body);
  return crc == LoadU32le(head.data() + 22);
}

}  // namespace sumbra
