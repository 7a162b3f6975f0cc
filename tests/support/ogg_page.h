// One Ogg page written whole, its checksum computed: the page builder of the
// tests that make or rewrite Ogg streams by hand.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/ogg_crc.h"

namespace sumbra::testutil {

inline std::vector<uint8_t> OggPage(uint8_t flags, int64_t granule, uint32_t serial, uint32_t seq,
                                    std::span<const uint8_t> lacing,
                                    std::span<const uint8_t> body) {
  ByteWriter w;
  w.Text("OggS").U8(0).U8(flags).U64le(uint64_t(granule)).U32le(serial).U32le(seq);
  w.U32le(0);  // the checksum, once the page is whole
  w.U8(uint8_t(lacing.size())).Bytes(lacing).Bytes(body);
  w.SetU32le(22, OggCrc(w.Data()));
  return w.Take();
}

}  // namespace sumbra::testutil
