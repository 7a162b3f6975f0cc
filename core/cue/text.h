// The text of a CUE sheet: sheets come from ripping programs of every era, in
// UTF-8 (with or without a byte-order mark), UTF-16 with a byte-order mark,
// or a legacy code page that has to be guessed.
#pragma once

#include <string>
#include <string_view>

namespace sumbra::cue {

// The sheet's bytes as UTF-8 text. Never fails: undecodable bytes become
// U+FFFD, and bytes that no legacy decoder accepts are kept as they are.
std::string decodeCueText(std::string_view bytes);

}  // namespace sumbra::cue
