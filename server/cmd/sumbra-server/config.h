// The command line and environment of the server program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ctx.h"
#include "core/base/log.h"
#include "core/base/result.h"
#include "features/db.h"
#include "features/online.h"

namespace sumbra::server {

inline constexpr const char* kVersion = "1.0";
inline constexpr const char* kProgram = "sumbra-server";

// The settings of one server run.
struct Config {
  std::string addr;
  std::string dataDir;
  std::string library;
  std::string name;
  bool announce = true;
  bool tokenStdin = false;
  // The online services' addresses and default key, from the environment
  // only (SUMBRA_TMDB_API, …, SUMBRA_OPENSUBTITLES_KEY): never a flag, so a
  // key does not show in the process list.
  OnlineServices online;
  // SUMBRA_LOCAL_SERVICES: the services of this machine ("ip:port") that
  // the outbound guard lets stations and feeds reach.
  std::vector<std::string> localServices;
  // The data folder's lock, when it was taken before this run began (the
  // service takes it before its log); Run takes it first otherwise.
  std::shared_ptr<DataDirLock> dataDirLock;
};

// The online services of the environment: each variable that is set
// replaces its default.
OnlineServices OnlineServicesFromEnv();

// Reads an environment variable; an empty or missing SUMBRA_X falls back to
// DRAVIK_X, the name the earlier product used.
std::string Env(std::string_view name);

// "Sumbra Server" under ProgramData, or "sumbra-data" in the working folder
// when ProgramData is not set.
std::string DefaultDataDir();

// Parses the server's flags with the environment as defaults. A malformed
// flag, or a malformed SUMBRA_LOCAL_SERVICES, prints its message (and the
// usage) and exits 2; -h exits 0.
Config ParseFlags(const std::vector<std::string>& args);

// Runs a sub-command (first argument not starting with "-"); its error is
// printed by the caller after "sumbra-server :".
Status RunSubcommand(const std::string& name, const std::vector<std::string>& args);

// Brings the server up and serves until ctx is cancelled, then closes
// everything in order.
Status Run(const Ctx& ctx, log::Logger& logger, const Config& cfg);
// Whether a run ended with a request's handler still running on its Core,
// which it then left open: the process must end without freeing anything
// (std::_Exit), its static objects included.
bool RunLeftWorkRunning();
// "ouverture du Core : %w": the data folder's lock, the Core's first step,
// or the Core itself could not be had.
Error CoreNotOpened(const Error& cause);

// Whether a first argument names a sub-command.
inline bool IsSubcommand(const std::vector<std::string>& args) {
  return !args.empty() && (args[0].empty() || args[0][0] != '-');
}

}  // namespace sumbra::server
