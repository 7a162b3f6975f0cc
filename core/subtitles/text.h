// The text of a subtitle file: authors write SRT, WebVTT and ASS files in
// UTF-8, UTF-16 with a byte-order mark or the Windows code page of their
// system, and nothing in the file says which.
#pragma once

#include <string>
#include <string_view>

namespace sumbra::subtitles {

// The bytes as UTF-8: a UTF-8 byte-order mark is dropped (the rest is kept
// unchecked); UTF-16 with its mark is read one 16-bit unit at a time, each
// surrogate unit becoming U+FFFD and an odd last byte dropped; valid UTF-8
// stays as it is; anything else is read as Windows-1252, its five undefined
// bytes as the control characters of the same number.
std::string toUTF8(std::string_view bytes);

}  // namespace sumbra::subtitles
