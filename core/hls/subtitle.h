// Subtitles inside films: WebVTT segments of text subtitle tracks and the
// JSON of bitmap subtitle tracks.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/hls/stream.h"

namespace sumbra::hls {

// "WEBVTT" and the timestamp map that ties cue time 0 to media time 0.
inline constexpr std::string_view kVTTHeader =
    "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n";

// The WebVTT file of one segment of a text subtitle track: the cues that
// begin in it, whole.
std::string webVTT(const Stream& s, const Track& t, std::span<const FrameView> frames);
// "HH:MM:SS.mmm", halves of a millisecond up, never below zero, hours unbounded.
std::string vttTime(double seconds);
// The cue text of one Matroska subtitle block; empty when it gives none.
std::string subtitleText(std::string_view codecID, std::string_view data);
// The text without ASS override blocks ("{…}"); invalid UTF-8 becomes U+FFFD.
std::string stripASSTags(std::string_view text);

// A number of seconds as JSON: the shortest form that reads back as the
// same double, integers without a fraction, an exponent only below 10^-6 or
// from 10^21.
std::string jsonSeconds(double v);

// b<N>.json and b<N>-<I>.json of a bitmap subtitle track.
Result<std::string> bitmapIndex(const Stream& s);
Result<std::string> bitmapEvents(const Stream& s, const Track& t,
                                 std::span<const FrameView> frames);

}  // namespace sumbra::hls
