#include "server/cmd/sumbra-server/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/flags.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/db.h"
#include "features/library/collate.h"
#include "tests/support/testutil.h"

namespace sumbra::server {
namespace {

using testutil::Exists;
using testutil::ReadText;
using testutil::ShellQuote;

// An older schema: before the exclusions, content rules and CUE parts.
constexpr const char* kOldSchema = R"(
  CREATE TABLE libraries (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE);
  CREATE TABLE tracks (id INTEGER PRIMARY KEY, library_id INTEGER NOT NULL,
                       path TEXT NOT NULL UNIQUE, size INTEGER NOT NULL DEFAULT 0,
                       mtime INTEGER NOT NULL DEFAULT 0, format TEXT NOT NULL DEFAULT '',
                       title TEXT NOT NULL DEFAULT '');
  CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, password TEXT NOT NULL,
                      created TEXT NOT NULL);
)";

// A connection to a test database, through the server's own layer (so the
// schema's collation is there).
class Sql {
 public:
  explicit Sql(const std::string& path) {
    RegisterUnicase();
    auto c = sqlite::Conn::Open(path);
    EXPECT_TRUE(c) << path << ": " << c.error().Text();
    if (c) c_ = std::move(*c);
  }
  // A database at the current schema version, in write-ahead mode.
  static void Create(const std::string& path) {
    auto db = OpenDatabase(path);
    ASSERT_TRUE(db) << db.error().Text();
    auto lease = (*db)->Acquire();
    ASSERT_TRUE(lease);
    Status st = migrate(**lease);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void Exec(const std::string& sql) {
    Status st = c_->ExecScript(sql);
    EXPECT_TRUE(st) << st.error().Text() << "\n" << sql;
  }
  // The rows of a query, columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    auto st = c_->Query(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return rows;
    while (true) {
      auto more = st->Next();
      if (!more || !*more) break;
      std::string row;
      for (int i = 0; i < st->ColumnCount(); ++i) {
        if (i) row += "|";
        row += st->IsNull(i) ? "NULL" : st->Text(i);
      }
      rows.push_back(row);
    }
    return rows;
  }

 private:
  std::unique_ptr<sqlite::Conn> c_;
};

std::string Track(int id, int library, const std::string& path) {
  return "INSERT INTO tracks (id, library_id, path, size, mtime, format, title) VALUES (" +
         std::to_string(id) + ", " + std::to_string(library) + ", '" + path +
         "', 0, 0, 'flac', 't');";
}

using Rows = std::vector<std::string>;

// A container installation's data folder and a target data folder.
struct Install {
  testutil::TempDir dir;
  std::string from = dir / "docker";
  std::string data = dir / "nas/data";
  std::string out;

  Install() { ::mkdir(from.c_str(), 0755); }
  std::string Source(const char* name = "sumbra.db") { return from + "/" + name; }
  std::string Target() { return data + "/sumbra.db"; }

  void MakeSource(const char* name = "sumbra.db", const char* old_schema = nullptr) {
    if (old_schema == nullptr) Sql::Create(Source(name));
    Sql db(Source(name));
    if (old_schema != nullptr) db.Exec(old_schema);
    db.Exec("INSERT INTO libraries (id, path) VALUES (1, '/media/Musique'), (2, '/share/Films');" +
            Track(1, 1, "/media/Musique/a.flac") + Track(2, 2, "/share/Films/b.mkv") +
            Track(3, 1, "/mediatheque/c.mp3") +
            "INSERT INTO users (name, password, created) VALUES ('alice', 'x', 'now');");
  }
  void MakeTarget(bool with_account) {
    ::mkdir((dir / "nas").c_str(), 0755);
    ::mkdir(data.c_str(), 0755);
    if (with_account) {
      Sql::Create(Target());
      Sql(Target()).Exec("INSERT INTO users (name, password, created) VALUES ('bob', 'y', 'now')");
    } else {
      Sql(Target()).Exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
    }
  }
  Status Import(std::vector<std::string> args) {
    return ImportDocker(args, [this](std::string_view s) { out += s; });
  }
};

