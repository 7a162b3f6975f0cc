// Text in other character encodings, decoded to UTF-8. Decoding never fails
// because of the bytes themselves: whatever an encoding cannot map becomes
// U+FFFD, so a damaged text loses only its damaged characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace sumbra::charset {

inline constexpr char32_t kReplacement = 0xFFFD;

// Appends a code point as UTF-8; a surrogate or a value past U+10FFFF, which
// UTF-8 cannot carry, is appended as U+FFFD.
void AppendUTF8(std::string& out, char32_t cp);

enum class ByteOrder { kLittle, kBig };

// The whole 16-bit units of the bytes read in that order; an odd last byte
// is left out, for the readers whose format says to drop it.
std::u16string UTF16Units(std::string_view bytes, ByteOrder order);
// UTF-16 units as UTF-8: surrogate pairs joined, an unpaired surrogate as
// U+FFFD.
std::string UTF16ToUTF8(std::u16string_view units);
// Whether every surrogate is half of a pair.
bool IsWellFormedUTF16(std::u16string_view units);
// UTF-16 bytes as UTF-8. A byte-order mark picks the order and is dropped;
// without one `order` is used. An unpaired surrogate becomes U+FFFD, and so
// does an odd last byte.
std::string DecodeUTF16(std::string_view bytes, ByteOrder order);

// ISO-8859-1 in its strict sense, each byte the code point of the same value,
// as ID3 and MP4 define their Latin-1 text. It is not what the WHATWG label
// "latin1" gives (Windows-1252).
std::string DecodeLatin1(std::string_view bytes);
// Windows-1252 as the WHATWG standard maps it: the five bytes the code page
// leaves undefined (81, 8D, 8F, 90, 9D) are the C1 controls of the same
// number, so every byte has a character.
std::string DecodeWindows1252(std::string_view bytes);

// Bytes in a charset that ICU knows by `converter` (any of its names and
// aliases) as UTF-16 units. Every sequence the converter cannot map becomes
// one U+FFFD, whatever the converter's own substitute would be (some use
// U+001A). Nothing when ICU has no such converter.
std::optional<std::u16string> ConvertToUTF16(std::string_view bytes, const char* converter);

// The name of the encoding a label stands for in the WHATWG Encoding Standard
// ("latin1" gives "windows-1252", "Shift-JIS" gives "shift_jis"). The label
// is matched without regard to ASCII case after ASCII white space is trimmed
// from both ends. Nothing for a label the standard does not list.
std::optional<std::string_view> EncodingForLabel(std::string_view label);

// Bytes in the encoding of a WHATWG name (as EncodingForLabel gives it) as
// UTF-8, by the standard's "decode": a UTF-8 or UTF-16 byte-order mark wins
// over the encoding and is dropped. "replacement" (the labels of encodings
// that the web no longer decodes) gives one U+FFFD for any non-empty input.
// Fails only for a name the standard does not have, or when ICU's data lacks
// the converter for it.
Result<std::string> Decode(std::string_view bytes, std::string_view encoding);

}  // namespace sumbra::charset
