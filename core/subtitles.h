// Subtitles: search and download from the subtitle services, and the cues of
// a stored subtitle. Not built yet: its routes answer 501 until the feature
// fills this class.
#pragma once

#include <mutex>
#include <string>

namespace sumbra {

namespace http {
class Mux;
}

class Subtitles {
 public:
  // Forgets the cached login of the subtitle service, so that the next
  // request logs in again with the account of the settings.
  void ForgetLogin() {
    std::lock_guard lock(os_mu_);
    os_token_.clear();
  }

 private:
  std::mutex os_mu_;      // guards os_token_
  std::string os_token_;  // the cached OpenSubtitles login
};

void RegisterSubtitleRoutes(http::Mux& m, Subtitles& subtitles);

}  // namespace sumbra
