#include "core/picture/picture.h"

// The codecs' C interfaces report errors by longjmp: every object with a
// destructor is made before the setjmp of the function that decodes, so
// that a jump never passes over one.
#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace sumbra::picture {

namespace {

// What libjpeg may allocate beyond the row: a progressive picture keeps its
// coefficients, and no cover or photo needs more than this.
constexpr long kJPEGMemory = 256L << 20;

bool isJPEG(std::span<const uint8_t> b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}
bool isPNG(std::span<const uint8_t> b) { return b.size() >= 8 && png_sig_cmp(b.data(), 0, 8) == 0; }

// The refusal of a size above the budget, "" within it.
std::string overBudget(const Size& s) {
  if (static_cast<int64_t>(s.width) * s.height <= kMaxPixels) return "";
  return "image trop grande (" + std::to_string(s.width) + " × " + std::to_string(s.height) + ")";
}

// The rows a grid of n samples reads: (i × height) / n, rising strictly
// since height ≥ n.
int sampledRow(int i, int height, int n) {
  return static_cast<int>(static_cast<int64_t>(i) * height / n);
}
int sampledColumn(int j, int width, int n) {
  return static_cast<int>(static_cast<int64_t>(j) * width / n);
}

struct jpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onJPEGError(j_common_ptr c) {
  auto* f = reinterpret_cast<jpegFailure*>(c->err);
  (*c->err->format_message)(c, f->message);
  std::longjmp(f->jump, 1);
}
// Warnings (a cut picture, extra bytes) are not printed.
void onJPEGOutput(j_common_ptr) {}

// Owns nothing with a destructor: what outlives a jump is the caller's.
bool decodeJPEG(std::span<const uint8_t> bytes, int n, Grid& grid, std::vector<uint8_t>& row,
                std::string& error) {
  jpeg_decompress_struct cinfo;
  jpegFailure failure;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = onJPEGError;
  failure.mgr.output_message = onJPEGOutput;
  failure.message[0] = '\0';
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&cinfo);
    error = failure.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kJPEGMemory;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  (void)jpeg_read_header(&cinfo, TRUE);
  grid.size = {static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height)};
  if (n <= 0 || grid.size.width < n || grid.size.height < n) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (error = overBudget(grid.size); !error.empty()) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // Adobe's CMYK pictures store their inks inverted.
  const bool inverted = cinfo.saw_Adobe_marker;
  (void)jpeg_start_decompress(&cinfo);
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  const int comps = cinfo.output_components;
  row.resize(static_cast<size_t>(width) * comps);
  grid.samples.resize(static_cast<size_t>(n) * n);
  int i = 0;
  while (i < n && cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    JSAMPROW p = row.data();
    if (jpeg_read_scanlines(&cinfo, &p, 1) != 1) break;
    if (sampledRow(i, height, n) != y) continue;
    for (int j = 0; j < n; ++j) {
      const uint8_t* px = row.data() + static_cast<size_t>(sampledColumn(j, width, n)) * comps;
      RGB& s = grid.samples[static_cast<size_t>(i) * n + j];
      if (cmyk) {
        auto ink = [&](int c) { return inverted ? px[c] : 255 - px[c]; };
        const int k = ink(3);
        s = {static_cast<uint8_t>(ink(0) * k / 255), static_cast<uint8_t>(ink(1) * k / 255),
             static_cast<uint8_t>(ink(2) * k / 255)};
      } else {
        s = {px[0], px[1], px[2]};
      }
    }
    ++i;
  }
  jpeg_destroy_decompress(&cinfo);
  if (i < n) {
    error = "image tronquée";
    return false;
  }
  return true;
}

Result<Grid> readJPEG(std::span<const uint8_t> bytes, int n) {
  Grid grid;
  std::vector<uint8_t> row;
  std::string error;
  if (!decodeJPEG(bytes, n, grid, row, error)) return Error::Plain("jpeg: " + error);
  return grid;
}

struct pngSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
  char message[200];
};

void onPNGRead(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<pngSource*>(png_get_io_ptr(png));
  if (n > s->size - s->pos) png_error(png, "données tronquées");
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
}

void onPNGError(png_structp png, png_const_charp message) {
  auto* s = static_cast<pngSource*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", message);
  png_longjmp(png, 1);
}
void onPNGWarning(png_structp, png_const_charp) {}

// As decodeJPEG; `kept` gets the sampled rows, which an interlaced picture
// fills in passes.
bool decodePNG(std::span<const uint8_t> bytes, int n, Grid& grid, std::vector<uint8_t>& scratch,
               std::vector<uint8_t>& kept, std::string& error) {
  pngSource src{bytes.data(), bytes.size(), 0, {0}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, onPNGError, onPNGWarning);
  if (png == nullptr) {
    error = "initialisation impossible";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    error = "initialisation impossible";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = src.message;
    return false;
  }
  png_set_read_fn(png, &src, onPNGRead);
  png_read_info(png, info);
  grid.size = {static_cast<int>(png_get_image_width(png, info)),
               static_cast<int>(png_get_image_height(png, info))};
  if (n <= 0 || grid.size.width < n || grid.size.height < n) {
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  if (error = overBudget(grid.size); !error.empty()) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_expand(png);
  png_set_strip_16(png);  // keeps the upper byte
  png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const int width = grid.size.width;
  const int height = grid.size.height;
  scratch.resize(rowBytes);
  kept.resize(rowBytes * static_cast<size_t>(n));
  for (int pass = 0; pass < passes; ++pass) {
    int i = 0;
    for (int y = 0; y < height; ++y) {
      bool sampled = i < n && sampledRow(i, height, n) == y;
      png_read_row(png, sampled ? kept.data() + rowBytes * static_cast<size_t>(i) : scratch.data(),
                   nullptr);
      if (sampled) ++i;
      // The last pass needs no row after the last sampled one.
      if (i == n && pass == passes - 1) break;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  grid.samples.resize(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const uint8_t* px = kept.data() + rowBytes * static_cast<size_t>(i) +
                          static_cast<size_t>(sampledColumn(j, width, n)) * 3;
      grid.samples[static_cast<size_t>(i) * n + j] = {px[0], px[1], px[2]};
    }
  }
  return true;
}

Result<Grid> readPNG(std::span<const uint8_t> bytes, int n) {
  Grid grid;
  std::vector<uint8_t> scratch, kept;
  std::string error;
  if (!decodePNG(bytes, n, grid, scratch, kept, error)) return Error::Plain("png: " + error);
  return grid;
}

}  // namespace

bool Known(std::span<const uint8_t> bytes) { return isJPEG(bytes) || isPNG(bytes); }

Result<Size> Dimensions(std::span<const uint8_t> bytes) {
  Result<Grid> g = isJPEG(bytes)  ? readJPEG(bytes, 0)
                   : isPNG(bytes) ? readPNG(bytes, 0)
                                  : Result<Grid>(Error::Plain("image: format non lu"));
  if (!g) return g.error();
  return g->size;
}

Result<Grid> SampleGrid(std::span<const uint8_t> bytes, int n) {
  if (isJPEG(bytes)) return readJPEG(bytes, n);
  if (isPNG(bytes)) return readPNG(bytes, n);
  return Error::Plain("image: format non lu");
}

}  // namespace sumbra::picture
