// Video playback: how a track is to be played ("direct", "hls" or
// "unsupported" with its reason) and the HLS presentation of films.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/hls/stream.h"
#include "core/hls/tracks.h"
#include "core/http/http.h"
#include "core/msg/msg.h"
#include "features/library/library.h"

namespace sumbra {

namespace http {
class Mux;
}
class Libraries;

// The answer of the playback route.
struct PlaybackDecision {
  std::string method;                   // "direct", "hls" or "unsupported"
  std::string reason;                   // left out when empty
  std::optional<msg::Msg> reasonMsg;    // left out when absent
  std::vector<hls::MediaTrack> tracks;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const PlaybackDecision& p);

// The "unsupported" answer of a message.
PlaybackDecision unsupported(const msg::Msg& m);

// The subtitle files of a video, as rows offered beside its own tracks.
using ExternalTracksFn = std::function<std::vector<hls::MediaTrack>(const Track&)>;

class Playback {
 public:
  explicit Playback(Libraries& libraries, ExternalTracksFn external = nullptr);

  // Never fails: every failure is an "unsupported" answer.
  PlaybackDecision playback(const Track& t);

  // GET /api/v1/tracks/{id}/playback.
  void getPlayback(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/hls/{id}/{name}.
  void serveHLS(http::ResponseWriter& w, http::Request& r);

 private:
  std::vector<hls::MediaTrack> ExternalTracks(const Track& t) const;

  Libraries& libraries_;
  ExternalTracksFn external_;
};

// The presentation of a DVD title ("<disc>#<title>").
Result<std::shared_ptr<hls::Stream>> LoadDVD(const std::string& disc, int title);

// GET /api/v1/tracks/{id}/playback and GET /api/v1/hls/{id}/{name}.
void RegisterPlaybackRoutes(http::Mux& m, Playback& playback);

}  // namespace sumbra
