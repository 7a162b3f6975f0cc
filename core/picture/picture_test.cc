#include "core/picture/picture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "core/picture/picture_testutil.h"

namespace sumbra::picture {
namespace {

using testing::MakeJPEG;
using testing::MakePNG;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Left half red, right half blue, top rows green: the samples tell where
// they were taken (away from the edges, which JPEG blurs).
RGB Halves(int x, int y) {
  if (y < 16) return {0, 255, 0};
  return x < 50 ? RGB{255, 0, 0} : RGB{0, 0, 255};
}

bool Near(RGB a, RGB b) {
  auto d = [](int x, int y) { return x > y ? x - y : y - x; };
  return d(a.r, b.r) <= 12 && d(a.g, b.g) <= 12 && d(a.b, b.b) <= 12;
}

TEST(PictureTest, SamplesEveryFormat) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"jpeg", MakeJPEG(100, 64, Halves)},
      {"cmyk jpeg", MakeJPEG(100, 64, Halves, true)},
      {"png", MakePNG(100, 64, Halves)},
      {"16-bit png", MakePNG(100, 64, Halves, PNG_COLOR_TYPE_RGB, 16)},
      {"png with alpha", MakePNG(100, 64, Halves, PNG_COLOR_TYPE_RGB_ALPHA)},
      {"palette png", MakePNG(100, 64, Halves, PNG_COLOR_TYPE_PALETTE)},
      {"interlaced png", MakePNG(100, 64, Halves, PNG_COLOR_TYPE_RGB, 8, true)},
      {"interlaced 16-bit png", MakePNG(100, 64, Halves, PNG_COLOR_TYPE_RGB_ALPHA, 16, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = Dimensions(Bytes(c.bytes));
    ASSERT_TRUE(size) << size.error().Text();
    EXPECT_EQ(size->width, 100);
    EXPECT_EQ(size->height, 64);
    auto g = SampleGrid(Bytes(c.bytes), 32);
    ASSERT_TRUE(g) << g.error().Text();
    ASSERT_EQ(g->samples.size(), 32u * 32u);
    // Row 6 is y 12, row 10 is y 20; column 5 is x 15, column 24 is x 75.
    EXPECT_TRUE(Near(g->samples[32 * 6 + 24], {0, 255, 0}));
    EXPECT_TRUE(Near(g->samples[32 * 10 + 5], {255, 0, 0}));
    EXPECT_TRUE(Near(g->samples[32 * 31 + 24], {0, 0, 255}));
    EXPECT_TRUE(Near(g->samples[32 * 31 + 5], {255, 0, 0}));
  }
}

TEST(PictureTest, GreyPicturesReadAsRGB) {
  auto grey = [](int, int) { return RGB{200, 200, 200}; };
  for (const std::string& bytes :
       {MakePNG(40, 40, grey, PNG_COLOR_TYPE_GRAY), MakePNG(40, 40, grey, PNG_COLOR_TYPE_GRAY, 16),
        MakePNG(40, 40, grey, PNG_COLOR_TYPE_GRAY_ALPHA)}) {
    auto g = SampleGrid(Bytes(bytes), 32);
    ASSERT_TRUE(g) << g.error().Text();
    ASSERT_EQ(g->samples.size(), 1024u);
    EXPECT_EQ(g->samples[77].r, 200);
    EXPECT_EQ(g->samples[77].g, 200);
    EXPECT_EQ(g->samples[77].b, 200);
  }
}

TEST(PictureTest, SmallPicturesHaveNoSamples) {
  auto g = SampleGrid(Bytes(MakeJPEG(31, 600, Halves)), 32);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->size.width, 31);
  EXPECT_TRUE(g->samples.empty());
}

TEST(PictureTest, OtherBytesAreErrors) {
  for (const std::string& bytes : {std::string("<html><body>no</body></html>"), std::string(),
                                   std::string("GIF89a\x01\x00\x01\x00", 10)}) {
    EXPECT_FALSE(SampleGrid(Bytes(bytes), 32));
    EXPECT_FALSE(Dimensions(Bytes(bytes)));
  }
}

// A header whose size says more than kMaxPixels is refused before any pixel
// is decoded, however few bytes follow it; the size is still read.
TEST(PictureTest, APictureAboveThePixelBudgetIsRefused) {
  // A 64 × 64 JPEG whose frame header claims 65,500 × 65,500: the decoder
  // would make up the missing rows, a few billion pixels of them.
  std::string jpeg = MakeJPEG(64, 64, Halves);
  size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) {
    jpeg[at] = static_cast<char>(0xFF);
    jpeg[at + 1] = static_cast<char>(0xDC);
  }
  // A PNG whose IHDR claims 65,535 × 65,535 (its checksum made again).
  std::string png = MakePNG(64, 64, Halves);
  for (size_t at : {size_t(16), size_t(20)}) png.replace(at, 4, std::string("\0\0\xFF\xFF", 4));
  uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  // A whole picture just above the budget.
  std::string real = MakePNG(
      7072, 7072,
      [](int, int) {
        return RGB{90, 90, 90};
      },
      PNG_COLOR_TYPE_GRAY);
  struct Case {
    const char* name;
    const std::string& bytes;
    int side;
  } cases[] = {{"jpeg", jpeg, 65500}, {"png", png, 65535}, {"real png", real, 7072}};
  for (const Case& c : cases) {
    auto size = Dimensions(Bytes(c.bytes));
    ASSERT_TRUE(size) << c.name << ": " << size.error().Text();
    EXPECT_EQ(size->width, c.side) << c.name;
    auto g = SampleGrid(Bytes(c.bytes), 32);
    ASSERT_FALSE(g) << c.name;
    EXPECT_NE(g.error().Text().find("image trop grande"), std::string::npos) << g.error().Text();
  }
}

// Every cut of a picture is read without fault: a size and samples, or an
// error.
TEST(PictureTest, TruncatedPictures) {
  for (const std::string& whole : {MakeJPEG(48, 40, Halves), MakePNG(48, 40, Halves),
                                   MakePNG(48, 40, Halves, PNG_COLOR_TYPE_PALETTE, 8, true)}) {
    for (size_t n = 0; n < whole.size(); n += (n < 200 ? 1 : 37)) {
      std::string cut = whole.substr(0, n);
      auto g = SampleGrid(Bytes(cut), 32);
      if (g) {
        EXPECT_TRUE(g->samples.empty() || g->samples.size() == 1024u);
      }
      (void)Dimensions(Bytes(cut));
    }
  }
}

}  // namespace
}  // namespace sumbra::picture
