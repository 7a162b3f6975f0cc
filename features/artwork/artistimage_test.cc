// The artist-name normal form and the test of a usable picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/picture/picture_testutil.h"
#include "features/artwork/artistphotos.h"
#include "features/artwork/artwork.h"

namespace sumbra {
namespace {

using picture::RGB;

// The span borrows the string's storage, so the string must outlive it. The cases below keep their
// bytes in an array that lives through the loop.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "&" becomes " and " before the title rules run and blanks go last, so both spellings of Simon
// and Garfunkel meet in one form. The article is dropped only as "the " with its blank, hence
// "Theatre" and a lone "The" stay whole.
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

// The trimmed name comes first, and a later form joins only if its normal form is new: "Beatles,
// The" yields "The Beatles", then the part before the comma, "Beatles", is dropped as the same
// artist. "Mozart, Wolfgang Amadeus" is not turned round because its second half holds a blank. A
// separator or comma at position 0 cuts nothing, which keeps "/Slash" whole.
TEST(ArtistNameTest, ArtistNames) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Names want;
  } cases[] = {
      {"Beatles, The", {"Beatles, The", "The Beatles"}},
      {"Daft Punk feat. Pharrell Williams", {"Daft Punk feat. Pharrell Williams", "Daft Punk"}},
      {"Simon & Garfunkel", {"Simon & Garfunkel", "Simon"}},
      {"Mozart, Wolfgang Amadeus", {"Mozart, Wolfgang Amadeus", "Mozart"}},
      {"  Nina Simone ", {"Nina Simone"}},
      {"Artist FT Guest", {"Artist FT Guest", "Artist"}},
      {"One vs. Two", {"One vs. Two", "One"}},
      {"A/B; C", {"A/B; C", "A"}},
      {"Left - Right + More", {"Left - Right + More", "Left"}},
      {"/Slash", {"/Slash"}},
      {", Lead Comma", {", Lead Comma"}},
      {"AC/DC", {"AC/DC", "AC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(artistNames(c.name), c.want) << c.name;
}

TEST(ArtistNameTest, CompilationNamesAndKeys) {
  for (const char* name :
       {"VARIOUS ARTISTS", "The Various Artists", "Various-Artists", "va", "Divers", "Anonyme",
        "Bande originale", "Verschiedene Interpreten", "unknown artist"}) {
    EXPECT_TRUE(isCompilationArtist(name)) << name;
  }
  // The whole normal form must match, not a prefix: "The Unknowns" gives "unknowns", which is not
  // "unknown".
  for (const char* name : {"Various Artist", "Vanessa", "The Unknowns", ""}) {
    EXPECT_FALSE(isCompilationArtist(name)) << name;
  }
  std::string k = artistKey("The Beatles");
  // The key is the first 12 bytes of a SHA-256 in hex, two digits a byte.
  EXPECT_EQ(k.size(), 24u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(artistKey("beatles"), k);
  EXPECT_NE(artistKey("Beatle"), k);
}

// A JPEG of a few KB whose header claims 65,500 × 65,500 pixels.
std::string HugeJPEG() {
  std::string jpeg = picture::testing::MakeJPEG(64, 64, [](int x, int y) {
    return RGB{static_cast<uint8_t>(x * 4), 60, static_cast<uint8_t>(y * 4)};
  });
  // After the two marker bytes come a two-byte length and one byte of precision, so height starts
  // at 5 and width at 7. Both are big-endian: FF DC is 65,500.
  size_t sof = jpeg.find("\xFF\xC0");
  for (size_t at : {sof + 5, sof + 7}) jpeg.replace(at, 2, "\xFF\xDC");
  return jpeg;
}

TEST(PlaceholderTest, GreyPicturesAreNoImages) {
  // Grey with a grain, so that the pictures are not tiny once compressed.
  auto grain = [](int x, int y) { return static_cast<uint8_t>((x * 31 + y * 17) % 9); };
  auto grey = [&](int x, int y) {
    // The grain adds 0 to 8, so values run from 196 to 204, inside the light grey range of 180 to
    // 245.
    uint8_t v = 196 + grain(x, y);
    return RGB{v, v, v};
  };
  // A coloured square over the left third, top to bottom.
  auto marked = [&](int x, int y) { return x < 200 ? RGB{200, 30, 30} : grey(x, y); };
  // With blue fixed at 90, no source pixel is light grey: red of 180 or more needs green above
  // 170, too far from blue.
  auto noisy = [](int x, int y) {
    return RGB{static_cast<uint8_t>(x * 7 % 256), static_cast<uint8_t>(y * 13 % 256), 90};
  };
  // The two flags are not opposites: unreadable bytes are neither placeholder nor image. The size
  // limit is strict, so exactly 1000 bytes (4 + 996) fail, while the padding lifts the 12 × 12
  // picture over it.
  struct Case {
    const char* name;
    std::string bytes;
    bool placeholder;
    bool image;
  } cases[] = {
      {"grey jpeg", picture::testing::MakeJPEG(600, 600, grey), true, false},
      {"grey png", picture::testing::MakePNG(600, 600, grey, PNG_COLOR_TYPE_PALETTE), true, false},
      {"grey cmyk jpeg", picture::testing::MakeJPEG(600, 600, grey, true), true, false},
      {"grey 16-bit png", picture::testing::MakePNG(300, 300, grey, PNG_COLOR_TYPE_RGB, 16), true,
       false},
      {"grey-level png", picture::testing::MakePNG(300, 300, grey, PNG_COLOR_TYPE_GRAY), true,
       false},
      {"a third coloured", picture::testing::MakeJPEG(600, 600, marked), false, true},
      {"31 pixels wide", picture::testing::MakeJPEG(31, 2000, grey), false, true},
      {"a picture", picture::testing::MakeJPEG(300, 300, noisy), false, true},
      {"html named .jpg", "<!DOCTYPE html><html>" + std::string(3000, ' ') + "</html>", false,
       false},
      {"1000 bytes", "\xFF\xD8\xFF\xE0" + std::string(996, 'x'), false, false},
      {"a small picture, padded",
       picture::testing::MakeJPEG(12, 12, noisy) + std::string(1000, 'x'), false, true},
      // Bytes that only begin as a picture, or a header that claims more
      // pixels than the codecs' budget, are none.
      {"junk after a JPEG signature", "\xFF\xD8\xFF\xE0" + std::string(2000, 'x'), false, false},
      {"junk after a PNG signature", "\x89PNG\r\n\x1A\n" + std::string(2000, '\x37'), false, false},
      {"65,500 squared", HugeJPEG(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPlaceholder(Bytes(c.bytes)), c.placeholder) << c.name;
    EXPECT_EQ(isImage(Bytes(c.bytes)), c.image) << c.name;
  }
}

}  // namespace
}  // namespace sumbra
