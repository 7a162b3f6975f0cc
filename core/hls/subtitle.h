// Subtitles inside films: WebVTT segments of text subtitle tracks and the
// JSON of bitmap subtitle tracks.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/hls/stream.h"

namespace sumbra::hls {

// "WEBVTT" and the timestamp map that ties cue time 0 to media time 0.
inline constexpr std::string_view kVTTHeader =
    "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n";

// The WebVTT file of one segment of a text subtitle track.
std::string webVTT(const Stream& s, const Track& t, const std::vector<Frame>& frames);
// b<N>.json and b<N>-<I>.json of a bitmap subtitle track.
Result<std::string> bitmapIndex(const Stream& s);
Result<std::string> bitmapEvents(const Stream& s, const Track& t, const std::vector<Frame>& frames);

}  // namespace sumbra::hls
