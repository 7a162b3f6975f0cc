// Frames made by a test, seen as a segment read sees its own.
#pragma once

#include <vector>

#include "core/hls/media.h"

namespace sumbra::hls {

// Views of `frames`, valid as long as they are (a temporary's, to the end
// of the statement that made it).
inline std::vector<FrameView> views(const std::vector<Frame>& frames) {
  std::vector<FrameView> out;
  out.reserve(frames.size());
  for (const Frame& f : frames) out.push_back({f, f.Data});
  return out;
}

}  // namespace sumbra::hls
