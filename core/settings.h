// The server's editable configuration, kept as key and value texts in the
// settings table. Read and written through Core (core.h).
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace sumbra {

struct Settings {
  std::string Language;  // "fr" when empty
  std::string TMDBKey;
  std::string OMDbKey;
  std::string FanartKey;
  std::string OpenSubtitlesKey;
  std::string OpenSubtitlesUser;
  std::string OpenSubtitlesPassword;
  std::string SubDLKey;
  std::string SubSourceKey;
  std::string MusicBrainzURL;

  // 16 hex digits that change exactly when the language or a poster
  // service's key changes.
  std::string fingerprint() const;
};

// Keys of the same table that belong elsewhere and are never shown.
inline constexpr const char* kServerIDKey = "server.id";
inline constexpr const char* kBackgroundImagesKey = "backgroundImages";

// The address of a MusicBrainz server as scheme://host/path, without a
// trailing "/" or "/ws/2"; "" stays "" (the public service).
// "settings.badMusicBrainzURL" for anything that is not an http(s) address.
Result<std::string> cleanMusicBrainzURL(std::string_view text);

}  // namespace sumbra
