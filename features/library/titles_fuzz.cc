// The title routines and the poster record on untrusted text: file names,
// titles and sidecars written by others, and the services' answers.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "features/artwork/posters.h"
#include "features/library/titles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sumbra;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line against the rest, for the routines that compare.
  size_t nl = text.find('\n');
  std::string_view a = text.substr(0, nl);
  std::string_view b = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)normalizeTitle(text);
  (void)sameTitle(a, b, true);
  (void)sameTitle(a, b, false);
  for (const std::string& v : titleVariants(text)) (void)sameTitle(v, a, true);
  (void)alternateTitles(text);
  (void)articleIsFilm(a, b, 1999);
  (void)articleIsFilm(text, a, 0);
  if (auto j = ParseJSON(text); j) {
    std::vector<Json> claims{*j};
    if (j->is_array()) claims.assign(j->begin(), j->end());
    (void)releasedAround(claims, 2001);
  }
  PosterMeta m = DecodePosterMeta(text);
  (void)DecodePosterMeta(EncodePosterMeta(m));
  return 0;
}
