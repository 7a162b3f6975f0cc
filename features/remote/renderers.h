// Remote playback: the renderer registry, the remote session and the saved
// queues. Not built yet: nothing to restore or close, and its routes answer
// 501 until the renderer feature fills this class.
#pragma once

namespace sumbra {

namespace http {
class Mux;
}

class Renderers {
 public:
  // Starts restoring the saved queues in the background; returns at once.
  void RestoreQueues() {}
  // Writes pending queue saves, closes every queue and an open session.
  void Close() {}
};

// The renderer routes, then the queue routes.
void RegisterRendererRoutes(http::Mux& m, Renderers& renderers);

}  // namespace sumbra
