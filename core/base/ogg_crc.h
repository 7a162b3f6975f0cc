// The checksum of an Ogg page (RFC 3533), shared by the tag reader and
// writer and by the decoders' own Ogg layers.
#pragma once

#include <cstdint>
#include <span>

namespace sumbra {

// CRC-32 with the polynomial 0x04C11DB7, most significant bit first, initial
// value 0, no final inversion (not zlib's CRC-32). A page's checksum is taken
// over the whole page with its checksum field (bytes 22 to 25) as zero.
uint32_t OggCrc(std::span<const uint8_t> data);

// Continues a checksum over more bytes: OggCrcUpdate(OggCrc(a), b) is the
// checksum of a followed by b.
uint32_t OggCrcUpdate(uint32_t crc, std::span<const uint8_t> data);

// Whether a page's stored checksum is the one of its bytes: head is its
// 27-byte header followed by its lacing values, body the rest of the page.
bool OggPageChecksumMatches(std::span<const uint8_t> head, std::span<const uint8_t> body);

}  // namespace sumbra