TEST(ImportDockerTest, RewritesPathsAndReportsTheCount) {
  Install s;
  s.MakeSource();
  {
    Sql db(s.Source());
    db.Exec(R"(
      UPDATE tracks SET file_path = '/media/Musique/album.flac', cue_path = '/media/Musique/album.cue'
        WHERE id = 1;
      INSERT INTO excluded (path, library_id, removed) VALUES ('/media/Musique/x.mp3', 1, 'now');
      INSERT INTO content_rules VALUES ('folder', '/media/Livres', 'audiobook'),
                                       ('artist', 'Media', 'music');
    )");
  }
  Status st = s.Import({"-from", s.from, "-data", s.data, "-media", "/media/=/srv/media/"});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(s.out, "Base reprise de " + s.Source() + " dans " + s.Target() +
                       " ; 6 chemin(s) /media/… → /srv/media/….\n");
  struct stat st_db;
  ASSERT_EQ(::stat(s.Target().c_str(), &st_db), 0);
  EXPECT_EQ(st_db.st_mode & 0777, 0600u);  // it holds password hashes
  for (const char* leftover : {"-wal", "-shm", ".import", ".import-wal", ".import-shm"}) {
    EXPECT_FALSE(Exists(s.Target() + leftover)) << leftover;
  }

  Sql db(s.Target());
  EXPECT_EQ(db.Rows("SELECT path FROM libraries ORDER BY id"),
            (Rows{"/srv/media/Musique", "/share/Films"}));
  EXPECT_EQ(db.Rows("SELECT path, file_path, cue_path FROM tracks ORDER BY id"),
            (Rows{"/srv/media/Musique/a.flac|/srv/media/Musique/album.flac|"
                  "/srv/media/Musique/album.cue",
                  "/share/Films/b.mkv||", "/mediatheque/c.mp3||"}));
  EXPECT_EQ(db.Rows("SELECT path FROM excluded"), Rows{"/srv/media/Musique/x.mp3"});
  EXPECT_EQ(db.Rows("SELECT value FROM content_rules ORDER BY scope"),
            (Rows{"Media", "/srv/media/Livres"}));
  EXPECT_EQ(db.Rows("SELECT name FROM users"), Rows{"alice"});
}

