// The text of a CUE sheet: sheets come from ripping programs of every era, in
// UTF-8 (with or without a byte-order mark), UTF-16 with a byte-order mark,
// or a legacy code page that has to be guessed.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sumbra::cue {

// The sheet's bytes as UTF-8 text. Never fails: undecodable bytes become
// U+FFFD, and bytes that no legacy decoder accepts are kept as they are.
std::string decodeCueText(std::string_view bytes);

// UTF-16 bytes without their byte-order mark, little- or big-endian; a last
// odd byte is dropped.
std::string decodeUTF16(std::string_view bytes, bool little_endian);

// UTF-16 code units as UTF-8: surrogate pairs joined, an unpaired surrogate
// turned into U+FFFD.
std::string utf16Decode(std::span<const char16_t> units);

}  // namespace sumbra::cue
