#include "core/hls/ebml.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/hls/ebml_testutil.h"
#include "core/hls/media.h"

namespace sumbra::hls {
namespace {

using testing::Buf;

TEST(EBML, Vint) {
  struct Case {
    Buf in;
    uint64_t value;
    int width;
    bool ok;
  };
  const Case cases[] = {
      {{0x81}, 1, 1, true},
      {{0xFF}, 127, 1, true},
      {{0x40, 0x02}, 2, 2, true},
      {{0x20, 0x00, 0x01}, 1, 3, true},
      {{0x01, 1, 2, 3, 4, 5, 6, 7}, 0x01020304050607, 8, true},
      {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, (uint64_t{1} << 56) - 1, 8, true},
      {{0x81, 0x99}, 1, 1, true},   // bytes after the width are not read
      {{0x00, 0x81}, 0, 0, false},  // no marker bit in the first byte
      {{0x40}, 0, 0, false},        // shorter than its width
      {{0x01, 1, 2, 3, 4, 5, 6}, 0, 0, false},
      {{}, 0, 0, false},
  };
  for (const Case& c : cases) {
    vintValue v = vint(c.in);
    EXPECT_EQ(v.ok, c.ok) << testing::Buf(c.in).size();
    if (c.ok) {
      EXPECT_EQ(v.value, c.value);
      EXPECT_EQ(v.width, c.width);
    }
  }
}

TEST(EBML, Header) {
  struct Case {
    Buf in;
    bool ok;
    uint32_t id;
    int64_t size;
    int length;
  };
  const Case cases[] = {
      {{0x1A, 0x45, 0xDF, 0xA3, 0x84}, true, 0x1A45DFA3, 4, 5},
      {{0xA3, 0x40, 0x10}, true, 0xA3, 16, 3},
      {{0xE7, 0xFF}, true, 0xE7, -1, 2},  // all ones on one byte: not given
      {{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       true,
       0x18538067,
       -1,
       12},                                                    // all ones on eight bytes
      {{0xE7, 0x7F, 0xFF}, true, 0xE7, -1, 3},                 // all ones on two bytes
      {{0xE7, 0x40, 0x7F}, true, 0xE7, 127, 3},                // 127 on two bytes is given
      {{0x0F, 0x81, 0x81, 0x81, 0x81, 0x81}, false, 0, 0, 0},  // an ID of five bytes
      {{0x00, 0x81}, false, 0, 0, 0},
      {{0x1A, 0x45, 0xDF}, false, 0, 0, 0},  // ID cut short
      {{0xA3}, false, 0, 0, 0},              // no size
      {{0xA3, 0x00}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    elementHeader h = header(c.in);
    ASSERT_EQ(h.ok, c.ok) << std::hex << c.id;
    if (!c.ok) continue;
    EXPECT_EQ(h.id, c.id);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.length, c.length);
  }
}

TEST(EBML, HeaderAt) {
  Buf b = {0x00, 0x00, 0xA3, 0x85, 0x1A, 0x45};
  io::SpanFile f(b);
  auto h = headerAt(f, 2);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 0xA3u);
  EXPECT_EQ(h->size, 5);
  // Bytes that do not parse, bytes cut short, and no bytes at all.
  EXPECT_TRUE(sumbra::Is(headerAt(f, 0).error(), errInvalidEBML()));
  EXPECT_TRUE(sumbra::Is(headerAt(f, 4).error(), errInvalidEBML()));
  EXPECT_TRUE(sumbra::Is(headerAt(f, 6).error(), io::Eof()));
  EXPECT_TRUE(sumbra::Is(headerAt(f, 600).error(), io::Eof()));
}

TEST(EBML, ChildrenStopAtTheFirstBadElement) {
  struct Case {
    const char* name;
    Buf in;
    std::vector<uint32_t> ids;
  };
  using testing::cat;
  using testing::el;
  const Buf a = el(0xE7, {1}), b = el(0xA3, {1, 2});
  const Case cases[] = {
      {"all", cat({a, b, a}), {0xE7, 0xA3, 0xE7}},
      {"past the end", cat({a, testing::elDeclared(0xA3, 9, {1, 2})}), {0xE7}},
      {"no size", cat({a, testing::elUnknown(0xA3, {1}), a}), {0xE7}},
      {"bad header", cat({a, Buf{0x00, 0x81}, a}), {0xE7}},
      {"cut header", cat({a, Buf{0x1A, 0x45}}), {0xE7}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> got;
    children(c.in, [&](uint32_t id, bytes) { got.push_back(id); });
    EXPECT_EQ(got, c.ids) << c.name;
  }
}

TEST(EBML, Values) {
  EXPECT_EQ(readUint(Buf{}), 0u);
  EXPECT_EQ(readUint(Buf{0x01, 0x00}), 256u);
  EXPECT_EQ(readUint(Buf{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), UINT64_MAX);
  EXPECT_EQ(readFloat(Buf{0x3F, 0xC0, 0x00, 0x00}), 1.5);
  EXPECT_EQ(readFloat(Buf{0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), M_PI);
  EXPECT_EQ(readFloat(Buf{0x3F, 0xC0, 0x00}), 0.0);  // neither 4 nor 8 bytes
  EXPECT_EQ(readFloat(Buf{}), 0.0);
  EXPECT_EQ(readString(testing::text(std::string("webm\0\0", 6))), "webm");
  EXPECT_EQ(readString(testing::text(std::string("a\0b", 3))), std::string("a\0b", 3));
  EXPECT_EQ(readString(Buf{0, 0}), "");
}

TEST(EBML, AddOffset) {
  int64_t out = 0;
  EXPECT_TRUE(addOffset(5, 7, &out));
  EXPECT_EQ(out, 12);
  EXPECT_FALSE(addOffset(INT64_MAX - 3, 4, &out));
  EXPECT_FALSE(addOffset(-1, 4, &out));
  EXPECT_FALSE(addOffset(4, -1, &out));
}

}  // namespace
}  // namespace sumbra::hls
