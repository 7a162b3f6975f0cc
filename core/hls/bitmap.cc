/*
 * Turns PGS and VobSub frames into timed events holding base64 PNG pictures, and writes such
 * events as JSON. decodePGS applies a frame's segments to palettes and objects kept across the
 * frames of one call, then has decodePGSRLE paint what the frame composes, so its result depends
 * on frame order. decodeVobSub reads the track header once, runs the control sequences of each
 * unit and lets decodeVobSubField paint the two interleaved fields. Damaged input is not reported:
 * the decoders skip the broken piece and go on with what they have.
 */
#include "core/hls/bitmap.h"

#include <png.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/base/byte_reader.h"
#include "core/base/bytes_text.h"
#include "core/base/encoding.h"
#include "core/base/text.h"
#include "core/hls/codec.h"
#include "core/hls/subtitle.h"

namespace sumbra::hls {
namespace {

uint16_t be16(bytes b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// Rounds half up, so 135.616 becomes 136. The range is tested first because converting a double
// that does not fit uint8_t is undefined.
uint8_t clampColour(double v) {
  if (v <= 0) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(std::trunc(v + 0.5));
}

struct pgsComposition {
  int object = 0;
  int x = 0, y = 0;
  bool cropped = false;
  int left = 0, top = 0, right = 0, bottom = 0;
};

// scale is nanoseconds per tick: with 1000000, 1500 ticks give 1.5 s. Multiplying as doubles
// avoids integer overflow.
double frameSeconds(const Stream& s, int64_t ticks) {
  return static_cast<double>(ticks) * static_cast<double>(s.file().scale) / 1e9;
}

// The end of a frame that carries a duration, else 0.
double frameEnd(const Stream& s, const FrameView& f) {
  if (f.Duration <= 0) return 0;
  // Added as unsigned, so that extreme timestamps wrap instead of causing a signed overflow, which
  // is undefined.
  return frameSeconds(
      s, static_cast<int64_t>(static_cast<uint64_t>(f.PTS) + static_cast<uint64_t>(f.Duration)));
}

std::optional<std::string> pngBase64(const picture& p) {
  auto png = encodePNG(p);
  if (!png) return std::nullopt;
  return Base64Encode(*png);
}

void appendPNG(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  // No exception may cross libpng's C frames: its own error exit instead,
  // taken once the exception is gone.
  bool failed = false;
  try {
    out->insert(out->end(), data, data + n);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) png_error(png, "out of memory");
}

// The vector needs no flush, but a null function would make libpng use its default one, which
// takes the io pointer for a FILE.
void flushPNG(png_structp) {}

// Kept apart from any object with a destructor: libpng leaves by longjmp.
bool writePNG(const picture& p, std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // png_error comes back here with a nonzero result. png and info are not changed after setjmp, so
  // both can still be destroyed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPNG, flushPNG);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < p.height; ++y) {
    auto* row = reinterpret_cast<png_bytep>(const_cast<rgba*>(&p.pixels[size_t(y) * p.width]));
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Leaves out end when it is 0. The PNG text needs no escaping, since base64 has neither quotes nor
// backslashes.
void appendEvent(std::string& out, const BitmapEvent& e) {
  out += "{\"start\":" + jsonSeconds(e.start);
  if (e.end != 0) out += ",\"end\":" + jsonSeconds(e.end);
  out += ",\"width\":" + std::to_string(e.width) + ",\"height\":" + std::to_string(e.height) +
         ",\"images\":[";
  for (size_t i = 0; i < e.images.size(); ++i) {
    const BitmapImage& im = e.images[i];
    if (i > 0) out += ',';
    out += "{\"x\":" + std::to_string(im.x) + ",\"y\":" + std::to_string(im.y) +
           ",\"w\":" + std::to_string(im.w) + ",\"h\":" + std::to_string(im.h) + ",\"png\":\"" +
           im.png + "\"}";
  }
  out += "]}";
}

}  // namespace

std::string eventsJSON(const std::vector<BitmapEvent>& events) {
  std::string out = "{\"events\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    appendEvent(out, events[i]);
  }
  out += "]}";
  return out;
}

std::optional<std::vector<uint8_t>> encodePNG(const picture& p) {
  // writePNG hands rows of rgba to libpng as raw bytes, so the struct must have no padding.
  static_assert(sizeof(rgba) == 4);
  // The count check keeps the row pointers taken in writePNG inside pixels, a public field that
  // can disagree with width and height.
  if (p.width <= 0 || p.height <= 0 || p.pixels.size() != size_t(p.width) * size_t(p.height)) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  if (!writePNG(p, &out)) return std::nullopt;
  return out;
}

// Expects video range: luma 16 to 235, chroma centred on 128. Luma 235 gives 219 * 1.164 = 254.9,
// hence 255.
rgba ycbcr(int y, int cb, int cr, int alpha, bool bt709) {
  const double l = (y - 16) * 1.164;
  const double b = cb - 128;
  const double r = cr - 128;
  rgba c;
  if (bt709) {
    c.r = clampColour(l + 1.793 * r);
    c.g = clampColour(l - 0.213 * b - 0.533 * r);
    c.b = clampColour(l + 2.112 * b);
  } else {
    c.r = clampColour(l + 1.596 * r);
    c.g = clampColour(l - 0.392 * b - 0.813 * r);
    c.b = clampColour(l + 2.017 * b);
  }
  c.a = static_cast<uint8_t>(alpha);
  return c;
}

std::optional<picture> decodePGSRLE(const pgsObject& o, const std::array<rgba, 256>& palette) {
  if (o.width <= 0 || o.height <= 0 || int64_t(o.width) * o.height > kMaxPGSPixels) {
    return std::nullopt;
  }
  picture pic(o.width, o.height);
  ByteReader r(o.data);
  int x = 0, y = 0;
  auto put = [&](int n, uint8_t colour) {
    // A run stops at the right edge; its surplus is dropped, not carried into the next row.
    for (; n > 0 && x < pic.width; --n) pic.at(x++, y) = palette[colour];
  };
  while (!r.AtEnd() && y < pic.height) {
    uint8_t b = *r.U8();
    if (b != 0) {
      put(1, b);
      continue;
    }
    auto c = r.U8();
    if (!c) break;
    if (*c == 0) {
      x = 0;
      ++y;
      continue;
    }
    // The low six bits are the run, 0x40 adds a low byte and 0x80 a colour. So 00 86 01 is 6
    // pixels of colour 1, and 00 C1 2C 02 is 300 of colour 2.
    int run = *c & 0x3F;
    if (*c & 0x40) {
      auto lo = r.U8();
      if (!lo) break;
      run = run << 8 | *lo;
    }
    uint8_t colour = 0;
    if (*c & 0x80) {
      auto v = r.U8();
      if (!v) break;
      colour = *v;
    }
    put(run, colour);
  }
  return pic;
}

// Applies a frame's segments before drawing, so a composition may come ahead of the palette and
// objects it names. A frame gives at most one event, from its last composition.
std::vector<BitmapEvent> decodePGS(const Stream& s, const Track&,
                                   std::span<const FrameView> frames) {
  // Both maps outlive a frame, since later display sets may reuse earlier definitions. An epoch
  // start drops the objects but keeps the palettes.
  std::map<int, std::array<rgba, 256>> palettes;
  std::map<int, pgsObject> objects;
  std::vector<BitmapEvent> events;
  for (const FrameView& f : frames) {
    int canvasW = 0, canvasH = 0, paletteID = 0;
    std::vector<pgsComposition> compositions;
    bool composed = false;
    ByteReader r(f.Data);
    while (r.Remaining() >= 3) {
      const uint8_t type = *r.U8();
      const uint16_t size = *r.U16be();
      auto body = r.Bytes(size);
      if (!body) break;
      bytes p = *body;
      if (type == 0x14) {
        if (p.size() < 2) continue;
        // An existing palette is updated in place: entries not listed keep their earlier colours.
        std::array<rgba, 256>& pal = palettes.try_emplace(p[0]).first->second;
        // The height comes from a composition earlier in the same frame; without one it is 0 and
        // BT.709 is assumed. A 576-line canvas gets BT.601.
        const bool bt709 = canvasH == 0 || canvasH >= 720;
        for (size_t at = 2; at + 5 <= p.size(); at += 5) {
          // Entries are index, Y, Cr, Cb, alpha, while ycbcr takes cb first, hence at + 3 before
          // at + 2.
          pal[p[at]] = ycbcr(p[at + 1], p[at + 3], p[at + 2], p[at + 4], bt709);
        }
      } else if (type == 0x15) {
        if (p.size() < 4) continue;
        const int id = be16(p, 0);
        const uint8_t flags = p[3];
        // 0x80 marks the first fragment, which has the size and replaces an object of the same id;
        // later ones append data. 0x40 marks the last, and a one-piece object has both.
        if (flags & 0x80) {
          if (p.size() < 11) continue;
          pgsObject o;
          o.width = be16(p, 7);
          o.height = be16(p, 9);
          o.data.assign(p.begin() + 11, p.end());
          objects[id] = std::move(o);
        } else if (auto it = objects.find(id); it != objects.end()) {
          it->second.data.insert(it->second.data.end(), p.begin() + 4, p.end());
        }
        if (flags & 0x40) {
          if (auto it = objects.find(id); it != objects.end()) it->second.complete = true;
        }
      } else if (type == 0x16) {
        if (p.size() < 11) continue;
        canvasW = be16(p, 0);
        canvasH = be16(p, 2);
        // An epoch start. Objects defined earlier in this same frame would go too, so the
        // composition has to precede them.
        if (p[7] == 0x80) objects.clear();
        paletteID = p[9];
        compositions.clear();
        size_t at = 11;
        for (int n = 0; n < p[10] && at + 8 <= p.size(); ++n) {
          pgsComposition c;
          c.object = be16(p, at);
          c.cropped = (p[at + 3] & 0x80) != 0;
          c.x = be16(p, at + 4);
          c.y = be16(p, at + 6);
          at += 8;
          if (c.cropped) {
            if (at + 8 > p.size()) break;
            c.left = be16(p, at);
            c.top = be16(p, at + 2);
            c.right = c.left + be16(p, at + 4);
            c.bottom = c.top + be16(p, at + 6);
            at += 8;
          }
          compositions.push_back(c);
        }
        // Set even when no object is listed: such a display set becomes an event with no images.
        composed = true;
      }
    }
    if (!composed) continue;
    BitmapEvent e;
    e.start = frameSeconds(s, f.PTS);
    e.end = frameEnd(s, f);
    e.width = canvasW;
    e.height = canvasH;
    static const std::array<rgba, 256> transparent{};
    auto pal = palettes.find(paletteID);
    const std::array<rgba, 256>& palette = pal != palettes.end() ? pal->second : transparent;
    for (const pgsComposition& c : compositions) {
      auto o = objects.find(c.object);
      // An object still waiting for fragments is not drawn now but stays in the map for a later
      // frame.
      if (o == objects.end() || !o->second.complete) continue;
      auto pic = decodePGSRLE(o->second, palette);
      if (!pic) continue;
      if (c.cropped) {
        // The crop is clamped to the object: 35 to 45 on a width of 40 leaves 35 to 40.
        const int left = std::max(c.left, 0), top = std::max(c.top, 0);
        const int right = std::min(c.right, pic->width), bottom = std::min(c.bottom, pic->height);
        if (left >= right || top >= bottom) continue;
        picture part(right - left, bottom - top);
        for (int y = top; y < bottom; ++y) {
          for (int x = left; x < right; ++x) part.at(x - left, y - top) = pic->at(x, y);
        }
        pic = std::move(part);
      }
      auto png = pngBase64(*pic);
      if (!png) continue;
      e.images.push_back({c.x, c.y, pic->width, pic->height, std::move(*png)});
    }
    events.push_back(std::move(e));
  }
  return events;
}

// Reads key: value lines and ignores the rest. Blanks before the colon stay in the key, so "size
// :" does not match. A refused value leaves the default.
vobSubHeader parseVobSubHeader(bytes b) {
  vobSubHeader h;
  std::string_view text = AsText(b);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = ToLowerASCII(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    // Sets out just when the whole text is a positive int. from_chars does not accept a plus sign,
    // so one is removed first.
    auto decimal = [](std::string_view v, int& out) {
      v = TrimSpace(v);
      if (v.starts_with('+')) v.remove_prefix(1);
      int n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && n > 0) out = n;
    };
    if (key == "size") {
      const size_t x = value.find('x');
      if (x == std::string_view::npos) {
        decimal(value, h.width);
      } else {
        decimal(value.substr(0, x), h.width);
        decimal(value.substr(x + 1), h.height);
      }
    } else if (key == "palette") {
      size_t at = 0;
      // An unreadable item still uses up its index, so "zz, 0000ff" sets entry 1 and leaves entry
      // 0 as it was.
      for (int i = 0; i < 16 && at <= value.size(); ++i) {
        size_t comma = value.find(',', at);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = TrimSpace(value.substr(at, comma - at));
        at = comma + 1;
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v, 16);
        const bool ok = !item.empty() && ec == std::errc() && end == item.data() + item.size() &&
                        v <= 0xFFFFFFFF;
        if (ok) h.palette[i] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255};
        if (comma == value.size()) break;
      }
    }
  }
  return h;
}

