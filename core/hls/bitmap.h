// Bitmap subtitles (PGS and VobSub) decoded into positioned PNG pictures
// with their display times, for clients that draw them over the video.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hls/ebml.h"
#include "core/hls/stream.h"

namespace sumbra::hls {

struct rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const rgba&) const = default;
};

// A non-premultiplied RGBA picture, row by row.
struct picture {
  int width = 0;
  int height = 0;
  std::vector<rgba> pixels;
  picture() = default;
  picture(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h)) {}
  rgba& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

struct BitmapImage {
  int x = 0, y = 0, w = 0, h = 0;
  std::string png;  // base64 with padding
};

struct BitmapEvent {
  double start = 0;
  double end = 0;  // 0: the stream gives no end
  int width = 0, height = 0;
  std::vector<BitmapImage> images;
};

// The JSON of a list of events: {"events":[…]}.
std::string eventsJSON(const std::vector<BitmapEvent>& events);

struct pgsObject {
  int width = 0, height = 0;
  std::vector<uint8_t> data;
  bool complete = false;
};

// The largest PGS object decoded (4096 x 2160) and VobSub area side.
inline constexpr int64_t kMaxPGSPixels = 0x870000;
inline constexpr int kMaxVobSubSide = 4096;

rgba ycbcr(int y, int cb, int cr, int alpha, bool bt709);
std::optional<picture> decodePGSRLE(const pgsObject& o, const std::array<rgba, 256>& palette);
std::vector<BitmapEvent> decodePGS(const Stream& s, const Track& t,
                                   std::span<const FrameView> frames);

struct vobSubHeader {
  int width = 720, height = 576;
  std::array<rgba, 16> palette{};
};
vobSubHeader parseVobSubHeader(bytes b);
void decodeVobSubField(bytes data, int offset, picture& pic, int firstRow,
                       const std::array<rgba, 4>& palette);
std::vector<BitmapEvent> decodeVobSub(const Stream& s, const Track& t,
                                      std::span<const FrameView> frames);

// PNG at the fastest compression, or none when encoding fails.
std::optional<std::vector<uint8_t>> encodePNG(const picture& p);

}  // namespace sumbra::hls
