/*
 * Opens real data folders through Core::Open and checks the database, the files and the errors
 * that come of it. Several tests first put a folder into an earlier state over a plain SQLite
 * connection, often by running a leading part of Migrations() through migrate, and let that
 * connection go before a Core opens the same folder. What Open did is then read back through the
 * Core's features or, once the Core is closed or has failed to open, over a new connection. Other
 * tests cover the lock on the folder and what still works, or has to fail, after Close.
 */
#include "features/core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/io.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/accounts/auth.h"
#include "features/accounts/auth_testutil.h"
#include "features/db.h"
#include "features/library/collate.h"
#include "features/library/library.h"
#include "features/settings.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using testutil::TempDir;

// The number migrate keeps in the database header, read over a connection of its own. Callers come
// here after closing their Core or failing to open one, so it shows what stayed on disk.
int64_t UserVersion(const std::string& path) {
  auto c = sqlite::Conn::Open(path);
  EXPECT_TRUE(c);
  auto row = (*c)->QueryRow("PRAGMA user_version");
  EXPECT_TRUE(row);
  return row->Int(0);
}

// A set, so the order of creation does not matter. SQLite's own tables would be listed too: a
// script using AUTOINCREMENT would add sqlite_sequence to the result.
std::set<std::string> Tables(sqlite::Conn& c) {
  std::set<std::string> out;
  auto rows = c.Query("SELECT name FROM sqlite_master WHERE type = 'table'");
  while (rows && *rows->Next()) out.insert(rows->Text(0));
  return out;
}

TEST(CoreTest, OpensAnEmptyDataFolderAtTheLastVersion) {
  TempDir dir;
  // None of the three levels exists yet, so Open has to create the parents as well.
  std::string data = dir / "a/b/data";
  auto core = Core::Open(data, "", "", "");
  ASSERT_TRUE(core) << core.error().Text();
  EXPECT_EQ((*core)->Mode(), kModeEmbedded);
  ASSERT_TRUE((*core)->Close());

  std::string db = data + "/sumbra.db";
  // The version of the last script. A new script raises it, and the same number is expected in the
  // other tests that read the version after a full run.
  EXPECT_EQ(UserVersion(db), 25);
  auto c = sqlite::Conn::Open(db);
  ASSERT_TRUE(c);
  // Compared as a whole: a table that a script adds or drops has to be changed here too, as an
  // extra one fails just like a missing one.
  std::set<std::string> want = {"libraries",         "tracks",          "settings",
                                "excluded",          "playlists",       "playlist_tracks",
                                "journal_batches",   "journal_entries", "users",
                                "sessions",          "artist_images",   "content_rules",
                                "content_dismissed", "album_covers",    "radio_stations",
                                "radio_hidden",      "radio_history",   "podcasts",
                                "podcast_episodes",  "track_positions", "tasks",
                                "image_prefs",       "audioprints",     "file_intents",
                                "browse_changes",    "content_state"};
  EXPECT_EQ(Tables(**c), want);
}

