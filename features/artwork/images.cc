#include "features/artwork/images.h"

#include "core/http/mux.h"
#include "features/model.h"
#include "features/worker.h"

namespace sumbra {

ImageFinder::ImageFinder() = default;
ImageFinder::~ImageFinder() = default;

void ImageFinder::Start() {}

void ImageFinder::Stop() {
  if (worker_) worker_->Stop();
}

void RegisterImageRoutes(http::Mux& m, ImageFinder&) {
  m.Handle("GET /api/v1/images", notBuilt);
  m.Handle("GET /api/v1/images/file", notBuilt);
  m.Handle("PUT /api/v1/images/order", notBuilt);
  m.Handle("POST /api/v1/images/remove", notBuilt);
  m.Handle("DELETE /api/v1/images/prefs", notBuilt);
  m.Handle("GET /api/v1/images/background", notBuilt);
  m.Handle("PUT /api/v1/images/background", notBuilt);
  m.Handle("POST /api/v1/images/background/run", notBuilt);
}

}  // namespace sumbra
