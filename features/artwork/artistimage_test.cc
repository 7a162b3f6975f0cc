// The artist-name normal form and the test of a usable picture.
#include <gtest/gtest.h>

#include <string>

#include "core/picture/picture_testutil.h"
#include "features/artwork/artwork.h"

namespace sumbra {
namespace {

using picture::RGB;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ArtistNameTest, NormalizeArtist) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"The Beatles", "beatles"},
      {"Beatles", "beatles"},
      {"Simon & Garfunkel", "simonandgarfunkel"},
      {"Simon and Garfunkel", "simonandgarfunkel"},
      {"  AC/DC ", "acdc"},
      {"Beyoncé", "beyonce"},
      {"Theatre", "theatre"},
      {"The", "the"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeArtist(c.name), c.want) << c.name;
}

TEST(PlaceholderTest, GreyPicturesAreNoImages) {
  // Grey with a grain, so that the pictures are not tiny once compressed.
  auto grain = [](int x, int y) { return static_cast<uint8_t>((x * 31 + y * 17) % 9); };
  auto grey = [&](int x, int y) {
    uint8_t v = 196 + grain(x, y);
    return RGB{v, v, v};
  };
  // A coloured square over the left third, top to bottom.
  auto marked = [&](int x, int y) { return x < 200 ? RGB{200, 30, 30} : grey(x, y); };
  auto noisy = [](int x, int y) {
    return RGB{static_cast<uint8_t>(x * 7 % 256), static_cast<uint8_t>(y * 13 % 256), 90};
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool placeholder;
    bool image;
  } cases[] = {
      {"grey jpeg", picture::testing::MakeJPEG(600, 600, grey), true, false},
      {"grey png", picture::testing::MakePNG(600, 600, grey, PNG_COLOR_TYPE_PALETTE), true, false},
      {"a third coloured", picture::testing::MakeJPEG(600, 600, marked), false, true},
      {"31 pixels wide", picture::testing::MakeJPEG(31, 2000, grey), false, true},
      {"a picture", picture::testing::MakeJPEG(300, 300, noisy), false, true},
      {"html named .jpg", "<!DOCTYPE html><html>" + std::string(3000, ' ') + "</html>", false,
       false},
      {"1000 bytes", "\xFF\xD8\xFF\xE0" + std::string(996, 'x'), false, false},
      {"1001 bytes", "\xFF\xD8\xFF\xE0" + std::string(997, 'x'), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPlaceholder(Bytes(c.bytes)), c.placeholder) << c.name;
    EXPECT_EQ(isImage(Bytes(c.bytes)), c.image) << c.name;
  }
}

}  // namespace
}  // namespace sumbra
