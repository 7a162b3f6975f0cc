// The scan and the stream route against hostile files: FIFOs named like
// media, links that leave the library or lead into the server's own data,
// very deep trees, and the write lock while files are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/ctx.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/core.h"
#include "features/db.h"
#include "features/organize/edit.h"
#include "features/organize/move.h"
#include "features/scan/scan.h"
#include "features/scan/scan_testutil.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/forwarding_fs.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using testing::ExpectCounts;

class ScanHostileTest : public testing::ScanFixture {
 protected:
  std::string Fixture(const std::string& name) { return testutil::FixtureDir("scan") + "/" + name; }
  std::string Put(const std::string& fixture, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(Fixture(fixture), to, fs::copy_options::overwrite_existing);
    return to;
  }
  std::string Stream(int64_t id, const std::string& query = "") {
    return "/api/v1/stream/" + std::to_string(id) + query;
  }
  // The row of an MP3 of that name in the library, as the scan would queue it.
  Track AudioTrack(const std::string& name) {
    Track t;
    t.libraryId = lib_;
    t.path = Lib() + "/" + name;
    t.title = name;
    t.format = "mp3";
    t.mediaType = "audio";
    return t;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    auto rows = core_->Database().Query("SELECT path FROM tracks ORDER BY path");
    EXPECT_TRUE(rows);
    while (rows && rows->Next().value_or(false)) out.push_back(rows->Text(0));
    return out;
  }
};

TEST_F(ScanHostileTest, FifosNamedLikeMediaNeverBlockTheScan) {
  const std::string cue = Lib() + "/x.cue";
  const std::string mp3 = Lib() + "/y.mp3";
  const std::string iso = Lib() + "/z.iso";
  for (const std::string& f : {cue, mp3, iso}) ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0) << f;
  Put("plain.mp3", Lib() + "/a.mp3");
  fs::create_directories(dir_ / "second");
  Put("plain.mp3", dir_ / "second/b.mp3");
  auto second = core_->libraries().AddLibrary(Ctx(), dir_ / "second", "mixed");
  ASSERT_TRUE(second);
  auto lib = core_->Database().Exec("UPDATE libraries SET kind = 'mixed' WHERE id = ?", lib_);
  ASSERT_TRUE(lib);

  ScanResult first, next;
  bool finished = testutil::FinishesWithin(
      [&] {
        first = MustScan();
        next = MustScan(second->library.id);
      },
      {cue, mp3, iso});
  ASSERT_TRUE(finished) << "the scan blocked on a FIFO";
  ExpectCounts(first, 1, 0, 0, 0);
  ExpectCounts(next, 1, 0, 0, 0);
}

TEST_F(ScanHostileTest, StreamOfAFileReplacedByAFifoIsMissing) {
  const std::string song = Put("plain.mp3", Lib() + "/song.mp3");
  MustScan();
  int64_t id = Row(song).id;
  ASSERT_NE(id, 0);
  ASSERT_EQ(Call("GET", Stream(id)).status, 200);
  fs::remove(song);
  ASSERT_EQ(::mkfifo(song.c_str(), 0644), 0);
  testing::Answer a;
  ASSERT_TRUE(testutil::FinishesWithin([&] { a = Call("GET", Stream(id)); }, {song}))
      << "the stream blocked on a FIFO";
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(Code(a), "file.missing");
}

