// Moves and trash over the in-memory file system: a file appearing at the
// target just before the rename, changes stopped half-way and finished at
// the next start, and failures half-way matching what the journal lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "core/base/memfs.h"
#include "features/db.h"
#include "features/journal/intents.h"
#include "features/journal/journal.h"
#include "features/library/metadata.h"
#include "features/library/playlists.h"
#include "features/organize/move.h"
#include "features/organize/organize.h"
#include "features/scan/scan_testutil.h"
#include "tests/support/forwarding_fs.h"

namespace sumbra {
namespace {

// The in-memory tree, with another file appearing at the first name a
// rename without replacing aims at, just before that rename.
class RacingFS final : public testutil::ForwardingFileSystem {
 public:
  explicit RacingFS(io::MemoryFileSystem& mem) : ForwardingFileSystem(mem), mem_(mem) {}
  bool race = false;

  Status RenameNoReplace(const std::string& f, const std::string& t) override {
    if (race) {
      race = false;
      mem_.AddFile(t, "intruder");
    }
    Status st = ForwardingFileSystem::RenameNoReplace(f, t);
    if (st && after_rename) std::exchange(after_rename, nullptr)();
    return st;
  }
  // Called once, right after the next rename without replacing succeeded.
  std::function<void()> after_rename;

 private:
  io::MemoryFileSystem& mem_;
};

class OrganizeMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_.AddDir("/lib/A");
    auto racing = std::make_unique<RacingFS>(mem_);
    racing_ = racing.get();
    auto c = Core::Open(dir_ / "data", kModeEmbedded, "Salon", "", std::move(racing));
    ASSERT_TRUE(c) << c.error().Text();
    core_ = std::move(*c);
    auto lib = core_->libraries().AddLibrary(Ctx(), "/lib", "");
    ASSERT_TRUE(lib) << lib.error().Text();
    lib_ = lib->library.id;
  }
  void TearDown() override {
    if (core_) (void)core_->Close();
  }
  int64_t Track(const std::string& path) {
    mem_.AddFile(path, path);
    auto r = core_->Database().QueryRow(
        "INSERT INTO tracks (library_id, path, size, mtime, format, title) "
        "VALUES (?, ?, 1, 0, 'flac', 't') RETURNING id",
        lib_, path);
    EXPECT_TRUE(r);
    return r ? r->Int(0) : 0;
  }

  // Snapshots the database right after the next rename without replacing:
  // what a process stopped there leaves on disk.
  std::string StopAfterNextRename() {
    std::string snapshot = dir_ / "stopped.db";
    std::filesystem::remove(snapshot);
    racing_->after_rename = [this, snapshot] {
      ASSERT_TRUE(core_->Database().Exec("VACUUM INTO ?", snapshot));
    };
    return snapshot;
  }
  // Starts again on a database snapshot, over the same files.
  void ReopenOn(const std::string& snapshot) {
    ASSERT_TRUE(std::filesystem::exists(snapshot));
    ASSERT_TRUE(core_->Close());
    core_.reset();
    const std::string db = dir_ / ("data/" + std::string(kDatabaseFile));
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    std::filesystem::copy_file(snapshot, db);
    auto racing = std::make_unique<RacingFS>(mem_);
    racing_ = racing.get();
    auto reopened = Core::Open(dir_ / "data", kModeEmbedded, "Salon", "", std::move(racing));
    ASSERT_TRUE(reopened) << reopened.error().Text();
    core_ = std::move(*reopened);
  }
  // The kinds and payloads of a batch's entries, in order.
  std::vector<std::pair<std::string, Json>> Entries(int64_t batch) {
    std::vector<std::pair<std::string, Json>> out;
    auto rows = core_->journal().journalRows(Ctx(), batch);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return out;
    for (const journalRow& r : rows->second) out.emplace_back(r.kind, *ParseJSON(r.data));
    return out;
  }
  int64_t OpenIntents() {
    return core_->Database().QueryRow("SELECT COUNT(*) FROM file_intents")->Int(0);
  }

  testutil::TempDir dir_;
  io::MemoryFileSystem mem_;
  RacingFS* racing_ = nullptr;
  std::unique_ptr<Core> core_;
  int64_t lib_ = 0;
};