TEST(CoreTest, DatabaseFilesAreOwnerOnly) {
  TempDir dir;
  auto core = testing::Cheap(Core::Open(dir.path(), kModeServer, "", ""));
  ASSERT_TRUE(core) << core.error().Text();
  // A write while open: the write-ahead files exist now.
  ASSERT_TRUE((*core)->Database().Exec("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
  // The write-ahead files carry rows of the database as well, so rights on the main file alone
  // would not keep its content private.
  for (const char* f : {"sumbra.db", "sumbra.db-wal", "sumbra.db-shm"}) {
    struct stat st;
    // Looked at before Close, because SQLite removes the -wal and -shm files when the last
    // connection closes.
    ASSERT_EQ(::stat((dir / f).c_str(), &st), 0) << f;
    // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
    // owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  ASSERT_TRUE((*core)->Close());
}

TEST(CoreTest, ExistingDatabaseLosesGroupAndOtherRights) {
  TempDir dir;
  // SQLite takes a file of zero bytes for a new database, so Open succeeds and runs the scripts on
  // it.
  testutil::WriteBytes(dir / "sumbra.db", {});
  // Set explicitly, since the mode a new file gets depends on the umask of the process.
  ASSERT_EQ(::chmod((dir / "sumbra.db").c_str(), 0644), 0);
  auto core = Core::Open(dir.path(), "", "", "");
  ASSERT_TRUE(core) << core.error().Text();
  struct stat st;
  ASSERT_EQ(::stat((dir / "sumbra.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CoreTest, SecondOpenRunsNoScript) {
  TempDir dir;
  {
    // Close is not called: the destructor at the end of the block closes the database and lets go
    // of the folder, without which the Open below would be refused.
    auto core = Core::Open(dir.path(), "", "", "");
    ASSERT_TRUE(core);
  }
  // A script that would fail if it ran shows that none runs.
  auto c = sqlite::Conn::Open(dir / "sumbra.db");
  ASSERT_TRUE(c);
  // The database is at 25 by now, so a script numbered 20 counts as applied and its text is not
  // run.
  Migration bad[] = {{20, "THIS IS NOT SQL"}};
  EXPECT_TRUE(migrate(**c, bad));
  auto core = Core::Open(dir.path(), "", "", "");
  ASSERT_TRUE(core) << core.error().Text();
}

TEST(CoreTest, VersionAboveTheLastIsLeftAlone) {
  TempDir dir;
  {
    auto c = sqlite::Conn::Open(dir / "sumbra.db");
    ASSERT_TRUE(c);
    // 25 is the number a full run of the scripts leaves. Written into a database without tables,
    // it means that no script is due, so Open adds nothing and the number stays.
    ASSERT_TRUE((*c)->ExecScript("PRAGMA user_version = 25"));
  }
  auto core = Core::Open(dir.path(), "", "", "");
  ASSERT_TRUE(core) << core.error().Text();
  (void)(*core)->Close();
  EXPECT_EQ(UserVersion(dir / "sumbra.db"), 25);
}

TEST(CoreTest, FailedScriptLeavesThePreviousVersion) {
  TempDir dir;
  std::string path = dir / "sumbra.db";
  RegisterUnicase();  // before the connection: script 2 needs it
  {
    auto c = sqlite::Conn::Open(path);
    ASSERT_TRUE(c);
    auto all = Migrations();
    ASSERT_TRUE(migrate(**c, all.subspan(0, 8)));  // a database at version 8
    // Script 13 adds gain_db: a column already there makes it fail.
    ASSERT_TRUE((*c)->ExecScript("ALTER TABLE tracks ADD COLUMN gain_db REAL"));
  }
  auto core = Core::Open(dir.path(), "", "", "");
  ASSERT_FALSE(core);
  EXPECT_TRUE(msg::Is(core.error(), "core.migrateDB")) << core.error().Text();
  // Each script is kept together with its version number. From 8, scripts 9 to 12 succeed and
  // stay, 13 fails and is undone, so the database rests at 12 and not back at 8.
  EXPECT_EQ(UserVersion(path), 12);
  auto c = sqlite::Conn::Open(path);
  ASSERT_TRUE(c);
  EXPECT_TRUE(Tables(**c).contains("podcasts"));  // script 12 was applied and kept
}

// A database from before the libraries kept their track counts gets them
// from its rows.
TEST(CoreTest, KeptTrackCountsStartFromTheRows) {
  TempDir dir;
  RegisterUnicase();
  {
    auto c = sqlite::Conn::Open(dir / "sumbra.db");
    ASSERT_TRUE(c);
    // Stops after the first 22 scripts, so the rows below go in before anything counts them and a
    // later script has to work the counts out.
    ASSERT_TRUE(migrate(**c, Migrations().subspan(0, 22)));
    ASSERT_TRUE(
        (*c)->ExecScript("INSERT INTO libraries (id, path) VALUES (1, '/a'), (2, '/b'), (3, '/c');"
                         "INSERT INTO tracks (library_id, path, size, mtime, format, title) VALUES "
                         "(1, '/a/1', 0, 0, 'mp3', '1'), (1, '/a/2', 0, 0, 'mp3', '2'), "
                         "(2, '/b/1', 0, 0, 'mp3', '3');"));
  }
  auto core = Core::Open(dir.path(), "", "", "");
  ASSERT_TRUE(core) << core.error().Text();
  auto libs = (*core)->libraries().List(Ctx());
  ASSERT_TRUE(libs);
  std::map<std::string, int64_t> counts;
  for (const Library& l : *libs) counts[l.path] = l.trackCount;
  // Library /c has no track and must come out as 0, which a count taken only from the rows of
  // tracks would miss.
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"/a", 2}, {"/b", 1}, {"/c", 0}}));
}

// A database from before the classes kept their generations starts with
// them due: a library that an application cut short left split (tracks of
// one folder rule in two classes) follows its rules after the first start.
TEST(CoreTest, ClassesOfAnOlderDatabaseFollowTheRulesAfterItsFirstStart) {
  TempDir dir;
  RegisterUnicase();
  {
    auto c = sqlite::Conn::Open(dir / "sumbra.db");
    ASSERT_TRUE(c);
    auto all = Migrations();
    // Found by the text of the script and not by a fixed position, so scripts added later do not
    // move the point where this database stops. Without a match the loop ends at all.size(), which
    // the assertion below catches.
    size_t older = 0;  // the scripts before the one of the generations
    while (older < all.size() &&
           !std::string_view(all[older].sql).contains("CREATE TABLE content_state")) {
      ++older;
    }
    ASSERT_LT(older, all.size());
    ASSERT_TRUE(migrate(**c, all.subspan(0, older)));
    // One track of each kind: 1 already follows the folder rule, 2 lies in the same folder but is
    // still music, and 3 is an audiobook that no rule covers.
    ASSERT_TRUE((*c)->ExecScript(
        "INSERT INTO libraries (id, path) VALUES (1, '/m');"
        "INSERT INTO content_rules (scope, value, content) "
        "VALUES ('folder', '/m/Livres/', 'audiobook');"
        "INSERT INTO tracks (library_id, path, size, mtime, format, title, content) VALUES "
        "(1, '/m/Livres/1.mp3', 0, 0, 'mp3', '1', 'audiobook'), "
        "(1, '/m/Livres/2.mp3', 0, 0, 'mp3', '2', 'music'), "
        "(1, '/m/Autre/3.mp3', 0, 0, 'mp3', '3', 'audiobook');"));
  }
  auto core = Core::Open(dir.path(), "", "", "");
  ASSERT_TRUE(core) << core.error().Text();
  // Read straight after Open without waiting, so the rules must have been applied by the time Open
  // returns.
  auto q = (*core)->Database().Query("SELECT path, content FROM tracks");
  ASSERT_TRUE(q) << q.error().Text();
  std::map<std::string, std::string> classes;
  // Next tells a failed read from the end of the rows, so an error stops the test instead of
  // passing for a short result.
  while (true) {
    auto row = q->Next();
    ASSERT_TRUE(row) << row.error().Text();
    if (!*row) break;
    classes[q->Text(0)] = q->Text(1);
  }
  EXPECT_EQ(classes, (std::map<std::string, std::string>{{"/m/Livres/1.mp3", "audiobook"},
                                                         {"/m/Livres/2.mp3", "audiobook"},
                                                         {"/m/Autre/3.mp3", "music"}}));
}

TEST(CoreTest, ScriptFailingHalfwayLeavesNothingOfItself) {
  TempDir dir;
  auto c = sqlite::Conn::Open(dir / "x.db");
  ASSERT_TRUE(c);
  // Script 2 fails at its third statement, when table b exists and a already has a row: both
  // changes have to be undone.
  Migration scripts[] = {
      {1, "CREATE TABLE a (x);"},
      {2, "CREATE TABLE b (x); INSERT INTO a VALUES (1); INSERT INTO nowhere VALUES (1);"},
  };
  ASSERT_FALSE(migrate(**c, scripts));
  auto row = (*c)->QueryRow("PRAGMA user_version");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 1);
  row = sqlite::Stmt();
  // Creating a table is part of the transaction in SQLite, so b disappears together with the row
  // in a, and the version stays at 1.
  EXPECT_EQ(Tables(**c), std::set<std::string>{"a"});
  auto count = (*c)->QueryRow("SELECT COUNT(*) FROM a");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int(0), 0);
}

