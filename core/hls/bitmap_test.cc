// Bitmap subtitles: PGS display sets and VobSub units written by the tests
// themselves, decoded to PNG pictures that libpng reads back.
#include "core/hls/bitmap.h"

#include <gtest/gtest.h>
#include <png.h>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/hls/frames_testutil.h"
#include "core/hls/playlist.h"
#include "core/hls/subtitle.h"
#include "tests/support/testutil.h"

namespace sumbra::hls {
namespace {

using Buf = std::vector<uint8_t>;

void put16(Buf& b, int v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

Buf segment(uint8_t type, const Buf& body) {
  Buf out{type};
  put16(out, int(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// cw and ch are sizes, which decodePGS turns into exclusive edges; the crop is written just when
// cropped is set.
struct comp {
  int object, x, y;
  bool cropped = false;
  int cx = 0, cy = 0, cw = 0, ch = 0;
};

// Builds a composition segment. decodePGS finds the state at byte 7 of the body, the palette at 9
// and the object count at 10, so the filler bytes between them must stay in place.
Buf pcs(int w, int h, uint8_t state, int palette, const std::vector<comp>& objects) {
  Buf b;
  put16(b, w);
  put16(b, h);
  b.push_back(0x10);
  put16(b, 0);  // composition number
  b.push_back(state);
  b.push_back(0);  // palette update
  b.push_back(uint8_t(palette));
  b.push_back(uint8_t(objects.size()));
  for (const comp& c : objects) {
    put16(b, c.object);
    b.push_back(0);
    b.push_back(c.cropped ? 0x80 : 0);
    put16(b, c.x);
    put16(b, c.y);
    if (c.cropped) {
      put16(b, c.cx);
      put16(b, c.cy);
      put16(b, c.cw);
      put16(b, c.ch);
    }
  }
  return segment(0x16, b);
}

// Each entry is index, Y, Cr, Cb, alpha, with Cr before Cb, unlike the argument order of ycbcr.
Buf pds(int id, const std::vector<std::array<int, 5>>& entries) {
  Buf b{uint8_t(id), 0};
  for (auto e : entries) {
    for (int v : e) b.push_back(uint8_t(v));
  }
  return segment(0x14, b);
}

// A w x h picture whose row y is colour 1 for its first y + 1 pixels and
// colour 2 for the rest, run-length coded.
Buf rle(int w, int h) {
  Buf b;
  for (int y = 0; y < h; ++y) {
    int ones = std::min(y + 1, w);
    // 0xC0 sets both the colour flag and the 14-bit length flag, so even a run of 1 uses the long
    // form: 00 C0 01 01.
    b.insert(b.end(), {0, uint8_t(0xC0 | (ones >> 8)), uint8_t(ones), 1});
    if (w > ones) b.insert(b.end(), {0, uint8_t(0xC0 | ((w - ones) >> 8)), uint8_t(w - ones), 2});
    b.insert(b.end(), {0, 0});
  }
  return b;
}

// The object in `parts` fragments.
std::vector<Buf> ods(int id, int w, int h, int parts) {
  // The cuts ignore row and run borders, so a run can be split between two fragments and decodes
  // properly just after they are joined.
  Buf data = rle(w, h);
  std::vector<Buf> out;
  // Rounded up so that the fragments hold all the data: 40 x 10 codes to 100 bytes, which three
  // fragments carry as 34, 34 and 32.
  size_t per = (data.size() + parts - 1) / parts;
  for (int i = 0; i < parts; ++i) {
    Buf b;
    put16(b, id);
    b.push_back(0);
    uint8_t flags = (i == 0 ? 0x80 : 0) | (i == parts - 1 ? 0x40 : 0);
    b.push_back(flags);
    if (i == 0) {
      size_t n = data.size() + 4;
      b.insert(b.end(), {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      put16(b, w);
      put16(b, h);
    }
    // Clamped at both ends, so with more parts than needed the later fragments are empty instead
    // of reading past the data.
    size_t from = std::min(data.size(), i * per), to = std::min(data.size(), (i + 1) * per);
    b.insert(b.end(), data.begin() + from, data.begin() + to);
    out.push_back(segment(0x15, b));
  }
  return out;
}

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The default duration of -1 stands for a frame without one: frameEnd then gives 0.
Frame frame(int64_t ms, Buf data, int64_t duration = -1) {
  Frame f;
  f.Track = 6;
  f.PTS = ms;
  f.Duration = duration;
  f.Data = std::move(data);
  return f;
}

// A scale of 1000000 ns makes one tick a millisecond, so the times passed to frame come out as
// thousandths of a second.
std::shared_ptr<Stream> stream() {
  File f;
  f.scale = 1000000;
  f.cues = {{0, 0}};
  return newStream(f);
}

// The pixels of a PNG, through libpng.
picture readPNG(const std::string& b64) {
  auto bytes = Base64Decode(b64);
  EXPECT_TRUE(bytes);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  picture p;
  // If the text is not base64 or not a PNG, the result is a 0 x 0 picture, so a test should check
  // the size before it calls at.
  if (!bytes || !png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return p;
  image.format = PNG_FORMAT_RGBA;
  p = picture(int(image.width), int(image.height));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr));
  return p;
}

const rgba kWhite{255, 255, 255, 255};

TEST(PGS, Colours) {
  struct Case {
    int y, cb, cr, a;
    bool bt709;
    rgba want;
  };
  const Case cases[] = {
      {235, 128, 128, 255, true, kWhite},
      {235, 128, 128, 255, false, kWhite},
      {16, 128, 128, 7, true, {0, 0, 0, 7}},
      {0, 0, 0, 0, false, {0, 136, 0, 0}},  // green 135.616 rounds up
      {81, 90, 240, 255, false, {254, 0, 0, 255}},
      {63, 102, 240, 128, true, {255, 1, 0, 128}},  // red 255.5, green 0.55, blue -0.2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ycbcr(c.y, c.cb, c.cr, c.a, c.bt709), c.want) << c.y << " " << c.cb << " " << c.cr;
  }
}

TEST(PGS, RunLengths) {
  std::array<rgba, 256> pal{};
  pal[1] = kWhite;
  pal[2] = {255, 0, 0, 255};
  pgsObject o;
  o.width = 4;
  o.height = 3;
  o.complete = true;
  // Row 0: a run of 6 cut at the edge; row 1: one pixel, then an early end
  // of line; row 2: short runs and plain pixels.
  o.data = {0, 0x86, 1, 0, 0, 2, 0, 0, 0, 0x82, 1, 2, 0, 0};
  // 0x86 asks for 6 pixels of colour 1 in a row of 4: the surplus two must not appear in row 1,
  // which starts with colour 2.
  auto p = decodePGSRLE(o, pal);
  ASSERT_TRUE(p);
  const rgba none{};
  EXPECT_EQ(p->pixels, (std::vector<rgba>{kWhite, kWhite, kWhite, kWhite, pal[2], none, none, none,
                                          kWhite, kWhite, pal[2], none}));
  // The limit is on the area: 4096 x 2160 is exactly kMaxPGSPixels, one row more is refused, and a
  // single row of 8847360 pixels passes.
  for (auto [w, h, ok] : {std::tuple{4096, 2160, true},
                          {4096, 2161, false},
                          {0, 5, false},
                          {5, 0, false},
                          {8847360, 1, true}}) {
    o.width = w;
    o.height = h;
    o.data = {};
    EXPECT_EQ(decodePGSRLE(o, pal).has_value(), ok) << w << "x" << h;
  }
}

// The frames go through one decodePGS call because the cases build on each other: objects and
// palettes from one display set are reused by later ones, the objects until an epoch start.
TEST(PGS, DisplaySets) {
  auto s = stream();
  Track t;
  t.Number = 6;
  t.CodecID = "S_HDMV/PGS";
  // Object 0 is 40 x 10 and needs all three fragments; object 1 is 8 x 4 and whole in one.
  std::vector<Buf> three = ods(0, 40, 10, 3);
  std::vector<Buf> one = ods(1, 8, 4, 1);
  const auto white = std::array<int, 5>{1, 235, 128, 128, 255};
  const auto red = std::array<int, 5>{2, 81, 240, 90, 255};
  std::vector<Frame> frames = {
      // 1 s: a palette, object 0 in three fragments (two here), object 1
      // whole: only object 1 is shown.
      frame(1000,
            cat({pcs(1920, 1080, 0x80, 0, {{0, 10, 20}, {1, 100, 200}}), pds(0, {white, red}),
                 three[0], three[1], one[0], segment(0x80, {})}),
            500),
      // 2 s: the last fragment; an acquisition point keeps the objects.
      frame(2000, cat({pcs(1920, 1080, 0x40, 0, {{0, 10, 20}, {1, 100, 200}}), three[2]})),
      // 3 s: a clearing display set.
      frame(3000, cat({pcs(1920, 1080, 0x00, 0, {}), segment(0x80, {})})),
      // 4 s: crops: outside the object, then overlapping it.
      frame(4000, cat({pcs(1920, 1080, 0x00, 0,
                           {{0, 5, 6, true, 50, 0, 10, 10}, {0, 7, 8, true, 35, 8, 10, 10}})})),
      // 5 s: an epoch start forgets the objects.
      frame(5000, cat({pcs(1920, 1080, 0x80, 0, {{0, 10, 20}})})),
      // No composition: no event.
      frame(6000, cat({pds(0, {white})})),
      // A segment running past the frame ends its walk.
      frame(7000, Buf{0x16, 0x00, 0x40, 1, 2}),
      // The last fragment of an object whose first one never came.
      frame(8000, cat({pcs(1920, 1080, 0x00, 0, {{5, 0, 0}}),
                       segment(0x15, {0, 5, 0, 0x40, 0, 0x81, 1, 0, 0})})),
  };
  std::vector<BitmapEvent> events = decodePGS(*s, t, views(frames));
  // Eight frames give six events: those at 6 s and 7 s have no readable composition, so the event
  // at 8 s has index 5.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[5].start, 8);
  EXPECT_TRUE(events[5].images.empty());
  EXPECT_EQ(events[0].start, 1);
  EXPECT_EQ(events[0].end, 1.5);
  EXPECT_EQ(events[0].width, 1920);
  EXPECT_EQ(events[0].height, 1080);
  ASSERT_EQ(events[0].images.size(), 1u);
  EXPECT_EQ(events[0].images[0].x, 100);
  EXPECT_EQ(events[0].images[0].y, 200);
  picture small = readPNG(events[0].images[0].png);
  ASSERT_EQ(small.width, 8);
  ASSERT_EQ(small.height, 4);
  const rgba redColour = ycbcr(81, 90, 240, 255, true);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(small.at(x, y), x <= y ? kWhite : redColour) << x << y;
  }
  EXPECT_EQ(events[1].start, 2);
  EXPECT_EQ(events[1].end, 0);
  ASSERT_EQ(events[1].images.size(), 2u);
  EXPECT_EQ(events[1].images[0].w, 40);
  picture big = readPNG(events[1].images[0].png);
  ASSERT_EQ(big.height, 10);
  // Row 9 has ten white pixels, 0 to 9, so the colour changes between x 9 and 10.
  EXPECT_EQ(big.at(9, 9), kWhite);
  EXPECT_EQ(big.at(10, 9), redColour);
  EXPECT_TRUE(events[2].images.empty());
  // The first crop starts at 50, beyond the width of 40, and is dropped. The second spans 35 to 45
  // and 8 to 18, which the object cuts to 35 to 40 and 8 to 10: 5 x 2.
  ASSERT_EQ(events[3].images.size(), 1u);
  EXPECT_EQ(events[3].images[0].x, 7);
  EXPECT_EQ(events[3].images[0].w, 5);
  EXPECT_EQ(events[3].images[0].h, 2);
  picture part = readPNG(events[3].images[0].png);
  // This is pixel (35, 8) of the object, past the nine white ones of row 8.
  EXPECT_EQ(part.at(0, 0), redColour);
  EXPECT_TRUE(events[4].images.empty());

  // BT.601 below 720 lines; JSON without a trailing ".0".
  std::vector<BitmapEvent> sd = decodePGS(
      *s, t,
      views({frame(1000, cat({pcs(720, 576, 0x80, 0, {{1, 0, 0}}), pds(0, {red}), one[0]}))}));
  ASSERT_EQ(sd.size(), 1u);
  EXPECT_EQ(readPNG(sd[0].images[0].png).at(7, 0), ycbcr(81, 90, 240, 255, false));
  std::string json = eventsJSON(events);
  EXPECT_EQ(json.find(".0,"), std::string::npos);
  EXPECT_TRUE(json.starts_with(R"({"events":[{"start":1,"end":1.5,"width":1920,"height":1080,)"
                               R"("images":[{"x":100,"y":200,"w":8,"h":4,"png":")"))
      << json.substr(0, 200);
  // The end is left out, not written as 0, when the frame has no duration.
  EXPECT_NE(json.find(R"({"start":3,"width":1920,"height":1080,"images":[]})"), std::string::npos);
  EXPECT_EQ(eventsJSON({}), R"({"events":[]})");
}

// A value that is refused must leave the default in place and not disturb its neighbour: in "640 x
// 0" the width is taken and the height stays 576.
TEST(VobSub, Header) {
  struct Case {
    const char* text;
    int w, h;
    rgba first, second;
  };
  const rgba none{};
  const Case cases[] = {
      {"", 720, 576, none, none},
      {"# VobSub index\nsize: 1920x1080\npalette: ff0000, 00FF00\n",
       1920,
       1080,
       {255, 0, 0, 255},
       {0, 255, 0, 255}},
      {"size : 1x1\n", 720, 576, none, none},  // not the key "size"
      {"  SIZE:  640 x 0  \r\npalette: zz, 0000ff", 640, 576, none, {0, 0, 255, 255}},
      {"size: x480\npalette:123456789", 720, 480, none, none},  // beyond 32 bits
      {"size: +640x0480\npalette: 0000ff0000 ,-1", 640, 480, {255, 0, 0, 255}, none},
      {"size: 1920\n\npalette: , 0xff", 1920, 576, none, none},
  };
  for (const Case& c : cases) {
    std::string_view text = c.text;
    vobSubHeader h =
        parseVobSubHeader(bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(h.width, c.w) << c.text;
    EXPECT_EQ(h.height, c.h) << c.text;
    EXPECT_EQ(h.palette[0], c.first) << c.text;
    EXPECT_EQ(h.palette[1], c.second) << c.text;
  }
}

// A subpicture unit: pixel data, then two control sequences (delay 0 with
// the given commands, delay 225 with a stop when asked).
Buf unit(const Buf& commands, bool stop) {
  // The top field's nibbles 0, 0, 0, 1 are a code with run 0, which fills the row with colour 1.
  Buf pixels = {0x00, 0x01, 0x00, 0x02, 0x00, 0x0E};  // top: fill 1; bottom: fill 2, then 3
  Buf out = {0, 0, 0, 0};
  out.insert(out.end(), pixels.begin(), pixels.end());
  const int first = int(out.size());
  // The first sequence takes 4 bytes of delay and link, its commands and the closing 0xFF.
  const int second = first + 4 + int(commands.size()) + 1;
  put16(out, 0);
  // A sequence that names itself is the last, so without a stop the walk ends there.
  put16(out, stop ? second : first);
  out.insert(out.end(), commands.begin(), commands.end());
  out.push_back(0xFF);
  if (stop) {
    put16(out, 225);
    put16(out, second);
    out.push_back(0x02);
    out.push_back(0xFF);
  }
  out[0] = uint8_t(out.size() >> 8);
  out[1] = uint8_t(out.size());
  out[2] = uint8_t(first >> 8);
  out[3] = uint8_t(first);
  return out;
}

Buf resized(Buf b, int size) {
  b[0] = uint8_t(size >> 8);
  b[1] = uint8_t(size);
  return b;
}

TEST(VobSub, Units) {
  auto s = stream();
  Track t;
  t.CodecID = "S_VOBSUB";
  std::string header = "size: 720x480\npalette: 000000, ff0000, 00ff00, 0000ff\n";
  t.Private.assign(header.begin(), header.end());
  // Colours 0..3 from palette entries 0..3, contrast 15, 0, 15, 15;
  // area (2, 3) to (5, 4), fields at bytes 4 and 6.
  const Buf full = {0x01, 0x03, 0x32, 0x10, 0x04, 0xFF, 0x0F, 0x05, 0x00, 0x20,
                    0x05, 0x00, 0x30, 0x04, 0x06, 0x00, 0x04, 0x00, 0x06};
  struct Case {
    const char* name;
    Buf data;
    int64_t duration;
    size_t events;
    double end;
    int w, h;
  };
  // The frame starts at 10 s, so the stop at 2.56 s gives 12.56, and a duration of 1500 ticks
  // gives 11.5. With the commands of full the second sequence begins at 10 + 4 + 19 + 1 = 34, so a
  // declared size of 34 removes precisely the stop.
  const Case cases[] = {
      {"start and stop", unit(full, true), -1, 1, 12.56, 4, 2},
      {"no stop", unit(full, false), -1, 1, 0, 4, 2},
      {"no stop, a block duration", unit(full, false), 1500, 1, 11.5, 4, 2},
      {"no start", unit(Buf(full.begin() + 1, full.end()), true), -1, 0, 0, 0, 0},
      {"no area", unit({0x01, 0x04, 0xFF, 0xFF}, false), -1, 1, 0, 1, 1},
      {"x2 before x1", unit({0x01, 0x05, 0x00, 0x50, 0x02, 0x00, 0x00, 0x00}, false), -1, 0, 0, 0,
       0},
      {"arguments past the end", unit({0x01, 0x05, 0x00}, false), -1, 1, 0, 1, 1},
      {"too short", Buf{0, 3, 0}, -1, 0, 0, 0, 0},
      {"declared size beyond the data", resized(unit(full, true), 0xFFFF), -1, 1, 12.56, 4, 2},
      {"declared size cuts the stop", resized(unit(full, true), 34), -1, 1, 0, 4, 2},
      // Two sequences naming each other: the walk ends after 32.
      {"sequences in a loop",
       Buf{0, 22, 0, 10, 0, 1, 0, 2, 0, 0xE, 0, 0, 0, 16, 0x01, 0xFF, 0, 225, 0, 10, 0x02, 0xFF},
       -1, 1, 12.56, 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<BitmapEvent> events =
        decodeVobSub(*s, t, views({frame(10000, c.data, c.duration)}));
    ASSERT_EQ(events.size(), c.events) << c.name;
    if (c.events == 0) continue;
    const BitmapEvent& e = events[0];
    EXPECT_EQ(e.start, 10) << c.name;
    EXPECT_DOUBLE_EQ(e.end, c.end) << c.name;
    EXPECT_EQ(e.width, 720);
    EXPECT_EQ(e.height, 480);
    ASSERT_EQ(e.images.size(), 1u);
    EXPECT_EQ(e.images[0].w, c.w) << c.name;
    EXPECT_EQ(e.images[0].h, c.h) << c.name;
    picture p = readPNG(e.images[0].png);
    ASSERT_EQ(p.width, c.w);
    // A width of 4 tells the units with the full area from those that fell back to 1 x 1 at (0,
    // 0).
    if (c.w == 4) {
      EXPECT_EQ(e.images[0].x, 2);
      EXPECT_EQ(e.images[0].y, 3);
      // Top row: colour 1 (palette entry 1, contrast 0: transparent red);
      // bottom row: colour 2 filled (green, opaque).
      for (int x = 0; x < 4; ++x) {
        // The contrast bytes FF 0F give colours 0 to 3 the values 15, 0, 15, 15. The red stays
        // although alpha is 0, as the pixels are not premultiplied.
        EXPECT_EQ(p.at(x, 0), (rgba{255, 0, 0, 0})) << x;
        EXPECT_EQ(p.at(x, 1), (rgba{0, 255, 0, 255})) << x;
      }
    } else {
      EXPECT_EQ(e.images[0].x, 0);
      EXPECT_EQ(e.images[0].y, 0);
    }
  }
}

// Every prefix of a display set and of a subpicture unit decodes to what
// arrived so far, never past the end.
TEST(BitmapTruncation, EveryPrefix) {
  auto s = stream();
  Track t;
  t.Number = 6;
  std::vector<Buf> fragments = ods(0, 40, 10, 3);
  const Buf head =
      cat({pcs(1920, 1080, 0x80, 0, {{0, 10, 20}}), pds(0, {{1, 235, 128, 128, 255}})});
  const Buf full = cat({head, fragments[0], fragments[1], fragments[2], segment(0x80, {})});
  const size_t complete = full.size() - 3;  // the last fragment's end
  for (size_t n = 0; n <= full.size(); ++n) {
    std::vector<BitmapEvent> events =
        decodePGS(*s, t, views({frame(1000, Buf(full.begin(), full.begin() + n))}));
    // An event needs the whole composition segment: 3 bytes of header, 11 fixed ones and 8 for its
    // one object.
    ASSERT_EQ(events.size(), n >= 3 + 11 + 8 ? 1u : 0u) << n;
    if (!events.empty()) {
      EXPECT_EQ(events[0].images.size(), n >= complete ? 1u : 0u) << n;
    }
  }

  std::array<rgba, 256> pal{};
  pal[1] = kWhite;
  pgsObject o{40, 10, rle(40, 10), true};
  const std::vector<uint8_t> data = o.data;
  for (size_t n = 0; n <= data.size(); ++n) {
    o.data.assign(data.begin(), data.begin() + n);
    auto p = decodePGSRLE(o, pal);
    ASSERT_TRUE(p) << n;
    EXPECT_EQ(p->pixels.size(), 400u);
  }

  t.CodecID = "S_VOBSUB";
  const Buf commands = {0x01, 0x04, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00, 0x03};
  const Buf whole = unit(commands, true);
  // The control part begins at byte 10, after the 4-byte head and 6 bytes of pixels; 4 is the
  // sequence's delay and link, 1 its closing 0xFF.
  const size_t second = 10 + 4 + commands.size() + 1;
  for (size_t n = 0; n <= whole.size(); ++n) {
    std::vector<BitmapEvent> events =
        decodeVobSub(*s, t, views({frame(10000, Buf(whole.begin(), whole.begin() + n))}));
    // The start command is byte 14, after the first sequence's delay and link, so 15 bytes are
    // enough for an event. The declared size exceeds a shortened unit and is then ignored.
    ASSERT_EQ(events.size(), n >= 15 ? 1u : 0u) << n;
    if (events.empty()) continue;
    // The stop command follows 4 bytes of the second sequence; until it has arrived the end is
    // unknown.
    EXPECT_DOUBLE_EQ(events[0].end, n >= second + 5 ? 12.56 : 0) << n;
    // Command 05 is at byte 18 and its six arguments end at 24. A shorter prefix refuses it and
    // leaves 1 x 1.
    const int w = n >= 25 ? 8 : 1, h = n >= 25 ? 4 : 1;  // the area once it is whole
    EXPECT_EQ(events[0].images[0].w, w) << n;
    EXPECT_EQ(events[0].images[0].h, h) << n;
  }

  // A field whose data ends early stops there: the rest stays transparent.
  picture p(4, 4);
  const Buf field = {0x00, 0x05, 0x00};  // a full row of colour 1, then half a code
  decodeVobSubField(field, 0, p, 0, {kWhite, kWhite, kWhite, kWhite});
  // Nibbles 0005 paint one pixel. The next code has two nibbles left and reads the missing ones as
  // 0, which makes it a fill that reaches x 3.
  EXPECT_EQ(p.at(3, 0), kWhite);
  EXPECT_EQ(p.at(0, 2), rgba{});
  decodeVobSubField(field, 7, p, 1, {kWhite, kWhite, kWhite, kWhite});
  EXPECT_EQ(p.at(0, 1), rgba{});
}

TEST(BitmapResources, FromAMatroskaFile) {
  forgetPresentations();
  auto s = Load(testutil::FixtureDir("hls") + "/full.mkv");
  ASSERT_TRUE(s) << s.error().Text();
  const Track* pgs = nullptr;
  for (const Track& t : (*s)->file().Tracks) {
    if (t.CodecID == "S_HDMV/PGS") pgs = &t;
  }
  ASSERT_TRUE(pgs);
  // The index is named b and the track number; the events of one segment add a dash and the
  // segment's position.
  const std::string b = "b" + std::to_string(pgs->Number);
  auto index = resource(**s, b + ".json");
  ASSERT_TRUE(index) << index.error().Text();
  EXPECT_EQ(index->type, "application/json");
  auto j = *ParseJSON(std::string(index->data.begin(), index->data.end()));
  EXPECT_EQ(j["segments"][0], 0);
  auto events = resource(**s, b + "-0.json");
  ASSERT_TRUE(events) << events.error().Text();
  j = *ParseJSON(std::string(events->data.begin(), events->data.end()));
  ASSERT_EQ(j["events"].size(), 4u) << j.dump().substr(0, 300);
  EXPECT_EQ(j["events"][0]["start"], 0.5);
  EXPECT_EQ(j["events"][0]["images"][0]["x"], 900);
  EXPECT_EQ(j["events"][0]["images"][0]["y"], 1000);
  picture p = readPNG(j["events"][0]["images"][0]["png"]);
  ASSERT_EQ(p.width, 64);
  ASSERT_EQ(p.height, 16);
  // ASSERT stops at the first wrong pixel, instead of reporting up to 1024 of them.
  for (const rgba& c : p.pixels) ASSERT_EQ(c, kWhite);
  EXPECT_EQ(j["events"][1]["start"], 1.5);
  EXPECT_TRUE(j["events"][1]["images"].empty());
  // A segment beyond the end is an error, not an empty list.
  EXPECT_FALSE(resource(**s, b + "-99.json"));
  EXPECT_FALSE(resource(**s, "b4.json"));  // the SRT track
  forgetPresentations();
}

}  // namespace
}  // namespace sumbra::hls
