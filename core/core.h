// The Core: the one central object of the server. It owns the database, the
// shared HTTP client, the API handler and the state and workers of every
// feature; every feature is an operation of Core. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "core/base/result.h"

namespace sumbra {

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

 private:
  Core() = default;

  std::string mode_;
  std::string data_dir_;
  std::string name_;
  std::string local_;
};

}  // namespace sumbra
