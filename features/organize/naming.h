// Clean names for media files: why a name looks messy, which name to propose
// instead, and the small text tools every name the server makes goes through
// (sanitizeFileName). Pure functions: no file and no database is touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/msg/msg.h"
#include "features/library/titles.h"

namespace sumbra {

struct Track;

// The longest name, in bytes, that sanitizeFileName gives.
inline constexpr size_t kMaxFileNameBytes = 180;

// A name fit for a file: the characters file systems refuse replaced or
// removed, control characters dropped, runs of spaces collapsed, spaces and
// dots trimmed, at most 180 bytes cut on whole UTF-8 characters. May be
// empty.
std::string sanitizeFileName(std::string_view text);
// Empty brackets, runs of dashes and of spaces tidied; separators trimmed.
std::string tidySeparators(std::string_view text);
// tidySeparators, then titleCase when the text is all capitals.
std::string tidyTitle(std::string_view text);
// More than seven letters, all of them capitals.
bool isShouting(std::string_view text);
// Lower case with the first character of each word upper case; words joined
// by single spaces.
std::string titleCase(std::string_view text);
// Start and end of the last year that stands between separators (not at the
// start of the text).
std::optional<std::pair<size_t, size_t>> lastYear(std::string_view text);
// The text cut at a last "[" (then "(") that nothing closes.
std::string cutUnclosed(std::string_view text);
// A film's title and year from its file name.
NameTitle videoNameFromFile(std::string_view path);
// A readable name made from an audio file's own name (no usable title).
std::string cleanAudioName(std::string_view name);
// The proposed name without extension (possibly empty); `discs` is the
// highest disc number of the track's album.
std::string proposeName(int discs, const Track& track);
// Why a file name (without extension) looks messy, in a fixed order.
std::vector<msg::Msg> messyReasons(std::string_view name, const Track& track);

// The last element of a path ("/" separated).
std::string_view baseName(std::string_view path);

}  // namespace sumbra
