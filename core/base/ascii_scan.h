// Word-at-a-time scanning of long texts for the first byte that needs a
// closer look, for the readers and writers whose texts are mostly plain
// ASCII (feeds, JSON answers).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace sumbra {

// The length of the longest prefix of s made of the bytes 0x20 to 0x7F other
// than `stop` and `stop2` (pass a byte below 0x20 to stop at none).
inline size_t PrintableASCIIPrefix(std::string_view s, char stop = 0, char stop2 = 0) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  // Whether some byte of w is zero; exact, whatever the other bytes hold.
  auto has_zero = [](uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; };
  const uint64_t s1 = kOnes * static_cast<unsigned char>(stop);
  const uint64_t s2 = kOnes * static_cast<unsigned char>(stop2);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // No byte with its high bit set, none below 0x20 (then each byte less
    // 0x20 keeps its high bit clear), neither stop.
    if ((w & kHigh) != 0 || ((w - kOnes * 0x20) & kHigh) != 0 || has_zero(w ^ s1) ||
        has_zero(w ^ s2)) {
      break;
    }
  }
  for (; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || s[i] == stop || s[i] == stop2) break;
  }
  return i;
}

}  // namespace sumbra
