// Display titles and years of video files and DVD discs, read from their
// names: films rarely carry tags, their names carry the title, often with a
// year and release tags ("Night.Harbour.1999.1080p.BluRay.x264.mkv").
// Pure functions: no file and no database is touched.
#pragma once

#include <string>
#include <string_view>

namespace sumbra {

struct NameTitle {
  std::string title;  // never empty when the name is not
  int year = 0;       // 0 when the name holds no year

  bool operator==(const NameTitle&) const = default;
};

// The title and year of a video file from its path ("/" or "\" separated).
NameTitle titleFromFileName(std::string_view path);

// The title and year of a DVD disc. The last element of the path is the
// disc's name: the image's own file name, or for a VIDEO_TS folder the name
// of the folder holding it followed by ".dvd".
NameTitle discTitleFromFileName(std::string_view path);

// The trimming both share: separators and opening brackets at the ends, and
// a final dot unless it belongs to the last word ("Vol.", "A.B.C.").
std::string trimTitle(std::string_view s);
bool keepsFinalDot(std::string_view s);

}  // namespace sumbra
