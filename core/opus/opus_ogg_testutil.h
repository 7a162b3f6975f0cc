// Hand-built Ogg pages for the tests of the Ogg layer and the Ogg Opus
// decoder. Include it from *_test.cc and *_fuzz.cc files only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tests/support/ogg_page.h"

namespace sumbra::decode::testing {

using Bytes = std::vector<uint8_t>;

struct PageSpec {
  uint8_t flags = 0;
  int64_t granule = -1;
  uint32_t serial = 1;
  uint32_t seq = 0;
  Bytes lacing;
  Bytes body;
};

// The page's bytes with a correct checksum.
inline Bytes RenderPage(const PageSpec& p) {
  return testutil::OggPage(p.flags, p.granule, p.serial, p.seq, p.lacing, p.body);
}

// Lacing values of one packet piece of n bytes; `ends` when the packet ends
// with it (a multiple of 255 then takes a final 0).
inline void AddLacing(Bytes& lacing, size_t n, bool ends) {
  while (n >= 255) {
    lacing.push_back(255);
    n -= 255;
  }
  if (ends || n > 0) lacing.push_back(uint8_t(n));
}

// A page holding whole packets.
inline PageSpec PacketsPage(const std::vector<Bytes>& packets, uint32_t seq, int64_t granule,
                            uint8_t flags = 0, uint32_t serial = 1) {
  PageSpec p{flags, granule, serial, seq, {}, {}};
  for (const Bytes& pk : packets) {
    AddLacing(p.lacing, pk.size(), true);
    p.body.insert(p.body.end(), pk.begin(), pk.end());
  }
  return p;
}

inline Bytes TextBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An identification header.
inline Bytes OpusHeadBytes(int channels, int preSkip = 312, int gain = 0, int family = 0,
                           int streams = 1, int coupled = 0, const Bytes& mapping = {},
                           int version = 1) {
  Bytes h = TextBytes("OpusHead");
  h.push_back(uint8_t(version));
  h.push_back(uint8_t(channels));
  h.push_back(uint8_t(preSkip & 0xFF));
  h.push_back(uint8_t(preSkip >> 8));
  for (uint8_t b : {0x80, 0xBB, 0x00, 0x00}) h.push_back(b);  // 48000
  h.push_back(uint8_t(gain & 0xFF));
  h.push_back(uint8_t((gain >> 8) & 0xFF));
  h.push_back(uint8_t(family));
  if (family != 0) {
    h.push_back(uint8_t(streams));
    h.push_back(uint8_t(coupled));
    h.insert(h.end(), mapping.begin(), mapping.end());
  }
  return h;
}

inline Bytes OpusTagsBytes() {
  // No vendor string and no comment.
  Bytes t = TextBytes("OpusTags");
  t.resize(t.size() + 8, 0);
  return t;
}

inline void Append(Bytes& file, const Bytes& more) {
  file.insert(file.end(), more.begin(), more.end());
}

}  // namespace sumbra::decode::testing
