// Byte builders for hand-made ID3v2 tags in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/tags/id3_frames.h"

namespace sumbra::tags::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame: version 2 (6-byte header), 3 (plain size) or 4 (syncsafe size).
inline Bytes Frame(std::string_view id, const Bytes& body, int version = 4, uint8_t status = 0,
                   uint8_t format = 0) {
  Bytes out = Str(id);
  uint32_t n = static_cast<uint32_t>(body.size());
  if (version == 2) {
    out.insert(out.end(), {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  } else if (version == 3) {
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  } else {
    auto s = Id3Syncsafe(n);
    out.insert(out.end(), s.begin(), s.end());
  }
  if (version != 2) out.insert(out.end(), {status, format});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A Latin-1 text frame body.
inline Bytes Text(std::string_view s) { return Cat({Bytes{0}, Str(s)}); }

// A whole tag around a body.
inline Bytes Tag(int version, uint8_t flags, const Bytes& body) {
  Bytes out = {'I', 'D', '3', uint8_t(version), 0, flags};
  auto s = Id3Syncsafe(static_cast<uint32_t>(body.size()));
  out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace sumbra::tags::testing