TEST(ImportDockerTest, BadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "-data manquant"},
      {{"-media", "x", "-data", "/d"},
       "-media attend ancien=nouveau, par exemple /media/=/volume1/ (reçu \"x\")"},
      {{"-data", "/d", "-media", "media/=/volume1/"},
       "-media attend ancien=nouveau, par exemple /media/=/volume1/ (reçu \"media/=/volume1/\")"},
      {{"-data", "/d", "-media", "/media/="},
       "-media attend ancien=nouveau, par exemple /media/=/volume1/ (reçu \"/media/=\")"},
      {{"-data", "/d", "-media", "=/volume1/"},
       "-media attend ancien=nouveau, par exemple /media/=/volume1/ (reçu \"=/volume1/\")"},
      {{"-data", "/d", "-media", "/a=b=/c"},
       "-media attend ancien=nouveau, par exemple /media/=/volume1/ (reçu \"/a=b=/c\")"},
      {{"-nope"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    Install s;
    Status st = s.Import(c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  Install s;
  Status help = s.Import({"-h"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(Is(help.error(), FlagSet::ErrHelp()));
}

TEST(ImportDockerTest, ChoosesTheSourceDatabase) {
  {
    Install s;
    Status st = s.Import({"-from", s.from, "-data", s.data});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "aucune base Sumbra dans " + s.from);
    EXPECT_FALSE(Exists(s.data));
  }
  {
    Install s;
    s.MakeSource("dravik.db");
    ASSERT_TRUE(s.Import({"-from", s.from, "-data", s.data}));
    EXPECT_NE(s.out.find("Base reprise de " + s.Source("dravik.db")), std::string::npos);
  }
  {
    Install s;
    s.MakeSource("dravik.db");
    s.MakeSource("sumbra.db");
    Sql(s.Source("sumbra.db")).Exec("UPDATE users SET name = 'sumbra'");
    ASSERT_TRUE(s.Import({"-from", s.from, "-data", s.data}));
    EXPECT_NE(s.out.find("Base reprise de " + s.Source("sumbra.db")), std::string::npos);
    EXPECT_EQ(Sql(s.Target()).Rows("SELECT name FROM users"), Rows{"sumbra"});
  }
}

TEST(ImportDockerTest, TargetWithAccountsNeedsForce) {
  Install s;
  s.MakeSource();
  s.MakeTarget(true);
  Status st = s.Import({"-from", s.from, "-data", s.data});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), s.Target() +
                                   " a déjà 1 compte(s) : rien n'est remplacé (ajouter -force "
                                   "pour le faire)");
  EXPECT_EQ(Sql(s.Target()).Rows("SELECT name FROM users"), Rows{"bob"});
  EXPECT_FALSE(Exists(s.Target() + ".import"));

  ASSERT_TRUE(s.Import({"-from", s.from, "-data", s.data, "-force"}));
  EXPECT_EQ(Sql(s.Target()).Rows("SELECT name FROM users"), Rows{"alice"});
}

TEST(ImportDockerTest, TargetWithoutAccountsIsReplaced) {
  Install s;
  s.MakeSource();
  s.MakeTarget(false);
  EXPECT_EQ(CountUsers(s.Target()), 0);
  ASSERT_TRUE(s.Import({"-from", s.from, "-data", s.data}));
  EXPECT_EQ(Sql(s.Target()).Rows("SELECT name FROM users"), Rows{"alice"});
  EXPECT_EQ(CountUsers(s.dir / "missing.db"), 0);
  EXPECT_FALSE(Exists(s.dir / "missing.db"));
}

// The database is replaced under the data folder's lock: a folder a server
// holds is left as it is.
TEST(ImportDockerTest, AHeldDataFolderIsLeftAlone) {
  Install s;
  s.MakeSource();
  s.MakeTarget(false);
  {
    auto held = DataDirLock::Take(s.data);
    ASSERT_TRUE(held) << held.error().Text();
    Status st = s.Import({"-from", s.from, "-data", s.data});
    ASSERT_FALSE(st);
    EXPECT_TRUE(msg::Is(st.error(), "core.dataDirHeld")) << st.error().Text();
    EXPECT_EQ(Sql(s.Target()).Rows("SELECT name FROM sqlite_master"),
              (Rows{"settings", "sqlite_autoindex_settings_1"}));
    EXPECT_FALSE(Exists(s.Target() + ".import"));
  }
  ASSERT_TRUE(s.Import({"-from", s.from, "-data", s.data}));
  EXPECT_EQ(Sql(s.Target()).Rows("SELECT name FROM users"), Rows{"alice"});
}

TEST(ImportDockerTest, OlderSchemaWithoutSomeTablesAndColumns) {
  Install s;
  s.MakeSource("sumbra.db", kOldSchema);
  Status st = s.Import({"-from", s.from, "-data", s.data});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(s.out.find(" ; 2 chemin(s) /media/… → /volume1/….\n"), std::string::npos) << s.out;
  EXPECT_EQ(Sql(s.Target()).Rows("SELECT path FROM tracks ORDER BY id"),
            (Rows{"/volume1/Musique/a.flac", "/share/Films/b.mkv", "/mediatheque/c.mp3"}));
}

TEST(ImportDockerTest, LatestChangesInTheWriteAheadLogAreImported) {
  Install s;
  s.MakeSource();
  // A server still holding the database: its last changes are only in the log.
  Sql live(s.Source());
  live.Exec("PRAGMA wal_autocheckpoint=0");
  live.Exec(Track(9, 1, "/media/Musique/new.flac"));
  ASSERT_TRUE(Exists(s.Source() + "-wal"));
  s.MakeTarget(false);
  testutil::WriteText(s.Target() + "-wal", "stale log");
  testutil::WriteText(s.Target() + "-shm", "stale index");

  ASSERT_TRUE(s.Import({"-from", s.from, "-data", s.data}));
  EXPECT_FALSE(Exists(s.Target() + "-wal"));
  EXPECT_FALSE(Exists(s.Target() + "-shm"));
  EXPECT_EQ(Sql(s.Target()).Rows("SELECT path FROM tracks WHERE id = 9"),
            Rows{"/volume1/Musique/new.flac"});
}

TEST(ImportDockerTest, PrefixesAreCharactersNotFolders) {
  struct Case {
    std::string media;
    std::string path;
    std::string want;
  } cases[] = {
      {"/médias/=/volume1/", "/médias/Été/x.flac", "/volume1/Été/x.flac"},
      {"/médias/=/volume1/", "/medias/Été/x.flac", "/medias/Été/x.flac"},
      // Without the final "/", a folder that merely starts the same way changes too.
      {"/media=/volume1", "/mediatheque/d.mp3", "/volume1theque/d.mp3"},
      {"/media/=/volume1/", "/media/", "/volume1/"},
      {"/media/=/volume1/", "/MEDIA/x", "/MEDIA/x"},
  };
  for (const auto& c : cases) {
    Install s;
    s.MakeSource();
    Sql(s.Source()).Exec(Track(7, 1, c.path));
    ASSERT_TRUE(s.Import({"-from", s.from, "-data", s.data, "-media", c.media})) << c.media;
    EXPECT_EQ(Sql(s.Target()).Rows("SELECT path FROM tracks WHERE id = 7"), Rows{c.want})
        << c.media << " " << c.path;
  }
}

TEST(ImportDockerTest, FailedRewriteLeavesTargetUntouched) {
  Install s;
  s.MakeSource();
  // Both spellings of one file: the rewrite would make two equal paths.
  Sql(s.Source()).Exec(Track(8, 1, "/volume1/Musique/a.flac"));
  s.MakeTarget(false);
  Status st = s.Import({"-from", s.from, "-data", s.data});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "récriture des chemins : tracks : UNIQUE constraint failed: tracks.path");
  EXPECT_EQ(Sql(s.Target()).Rows("SELECT name FROM sqlite_master"),
            (Rows{"settings", "sqlite_autoindex_settings_1"}));
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(Sql(s.Target() + ".import").Rows("SELECT path FROM libraries WHERE id = 1"),
            Rows{"/media/Musique"});

  // The next import clears the work files of the failed one.
  Sql(s.Source()).Exec("DELETE FROM tracks WHERE id = 8");
  ASSERT_TRUE(s.Import({"-from", s.from, "-data", s.data}));
  EXPECT_FALSE(Exists(s.Target() + ".import"));
}

TEST(ImportDockerTest, FromTheCommandLine) {
  Install s;
  s.MakeSource();
  std::string bin = testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server";
  auto r =
      testutil::RunCommand(ShellQuote(bin) + " import-docker -from " + ShellQuote(s.from) +
                           " -data " + ShellQuote(s.data) + " -media /media/=/srv/media/ 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "Base reprise de " + s.Source() + " dans " + s.Target() +
                       " ; 2 chemin(s) /media/… → /srv/media/….\n");
  r = testutil::RunCommand(ShellQuote(bin) + " import-docker -data /tmp/x -media x 2>&1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "sumbra-server : -media attend ancien=nouveau, par exemple /media/=/volume1/ (reçu "
            "\"x\")\n");
}

}  // namespace
}  // namespace sumbra::server
