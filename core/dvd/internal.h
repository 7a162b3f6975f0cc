// The pieces of the DVD reader that its tests and fuzz targets reach.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/dvd/dvd.h"

namespace sumbra::dvd {

// Reads a file of the VIDEO_TS directory by its upper-case name.
using FileSource = std::function<Result<std::vector<uint8_t>>(const std::string& name)>;

// Limits that keep a crafted IFO from costing unbounded time or memory, all
// at or above what the DVD-Video format allows.
inline constexpr int kMaxTitles = 99;  // titles of a disc
inline constexpr int kMaxParts = 999;  // parts (chapters) of a title
inline constexpr size_t kMaxTitleCells = 8192;
// The largest file of the VIDEO_TS directory read whole.
inline constexpr int64_t kMaxIFOSize = 64 << 20;
// The largest ISO 9660 directory read.
inline constexpr int64_t kMaxISODir = 1 << 20;

Result<std::vector<Title>> titlesFrom(const FileSource& read);
Result<std::vector<int64_t>> vobusFrom(const FileSource& read, int titleSet);

std::string language(uint8_t a, uint8_t b);
double playbackTime(const uint8_t* b);

// A folder's entry named `name` in any case ("" when none or unlistable).
std::string findChild(const std::string& folder, std::string_view name);

using DirVisitor = std::function<void(const std::string& name, int64_t offset, int64_t size)>;
Status listDir(io::ReadableFile& iso, int64_t sector, int64_t size, const DirVisitor& visit);

TitleSet testTitleSet(std::vector<vobPart> parts);

}  // namespace sumbra::dvd
