// Single-file albums described by a CUE sheet: which sheets of a folder cut
// an audio or raw CD image into tracks, and the virtual tracks
// ("<image>#<number>") that the scan indexes in place of the image.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cue/sheet.h"
#include "features/library/library.h"

namespace sumbra::cue {

// Raw CD images: 16-bit stereo samples at 44100 Hz without a header.
inline constexpr std::array<std::string_view, 3> rawImageExtensions = {"bin", "img", "raw"};

// The length in frames of an audio image of that duration: rounded up to a
// whole frame, plus one, so that the last track reaches the image's very end
// whatever the rounding of the duration.
int64_t audioImageFrames(int64_t duration_ms);

// A sheet with the one image that it cuts into tracks.
struct cueImage {
  cueSheet Sheet;
  std::string Image;  // full path
  bool Raw = false;   // a raw CD image rather than an audio file

  // The virtual tracks of the sheet's first file for an image of that many
  // frames: its AUDIO tracks with an INDEX 01, each ending where the next
  // one starts (the last at the image's end); a track that would not last a
  // frame is left out.
  std::vector<Track> tracks(int64_t length_frames) const;
};

}  // namespace sumbra::cue
