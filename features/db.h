// The database file of the data folder: its opening, the takeover of the
// earlier product's file, and the schema migrations.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/base/io.h"
#include "core/base/result.h"
#include "core/sqlite/sqlite.h"

namespace sumbra {

inline constexpr const char* kDatabaseFile = "sumbra.db";
inline constexpr const char* kLegacyDatabaseFile = "dravik.db";
// The file of the data folder that names the process holding it.
inline constexpr const char* kLockFile = "sumbra.lock";

// The hold of one process on a data folder: an advisory lock (flock) on the
// folder itself, which the kernel lets go of when the process ends, however
// it ends. Two servers, or a server and an import, over one folder would
// each keep their caches, queues and journal over the same database and
// files. Every program that writes a data folder takes it before anything
// else there. The lock file only names the holder: one deleted or replaced
// (by someone who took it for a stale lock) leaves the hold as it was.
class DataDirLock {
 public:
  // Takes the lock of the existing folder `dir` without waiting, and writes
  // this process's id in its lock file. Held already: the error names the
  // folder and the process the file names ("core.dataDirHeld"), or the
  // folder alone when the file names none ("core.dataDirBusy"), and nothing
  // of the folder is touched; a second take in the same process is refused
  // too.
  static Result<DataDirLock> Take(const std::string& dir);
  // Creates the folder `dir` when it is missing, then takes its lock.
  static Result<DataDirLock> Hold(const std::string& dir);

 private:
  DataDirLock(io::UniqueFd folder, io::UniqueFd file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  io::UniqueFd folder_;  // closing it lets go of the lock
  io::UniqueFd file_;
};

// One schema script; `version` is the user version after it.
struct Migration {
  int version;
  const char* sql;
};

// The scripts of the schema, in order.
std::span<const Migration> Migrations();

// Brings the database to the last script's version: each script and the new
// user version in one transaction, so a failure leaves the last fully
// applied version. A database at that version or above is left alone.
Status migrate(sqlite::Conn& c, std::span<const Migration> scripts = Migrations());

// When the data folder has no sumbra.db but a dravik.db, moves the latter
// and its write-ahead files (those first) to the new names.
Status adoptLegacyDatabase(const std::string& data_dir);

// Opens the database pool with write-ahead logging, foreign keys, a 5000 ms
// busy time-out and the UNICASE collation. The file and its write-ahead
// files are readable by the owner only: they hold password and session
// hashes and the online services' keys.
Result<std::unique_ptr<sqlite::DB>> OpenDatabase(const std::string& path);

}  // namespace sumbra