TEST_F(OrganizeMemoryTest, AFileThatAppearsBeforeTheMoveIsNeverReplaced) {
  int64_t x = Track("/lib/A/x.flac");
  racing_->race = true;
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  ASSERT_TRUE(core_->mover().removeTrack(ctx, x, true, false));
  EXPECT_EQ(mem_.Content("/lib/.sumbra/Corbeille/A/x.flac"), "intruder");
  EXPECT_EQ(mem_.Content("/lib/.sumbra/Corbeille/A/x (2).flac"), "/lib/A/x.flac");

  int64_t y = Track("/lib/A/y.flac");
  auto t = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(t);
  racing_->race = true;
  auto moved = core_->mover().moveTrack(ctx, "/lib/A/z.flac", false, *t);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "« z.flac » existe déjà");
  EXPECT_EQ(mem_.Content("/lib/A/z.flac"), "intruder");
  EXPECT_EQ(mem_.Content("/lib/A/y.flac"), "/lib/A/y.flac");
  EXPECT_EQ(core_->libraries().Track(Ctx(), y)->path, "/lib/A/y.flac");
}

// A process stopped between a move's rename and its row: what it leaves on
// disk is the database as it stood right after the rename. The next start
// finishes the move under the track's id, with its gain, and the scan then
// neither removes nor adds the track.
TEST_F(OrganizeMemoryTest, AMoveStoppedAfterItsRenameKeepsTheTrack) {
  int64_t y = Track("/lib/A/y.flac");
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET gain_db = -6.5 WHERE id = ?", y));
  auto t = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(t);
  const std::string snapshot = dir_ / "stopped.db";
  racing_->after_rename = [&] { ASSERT_TRUE(core_->Database().Exec("VACUUM INTO ?", snapshot)); };
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  ASSERT_TRUE(core_->mover().moveTrack(ctx, "/lib/B/z.flac", false, *t));
  ASSERT_TRUE(std::filesystem::exists(snapshot));

  ASSERT_TRUE(core_->Close());
  core_.reset();
  const std::string db = dir_ / ("data/" + std::string(kDatabaseFile));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  std::filesystem::copy_file(snapshot, db);
  auto reopened =
      Core::Open(dir_ / "data", kModeEmbedded, "Salon", "", std::make_unique<RacingFS>(mem_));
  ASSERT_TRUE(reopened) << reopened.error().Text();
  core_ = std::move(*reopened);

  auto back = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "/lib/B/z.flac");
  EXPECT_EQ(back->gainDb.value_or(0), -6.5);
  EXPECT_EQ(core_->Database().QueryRow("SELECT COUNT(*) FROM file_intents")->Int(0), 0);
  auto scanned = core_->scanner().Scan(Ctx(), lib_);
  ASSERT_TRUE(scanned) << scanned.error().Text();
  EXPECT_EQ(scanned->added, 0);
  EXPECT_EQ(scanned->removed, 0);
  EXPECT_EQ(core_->libraries().Track(Ctx(), y)->path, "/lib/B/z.flac");
}

// A move stopped after its rename is journaled by the start that finishes
// it, in its own batch after the entries made before, and undoes like any
// move.
TEST_F(OrganizeMemoryTest, AFinishedMoveIsJournaledInItsBatch) {
  int64_t x = Track("/lib/A/x.flac");
  int64_t y = Track("/lib/A/y.flac");
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("Renommage"), "manual");
  ASSERT_TRUE(
      core_->mover().moveTrack(ctx, "/lib/A/x2.flac", false, *core_->libraries().Track(Ctx(), x)));
  const int64_t batch = (*ctx.Value(batchKey))->ID();
  ASSERT_GT(batch, 0);
  const std::string snapshot = StopAfterNextRename();
  // The title follows the name, as a rename makes it.
  ASSERT_TRUE(core_->Database().Exec("UPDATE tracks SET title = 'y' WHERE id = ?", y));
  ASSERT_TRUE(core_->mover().renameTrack(ctx, y, "y2"));
  ReopenOn(snapshot);

  EXPECT_EQ(OpenIntents(), 0);
  auto back = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "/lib/A/y2.flac");
  EXPECT_EQ(back->title, "y2");
  auto entries = Entries(batch);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].first, "move");
  EXPECT_EQ(entries[1].second["from"], "/lib/A/y.flac");
  EXPECT_EQ(entries[1].second["to"], "/lib/A/y2.flac");
  EXPECT_EQ(entries[1].second["title"], "y");

  auto undone = core_->journal().UndoBatch(Ctx(), batch);
  ASSERT_TRUE(undone) << undone.error().Text();
  EXPECT_EQ(undone->undone, 2) << Json(*undone).dump();
  EXPECT_EQ(mem_.Content("/lib/A/y.flac"), "/lib/A/y.flac");
  EXPECT_EQ(core_->libraries().Track(Ctx(), y)->path, "/lib/A/y.flac");
  EXPECT_EQ(core_->libraries().Track(Ctx(), y)->title, "y");
}

