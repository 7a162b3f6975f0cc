// The HLS resources of a presentation (RFC 8216, version 7): the master
// playlist, a media playlist per rendition, fragmented-MP4 initialization and
// media segments, WebVTT segments, the JSON of bitmap subtitles and a still
// frame, all computed from the presentation on each request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/base/timefmt.h"
#include "core/hls/stream.h"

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
// One resource as the HLS route serves it: its bytes and content type, how
// long a client may keep it (playlists are asked again, segments kept an
// hour) and the film's modification time, for conditional requests. A media
// segment's samples are read from the segment read where they are, not
// copied into an answer of their own: such a copy, megabytes for each
// request, would stay as free memory in the arena of every thread that
// served a segment.
struct servedResource {
  std::unique_ptr<io::ReadableFile> body;
  std::string type;
  std::string cacheControl;
  SysTime modified;
};
// The resource of a name as the route serves it, or the error of resource
// (errNoResource(), or that of the segment read), which the route answers.
Result<servedResource> Serve(Stream& s, std::string_view name);

std::string yesNo(bool flag);
bool contains(const std::vector<std::string>& list, std::string_view text);
std::string mimeType(const Track& t);

}  // namespace sumbra::hls
