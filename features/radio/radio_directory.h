// The radio directory: a public service answering the same JSON API on
// several mirrors, searched for stations and for the lists that filter them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/ctx.h"
#include "core/base/result.h"
#include "features/radio/radio.h"

namespace sumbra {

// Splits a comma-separated list of mirror host names, blanks trimmed and
// empty names skipped.
std::vector<std::string> radioMirrorList(std::string_view text);

class RadioDirectory {
 public:
  // Where the directory is reached: the base address of its load-balanced
  // name that lists the mirrors ("" asks no list) and the mirror host names
  // used when that list cannot be had (each may carry ":port").
  struct Options {
    std::string discovery;
    std::vector<std::string> mirrors;
  };
  // Runs work on a thread of its own that the owner waits for (Core::Go).
  using GoFn = std::function<void(std::function<void()>)>;

  // `client` is the shared client of online lookups, `guarded` the guarded
  // one that mirrors named by the discovery list are asked through;
  // `stations` takes the user's hidden stations out of a search and marks
  // the favourites; `clock` dates the cached answers.
  RadioDirectory(httpclient::Client& client, httpclient::Client& guarded, RadioStations& stations,
                 Options where, GoFn go, Clock& clock = Clock::Real());

  // The mirrors as base addresses ("https://" + name), in the order of
  // preference: worked out once (from the discovery list, else the defaults),
  // shuffled, and kept for the life of the process. The names of the
  // discovery list are another party's choice: they are fetched through the
  // guard, those of the configuration through the shared client.
  std::vector<std::string> radioServers(const Ctx& ctx);
  // The body of a directory answer of `path` and `query`, from the cache of
  // the last hour or from the first mirror that answers 200. The cache is
  // emptied whole when it would pass 500 answers or 64 MiB.
  Result<std::string> directoryGet(const Ctx& ctx, const std::string& path,
                                   const std::map<std::string, std::string>& query);
  Result<std::vector<Station>> SearchStations(const Ctx& ctx, int64_t user, const std::string& name,
                                              const std::string& country,
                                              const std::string& language, const std::string& tag,
                                              const std::string& order, int64_t limit,
                                              int64_t offset);
  // "countries", "languages" or "tags".
  Result<std::vector<RadioFacet>> StationFacets(const Ctx& ctx, const std::string& kind);
  // Tells the directory that a station was tuned, from a task of its own.
  void countClick(const std::string& uuid);

 private:
  // The directory's JSON list at `path`; "radio.directoryError" when the
  // answer is not a list.
  Result<nlohmann::ordered_json> directoryList(const Ctx& ctx, const std::string& path,
                                               const std::map<std::string, std::string>& query);
  // The client of the mirrors: the guarded one when their names came from
  // the discovery list.
  httpclient::Client& mirrorClient();

  httpclient::Client& client_;
  httpclient::Client& guarded_;
  RadioStations& stations_;
  const Options where_;
  GoFn go_;
  Clock& clock_;

  struct cached {
    Clock::TimePoint at;
    std::shared_ptr<const std::string> body;
  };
  // The directory lock: held through a discovery, so that one runs at a
  // time, and released before a mirror is asked.
  std::mutex mu_;
  std::vector<std::string> servers_;     // GUARDED_BY(mu_)
  bool discovered_ = false;              // GUARDED_BY(mu_): servers_ came from the discovery list
  std::map<std::string, cached> cache_;  // GUARDED_BY(mu_)
  size_t cache_bytes_ = 0;               // GUARDED_BY(mu_): of the bodies in cache_
};

}  // namespace sumbra
