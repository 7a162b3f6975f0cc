// Podcasts: subscriptions, episodes, play positions and the episode relay.
// Not built yet: its routes answer 501 until the feature fills this class.
#pragma once

namespace sumbra {

namespace http {
class Mux;
}

class Podcasts {};

// The podcast routes and the play positions of tracks.
void RegisterPodcastRoutes(http::Mux& m, Podcasts& podcasts);

}  // namespace sumbra
