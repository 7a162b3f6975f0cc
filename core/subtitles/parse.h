// Subtitle files (SRT, WebVTT, ASS and SSA) as a flat list of timed lines of
// plain text. Styling, positions and karaoke timing are dropped. Parsing is
// lenient and never fails: a block or line that cannot be read is skipped.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sumbra::subtitles {

struct Cue {
  double Start = 0;  // seconds from the start of the video
  double End = 0;    // always after Start
  std::string Text;  // lines joined by LF; never empty, no blank or padded line
};
void to_json(nlohmann::ordered_json& j, const Cue& c);

// "vtt", "ass", "srt", or "" when the text is in none of them; only its first
// 4096 bytes are looked at.
std::string subtitleFormat(std::string_view text);

// The cues of a file's bytes, in any of the encodings toUTF8 reads, sorted by
// start (equal starts keep their order in the file).
std::vector<Cue> parseSubtitles(std::string_view bytes);

// SRT and WebVTT text with LF line ends.
std::vector<Cue> parseSRT(std::string_view text);
// ASS and SSA text with LF line ends.
std::vector<Cue> parseASS(std::string_view text);

// The first time stamp in the text, "h:mm:ss,f" (one to three digits of
// fraction) or WebVTT's "mm:ss.fff", in seconds; found false when none.
std::pair<double, bool> parseCueTime(std::string_view text);
// "h:mm:ss.ff" in seconds; valid false for anything else.
std::pair<double, bool> parseASSTime(std::string_view text);

// The plain text of a cue: override blocks and markup tags removed, each line
// trimmed, empty lines dropped.
std::string cleanCue(std::string_view text);

}  // namespace sumbra::subtitles
