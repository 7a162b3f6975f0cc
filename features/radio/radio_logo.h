// Station logos, each address downloaded once into "radio-logos" of the data
// folder and served from there, the folder bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/result.h"
#include "features/radio/radio.h"

namespace sumbra {

// The bounds of the logo folder (tests lower them).
struct LogoLimits {
  // Most bytes of one logo.
  int64_t file_bytes = int64_t(2) << 20;
  // Most bytes of all logos together, and most logos and markers together:
  // storing beyond either removes the oldest entries first.
  int64_t folder_bytes = int64_t(64) << 20;
  size_t entries = 10000;
  // How long a failure that may pass keeps a logo from being fetched again.
  std::chrono::seconds retry_after = std::chrono::hours(6);
};

class StationLogos {
 public:
  // Logos are fetched through `guarded`, the guarded client, and kept in
  // "radio-logos" of `data_dir` on `files`.
  StationLogos(httpclient::Client& guarded, io::FileSystem& files, const std::string& data_dir,
               LogoLimits limits = {});

  // The path of the cached logo of that address, downloaded on the first
  // request; "radio.badURL" for an address that is no station address,
  // "radio.noLogo" and "radio.badLogo" (not found) for a dead logo.
  Result<std::string> StationLogo(const Ctx& ctx, const std::string& url);
  // The logo route: the cached file's bytes, cacheable for 30 days.
  void stationLogo(http::ResponseWriter& w, http::Request& r);
  const std::string& logoDir() const { return logo_dir_; }

 private:
  // Stores a logo or a marker, evicting the oldest entries to make room.
  Status storeLogo(const std::string& path, std::string_view bytes);

  httpclient::Client& guarded_;
  io::FileSystem& files_;
  const std::string logo_dir_;
  const LogoLimits logo_limits_;
  // Keeps two stores from evicting the same entries at once: the folder's
  // files are the only state.
  std::mutex logo_mu_;
};

}  // namespace sumbra
