#include "core/subtitles/text.h"

#include <array>
#include <cstdint>

#include "core/base/text.h"

namespace sumbra::subtitles {
namespace {

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";

// Bytes 80 to 9F of Windows-1252; the undefined 81, 8D, 8F, 90 and 9D map to
// the C1 control of the same number, so every byte has a character.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Only characters of the Basic Multilingual Plane reach this point.
void appendUTF8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Surrogates are not paired: each becomes U+FFFD on its own.
std::string fromUTF16(std::string_view b, bool little_endian) {
  std::string out;
  out.reserve(b.size() + b.size() / 2);
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    auto lo = uint8_t(b[little_endian ? i : i + 1]);
    auto hi = uint8_t(b[little_endian ? i + 1 : i]);
    auto unit = char16_t(hi << 8 | lo);
    appendUTF8(out, unit >= 0xD800 && unit <= 0xDFFF ? char16_t(0xFFFD) : unit);
  }
  return out;
}

std::string fromWindows1252(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 2);
  for (char ch : b) {
    auto byte = uint8_t(ch);
    appendUTF8(out, byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : char16_t(byte));
  }
  return out;
}

}  // namespace

std::string toUTF8(std::string_view bytes) {
  if (bytes.starts_with(kUTF8Mark)) return std::string(bytes.substr(kUTF8Mark.size()));
  if (bytes.starts_with("\xFF\xFE")) return fromUTF16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return fromUTF16(bytes.substr(2), false);
  if (IsValidUTF8(bytes)) return std::string(bytes);
  return fromWindows1252(bytes);
}

}  // namespace sumbra::subtitles
