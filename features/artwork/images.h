// Image preferences and the background image finder (artist photos and album
// covers found between scans). Not built yet: nothing runs, and the routes
// answer 501 until the feature fills this class.
#pragma once

#include <memory>

namespace sumbra {

namespace http {
class Mux;
}
class Worker;

class ImageFinder {
 public:
  ImageFinder();
  ~ImageFinder();
  ImageFinder(const ImageFinder&) = delete;
  ImageFinder& operator=(const ImageFinder&) = delete;

  // Starts the finder's worker (server mode only).
  void Start();
  // Stops the worker and waits, without limit, until its loop has ended.
  void Stop();
  // Wakes the finder after a scan added tracks; a kick already pending
  // absorbs another.
  void Kick() {}

 private:
  std::unique_ptr<Worker> worker_;
};

// The image routes, then the background finder's routes.
void RegisterImageRoutes(http::Mux& m, ImageFinder& finder);

}  // namespace sumbra
