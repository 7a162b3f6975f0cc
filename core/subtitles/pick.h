// Choosing the subtitle of a download: services send a subtitle file or a ZIP
// archive of several (other languages, other releases, a readme); the one
// whose name fits the video best is taken. Also the scores and the file hash
// the subtitle searches rank and match by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"

namespace sumbra::subtitles {

// Entries declaring more are never read, and an entry found to hold more
// than it declared fails the download.
inline constexpr int64_t kMaxSubtitleEntry = int64_t(10) << 20;

// The number of distinct tokens of the release that are also tokens of the
// name; both are lower-cased and cut at space, "-", ".", "_", "[", "]", "("
// and ")", and tokens shorter than two bytes are dropped.
int releaseScore(std::string_view release, std::string_view name);

struct PickedSubtitle {
  std::vector<uint8_t> bytes;
  std::string ext;  // ".srt", ".vtt" or ".ass"
};

// The subtitle in downloaded bytes: the best entry of a ZIP archive for the
// video's file name ("subtitles.emptyArchive" without one), or the bytes
// themselves when they are in a known format ("subtitles.unknownFormat"
// otherwise). The content is not parsed here.
Result<PickedSubtitle> pickSubtitle(std::vector<uint8_t> bytes, std::string_view video_name);

// The hash by which OpenSubtitles matches a video file: its size plus every
// 64-bit little-endian word of its first and last 64 KiB, modulo 2^64, as 16
// lower-case hex digits; "subtitles.tooSmall" below 64 KiB.
Result<std::string> movieHash(io::ReadableFile& f);

}  // namespace sumbra::subtitles
