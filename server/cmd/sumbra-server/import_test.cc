#include "server/cmd/sumbra-server/import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/base/flags.h"
#include "tests/support/testutil.h"

namespace sumbra::server {
namespace {

using testutil::Exists;
using testutil::ReadText;
using testutil::ShellQuote;

// The path-bearing tables of a container installation, as its schema has them.
constexpr const char* kSchema = R"(
  CREATE TABLE libraries (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,
                          kind TEXT NOT NULL DEFAULT 'mixed', last_scan TEXT);
  CREATE TABLE tracks (id INTEGER PRIMARY KEY,
                       library_id INTEGER NOT NULL REFERENCES libraries ON DELETE CASCADE,
                       path TEXT NOT NULL UNIQUE, title TEXT NOT NULL DEFAULT '',
                       file_path TEXT NOT NULL DEFAULT '', cue_path TEXT NOT NULL DEFAULT '');
  CREATE TABLE excluded (path TEXT PRIMARY KEY, library_id INTEGER NOT NULL,
                         title TEXT NOT NULL DEFAULT '', removed TEXT NOT NULL);
  CREATE TABLE content_rules (scope TEXT NOT NULL, value TEXT NOT NULL, content TEXT NOT NULL,
                              PRIMARY KEY (scope, value));
  CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
                      password TEXT NOT NULL, admin INTEGER NOT NULL DEFAULT 0,
                      created TEXT NOT NULL);
)";

class Sql {
 public:
  explicit Sql(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
  }
  ~Sql() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << "\n" << sql;
    sqlite3_free(err);
  }
  // The rows of a query, columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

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

  void MakeSource(const char* name = "sumbra.db", const char* schema = kSchema) {
    Sql db(Source(name));
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec(schema);
    db.Exec(R"(
      INSERT INTO libraries (id, path) VALUES (1, '/media/Musique'), (2, '/share/Films');
      INSERT INTO tracks (id, library_id, path) VALUES
        (1, 1, '/media/Musique/a.flac'), (2, 2, '/share/Films/b.mkv'),
        (3, 1, '/mediatheque/c.mp3');
      INSERT INTO users (name, password, created) VALUES ('alice', 'x', 'now');
    )");
  }
  void MakeTarget(bool with_account) {
    ::mkdir((dir / "nas").c_str(), 0755);
    ::mkdir(data.c_str(), 0755);
    Sql db(Target());
    db.Exec(with_account ? kSchema : "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
    if (with_account) db.Exec("INSERT INTO users (name, password, created) VALUES ('bob', 'y', 'now')");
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

TEST(ImportDockerTest, OlderSchemaWithoutSomeTablesAndColumns) {
  Install s;
  s.MakeSource("sumbra.db", R"(
    CREATE TABLE libraries (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE);
    CREATE TABLE tracks (id INTEGER PRIMARY KEY, library_id INTEGER NOT NULL,
                         path TEXT NOT NULL UNIQUE);
    CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, password TEXT NOT NULL,
                        created TEXT NOT NULL);
  )");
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
  live.Exec("INSERT INTO tracks (id, library_id, path) VALUES (9, 1, '/media/Musique/new.flac')");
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
    Sql(s.Source()).Exec("INSERT INTO tracks (id, library_id, path) VALUES (7, 1, '" + c.path + "')");
    ASSERT_TRUE(s.Import({"-from", s.from, "-data", s.data, "-media", c.media})) << c.media;
    EXPECT_EQ(Sql(s.Target()).Rows("SELECT path FROM tracks WHERE id = 7"), Rows{c.want})
        << c.media << " " << c.path;
  }
}

TEST(ImportDockerTest, FailedRewriteLeavesTargetUntouched) {
  Install s;
  s.MakeSource();
  // Both spellings of one file: the rewrite would make two equal paths.
  Sql(s.Source()).Exec(
      "INSERT INTO tracks (id, library_id, path) VALUES (8, 1, '/volume1/Musique/a.flac')");
  s.MakeTarget(false);
  Status st = s.Import({"-from", s.from, "-data", s.data});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "récriture des chemins : tracks : UNIQUE constraint failed: tracks.path");
  EXPECT_EQ(Sql(s.Target()).Rows("SELECT name FROM sqlite_master"), (Rows{"settings", "sqlite_autoindex_settings_1"}));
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
  auto r = testutil::RunCommand(ShellQuote(bin) + " import-docker -from " + ShellQuote(s.from) +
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
