// The 128-byte ID3v1 tag at the end of MPEG and FLAC files, and the genre
// list that every ID3 form and MP4 genre numbers share.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/tags/tags.h"

namespace sumbra::tags {

inline constexpr size_t kId3v1Size = 128;
inline constexpr int kGenreCount = 192;

// The genre name of an index, or "" outside 0..191.
std::string_view Id3GenreName(int64_t index);
// The index of a name (exact, case-sensitive), else of a legacy alternative
// name, else 255.
uint8_t Id3GenreIndex(std::string_view name);

struct Id3v1 {
  std::string title, artist, album, comment;  // UTF-8
  std::string year;
  uint8_t track = 0;    // 0: none
  uint8_t genre = 255;  // above 191: none

  bool IsEmpty() const;
  TagMap Properties() const;
  void SetProperties(const TagMap& tags);
  void SetYear(int64_t year);
  std::array<uint8_t, kId3v1Size> Render() const;
};

// Parses 128 bytes that begin with "TAG" (the caller has checked).
Id3v1 ParseID3v1(std::span<const uint8_t> b);

}  // namespace sumbra::tags
