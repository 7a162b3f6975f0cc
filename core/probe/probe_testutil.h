// Test helpers of the probe module: builders of EBML, MP4 and RIFF
// structures.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/io.h"

namespace sumbra::probe::testing {

using io::SpanFile;

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// One EBML element: the ID as written (its length marker included), the size
// in the shortest form of at most 8 bytes, or the 1-byte unknown size.
inline std::string El(uint32_t id, const std::string& payload, bool unknown = false) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0 || shift == 0) out.push_back(static_cast<char>((id >> shift) & 0xFF));
  }
  if (unknown) {
    out.push_back(static_cast<char>(0xFF));
  } else if (payload.size() < 127) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    out.push_back(0x01);
    for (int i = 6; i >= 0; --i)
      out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  }
  return out + payload;
}

inline std::string UInt(uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(i >= 8 ? '\0' : static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

inline std::string U32le(uint32_t v) {
  std::string out(4, '\0');
  StoreU32le(reinterpret_cast<uint8_t*>(out.data()), v);
  return out;
}

// One MP4 box with a 32-bit size.
inline std::string Box(const std::string& type, const std::string& payload) {
  return UInt(payload.size() + 8, 4) + type + payload;
}

// One RIFF chunk, padded to an even size.
inline std::string Chunk(const std::string& id, const std::string& payload) {
  std::string out = id + U32le(static_cast<uint32_t>(payload.size())) + payload;
  if (payload.size() & 1) out.push_back('\0');
  return out;
}
inline std::string List(const std::string& type, const std::string& payload) {
  return Chunk("LIST", type + payload);
}

}  // namespace sumbra::probe::testing
