// The ID3v1 tag that may follow the APE tag of Monkey's Audio, WavPack and
// Musepack files. It has the layout and genre list of the ID3v1 tag of MPEG
// files, and differs from it in three points: it checks its own length and
// signature, matches tag-map keys without regard to case, and reads numbers
// after ASCII white space only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/tags/id3_v1.h"
#include "core/tags/tags.h"

namespace sumbra::tags {

struct ApeV1 {
  std::string title, artist, album, year, comment;
  uint8_t track = 0;    // 0: none
  uint8_t genre = 255;  // above 191: none

  bool IsEmpty() const;
  TagMap Properties() const;
  void SetProperties(const TagMap& tags);
  // Always the ID3v1.1 form.
  std::array<uint8_t, kId3v1Size> Render() const;
};

// Bytes that are not 128 long or do not begin with "TAG" give an empty tag.
ApeV1 ParseApeV1(std::span<const uint8_t> b);

struct ApeV1Number {
  int64_t value = 0;  // the sign and digits read, even when not ok
  bool ok = false;    // digits to the end, strictly inside the 32-bit range
};
ApeV1Number ApeV1Int(std::string_view text);

}  // namespace sumbra::tags
