#include "server/cmd/sumbra-server/import.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base/flags.h"
#include "core/base/io.h"
#include "core/base/text.h"
#include "server/cmd/sumbra-server/files.h"

namespace sumbra::server {
namespace {

// The few SQLite calls the import needs.
class Db {
 public:
  static Result<Db> Open(const std::string& path, bool read_only) {
    sqlite3* h = nullptr;
    int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    int rc = sqlite3_open_v2(path.c_str(), &h, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(h);
    if (rc != SQLITE_OK) return db.Fail(rc);
    sqlite3_busy_timeout(h, 5000);
    return db;
  }

  // Runs one statement with text parameters; returns the first column of
  // its first row (empty when none).
  Result<std::string> Query(const std::string& sql, std::initializer_list<std::string_view> args) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(h_.get(), sql.c_str(), -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK) return Fail(rc);
    int i = 1;
    for (std::string_view a : args) {
      sqlite3_bind_text(raw, i++, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    }
    std::string first;
    bool got = false;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      if (!got && sqlite3_column_count(raw) > 0) {
        const unsigned char* t = sqlite3_column_text(raw, 0);
        if (t != nullptr) first = reinterpret_cast<const char*>(t);
      }
      got = true;
    }
    if (rc != SQLITE_DONE) return Fail(rc);
    return first;
  }
  Status Exec(const std::string& sql, std::initializer_list<std::string_view> args = {}) {
    auto r = Query(sql, args);
    return r ? Ok() : Status(r.error());
  }
  int64_t Changes() { return sqlite3_changes64(h_.get()); }

  Status Close() {
    int rc = sqlite3_close(h_.release());
    if (rc != SQLITE_OK) return Error::Plain(sqlite3_errstr(rc));
    return Ok();
  }

 private:
  explicit Db(sqlite3* h) : h_(h, &sqlite3_close_v2) {}
  Error Fail(int rc) {
    const char* text = h_ ? sqlite3_errmsg(h_.get()) : sqlite3_errstr(rc);
    return Error::Plain(text);
  }

  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> h_;
};

// The columns that hold media paths. Besides the folders of libraries,
// tracks, exclusions and folder rules, the image and sheet of a CUE part and
// the disc of a DVD title: left alone, those parts would point into the
// container, and a scan that finds their files unchanged would not mend them.
struct PathColumn {
  const char* table;
  const char* column;
};
constexpr PathColumn kPathColumns[] = {
    {"libraries", "path"},   {"tracks", "path"},        {"tracks", "file_path"},
    {"tracks", "cue_path"},  {"excluded", "path"},      {"content_rules", "value"},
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
Result<int64_t> RewritePaths(Db& db, const std::string& old_prefix, const std::string& new_prefix) {
  if (Status st = db.Exec("BEGIN"); !st) return st.error();
  int64_t total = 0;
  for (const auto& pc : kPathColumns) {
    auto has = db.Query("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?",
                        {pc.table, pc.column});
    Status st = has ? Ok() : Status(has.error());
    if (st && *has != "0") {
      // The table and column names are our own constants; only the
      // prefixes come from the command line, and they are bound.
      std::string col = pc.column;
      st = db.Exec(std::string("UPDATE ") + pc.table + " SET " + col + " = ?1 || substr(" + col +
                       ", length(?2) + 1) WHERE substr(" + col + ", 1, length(?2)) = ?2",
                   {new_prefix, old_prefix});
      if (st) total += db.Changes();
    }
    if (!st) {
      (void)db.Exec("ROLLBACK");
      return Wrap(pc.table, st.error());
    }
  }
  if (Status st = db.Exec("COMMIT"); !st) {
    (void)db.Exec("ROLLBACK");
    return st.error();
  }
  return total;
}

// Folds the write-ahead log into the database file and empties it; a
// checkpoint that could not finish is an error, since the log is deleted next.
Status Checkpoint(Db& db) {
  auto busy = db.Query("PRAGMA wal_checkpoint(TRUNCATE)", {});
  if (!busy) return busy.error();
  if (*busy != "0" && !busy->empty()) return Error::Plain("point de contrôle incomplet");
  return Ok();
}

}  // namespace

int64_t CountUsers(const std::string& db_path) {
  // Counting through a missing file would create it.
  if (!FileExists(db_path)) return 0;
  auto db = Db::Open(db_path, true);
  if (!db) return 0;
  auto n = db->Query("SELECT count(*) FROM users", {});
  (void)db->Close();
  if (!n) return 0;
  return std::strtoll(n->c_str(), nullptr, 10);
}

Status CopyPlain(const std::string& source, const std::string& target) {
  io::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return Error::Sys("open", source, errno);
  io::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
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

  std::string target = PathJoin(data, "sumbra.db");
  if (!force && FileExists(target)) {
    if (int64_t n = CountUsers(target); n > 0) {
      return Error::Plain(target + " a déjà " + std::to_string(n) +
                          " compte(s) : rien n'est remplacé (ajouter -force pour le faire)");
    }
  }
  if (Status st = MkdirAll(data, 0755); !st) return st;

  std::string work = target + ".import";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ::unlink((work + suffix).c_str());
    std::string src = source + suffix;
    if (!FileExists(src)) continue;
    if (Status st = CopyPlain(src, work + suffix); !st) return Wrap("copie de " + src, st.error());
  }

  auto db = Db::Open(work, false);
  if (!db) return db.error();
  auto changed = RewritePaths(*db, old_prefix, new_prefix);
  Status st = changed ? Checkpoint(*db) : Status(changed.error());
  Status closed = db->Close();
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
