// The rules that turn the values a podcast feed carries into the one form
// the server stores and sends: descriptions in HTML into plain text, dates
// in the many RFC 822 and RFC 3339 variants into RFC 3339 in UTC, durations,
// sizes and media types. Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sumbra::feeds {

// Plain text with paragraph breaks from a text that may hold HTML: line
// breaking tags become line feeds, other tags go, character references are
// decoded (after the tags are gone, so escaped markup stays text), white
// space is collapsed line by line, paragraphs are separated by one empty
// line, and a text longer than `limit` bytes is cut on a character boundary
// and ends with "…".
std::string cleanText(std::string_view text, size_t limit);

// HTML character references decoded as the HTML5 standard reads them in
// text (named with and without their semicolon, decimal and hexadecimal).
std::string unescapeHTML(std::string_view text);

// A feed's date as RFC 3339 in UTC with whole seconds ("2024-03-05T19:00:00Z"),
// or "" when it matches none of the layouts feeds use. A zone abbreviation
// takes the offset that the server's local time zone gives it at that date,
// else that of a short table of common ones.
std::string parseFeedDate(std::string_view text);

// A duration given as seconds or as a clock text ("1:02:03", "62:03", "90",
// "1.5"), in nanoseconds; 0 when the text is not a duration.
int64_t parseDuration(std::string_view text);

// A size in bytes from a decimal text; 0 when it is not a number or is
// negative, the 64-bit limit when it is beyond.
int64_t parseSize(std::string_view text);

// Whether an enclosure of that type at that address is audio or video.
bool isMediaType(std::string_view type, std::string_view address);

// The media type of an enclosure, lower case without parameters, its common
// misspellings mended, guessed from the address's extension when the type
// is neither audio nor video.
std::string mediaTypeFor(std::string_view type, std::string_view address);

// The extension of an address's path with its dot (".MP3"), in its own case;
// "" when the last segment has none.
std::string pathExt(std::string_view address);

}  // namespace sumbra::feeds