// A trash stopped after its media file moved: the start that finishes it
// sends the companion after it, takes the row out and journals the trash
// with the track's playlist place; a move that never happened is dropped.
TEST_F(OrganizeMemoryTest, AFinishedTrashKeepsTheTrackToBringBack) {
  int64_t t = Track("/lib/A/t.flac");
  mem_.AddFile("/lib/A/t.srt", "sub");
  sqlite::DB& db = core_->Database();
  ASSERT_TRUE(
      db.Exec("INSERT INTO playlists (id, name, created, updated) VALUES (7, 'p', '', '')"));
  ASSERT_TRUE(
      db.Exec("INSERT INTO playlist_tracks (playlist_id, position, track_id) VALUES (7, 0, ?)", t));
  const std::string snapshot = StopAfterNextRename();
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("Corbeille"), "manual");
  ASSERT_TRUE(core_->mover().removeTrack(ctx, t, true, false));
  // Stopped there, the companion had not moved yet.
  ASSERT_TRUE(mem_.Rename("/lib/.sumbra/Corbeille/A/t.srt", "/lib/A/t.srt"));
  ReopenOn(snapshot);

  EXPECT_EQ(OpenIntents(), 0);
  EXPECT_FALSE(core_->libraries().Track(Ctx(), t));
  EXPECT_EQ(mem_.Content("/lib/.sumbra/Corbeille/A/t.flac"), "/lib/A/t.flac");
  EXPECT_EQ(mem_.Content("/lib/.sumbra/Corbeille/A/t.srt"), "sub");
  EXPECT_FALSE(mem_.Exists("/lib/A/t.srt"));
  auto batches = core_->journal().List(Ctx(), 0);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].title, "Corbeille");
  auto entries = Entries((*batches)[0].id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "trash");
  trashData d;
  ASSERT_TRUE(readPayload(DumpJSON(entries[0].second), d));
  ASSERT_EQ(d.files.size(), 2u);
  EXPECT_EQ(d.files[0].from, "/lib/A/t.flac");
  EXPECT_EQ(d.files[1].to, "/lib/.sumbra/Corbeille/A/t.srt");
  ASSERT_EQ(d.places.size(), 1u);
  EXPECT_EQ(d.places[0].playlist, 7);

  // An intent whose file never moved leaves the track as it is.
  int64_t u = Track("/lib/A/u.flac");
  ASSERT_TRUE(core_->Database().Exec(
      "INSERT INTO file_intents (kind, track_id, from_path, to_path, created, data) "
      "VALUES ('trash', ?, '/lib/A/u.flac', '/lib/.sumbra/Corbeille/A/u.flac', '', '{}')",
      u));
  ASSERT_TRUE(core_->intents().FinishOpen(Ctx()));
  EXPECT_EQ(OpenIntents(), 0);
  EXPECT_EQ(core_->libraries().Track(Ctx(), u)->path, "/lib/A/u.flac");
  EXPECT_EQ(core_->journal().List(Ctx(), 0)->size(), 1u);
}

