// The HLS resources of a presentation (RFC 8216, version 7): the master
// playlist, a media playlist per rendition, fragmented-MP4 initialization and
// media segments, WebVTT segments, the JSON of bitmap subtitles and a still
// frame, all computed from the presentation on each request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/hls/stream.h"
#include "core/http/http.h"

namespace sumbra::hls {

struct resourceBytes {
  std::vector<uint8_t> data;
  std::string type;
};

std::string master(const Stream& s);
// `nameOf` names segment i; without a map address no EXT-X-MAP is written.
std::string mediaPlaylist(const Stream& s, std::string_view map,
                          const std::function<std::string(size_t)>& nameOf);
// The bytes and content type of a resource name, or errNoResource() (or the
// error of the segment read).
Result<resourceBytes> resource(Stream& s, std::string_view name);
// "frame.mp4": one key frame from about a tenth into the film.
Result<resourceBytes> frame(Stream& s);
// Answers one resource: 404 with the error's text, or its bytes with ranges
// and conditional requests against the file's modification time.
void Serve(Stream& s, http::ResponseWriter& w, http::Request& r, std::string_view name);

std::string yesNo(bool flag);
bool contains(const std::vector<std::string>& list, std::string_view text);
std::string mimeType(const Track& t);

}  // namespace sumbra::hls
