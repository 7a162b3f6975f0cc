// The fingerprint outputs of sumbra-decode: the print of a file, the score of
// two prints, and the mono 11025 Hz samples that prints are made from.
#pragma once

#include <string>
#include <vector>

namespace sumbra::tool {

// One path: the number of values of its print, or "none". Two paths: the
// similarity of their prints with 4 decimals (a missing print scores 0).
// Returns the exit code.
int RunPrint(const std::vector<std::string>& paths);

// The samples of the fingerprint input on standard output, as 32-bit
// little-endian floats. Returns the exit code.
int RunMono(const std::string& path);

}  // namespace sumbra::tool
