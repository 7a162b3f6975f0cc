// Pictures made by tests with the same libraries that read them, so that no
// binary is committed: a JPEG (RGB or CMYK) and a PNG of any colour type, bit
// depth and interlacing, from a function giving each pixel.
#pragma once

#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/picture/picture.h"

namespace sumbra::picture::testing {

using Paint = std::function<RGB(int x, int y)>;

inline std::string MakeJPEG(int width, int height, const Paint& paint, bool cmyk = false,
                            int quality = 95) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = cmyk ? 4 : 3;
  c.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * c.input_components);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      RGB p = paint(x, y);
      uint8_t* px = &row[static_cast<size_t>(x) * c.input_components];
      if (cmyk) {
        // Plain inks, no black: C = 255 - R and so on (libjpeg writes an
        // Adobe marker, so they are stored inverted, as readers expect).
        px[0] = p.r;
        px[1] = p.g;
        px[2] = p.b;
        px[3] = 255;
      } else {
        px[0] = p.r;
        px[1] = p.g;
        px[2] = p.b;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

// `colorType` is one of PNG_COLOR_TYPE_*; a palette picture gets a palette of
// the colours painted (at most 256).
inline std::string MakePNG(int width, int height, const Paint& paint,
                           int colorType = PNG_COLOR_TYPE_RGB, int bitDepth = 8,
                           bool interlaced = false) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
               bitDepth, colorType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  auto index = [&](RGB p) {
    for (size_t i = 0; i < palette.size(); ++i) {
      if (palette[i].red == p.r && palette[i].green == p.g && palette[i].blue == p.b) return i;
    }
    palette.push_back({p.r, p.g, p.b});
    return palette.size() - 1;
  };
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) index(paint(x, y));
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  png_write_info(png, info);
  const bool grey = (colorType & PNG_COLOR_MASK_COLOR) == 0;
  const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
  const int channels = colorType == PNG_COLOR_TYPE_PALETTE ? 1 : (grey ? 1 : 3) + (alpha ? 1 : 0);
  const int bytesPer = bitDepth == 16 ? 2 : 1;
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    auto& row = rows[static_cast<size_t>(y)];
    row.assign(static_cast<size_t>(width) * channels * bytesPer, 0);
    size_t at = 0;
    auto put = [&](uint8_t v) {
      row[at++] = v;
      if (bytesPer == 2) row[at++] = static_cast<uint8_t>(255 - v);  // a low byte that differs
    };
    for (int x = 0; x < width; ++x) {
      RGB p = paint(x, y);
      if (colorType == PNG_COLOR_TYPE_PALETTE) {
        row[at++] = static_cast<uint8_t>(index(p));
        continue;
      }
      if (grey) {
        put(p.r);
      } else {
        put(p.r);
        put(p.g);
        put(p.b);
      }
      if (alpha) put(128);
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace sumbra::picture::testing
