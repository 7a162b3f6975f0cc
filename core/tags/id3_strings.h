// ID3 text encodings and the small text operations that the ID3 tags (and
// the RIFF INFO reader) share. Texts are UTF-8 in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sumbra::tags {

// Text encoding bytes of ID3v2 frame bodies.
inline constexpr uint8_t kEncLatin1 = 0;
inline constexpr uint8_t kEncUTF16 = 1;    // with a byte-order mark
inline constexpr uint8_t kEncUTF16BE = 2;  // no mark
inline constexpr uint8_t kEncUTF8 = 3;
inline constexpr uint8_t kEncUTF16LE = 4;  // no mark; only read from files that carry it

// Length in bytes of an encoding's terminator, and the step in which values
// are split under it.
size_t Id3TermLen(uint8_t enc);
size_t Id3Step(uint8_t enc);
std::span<const uint8_t> Id3Terminator(uint8_t enc);

// Bytes in an encoding to text. Undecodable text (UTF-16 without a mark
// under encoding 1, invalid UTF-8, a broken surrogate pair) gives "".
std::string Id3Decode(std::span<const uint8_t> b, uint8_t enc);
// UTF-16 code units to text, up to the first zero unit; "" for a broken pair.
std::string Id3FromUTF16(std::span<const uint16_t> units);
// Each byte up to the first zero byte as the character of that code.
std::string Id3Latin1String(std::span<const uint8_t> b);
// Text to bytes in an encoding (no terminator). Encodings above 4 give none.
std::vector<uint8_t> Id3Encode(std::string_view text, uint8_t enc);
// Whether every character of the text is U+0000 to U+00FF.
bool Id3IsLatin1(std::string_view text);
// UTF-16 code units of a text (invalid bytes as U+FFFD).
std::u16string Id3ToUTF16(std::string_view text);
// Units back to text; an unpaired surrogate becomes U+FFFD.
std::string Id3UTF16ToText(std::u16string_view units);
// Substring by UTF-16 code units; a negative count takes the rest.
std::string Id3Substr(std::string_view text, int64_t start, int64_t count);
// Length in UTF-16 code units.
size_t Id3Len16(std::string_view text);

// A decimal integer with optional leading white space and sign and nothing
// after the digits. `value` is set even on failure: 0 without a digit, the
// digits read before junk, the nearer 32-bit limit on overflow.
struct Id3Int {
  int64_t value = 0;
  bool ok = false;
};
Id3Int Id3ToInt(std::string_view text);
// The leading number of a text (white space, sign, digits), 0 when none.
int64_t Id3LeadingInt(std::string_view text);

// Splits at a separator searched at whole steps from each piece's start; at
// most `max` pieces when max > 0 (the last takes the rest).
std::vector<std::span<const uint8_t>> Id3SplitBytes(std::span<const uint8_t> b,
                                                    std::span<const uint8_t> sep, size_t step,
                                                    size_t max);

std::span<const uint8_t> AsBytes(std::string_view s);

}  // namespace sumbra::tags