// An intent whose rename never happened is dropped before the next scan;
// one whose rename did is finished there.
TEST_F(OrganizeMemoryTest, TheScanEndsOpenIntentsFirst) {
  int64_t moved = Track("/lib/A/moved.flac");
  int64_t stayed = Track("/lib/A/stayed.flac");
  for (auto [id, from, to] : {std::tuple{moved, "/lib/A/moved.flac", "/lib/C/moved.flac"},
                              std::tuple{stayed, "/lib/A/stayed.flac", "/lib/C/stayed.flac"}}) {
    ASSERT_TRUE(core_->Database().Exec(
        "INSERT INTO file_intents (kind, track_id, from_path, to_path, created) "
        "VALUES ('move', ?, ?, ?, '')",
        id, from, to));
  }
  mem_.AddDir("/lib/C");
  ASSERT_TRUE(mem_.Rename("/lib/A/moved.flac", "/lib/C/moved.flac"));
  auto scanned = core_->scanner().Scan(Ctx(), lib_);
  ASSERT_TRUE(scanned) << scanned.error().Text();
  EXPECT_EQ(scanned->removed, 0);
  EXPECT_EQ(scanned->added, 0);
  EXPECT_EQ(core_->libraries().Track(Ctx(), moved)->path, "/lib/C/moved.flac");
  EXPECT_EQ(core_->libraries().Track(Ctx(), stayed)->path, "/lib/A/stayed.flac");
  EXPECT_EQ(core_->Database().QueryRow("SELECT COUNT(*) FROM file_intents")->Int(0), 0);
}

// A target the system could not take is refused before a folder is made:
// nothing would remove the folders again.
TEST_F(OrganizeMemoryTest, APathTooLongMakesNoFolder) {
  int64_t y = Track("/lib/A/y.flac");
  auto t = core_->libraries().Track(Ctx(), y);
  ASSERT_TRUE(t);
  std::string deep = "/lib";
  while (deep.size() < 4100) deep += "/d";
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  auto moved = core_->mover().moveTrack(ctx, deep + "/y.flac", false, *t);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(msg::Is(moved.error(), "file.pathTooLong")) << moved.error().Text();
  EXPECT_FALSE(mem_.Exists("/lib/d"));
  EXPECT_EQ(mem_.Content("/lib/A/y.flac"), "/lib/A/y.flac");
}

TEST_F(OrganizeMemoryTest, AFailureHalfwayLeavesExactlyWhatTheJournalLists) {
  std::vector<int64_t> ids;
  for (const char* p : {"/lib/A/1.flac", "/lib/A/2.flac", "/lib/A/3.flac"}) ids.push_back(Track(p));
  mem_.AddFile("/lib/A/2.srt", "sub");
  mem_.ClearCalls();
  mem_.FailNth(io::FsOp::kRenameNoReplace, 2);  // the second track's media file
  Ctx ctx = withBatch(Ctx(), core_->journal(), msg::Raw("t"), "manual");
  auto r = core_->mover().RemoveTracks(ctx, ids, "trash", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed, (std::vector<int64_t>{ids[0], ids[2]}));
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].errorMsg.Code(), "remove.trashFailed");
  std::vector<std::pair<std::string, std::string>> journaled;
  auto rows = core_->journal().journalRows(Ctx(), (*ctx.Value(batchKey))->ID());
  ASSERT_TRUE(rows);
  for (const journalRow& row : rows->second) {
    trashData d;
    ASSERT_TRUE(readPayload(row.data, d));
    for (const trashedFile& f : d.files) journaled.emplace_back(f.from, f.to);
  }
  EXPECT_EQ(mem_.Renamed(), journaled);
  EXPECT_TRUE(mem_.Exists("/lib/A/2.flac"));
  EXPECT_TRUE(mem_.Exists("/lib/A/2.srt"));
  EXPECT_TRUE(core_->libraries().Track(Ctx(), ids[1]));

  // Its undo brings both back.
  auto u = core_->journal().UndoBatch(Ctx(), (*ctx.Value(batchKey))->ID());
  ASSERT_TRUE(u);
  EXPECT_EQ(mem_.Content("/lib/A/1.flac"), "/lib/A/1.flac");
  EXPECT_EQ(mem_.Content("/lib/A/3.flac"), "/lib/A/3.flac");
}

}  // namespace
}  // namespace sumbra
