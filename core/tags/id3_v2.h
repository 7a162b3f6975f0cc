// A whole ID3v2 tag: read from a file (2.2, 2.3 or 2.4), turned into the
// tag map and back, and rendered as ID3v2.4.0. Frames nobody changed keep
// their bytes; a tag that fits in its old room keeps its size, so the audio
// after it need not move.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/tags/id3_frames.h"
#include "core/tags/id3_v1.h"
#include "core/tags/tags.h"

namespace sumbra::tags {

// "tag ID3v2 trop grand (256 Mo au plus)": its size field cannot express it.
const Error& ErrId3TooLarge();

struct Id3Header {
  uint8_t version = 4;
  uint8_t flags = 0;
  uint32_t size = 0;  // body size (syncsafe in the file)
};
// Version, flags and size of a tag header (10 bytes; "ID3" is not checked).
// Fewer bytes, or a size byte with its top bit set, give 4, 0, 0.
Id3Header Id3ParseHeader(std::span<const uint8_t> b);

// Tag header flags.
inline constexpr uint8_t kId3Unsync = 0x80;
inline constexpr uint8_t kId3Extended = 0x40;
inline constexpr uint8_t kId3Experimental = 0x20;
inline constexpr uint8_t kId3Footer = 0x10;

struct Id3v2Tag {
  uint8_t version = 4;
  uint8_t flags = 0;
  // The room the tag takes in its file less the first header and footer:
  // its body size plus every tag chained directly after it.
  int64_t tagSize = 0;
  std::vector<Id3Frame> frames;
  int64_t fileSize = 0;  // of the file it was read from; 0 for a new tag

  // The room the tag takes from its first byte (header and footer included).
  int64_t Room() const { return tagSize + 10 + ((flags & kId3Footer) ? 10 : 0); }

  // With PictureRead::kCounted the picture frames have no bytes: the tag
  // is for reading then, never for a rewrite.
  void Parse(std::span<const uint8_t> body, PictureRead pictures = PictureRead::kWhole);
  void RebuildAggregate();
  TagMap Properties() const;
  void SetProperties(const TagMap& tags);
  // The whole tag as ID3v2.4.0; ErrId3TooLarge() when it reaches 256 MiB.
  Result<std::vector<uint8_t>> Render() const;

  std::string Joined(std::string_view id) const;
  std::string Comment() const;
  std::string Genre() const;
  int64_t Year() const;
  int64_t Track() const;
  void RemoveID(std::string_view id);
  void SetText(std::string_view id, const std::string& text);
  void SetComment(const std::string& text);
  void SetNumber(std::string_view id, int64_t n);
};

// Reads the tag whose header is at `offset` in a file of `end` bytes. A file
// that ends inside the tag is no error (fewer frames); read errors are.
Result<Id3v2Tag> Id3ReadTag(io::ReadableFile& r, int64_t offset, int64_t end,
                            PictureRead pictures = PictureRead::kWhole);

// Fills empty ID3v2 values from the ID3v1 tag, then empty ID3v1 values from
// the ID3v2 tag.
void Id3Duplicate(Id3v2Tag& v2, Id3v1& v1);

}  // namespace sumbra::tags