// Paints every second row from firstRow, so a whole picture takes one call per field. offset is in
// bytes, p in nibbles.
void decodeVobSubField(bytes data, int offset, picture& pic, int firstRow,
                       const std::array<rgba, 4>& palette) {
  size_t p = size_t(offset) * 2;
  auto nibble = [&](size_t at) -> int {
    // Reading past the end gives 0, which completes a code cut short.
    if (at / 2 >= data.size()) return 0;
    return at % 2 == 0 ? data[at / 2] >> 4 : data[at / 2] & 0x0F;
  };
  for (int y = firstRow; y < pic.height; y += 2) {
    int x = 0;
    while (x < pic.width) {
      if (p / 2 >= data.size()) return;
      int code = nibble(p++);
      // A code has one to four nibbles, growing while its value is below 4, 0x10 and 0x40. The low
      // two bits are the colour, the rest the run: E is 3 pixels of colour 2, 0001 fills the row
      // with colour 1.
      if (code < 4) {
        code = code << 4 | nibble(p++);
        if (code < 0x10) {
          code = code << 4 | nibble(p++);
          if (code < 0x40) code = code << 4 | nibble(p++);
        }
      }
      const rgba colour = palette[code & 3];
      int run = code >> 2;
      if (run == 0) run = pic.width - x;
      for (; run > 0 && x < pic.width; --run) pic.at(x++, y) = colour;
    }
    if (p % 2 == 1) ++p;
  }
}

