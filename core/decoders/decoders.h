// The table of every decoder of the program, and opening files through it.
// The Opus decoder builds on module decode, so decode cannot list it without
// the two depending on each other: the whole table is put together here,
// above both, and whoever opens a file by its content or extension goes
// through it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/decode/decode.h"

namespace sumbra::decode {

// Every decoder, in the order in which content tests are tried and
// extensions matched:
//   "ape", "dsf", "dff", "musepack", "opus", "vorbis", "wavpack".
std::vector<opener> BuildOpeners();

// The table of BuildOpeners, filled once on first use and read-only
// afterwards.
const std::vector<opener>& openers();

// Picks a decoder for the file at path: by content first, then by extension.
// On success the decoder owns the file; on failure nothing stays open.
Result<std::unique_ptr<Decoder>> Open(const std::string& path);

// Whether some decoder claims the extension (with or without its leading
// dot, in any case). Looks at no file.
bool Supported(std::string_view ext);

}  // namespace sumbra::decode
