#include "server/cmd/sumbra-server/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/flags.h"
#include "core/base/io.h"
#include "core/base/text.h"
#include "core/sqlite/sqlite.h"
#include "features/db.h"
#include "features/library/collate.h"
#include "server/cmd/sumbra-server/files.h"

namespace sumbra::server {
namespace {

// The columns that hold media paths. Besides the folders of libraries,
// tracks, exclusions and folder rules, the image and sheet of a CUE part and
// the disc of a DVD title: left alone, those parts would point into the
// container, and a scan that finds their files unchanged would not mend them.
struct PathColumn {
  const char* table;
  const char* column;
};
constexpr PathColumn kPathColumns[] = {
    {"libraries", "path"},  {"tracks", "path"},   {"tracks", "file_path"},
    {"tracks", "cue_path"}, {"excluded", "path"}, {"content_rules", "value"},
};

Error Wrap(const std::string& prefix, const Error& cause) {
  return Error::Wrapping(prefix + " : " + cause.Text(), cause);
}

bool FileExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Replaces old_prefix by new_prefix at the start of every path column, in one
// transaction. Tables and columns an older schema lacks are skipped.
Result<int64_t> RewritePaths(sqlite::Conn& db, const std::string& old_prefix,
                             const std::string& new_prefix) {
  auto tx = db.Begin();
  if (!tx) return tx.error();
  int64_t total = 0;
  for (const auto& pc : kPathColumns) {
    auto has = tx->QueryRow("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", pc.table,
                            pc.column);
    if (!has) return Wrap(pc.table, has.error());
    if (has->Int(0) == 0) continue;
    // The table and column names are our own constants; only the prefixes
    // come from the command line, and they are bound.
    std::string col = pc.column;
    auto r = tx->Exec(std::string("UPDATE ") + pc.table + " SET " + col + " = ?1 || substr(" + col +
                          ", length(?2) + 1) WHERE substr(" + col + ", 1, length(?2)) = ?2",
                      new_prefix, old_prefix);
    if (!r) return Wrap(pc.table, r.error());  // the transaction rolls back
    total += r->changes;
  }
  if (Status st = tx->Commit(); !st) return st.error();
  return total;
}

// Folds the write-ahead log into the database file and empties it; a
// checkpoint that could not finish is an error, since the log is deleted next.
Status Checkpoint(sqlite::Conn& db) {
  auto row = db.QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!row) return row.error();
  if (row->Int(0) != 0) return Error::Plain("point de contrôle incomplet");
  return Ok();
}

}  // namespace

int64_t CountUsers(const std::string& db_path) {
  // Counting through a missing file would create it.
  if (!FileExists(db_path)) return 0;
  auto db = sqlite::Conn::Open(db_path, {.read_only = true});
  if (!db) return 0;
  int64_t n = 0;
  if (auto row = (*db)->QueryRow("SELECT count(*) FROM users")) n = row->Int(0);
  (void)(*db)->Close();
  return n;
}

// The copies are the owner's alone, like the database the server keeps: they
// hold password and session hashes.
Status CopyPlain(const std::string& source, const std::string& target) {
  io::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Error::Sys("open", source, errno);
  io::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.Valid()) return Error::Sys("open", target, errno);
  Status st = CopyBytes(in.Get(), source, out.Get(), target);
  if (::close(out.Release()) != 0 && st) st = Error::Sys("close", target, errno);
  return st;
}

Status ImportDocker(const std::vector<std::string>& args,
                    const std::function<void(std::string_view)>& out) {
  std::string from, data, media;
  bool force = false;
  FlagSet fs("import-docker", FlagSet::OnError::kContinue);
  fs.String(&from, "from", "/volume1/docker/sumbra", "dossier de données de l'installation Docker");
  fs.String(&data, "data", "", "dossier de données de destination");
  fs.String(&media, "media", "/media/=/volume1/", "préfixe vu du conteneur = préfixe sur le NAS");
  fs.Bool(&force, "force", false, "remplacer une base de destination qui a déjà des comptes");
  if (Status st = fs.Parse(args); !st) return st;

  if (data.empty()) return Error::Plain("-data manquant");
  size_t eq = media.find('=');
  std::string old_prefix = eq == std::string::npos ? "" : media.substr(0, eq);
  std::string new_prefix = eq == std::string::npos ? "" : media.substr(eq + 1);
  if (!old_prefix.starts_with('/') || !new_prefix.starts_with('/')) {
    return Error::Plain("-media attend ancien=nouveau, par exemple /media/=/volume1/ (reçu " +
                        GoQuote(media) + ")");
  }

  std::string source;
  for (const char* name : {"sumbra.db", "dravik.db"}) {
    if (FileExists(PathJoin(from, name))) {
      source = PathJoin(from, name);
      break;
    }
  }
  if (source.empty()) return Error::Plain("aucune base Sumbra dans " + from);

  // The database is replaced under the folder's lock: a server that has it
  // open would go on with the old file.
  if (Status st = MkdirAll(data, 0755); !st) return st;
  auto held = DataDirLock::Take(data);
  if (!held) return held.error();
  std::string target = PathJoin(data, kDatabaseFile);
  if (!force && FileExists(target)) {
    if (int64_t n = CountUsers(target); n > 0) {
      return Error::Plain(target + " a déjà " + std::to_string(n) +
                          " compte(s) : rien n'est remplacé (ajouter -force pour le faire)");
    }
  }

  std::string work = target + ".import";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ::unlink((work + suffix).c_str());
    std::string src = source + suffix;
    if (!FileExists(src)) continue;
    if (Status st = CopyPlain(src, work + suffix); !st) return Wrap("copie de " + src, st.error());
  }

  // The schema's indexes use our collation; the rewrite may need it.
  RegisterUnicase();
  auto db = sqlite::Conn::Open(work, {.busy_timeout_ms = 5000});
  if (!db) return db.error();
  auto changed = RewritePaths(**db, old_prefix, new_prefix);
  Status st = changed ? Checkpoint(**db) : Status(changed.error());
  Status closed = (*db)->Close();
  if (st && !closed) st = closed;
  if (!st) return Wrap("récriture des chemins", st.error());

  for (const char* suffix : {"-wal", "-shm"}) {
    ::unlink((target + suffix).c_str());
    ::unlink((work + suffix).c_str());
  }
  if (::rename(work.c_str(), target.c_str()) != 0) return Error::Sys("rename", work, errno);

  out("Base reprise de " + source + " dans " + target + " ; " + std::to_string(*changed) +
      " chemin(s) " + old_prefix + "… → " + new_prefix + "….\n");
  return Ok();
}

}  // namespace sumbra::server
