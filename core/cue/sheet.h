// CUE sheets: the text format in which CD-ripping programs describe where each
// track of a single-file album starts. Only what the library needs is read:
// album and track titles, performers, songwriters, genre, date, disc number,
// the files and the INDEX 01 of each track.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sumbra::cue {

// Times are counted in CD frames.
inline constexpr int64_t kFramesPerSecond = 75;
inline constexpr int64_t kFramesPerMinute = 60 * kFramesPerSecond;
// A raw CD image holds one frame of 16-bit stereo samples at 44100 Hz in
// this many bytes.
inline constexpr int64_t kRawFrameBytes = 2352;

// A sheet file larger than this is not read.
inline constexpr size_t kMaxSheetBytes = size_t(1) << 20;
// A decoded line longer than this ends the reading; the lines before it stay.
inline constexpr size_t kMaxLineBytes = size_t(1) << 20;

struct cueTrack {
  int64_t Number = 0;  // 0 when not a decimal integer
  std::string Type;    // upper case; may be empty
  std::string Title;
  std::string Performer;
  std::string Songwriter;
  int64_t Start = -1;  // frame of INDEX 01; -1 without one

  bool operator==(const cueTrack&) const = default;
};

struct cueFile {
  std::string Name;  // as written in the sheet
  std::string Type;  // upper case; may be empty
  std::vector<cueTrack> Tracks;

  bool operator==(const cueFile&) const = default;
};

struct cueSheet {
  std::string Path;
  std::string Title;      // album title
  std::string Performer;  // album performer
  std::string Genre;      // REM GENRE
  std::string Date;       // REM DATE
  int64_t Disc = 0;       // REM DISCNUMBER
  std::vector<cueFile> Files;

  bool operator==(const cueSheet&) const = default;
};

// A sheet file read and parsed; nothing when it cannot be read, is larger
// than kMaxSheetBytes or holds no FILE line.
std::optional<cueSheet> readCue(const std::string& path);

// A decoded sheet text parsed; nothing when it holds no FILE line.
std::optional<cueSheet> parseCue(std::string path, std::string_view text);

// One line split into its command (upper case) and the rest: a byte-order
// mark at the start dropped, white space trimmed, cut at the first space
// (a tab does not cut), the rest trimmed.
struct Fields {
  std::string command;
  std::string rest;
};
Fields cueFields(std::string_view line);

// The rest of a FILE line split into the file's name and its type (upper
// case). A quoted name runs to the last double quote.
struct FileFields {
  std::string name;
  std::string type;
};
FileFields cueFileFields(std::string_view rest);

// The text trimmed, without one pair of enclosing double quotes, trimmed again.
std::string unquote(std::string_view s);

// "mm:ss:ff" in frames; nothing unless it is three decimal integers of at
// least 0 with seconds below 60 and frames below 75.
std::optional<int64_t> cueSheetTime(std::string_view s);

}  // namespace sumbra::cue
