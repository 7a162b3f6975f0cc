// APEv2 tags: finding one that ends at a given position of a file, reading
// its items, turning them into the tag map and pictures and back, and
// rendering a new tag. The format is documented on the Hydrogenaudio
// wiki's APEv2 page.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/tags/tags.h"

namespace sumbra::tags {

inline constexpr int64_t kApeFooterSize = 32;
// A tag claiming more than this is taken to hold no item.
inline constexpr uint32_t kApeMaxTagSize = 128u << 20;

// Item kinds (bits 1-2 of the item flags).
inline constexpr uint8_t kApeText = 0;
inline constexpr uint8_t kApeBinary = 1;
inline constexpr uint8_t kApeLink = 2;
inline constexpr uint8_t kApeReserved = 3;

struct ApeItem {
  std::string key;  // as read from the file, or as set
  bool readOnly = false;
  uint8_t kind = kApeText;
  std::vector<std::string> values;  // text items
  std::vector<uint8_t> data;        // other kinds

  bool Empty() const;
  // Nothing for an empty item.
  std::vector<uint8_t> Render() const;
};

struct ApeTag {
  // By upper-cased key; the map's order is the bytewise order of the keys.
  std::map<std::string, ApeItem> items;
  bool header = false;  // the footer said that a header exists

  void Parse(std::span<const uint8_t> b, uint32_t count);
  TagMap Properties() const;
  void SetProperties(const TagMap& tags);
  // The front cover, then the back cover, when present as binary items.
  std::vector<Picture> Pictures() const;
  void SetPictures(const std::vector<Picture>& pictures);
  // Header, items and footer, version 2000.
  std::vector<uint8_t> Render() const;
};

// Whether a key may name an item: 2 to 255 printable ASCII bytes and none of
// the signatures of other tags.
bool ApeKeyValid(std::string_view key);
// Text values separated by zero bytes; an invalid UTF-8 value becomes "".
std::vector<std::string> ApeSplitText(std::span<const uint8_t> b);

struct ApeRead {
  ApeTag tag;
  uint32_t total = 0;  // items and footer, plus the header when announced
};
// The tag whose footer is at `footer`; `maxSize` bounds the size it may claim.
Result<ApeRead> ReadApeTag(io::ReadableFile& r, int64_t footer, int64_t maxSize);

struct ApeFind {
  ApeTag tag;
  int64_t start = -1;
  bool found = false;
};
// The tag whose footer ends at `end`, when "APETAGEX" stands at end - 32.
Result<ApeFind> ApeFindAt(io::ReadableFile& r, int64_t end, int64_t maxSize);

}  // namespace sumbra::tags
