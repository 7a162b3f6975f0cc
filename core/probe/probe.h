// What a video container says about its content, read from its headers
// without decoding any media: playing time, picture size and the codecs of
// the first video and audio tracks (Matroska/WebM, MP4/QuickTime, AVI), and
// the cover picture attached to a Matroska file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace sumbra::probe {

struct Info {
  int64_t Duration = 0;  // nanoseconds; 0 when the container does not give it
  int Width = 0;         // pixels of the first video track
  int Height = 0;
  std::string VideoCodec;  // short lower-case name ("h264", "vp9", "xvid", …)
  std::string AudioCodec;  // short lower-case name ("aac", "opus", …)
  std::string Title;       // a Matroska segment's title; empty for MP4 and AVI
};

// Probes the file at path, choosing the reader by its extension. Both callers
// ignore the Info whenever an error comes back.
Result<Info> File(const std::string& path);

// The "probe.unsupported" error: the extension names no supported container.
const Error& ErrUnsupported();

struct Cover {
  std::vector<uint8_t> data;
  std::string mime;  // lower-cased
};

// The attached picture of a Matroska file that looks most like its cover.
Result<Cover> MatroskaCover(const std::string& path);

}  // namespace sumbra::probe
