// The ID3v1 tag that may follow the APE tag of Monkey's Audio, WavPack and
// Musepack files. It has the layout and genre list of the ID3v1 tag of MPEG
// files, and differs from it in three points: it checks its own length and
// signature, matches tag-map keys without regard to case, and reads numbers
// after ASCII white space only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/tags/id3_v1.h"
#include "core/tags/tags.h"

namespace sumbra::tags {

// The fields and Render (always the ID3v1.1 form) are the ID3v1 tag's.
struct ApeV1 : Id3v1 {
  bool IsEmpty() const;
  TagMap Properties() const;
  void SetProperties(const TagMap& tags);
};

// Bytes that are not 128 long or do not begin with "TAG" give an empty tag.
ApeV1 ParseApeV1(std::span<const uint8_t> b);

struct ApeV1Number {
  int64_t value = 0;  // the sign and digits read, even when not ok
  bool ok = false;    // digits to the end, strictly inside the 32-bit range
};
ApeV1Number ApeV1Int(std::string_view text);

}  // namespace sumbra::tags
