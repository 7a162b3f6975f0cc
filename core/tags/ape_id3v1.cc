#include "core/tags/ape_id3v1.h"

#include <algorithm>
#include <limits>

#include "core/base/text.h"

namespace sumbra::tags {

namespace {

// The first value of the first entry whose key, upper-cased, is `key` and
// whose list is not empty.
const std::string* First(const TagMap& tags, std::string_view key) {
  for (const auto& [k, v] : tags) {
    if (!v.empty() && ToUpperASCII(k) == key) return &v.front();
  }
  return nullptr;
}

}  // namespace

ApeV1Number ApeV1Int(std::string_view text) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string_view::npos) return {};
  bool neg = false;
  if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
  size_t digits = 0;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (v <= kMax + 1) v = v * 10 + (text[i] - '0');  // past the range it stops growing
  }
  if (digits == 0) return {};
  if (neg) v = -v;
  return {v, i == text.size() && v > kMin && v < kMax};
}

ApeV1 ParseApeV1(std::span<const uint8_t> b) {
  ApeV1 t;
  if (b.size() != kId3v1Size || b[0] != 'T' || b[1] != 'A' || b[2] != 'G') return t;
  static_cast<Id3v1&>(t) = ParseID3v1(b);
  return t;
}

bool ApeV1::IsEmpty() const {
  return title.empty() && artist.empty() && album.empty() && comment.empty() && genre > 191 &&
         ApeV1Int(year).value == 0 && track == 0;
}

TagMap ApeV1::Properties() const {
  // As the ID3v1 tag's, but the year reads after ASCII white space only.
  TagMap m = Id3v1::Properties();
  m.erase("DATE");
  if (int64_t y = ApeV1Int(year).value; y != 0) m["DATE"] = {std::to_string(y)};
  return m;
}

void ApeV1::SetProperties(const TagMap& tags) {
  auto text = [&](std::string_view key) {
    const std::string* v = First(tags, key);
    return v ? *v : std::string();
  };
  title = text("TITLE");
  artist = text("ARTIST");
  album = text("ALBUM");
  comment = text("COMMENT");
  const std::string* g = First(tags, "GENRE");
  genre = g ? Id3GenreIndex(*g) : 255;
  year.clear();
  if (const std::string* d = First(tags, "DATE")) {
    if (ApeV1Number n = ApeV1Int(*d); n.ok && n.value != 0) year = std::to_string(n.value);
  }
  track = 0;
  if (const std::string* n = First(tags, "TRACKNUMBER")) {
    if (ApeV1Number t = ApeV1Int(*n); t.ok && t.value >= 0 && t.value <= 255) {
      track = static_cast<uint8_t>(t.value);
    }
  }
}

}  // namespace sumbra::tags
