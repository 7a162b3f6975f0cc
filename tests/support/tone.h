// A WAV file of a plain tone, for tests whose renderers or players fetch a
// real stream but care nothing for what it sounds like.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace sumbra::testutil {

// Seconds of a 440 Hz tone as a WAV file (mono, 16 bits, 22,050 Hz).
inline std::string Tone(int seconds) {
  const uint32_t rate = 22050;
  const uint32_t n = rate * static_cast<uint32_t>(seconds);
  std::string w;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) w.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    w.push_back(static_cast<char>(v));
    w.push_back(static_cast<char>(v >> 8));
  };
  w += "RIFF";
  u32(36 + n * 2);
  w += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  w += "data";
  u32(n * 2);
  for (uint32_t i = 0; i < n; i++) {
    u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / rate))));
  }
  return w;
}

}  // namespace sumbra::testutil
