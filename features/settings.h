// The server's editable configuration, kept as key and value texts in the
// settings table.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/base/ctx.h"
#include "core/base/result.h"

namespace sumbra {

namespace sqlite {
class DB;
}
namespace http {
class Mux;
}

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

// The administrator's settings, stored as rows of the settings table.
class SettingsStore {
 public:
  // `changed` runs after every stored change (the subtitle services log in
  // again with the new account).
  SettingsStore(sqlite::DB& db, std::function<void()> changed);

  Result<Settings> Get(const Ctx& ctx);
  // Stores the given keys (one of the ten each) in one transaction and
  // answers the settings as read back.
  Result<Settings> Update(const Ctx& ctx, const std::map<std::string, std::string>& values);

 private:
  sqlite::DB& db_;
  std::function<void()> changed_;
};

// GET and PATCH /api/v1/settings.
void RegisterSettingsRoutes(http::Mux& m, SettingsStore& settings);

}  // namespace sumbra