// A link gives its target's content to whoever streams the track: outside
// the library only media that a reader recognises are taken, and the
// server's own files never.
TEST_F(ScanHostileTest, LinksOutsideTheLibraryMustBeMedia) {
  const std::string elsewhere = dir_ / "elsewhere";
  const std::string real_mp3 = Put("plain.mp3", elsewhere + "/real.mp3");
  Put("clip.mkv", elsewhere + "/real.mkv");
  testutil::WriteText(elsewhere + "/text.flac", std::string(5000, 'x'));
  const std::string data = dir_ / "data";
  Put("plain.mp3", data + "/kept.mp3");
  Put("plain.mp3", Lib() + "/real/b.mp3");
  ASSERT_TRUE(core_->Database().Exec("UPDATE libraries SET kind = 'mixed' WHERE id = ?", lib_));

  struct Link {
    std::string name;
    std::string target;
    bool indexed;
  } links[] = {
      {"passwd.mp3", "/etc/passwd", false},
      {"db.mkv", data + "/" + kDatabaseFile, false},
      {"data.mp3", data + "/kept.mp3", false},
      {"inside.mp3", Lib() + "/real/b.mp3", true},
      {"real.mp3", real_mp3, true},
      {"real.mkv", elsewhere + "/real.mkv", true},
      {"text.flac", elsewhere + "/text.flac", false},
      {"zeros.aac", "/dev/zero", false},
  };
  for (const Link& l : links) fs::create_symlink(l.target, Lib() + "/" + l.name);
  // A raw CD image says nothing of what it is: through a link that leaves
  // the library, it is no image.
  testutil::WriteText(elsewhere + "/secret.bin", std::string(2352 * 300, 'x'));
  fs::create_symlink(elsewhere + "/secret.bin", Lib() + "/cd.bin");
  testutil::WriteText(Lib() + "/cd.cue",
                      "FILE \"cd.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                      "TRACK 02 AUDIO\nINDEX 01 00:00:01\n");

  MustScan();
  for (const Link& l : links) {
    EXPECT_EQ(Row(Lib() + "/" + l.name).id != 0, l.indexed) << l.name << " → " << l.target;
  }
  EXPECT_EQ(Row(Lib() + "/cd.bin#1").id, 0);
  EXPECT_NE(Row(Lib() + "/real/b.mp3").id, 0);

  // A library that holds the data folder indexes nothing inside it.
  auto around = core_->libraries().AddLibrary(Ctx(), dir_.path(), "mixed");
  ASSERT_TRUE(around);
  MustScan(around->library.id);
  for (const std::string& p : Paths()) EXPECT_FALSE(p.starts_with(data + "/")) << p;
  EXPECT_NE(Row(Lib() + "/real/b.mp3").id, 0);
}

TEST_F(ScanHostileTest, LinkedFileIsServedOnlyWhileItIsTheOneScanned) {
  const std::string elsewhere = dir_ / "elsewhere";
  const std::string target = Put("plain.mp3", elsewhere + "/real.mp3");
  const std::string link = Lib() + "/linked.mp3";
  fs::create_symlink(target, link);
  const std::string inside = Put("plain.mp3", Lib() + "/inside.mp3");
  MustScan();
  int64_t linked = Row(link).id, own = Row(inside).id;
  ASSERT_NE(linked, 0);
  ASSERT_NE(own, 0);
  EXPECT_EQ(Call("GET", Stream(linked)).status, 200);

  // The link swapped for one to another file: refused as missing.
  fs::remove(link);
  fs::create_symlink("/etc/passwd", link);
  auto a = Call("GET", Stream(linked));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(Code(a), "file.missing");
  // Back to its target, then the target rewritten: refused again.
  fs::remove(link);
  fs::create_symlink(target, link);
  EXPECT_EQ(Call("GET", Stream(linked)).status, 200);
  testutil::WriteText(target, "not the file that was scanned");
  EXPECT_EQ(Code(Call("GET", Stream(linked))), "file.missing");
  // A file of the library itself is served as it is now.
  testutil::WriteText(inside, "changed");
  EXPECT_EQ(Call("GET", Stream(own)).status, 200);
}

// Size and time prove nothing: anyone who may write in a library can give a
// file those of a file outside it, have it indexed, then swap it for a link
// to that file. Only the very file the scan read is served, and a link that
// leads out is never rewritten or moved.
TEST_F(ScanHostileTest, FileSwappedForALinkIsNeitherServedNorCopied) {
  const std::string secret = Put("plain.mp3", dir_ / "elsewhere/secret.mp3");
  testutil::WriteText(secret, std::string(fs::file_size(secret), 's'));
  const std::string song = Put("plain.mp3", Lib() + "/song.mp3");
  fs::last_write_time(song, fs::last_write_time(secret));
  MustScan();
  const int64_t id = Row(song).id;
  ASSERT_NE(id, 0);
  ASSERT_EQ(Call("GET", Stream(id)).status, 200);

  fs::remove(song);
  fs::create_symlink(secret, song);
  auto a = Call("GET", Stream(id));
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(Code(a), "file.missing");

  const auto secret_before = testutil::ReadBytes(secret);
  struct Case {
    const char* name;
    std::function<Result<Track>()> change;
  } cases[] = {
      {"tag edit",
       [&] {
         return core_->editor().editTrack(Ctx(), id, {{"TITLE", {"mine"}}}, std::nullopt);
       }},
      {"rename", [&] { return core_->mover().renameTrack(Ctx(), id, "moved"); }},
  };
  for (const Case& c : cases) {
    auto r = c.change();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(msg::Is(r.error(), "file.linkOutside")) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(fs::is_symlink(song)) << c.name;
    EXPECT_EQ(testutil::ReadBytes(secret), secret_before) << c.name;
    EXPECT_EQ(Row(song).id, id) << c.name;
  }

  // A rescan reads the entry as the new link it is, and the outside file
  // shows no audio: its row goes.
  ScanResult r = MustScan();
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(Row(song).id, 0);
}

// Another writer (a login, a setting) must never wait for a file that the
// scan reads: between two calls of the scan's writer no write transaction
// is open but a batch's own, which lasts as long as its writes.
TEST_F(ScanHostileTest, TrackWriterHoldsNoWriteLockBetweenWrites) {
  auto other = sqlite::Conn::Open(dir_ / ("data/" + std::string(kDatabaseFile)),
                                  sqlite::OpenOptions{.busy_timeout_ms = 0});
  ASSERT_TRUE(other) << other.error().Text();
  auto canWrite = [&] {
    auto tx = (*other)->BeginImmediate();
    return tx && tx->Commit();
  };
  {
    TrackWriter writer(core_->Database());
    ASSERT_TRUE(writer.Upsert(1, AudioTrack("a.mp3")));
    EXPECT_TRUE(canWrite()) << "the writer holds the write lock after a write";
    ASSERT_TRUE(writer.Upsert(1, AudioTrack("b.mp3")));
    ASSERT_TRUE(writer.Delete(Lib() + "/a.mp3"));
    EXPECT_TRUE(canWrite());
    ASSERT_TRUE(writer.Commit());
    EXPECT_TRUE(canWrite());
    EXPECT_EQ(Paths(), std::vector<std::string>{Lib() + "/b.mp3"});
    ASSERT_TRUE(writer.Upsert(1, AudioTrack("c.mp3")));
  }
  // Nothing stays queued once the writer is gone.
  EXPECT_EQ(Paths(), (std::vector<std::string>{Lib() + "/b.mp3", Lib() + "/c.mp3"}));
}

// A batch that is due is written while the scan reads on; rows before a
// failed write stay written, and the failure is reported by the next call.
TEST_F(ScanHostileTest, TrackWriterReportsABatchWrittenAside) {
  ASSERT_TRUE(core_->Database().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON tracks WHEN NEW.path LIKE '%bad%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  TrackWriter writer(core_->Database());
  ASSERT_TRUE(writer.Upsert(1, AudioTrack("a.mp3")));
  ASSERT_TRUE(writer.Upsert(1, AudioTrack("bad.mp3")));
  ASSERT_TRUE(writer.Upsert(1, AudioTrack("c.mp3")));
  // Flush starts the batch once it is due; it returns before the batch ends.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    EXPECT_TRUE(writer.Flush());
    return Paths() == std::vector<std::string>{Lib() + "/a.mp3"};
  }));
  Status st = writer.Commit();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("refused"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(writer.Commit()) << "a failure is reported once";
  EXPECT_EQ(Paths(), std::vector<std::string>{Lib() + "/a.mp3"});
}