TEST(CoreTest, TakesOverTheEarlierProductsDatabase) {
  TempDir dir;
  RegisterUnicase();
  {
    // dravik.db at version 3 with its latest change still in the write-ahead
    // log, as a crash leaves it: the log must move with it.
    auto db = sqlite::DB::Open(dir / "dravik.db", {.wal = true});
    ASSERT_TRUE(db);
    auto c = (*db)->Acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE(migrate(**c, Migrations().subspan(0, 3)));
    // Turns automatic checkpoints off, so the row written next stays in the log and is not copied
    // into the main file.
    ASSERT_TRUE((*c)->ExecScript("PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE((*c)->Exec("INSERT INTO settings VALUES ('language', 'de')"));
    // Copied while the connection is open: closing the last one would move the log into the main
    // file and delete it.
    for (const char* s : {"", "-wal", "-shm"}) {
      std::string from = dir / (std::string("dravik.db") + s);
      ASSERT_TRUE(testutil::Exists(from)) << from;
      testutil::WriteBytes(from + ".keep", testutil::ReadBytes(from));
    }
  }
  // Puts the three copies back over whatever the orderly close left, which gives the folder the
  // state of a process that stopped without closing.
  for (const char* s : {"", "-wal", "-shm"}) {
    std::string name = dir / (std::string("dravik.db") + s);
    testutil::WriteBytes(name, testutil::ReadBytes(name + ".keep"));
    std::remove((name + ".keep").c_str());
  }
  auto core = Core::Open(dir.path(), "", "", "");
  ASSERT_TRUE(core) << core.error().Text();
  auto s = (*core)->settings().Get(Ctx());
  ASSERT_TRUE(s) << s.error().Text();
  // The row was only in the log, so reading "de" shows that the log came along with the main file.
  EXPECT_EQ(s->Language, "de");
  for (const char* f : {"dravik.db", "dravik.db-wal", "dravik.db-shm"}) {
    EXPECT_FALSE(testutil::Exists(dir / f)) << f;
  }
  ASSERT_TRUE((*core)->Close());
  EXPECT_EQ(UserVersion(dir / "sumbra.db"), 25);
}

TEST(CoreTest, LegacyDatabaseIgnoredBesideANewOne) {
  TempDir dir;
  {
    auto core = Core::Open(dir.path(), "", "", "");
    ASSERT_TRUE(core) << core.error().Text();
  }
  // If Open tried to take this file over, it would fail or the text would be gone; neither may
  // happen once sumbra.db exists.
  testutil::WriteText(dir / "dravik.db", "not even a database");
  auto again = Core::Open(dir.path(), "", "", "");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(testutil::ReadText(dir / "dravik.db"), "not even a database");
}

// One process at a time holds a data folder (a second hold in this process
// counts as another): a folder held elsewhere is not opened, nor anything in
// it touched, and the error names the folder and, when its lock file says
// it, the process. The hold is the folder's own: its lock file removed or
// replaced, the folder stays held. Once the holder has let go, the folder
// opens.
TEST(CoreTest, ADataFolderHeldElsewhereIsNotOpened) {
  // A holder of an earlier version, which locks only the file and has not
  // written its process id yet.
  struct fileHolder {
    io::UniqueFd fd;
    explicit fileHolder(const std::string& data)
        : fd(::open((data + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
      // flock belongs to the open file and not to the process, so a second open of the same path
      // conflicts even within this test. Closing fd releases it.
      EXPECT_EQ(::flock(fd.Get(), LOCK_EX | LOCK_NB), 0);
    }
  };
  enum class Holder { kThisVersion, kFileOnly, kFileRemoved, kFileReplaced };
  struct Case {
    const char* name;
    Holder holder;
    std::string code;
    std::string text;  // after the folder
  } cases[] = {
      {"a holder that wrote its id", Holder::kThisVersion, "core.dataDirHeld",
       " déjà utilisé par le processus " + std::to_string(::getpid())},
      {"a holder of the file alone", Holder::kFileOnly, "core.dataDirBusy",
       " déjà utilisé par un autre processus"},
      {"a holder whose lock file was removed", Holder::kFileRemoved, "core.dataDirBusy",
       " déjà utilisé par un autre processus"},
      {"a holder whose lock file was replaced", Holder::kFileReplaced, "core.dataDirBusy",
       " déjà utilisé par un autre processus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir / "data";
    const std::string lock = data + "/" + kLockFile;
    std::filesystem::create_directories(data);
    {
      // One of the two is filled per case, and both live to the end of the block: the folder must
      // stay held while Open is tried and be free right after.
      std::optional<DataDirLock> held;
      std::optional<fileHolder> file_only;
      if (c.holder == Holder::kFileOnly) {
        file_only.emplace(data);
      } else {
        auto taken = DataDirLock::Take(data);
        ASSERT_TRUE(taken) << taken.error().Text();
        held.emplace(std::move(*taken));
        if (c.holder != Holder::kThisVersion) {
          // The lock lives on with the removed file, but a new file at the same path could be
          // locked freely. The refusal below must therefore come from a hold on something other
          // than this path.
          ASSERT_EQ(::unlink(lock.c_str()), 0);
        }
        // The empty replacement names no process, so the error is core.dataDirBusy, without an id.
        if (c.holder == Holder::kFileReplaced) testutil::WriteText(lock, "");
      }
      auto refused = Core::Open(data, kModeServer, "", "");
      ASSERT_FALSE(refused);
      EXPECT_TRUE(msg::Is(refused.error(), c.code)) << refused.error().Text();
      EXPECT_EQ(refused.error().Text(), "dossier de données " + data + c.text);
      // The refusal comes before the database is created, so a second process leaves no trace in
      // the folder.
      EXPECT_FALSE(testutil::Exists(data + "/" + kDatabaseFile));
      // A refused Open does not put the lock file back either: it is missing only where the case
      // removed it.
      EXPECT_EQ(testutil::Exists(lock), c.holder != Holder::kFileRemoved);
    }
    auto core = Core::Open(data, kModeServer, "", "");
    ASSERT_TRUE(core) << core.error().Text();
    // The Core holds the folder until it is gone, its background work
    // included.
    ASSERT_TRUE((*core)->Close());
    // Close ends the work on the database but keeps the lock, since threads started with Go may
    // still be running; only destroying the Core frees the folder.
    EXPECT_FALSE(DataDirLock::Take(data));
    core->reset();
    EXPECT_TRUE(DataDirLock::Take(data));
  }
}

TEST(CoreTest, OpenErrors) {
  auto none = Core::Open("", "", "", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(msg::Is(none.error(), "core.noDataDir"));
  EXPECT_EQ(none.error().Text(), "DataDir manquant");

  TempDir dir;
  testutil::WriteText(dir / "file", "x");
  // The parent is a regular file, so the data folder cannot be created below it.
  auto notdir = Core::Open(dir / "file/data", "", "", "");
  ASSERT_FALSE(notdir);
  EXPECT_TRUE(msg::Is(notdir.error(), "core.dataDir")) << notdir.error().Text();

  std::filesystem::create_directories(dir / "broken");
  testutil::WriteText(dir / "broken/sumbra.db", "this is not an SQLite file, far from it......");
  auto broken = Core::Open(dir / "broken", "", "", "");
  ASSERT_FALSE(broken);
  // Either code will do: SQLite may notice a bad header only at the first real read, which can
  // fall in the opening or in the scripts.
  EXPECT_TRUE(msg::Is(broken.error(), "core.openDB") || msg::Is(broken.error(), "core.migrateDB"))
      << broken.error().Text();
}

TEST(CoreTest, ClosedCoreFailsItsCallsAndBackgroundWorkStaysSafe) {
  TempDir dir;
  auto core = testing::Cheap(Core::Open(dir.path(), kModeServer, "", ""));
  ASSERT_TRUE(core);
  Core* c = core->get();
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  // The thread uses the Core through a plain pointer and the two flags by reference, so it has to
  // end before any of them goes; the reset at the end waits for it.
  c->Go([c, &go, &failed] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    failed = !c->accounts().userCount(Ctx());
  });
  // The thread is still waiting for go here, so Close must return without waiting for work started
  // with Go; otherwise the test would hang.
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());  // once only; the second does nothing
  auto n = c->accounts().userCount(Ctx());
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), sqlite::Closed()));
  // Released only after Close, so the call in the thread is certain to meet a closed database and
  // set failed.
  go = true;
  core->reset();  // waits for the background work, which met a closed Core
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace sumbra
