// The Core: the one central object of the server. It owns the database, the
// shared HTTP client, the API handler and the state and workers of every
// feature; every feature is an operation of Core. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/http/http.h"
#include "core/metadata.h"

namespace sumbra {

namespace http {
class Mux;
}

// "server" (accounts, tokens and background finders) or "embedded".
inline constexpr const char* kModeServer = "server";
inline constexpr const char* kModeEmbedded = "embedded";

class Core {
 public:
  // Opens the data folder's database and starts the workers. An empty mode
  // opens as "embedded"; name and local token may be empty.
  static Result<std::unique_ptr<Core>> Open(const std::string& data_dir, const std::string& mode,
                                            const std::string& name, const std::string& local);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Stops the workers and closes the database; returns the database's error.
  Status Close();

  const std::string& Mode() const { return mode_; }
  const std::string& DataDir() const { return data_dir_; }

  // What the front router calls for /api/ and /t/: the route table, behind
  // the authentication middleware in server mode.
  const http::Handler& Handler() const { return handler_; }
  // The route table itself: the in-process replay of tasks and the LAN server
  // call it directly.
  const http::Handler& API() const { return api_; }

  // Per-track metadata store (metadata.cc). Paths are media paths; a suffix
  // names one sidecar ("poster.json"). Sidecars live in the primary folder
  // `.sumbra` beside the media, else in the data folder's fallback folder.
  // The primary folder of a media folder; takes a `.dravik` folder over.
  std::string metaDir(const std::string& media_dir);
  // (primary folder, fallback folder) of a media path.
  std::pair<std::string, std::string> metaDirs(const std::string& media_path);
  // The existing sidecar, primary folder first; "" when there is none.
  std::string metaPath(const std::string& media_path, std::string_view suffix);
  // The sidecar's bytes; the system's "no such file" error when there is none.
  Result<std::vector<uint8_t>> readMeta(const std::string& media_path, std::string_view suffix);
  // Writes the sidecar to the primary folder, else to the fallback folder.
  Status writeMeta(const std::string& media_path, std::string_view suffix,
                   std::span<const uint8_t> bytes);
  // Deletes the sidecar from both folders, and a folder it leaves empty.
  void removeMeta(const std::string& media_path, std::string_view suffix);
  // The sidecars present, primary folder first, each once.
  std::vector<std::string> metaSuffixes(const std::string& media_path);
  // Moves every sidecar to the names of the new media path; stops at the
  // first failure (what moved before it stays moved).
  Status moveMeta(const std::string& old_path, const std::string& new_path);
  void removeAllMeta(const std::string& media_path);

 private:
  Core() = default;

  // The route table of the JSON API (api.cc); built once by Open.
  http::Handler routes();
  // The feature groups that routes() registers, each on the same table.
  void artistPhotoRoutes(http::Mux& m);
  void albumCoverRoutes(http::Mux& m);
  void loudnessRoutes(http::Mux& m);
  void manageRoutes(http::Mux& m);
  void rendererRoutes(http::Mux& m);
  void queueRoutes(http::Mux& m);
  void planRoutes(http::Mux& m);
  void authRoutes(http::Mux& m);
  void contentRoutes(http::Mux& m);
  void radioRoutes(http::Mux& m);
  void podcastRoutes(http::Mux& m);
  void taskRoutes(http::Mux& m);
  void autoTagRoutes(http::Mux& m);
  void suspectRoutes(http::Mux& m);
  void imageRoutes(http::Mux& m);
  void imageFinderRoutes(http::Mux& m);

  // A handler that calls a method of this Core.
  http::Handler bind(void (Core::*f)(http::ResponseWriter&, http::Request&)) {
    return [this, f](http::ResponseWriter& w, http::Request& r) { (this->*f)(w, r); };
  }

  std::string mode_;
  std::string data_dir_;
  std::string name_;
  std::string local_;
  http::Handler api_;
  http::Handler handler_;
  MetaDirCache metaDirCache_;
};

}  // namespace sumbra