std::vector<BitmapEvent> decodeVobSub(const Stream& s, const Track& t,
                                      std::span<const FrameView> frames) {
  const vobSubHeader h = parseVobSubHeader(t.Private);
  std::vector<BitmapEvent> events;
  for (const FrameView& f : frames) {
    bytes unit = f.Data;
    if (unit.size() < 4) continue;
    const size_t declared = be16(unit, 0);
    if (declared >= 4 && declared <= unit.size()) unit = unit.first(declared);
    const size_t n = unit.size();
    int colourIndex[4] = {0, 0, 0, 0}, contrast[4] = {0, 0, 0, 0};
    int x1 = 0, x2 = 0, y1 = 0, y2 = 0, top = 0, bottom = 0;
    double startDelay = -1, stopDelay = -1;
    size_t off = be16(unit, 2);
    // The cap ends a walk whose sequences name each other.
    for (int seq = 0; seq < 32 && off + 4 <= n; ++seq) {
      // Delays count units of 1024 ticks at 90 kHz: 225 gives 2.56 s.
      const double delay = be16(unit, off) * 1024.0 / 90000.0;
      const size_t next = be16(unit, off + 2);
      size_t at = off + 4;
      bool more = true;
      while (more && at < n) {
        const uint8_t cmd = unit[at++];
        auto args = [&](size_t k) {
          if (at + k > n) return false;
          return true;
        };
        switch (cmd) {
          case 0x00:
          case 0x01:
            if (startDelay == -1) startDelay = delay;
            break;
          case 0x02:
            stopDelay = delay;
            break;
          case 0x03:
          case 0x04: {
            if (!args(2)) {
              more = false;
              break;
            }
            int* v = cmd == 0x03 ? colourIndex : contrast;
            const uint8_t p = unit[at], q = unit[at + 1];
            // The nibbles run from colour 3 down to colour 0: 32 10 gives v = 0, 1, 2, 3.
            v[0] = q & 0x0F;
            v[1] = q >> 4;
            v[2] = p & 0x0F;
            v[3] = p >> 4;
            at += 2;
            break;
          }
          case 0x05: {
            if (!args(6)) {
              more = false;
              break;
            }
            const uint8_t* a = &unit[at];
            x1 = a[0] << 4 | a[1] >> 4;
            x2 = (a[1] & 0x0F) << 8 | a[2];
            y1 = a[3] << 4 | a[4] >> 4;
            y2 = (a[4] & 0x0F) << 8 | a[5];
            at += 6;
            break;
          }
          case 0x06:
            if (!args(4)) {
              more = false;
              break;
            }
            top = be16(unit, at);
            bottom = be16(unit, at + 2);
            at += 4;
            break;
          default:
            more = false;
        }
      }
      if (next == off || next >= n) break;
      off = next;
    }
    // Both corners belong to the area, so 2 to 5 is 4 wide, and a unit without an area command
    // gets 1 x 1.
    const int w = x2 - x1 + 1, ht = y2 - y1 + 1;
    if (startDelay == -1 || w < 1 || w > kMaxVobSubSide || ht < 1 || ht > kMaxVobSubSide) {
      continue;
    }
    std::array<rgba, 4> palette;
    for (int k = 0; k < 4; ++k) {
      palette[k] = h.palette[colourIndex[k]];
      palette[k].a = static_cast<uint8_t>(contrast[k] * 17);
    }
    picture pic(w, ht);
    decodeVobSubField(unit, top, pic, 0, palette);
    decodeVobSubField(unit, bottom, pic, 1, palette);
    auto png = pngBase64(pic);
    if (!png) continue;
    BitmapEvent e;
    const double time = frameSeconds(s, f.PTS);
    e.start = time + startDelay;
    e.width = h.width;
    e.height = h.height;
    // A stop that is missing or not after the start gives way to the frame's own duration, which
    // may leave the end unknown.
    if (stopDelay > startDelay) {
      e.end = time + stopDelay;
    } else {
      e.end = frameEnd(s, f);
    }
    e.images.push_back({x1, y1, w, ht, std::move(*png)});
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace sumbra::hls
