// Pictures read through libjpeg-turbo and libpng: the size a JPEG or PNG
// declares, and a grid of its pixels sampled while the picture is decoded
// row by row, so that no more than one row (and the sampled points) is ever
// held. The codecs keep their own limits on dimensions; a picture they
// refuse is an error. Other formats are an error too.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/result.h"

namespace sumbra::picture {

struct Size {
  int width = 0;
  int height = 0;
};

// 8-bit red, green and blue; a 16-bit channel gives its upper byte, grey and
// palette pictures are read as RGB, alpha is dropped.
struct RGB {
  uint8_t r = 0, g = 0, b = 0;
};

// The most pixels a decoded picture may have, well above any cover, photo
// or poster: a header that declares more is refused before any pixel is
// decoded, whatever few bytes follow it.
inline constexpr int64_t kMaxPixels = 50'000'000;

// Whether the bytes begin as a JPEG or a PNG, the formats read here.
bool Known(std::span<const uint8_t> bytes);

// The size from the picture's header, without decoding its pixels.
Result<Size> Dimensions(std::span<const uint8_t> bytes);

// The picture's size and, when it is at least n pixels in both directions,
// n × n samples, row by row: row i and column j (0 to n-1) are the pixel at
// x = (j × width) / n and y = (i × height) / n. A smaller picture gives its
// size and no samples. A picture above kMaxPixels is an error.
struct Grid {
  Size size;
  std::vector<RGB> samples;
};
Result<Grid> SampleGrid(std::span<const uint8_t> bytes, int n);

}  // namespace sumbra::picture
