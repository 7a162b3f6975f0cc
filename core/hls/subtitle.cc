#include "core/hls/subtitle.h"

namespace sumbra::hls {

std::string webVTT(const Stream&, const Track&, const std::vector<Frame>&) {
  return std::string(kVTTHeader);
}

// Bitmap subtitles are not offered yet.
Result<std::string> bitmapIndex(const Stream&) { return errNoResource(); }

Result<std::string> bitmapEvents(const Stream&, const Track&, const std::vector<Frame>&) {
  return errNoResource();
}

}  // namespace sumbra::hls
