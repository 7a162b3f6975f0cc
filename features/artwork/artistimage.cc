// The artist-name normal form that keys and comparisons of artists use, and
// the test of a usable downloaded picture.
#include <cstdlib>
#include <string>

#include "core/picture/picture.h"
#include "features/artwork/artwork.h"
#include "features/library/titles.h"

namespace sumbra {

namespace {

// Services send tiny or generic pictures for what they do not have.
constexpr size_t kSmallestImage = 1000;
// The grid of a placeholder's test, and how many of its samples must be
// light grey (85 %).
constexpr int kPlaceholderGrid = 32;
constexpr int kPlaceholderSamples = 871;

}  // namespace

std::string normalizeArtist(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    if (c == '&') {
      s += " and ";
    } else {
      s += c;
    }
  }
  s = normalizeTitle(s);
  if (s.starts_with("the ")) s.erase(0, 4);
  std::erase(s, ' ');
  return s;
}

bool isPlaceholder(std::span<const uint8_t> bytes) {
  // A picture the codecs refuse is no placeholder; isImage's other tests
  // judge it.
  auto grid = picture::SampleGrid(bytes, kPlaceholderGrid);
  if (!grid || grid->samples.empty()) return false;
  int grey = 0;
  for (const picture::RGB& p : grid->samples) {
    const int r = p.r, g = p.g, b = p.b;
    if (r >= 180 && r <= 245 && std::abs(g - r) < 10 && std::abs(b - g) < 10) ++grey;
  }
  return grey >= kPlaceholderSamples;
}

bool isImage(std::span<const uint8_t> bytes) {
  return bytes.size() > kSmallestImage && !pictureMIME(bytes).empty() && !isPlaceholder(bytes);
}

}  // namespace sumbra