// While this holds, every row of the scan takes a moment to write, as on a
// small board or a slow disk.
constexpr int kSlowRowMs = 200;
std::atomic<bool> slowRows{false};
std::atomic<int64_t> rowsWritten{0};

sqlite::TextMatcher SlowRow(std::string_view) {
  return [](std::string_view) {
    ++rowsWritten;
    if (slowRows) std::this_thread::sleep_for(std::chrono::milliseconds(kSlowRowMs));
    return true;
  };
}

// A batch of the scan's writer takes seconds where rows are slow to write:
// here twice the busy time-out. A gain edit and a sign-in beside it wait for
// one row and its commit, never for the batch, and no row of the scan is
// lost by letting them in.
TEST_F(ScanHostileTest, WritesGetInBetweenTheRowsOfTheScan) {
  sqlite::RegisterMatchFunction("test_slow_row", SlowRow);
  OpenCore(kModeServer);  // connections that know the function
  const std::string admin = AdminAndMember().admin;
  ASSERT_FALSE(admin.empty());
  const int64_t track = Insert({.title = "edited"});
  ASSERT_TRUE(core_->Database().Exec(
      "CREATE TRIGGER slow_row AFTER INSERT ON tracks WHEN test_slow_row('', NEW.path) "
      "BEGIN SELECT 1; END"));
  constexpr int kRows = 64;
  static_assert(kRows * kSlowRowMs > 2 * 5000, "the batch outlasts the busy time-out twice");
  slowRows = true;
  rowsWritten = 0;
  TrackWriter writer(core_->Database());
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(writer.Upsert(1, AudioTrack(std::to_string(i))));
  // The batch is written on a thread of its own once it is due.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    EXPECT_TRUE(writer.Flush());
    return rowsWritten > 0;
  })) << "no batch under way";

  struct Write {
    const char* what;
    std::function<testing::Answer(int)> call;
    int status;
  } writes[] = {
      {"gain edit",
       [&](int i) {
         return Call("PUT", "/api/v1/tracks/" + std::to_string(track) + "/gain",
                     R"({"gainDb":-)" + std::to_string(i) + "}", admin);
       },
       204},
      {"sign-in",
       [&](int) {
         return Call("POST", "/api/v1/auth/login", R"({"name":"kid","password":"password2"})");
       },
       200},
  };
  constexpr int kEach = 3;
  std::vector<std::thread> writers;
  for (const Write& w : writes) {
    writers.emplace_back([&w] {
      for (int i = 0; i < kEach; ++i) {
        testing::Answer a = w.call(i);
        if (a.status != w.status) {
          ADD_FAILURE() << w.what << " " << i << ": " << a.status << " " << a.body;
          break;
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  slowRows = false;  // the rest of the batch at this machine's speed
  ASSERT_TRUE(writer.Commit());
  EXPECT_EQ(Count(), kRows + 1);
}

// A library removed while its scan is held in the middle of its walk: the
// removal does not wait for the scan, and the scan stops with a message of
// its own rather than the database's refusal of rows without their library.
// Removed through the server, the library is missed at the walk's next
// entry; behind the server's back, by the refused rows.
TEST_F(ScanHostileTest, ALibraryRemovedDuringItsScanStopsTheScan) {
  struct Case {
    const char* how;
    std::function<void()> remove;
    bool at_once;  // the walk goes no further
  } cases[] = {
      {"through the route",
       [&] {
         testing::Answer a = Call("DELETE", "/api/v1/libraries/" + std::to_string(lib_));
         EXPECT_EQ(a.status, 204) << a.body;
       },
       true},
      {"by another program",
       [&] {
         auto other = sqlite::Conn::Open(dir_ / ("data/" + std::string(kDatabaseFile)),
                                         {.foreign_keys = true});
         ASSERT_TRUE(other) << other.error().Text();
         EXPECT_TRUE((*other)->Exec("DELETE FROM libraries WHERE id = ?", lib_));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Put("plain.mp3", Lib() + "/a/1.mp3");
    Put("plain.mp3", Lib() + "/b/2.mp3");
    Put("plain.mp3", Lib() + "/b/c/3.mp3");
    auto held = std::make_unique<testutil::HeldListing>(Lib() + "/b");
    testutil::HeldListing& listing = *held;
    OpenCore(kModeEmbedded, "", std::move(held));
    testing::Answer scanned;
    std::thread scan(
        [&] { scanned = Call("POST", "/api/v1/libraries/" + std::to_string(lib_) + "/scan"); });
    EXPECT_TRUE(listing.WaitHeld());
    c.remove();  // while the scan is held
    listing.Release();
    scan.join();
    EXPECT_EQ(scanned.status, 404) << scanned.body;
    EXPECT_EQ(Code(scanned), "scan.libraryRemoved") << scanned.body;
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(listing.Listed(Lib() + "/b/c"), !c.at_once);

    auto again = core_->libraries().AddLibrary(Ctx(), Lib(), "");
    ASSERT_TRUE(again) << again.error().Text();
    lib_ = again->library.id;
  }
}

// A file of zeros holds no frame and no header: every search for one runs to
// its bound. The scan passes over such files, however large (bench/zeros
// measures how fast), and indexes none of them as audio.
TEST_F(ScanHostileTest, LargeFilesOfZerosArePassedOver) {
  const std::vector<std::string> exts = {"mp3", "ape", "ogg", "flac", "opus", "mkv"};
  ASSERT_TRUE(core_->Database().Exec("UPDATE libraries SET kind = 'mixed' WHERE id = ?", lib_));
  for (const std::string& ext : exts) {
    const std::string path = Lib() + "/zeros." + ext;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sparse: no disk space taken. The MP3 reader had the slowest search.
    ASSERT_EQ(::ftruncate(fd, ext == "mp3" ? off_t{4} << 30 : off_t{1} << 30), 0);
    ::close(fd);
  }
  ScanResult r = MustScan();
  EXPECT_EQ(r.added + r.failed, static_cast<int>(exts.size()));
  for (const std::string& ext : exts) {
    Track t = Row(Lib() + "/zeros." + ext);
    // A video is taken by its name, never with a length found in zeros.
    EXPECT_EQ(t.id != 0, ext == "mkv") << ext;
    EXPECT_EQ(t.durationMs, 0) << ext;
  }
  EXPECT_EQ(r.failed, static_cast<int>(exts.size()) - 1);
}

// The system's file system, but for `change`, run once the folder `dir` was
// listed, as another process could change it while the walk goes through.
class ChangeAfterListing final : public testutil::ForwardingFileSystem {
 public:
  ChangeAfterListing(std::string dir, std::function<void()> change)
      : dir_(std::move(dir)), change_(std::move(change)) {}

  Result<std::vector<io::DirEntry>> List(const std::string& d, const io::ListOptions& o) override {
    auto listed = ForwardingFileSystem::List(d, o);
    if (listed && change_ && d == dir_) std::exchange(change_, nullptr)();
    return listed;
  }

 private:
  const std::string dir_;
  std::function<void()> change_;
};

// A file listed as a file and changed before the walk reads it: a link put
// in its place (to a file outside the library, whose content the walk never
// checked) is not read through, a FIFO never blocks the walk, and a file
// gone is a failure as it would be once listed. The next scan meets what is
// there.
TEST_F(ScanHostileTest, AFileChangedDuringTheWalkIsNotReadAsAnotherThing) {
  const std::string outside = Put("plain.mp3", dir_ / "elsewhere/real.mp3");
  const std::string file = Lib() + "/changed.mp3";
  struct Case {
    std::string what;
    std::function<void()> change;
    int failed;
    bool next;  // indexed by the next scan
  } cases[] = {
      {"link",
       [&] {
         fs::remove(file);
         fs::create_symlink(outside, file);
       },
       1, true},
      {"fifo",
       [&] {
         fs::remove(file);
         ::mkfifo(file.c_str(), 0644);
       },
       0, false},
      {"gone", [&] { fs::remove(file); }, 1, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(Lib());
    Put("plain.mp3", file);
    Put("plain.mp3", Lib() + "/other.mp3");
    ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks"));
    OpenCore(kModeEmbedded, "", std::make_unique<ChangeAfterListing>(Lib(), c.change));

    ScanResult r;
    ASSERT_TRUE(testutil::FinishesWithin([&] { r = MustScan(); }, {file})) << c.what;
    ExpectCounts(r, 1, 0, 0, c.failed);
    EXPECT_EQ(Row(file).id, 0) << c.what;
    EXPECT_NE(Row(Lib() + "/other.mp3").id, 0) << c.what;

    ExpectCounts(MustScan(), c.next ? 1 : 0, 0, 0, 0);
    EXPECT_EQ(Row(file).id != 0, c.next) << c.what;
  }
}

// Runs fn on a thread with a small stack, as a deep recursion would find
// out on a server thread.
void OnSmallStack(const std::function<void()>& fn, size_t stack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(ScanHostileTest, DeepTreesCostNoStack) {
  std::string deep = Lib();
  // Paths stay well under PATH_MAX (4096) with one-letter folders.
  const int levels = 1000;
  for (int i = 0; i < levels; ++i) {
    deep += "/d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << i;
  }
  Put("plain.mp3", deep + "/deep.mp3");
  ScanResult r;
  OnSmallStack([&] { r = MustScan(); }, size_t{1} << 20);
  ExpectCounts(r, 1, 0, 0, 0);
  EXPECT_NE(Row(deep + "/deep.mp3").id, 0);
}

}  // namespace
}  // namespace sumbra
