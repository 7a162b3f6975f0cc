// The audio and subtitle tracks offered to a client (`MediaTrack` rows), the
// names and labels shown for them, forced subtitles, and the language table
// with its lookups.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hls/media.h"
#include "core/hls/stream.h"
#include "core/msg/msg.h"

namespace sumbra::hls {

struct MediaTrack {
  std::string id;        // "a", "s" or "b" and the track number for embedded tracks
  std::string kind;      // "audio" or "subtitle"
  std::string language;  // BCP 47; left out when empty
  std::string languageName;
  std::string title;  // left out when empty
  std::string label;
  std::string codec;
  int channels = 0;  // left out when 0
  bool Default = false;
  bool forced = false;
  std::string delivery;  // "stream", "overlay", "none" or "text"
  std::string reason;    // left out when empty
  std::optional<msg::Msg> reasonMsg;

  // Says why the track cannot be delivered.
  void setReason(const msg::Msg& m);
};

// Keys in the order of the fields, empty optional fields left out.
void to_json(nlohmann::ordered_json& j, const MediaTrack& t);

// One row of the language table.
struct language {
  std::string_view two, three, french, english;
};

// The row whose three- or two-letter code equals the code's part before its
// first "-" in lower case; rows in table order. Null when none.
const language* lookupLanguage(std::string_view code);
std::string bcp47(std::string_view code);
std::string iso639_2(std::string_view code);
std::string languageName(std::string_view code);
// For the subtitle files and searches.
std::string LanguageCode(std::string_view code);
std::string LanguageName(std::string_view code);
std::string EnglishLanguageName(std::string_view code);

// The track's name, or its language's name; double quotes become single ones.
std::string displayName(const Track& t);
// The forced flag, or a forced word in the lower-cased name.
bool isForced(const Track& t);

// Audio tracks of a supported codec, and text subtitle tracks, in file order.
std::vector<const Track*> audioTracks(const Stream& s);
std::vector<const Track*> subtitleTracks(const Stream& s);

// Track number to label, for the supported audio tracks and the text and
// bitmap subtitle tracks.
std::map<uint64_t, std::string> labels(const Stream& s);
// The rows of the embedded audio and subtitle tracks, in file order.
std::vector<MediaTrack> Media(const Stream& s);

}  // namespace sumbra::hls
