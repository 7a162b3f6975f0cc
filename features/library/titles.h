// Display titles and years of video files and DVD discs, read from their
// names: films rarely carry tags, their names carry the title, often with a
// year and release tags ("Night.Harbour.1999.1080p.BluRay.x264.mkv").
// Pure functions: no file and no database is touched.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace re2 {
class RE2;
}

namespace sumbra {

// A year counts only between two of these (or at the end of the name).
inline constexpr std::string_view kTitleSeparators = " ()[]._-";
bool IsTitleSeparator(char c);
// "(?:19|20)\d{2}": a year of the names, which counts only between
// separators.
const re2::RE2& YearPattern();
// The release tags of film names (resolution, codec, source, languages),
// with the separator in front of the tag taken into the match.
const re2::RE2& ReleaseTagPattern();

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

// The numbers and title that a media file's name carries.
struct FileTitle {
  int disc = 0;
  int track = 0;
  std::string title;
};
// Reads the last element of a path ("/" and "\" both separate them) without
// its extension, "_" read as a space, leading blanks skipped:
// "1-03 Title" or "1.03 Title" give a disc and a track; "03 Title" a track,
// "103 Title" disc 1 and track 3; the number is followed by "-", ".", "_" or
// ")" (spaces around allowed) or by spaces. Without such a number the whole
// name is the title. A leading artist name equal to `artist` (case ignored)
// is cut from the title with the " -–_." after it; the title is trimmed.
FileTitle fileTitle(std::string_view path, std::string_view artist);

// The trimming both share: separators and opening brackets at the ends, and
// a final dot unless it belongs to the last word ("Vol.", "A.B.C.").
std::string trimTitle(std::string_view s);
bool keepsFinalDot(std::string_view s);

// Matching titles of online services. The patterns are compiled once; all of
// these may run on any thread.

// Folded (case and accents), every character but letters and decimal digits
// read as a blank, words joined by one space: "Spider-Man: No Way Home"
// gives "spider man no way home".
std::string normalizeTitle(std::string_view s);
// Whether two titles name the same thing once normalised; `loose` also lets
// a title of two words or more match the start or the end of a longer one.
// An empty title never matches.
bool sameTitle(std::string_view a, std::string_view b, bool loose);
// The texts to search for a title, in order and without duplicates: without
// its bracket groups and edition words, the "aka" parts inside brackets, the
// parts around "-" when each has two words, and the title itself.
std::vector<std::string> titleVariants(std::string_view title);
// The other titles a file name gives after " - " ("Original - Amélie
// (2001) 1080p.mkv" gives "Amélie"), release tags and brackets left out.
std::vector<std::string> alternateTitles(std::string_view path);
// Whether one of the Wikidata time values (objects with "time", such as
// "+2001-04-25T00:00:00Z") falls in the year before, of or after `year`.
bool releasedAround(std::span<const Json> claims, int year);
// Whether an encyclopaedia article title ("Heat (1995 film)") names the film
// `title` of `year` (0 for any year).
bool articleIsFilm(std::string_view article, std::string_view title, int year);

}  // namespace sumbra
