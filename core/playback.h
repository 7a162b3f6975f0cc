// Video playback: the playback decision of a track and its HLS segments. Not
// built yet: its routes answer 501 until the feature fills this class.
#pragma once

namespace sumbra {

namespace http {
class Mux;
}

class Playback {};

// GET /api/v1/tracks/{id}/playback and GET /api/v1/hls/{id}/{name}.
void RegisterPlaybackRoutes(http::Mux& m, Playback& playback);

}  // namespace sumbra
