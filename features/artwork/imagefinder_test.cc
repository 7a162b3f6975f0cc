// The background image finder: what it selects on a small library, its
// passes against recording stubs of the searches, its loop on a manual
// clock, and its routes in both modes.
#include "features/artwork/imagefinder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/filesystem.h"
#include "core/base/timefmt.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/artwork/artistphotos.h"
#include "features/artwork/artwork.h"
#include "features/db_testutil.h"
#include "features/online_testutil.h"
#include "features/settings.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

using testing::JumpClock;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, closed
// at the end of the statement, so the bytes are written out before the finder looks. Empty `bytes`
// leave a file of size zero, which several tests need.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// What the stubs of the searches were asked, and what they do meanwhile.
struct Calls {
  // Guards the two lists and the reading of the hooks: in the loop test the searches run on the
  // finder's worker while the test's own thread reads.
  std::mutex mu;
  std::vector<std::string> albums;   // "artist|album|trackID"
  std::vector<std::string> artists;  // the names
  // Run in the middle of a search, after it is recorded, so that a test can kick, cancel or change
  // the setting while a pass is under way.
  std::function<void()> onAlbum, onArtist;
  bool albumFound = false, albumFails = false, artistFound = false;

  // Returns a copy made under the lock, so the caller can compare it while the worker adds more.
  std::vector<std::string> Albums() {
    std::lock_guard lock(mu);
    return albums;
  }
  std::vector<std::string> Artists() {
    std::lock_guard lock(mu);
    return artists;
  }
};

// Gives each test its own folder and migrated database. The finder gets recording stubs for its
// searches, but its queries and its look for pictures on disk are real.
class ImageFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::MigratedDatabase(dir_ / "sumbra.db");
    ASSERT_TRUE(db_);
    // Track() stores library_id 1, so this first library has to exist before any track is added.
    ASSERT_TRUE(db_->Exec("INSERT INTO libraries (path) VALUES (?)", dir_ / "music"));
  }

  // Builds a finder that is present but not started: a test either calls its methods directly or
  // starts the loop itself. The stubs capture the fixture, so the finder must not outlive it.
  std::unique_ptr<ImageFinder> Finder(ImageFinder::Options o = ImageFinder::Options()) {
    return std::make_unique<ImageFinder>(
        *db_, *fs_, dir_ / "data", true,
        ImageSearches{
            .findAlbumCover = [this](const Ctx&, std::string_view artist, std::string_view album,
                                     int64_t id) -> Result<bool> {
              // The hook is copied under the lock and called after its release. The mutex is not
              // recursive, so a hook that asked for Albums() with the lock held would block
              // itself.
              std::function<void()> then;
              {
                std::lock_guard lock(calls_.mu);
                calls_.albums.push_back(std::string(artist) + "|" + std::string(album) + "|" +
                                        std::to_string(id));
                then = calls_.onAlbum;
              }
              if (then) then();
              // The failure comes after the recording, so a search that fails still appears in the
              // list of calls.
              if (calls_.albumFails) return msg::New("test.down", "service down");
              return calls_.albumFound;
            },
            .searchArtistImage = [this](const Ctx&, std::string_view name,
                                        const std::string& key) -> std::vector<uint8_t> {
              // The key must be the normal form of the name, the same one that names the stored
              // photo in the data folder.
              EXPECT_EQ(key, artistKey(name));
              std::function<void()> then;
              {
                std::lock_guard lock(calls_.mu);
                calls_.artists.emplace_back(name);
                then = calls_.onArtist;
              }
              if (then) then();
              return calls_.artistFound ? std::vector<uint8_t>{1, 2, 3} : std::vector<uint8_t>{};
            },
            .shouldSearchArtist =
                [this](const Ctx&, const std::string& key) { return key != artistKey("Refused"); }},
        std::move(o));
  }

  // A music track; its file is not needed, its folder is made.
  void Track(const std::string& path, const std::string& artist, const std::string& album,
             bool artwork = false, const std::string& content = "music",
             const std::string& mediaType = "audio", const std::string& filePath = "") {
    std::filesystem::create_directories(std::filesystem::path(dir_ / path).parent_path());
    // Size, time, format and title are mere fillers. Ids rise in the order of the calls, and tests
    // that expect a track id count on it. An empty `filePath` is stored as empty, any other is put
    // under the test's folder.
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO tracks (library_id, path, size, mtime, format, title, artist, album, "
        "media_type, has_artwork, content, file_path) VALUES (1, ?, 1, 1, 'mp3', 't', ?, ?, ?, ?, "
        "?, ?)",
        dir_ / path, artist, album, mediaType, artwork, content,
        filePath.empty() ? std::string() : dir_ / filePath));
  }

  // Writes the row directly, past SetBackgroundImages, so it takes any text and never kicks the
  // finder.
  void Setting(const std::string& value) {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO settings(key, value) VALUES('backgroundImages', ?) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  value));
  }

  testutil::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<io::FileSystem> fs_ = io::PosixFileSystem();
  Calls calls_;
};

// Each album here stands for one reason to be selected or left out. The expected list at the end
// names only those due for a search, so an album missing from it is as much a check as one that is
// there.
TEST_F(ImageFinderTest, AlbumsWithoutCover) {
  // The ages below count back from this moment, while the finder reads the system's time a little
  // later.
  const int64_t now = UnixSeconds(std::chrono::system_clock::now());
  Track("music/Alpha/One/01.mp3", "Alpha", "One");
  Track("music/Alpha/One/02.mp3", "ALPHA", "one");  // the same album in other case
  // Disc folders whose parent holds the cover.
  Track("music/Beta/Two/CD1/01.mp3", "Beta", "Two");
  Track("music/Beta/Two/CD2/01.mp3", "Beta", "Two");
  // A cover in the folder above the disc folders stands for the whole album, so "Two" is not
  // selected.
  WriteFile(dir_ / "music/Beta/Two/cover.jpg", "jpeg");
  // A disc folder whose parent holds only a picture of another name.
  Track("music/Beta/Three/CD1/01.mp3", "Beta", "Three");
  // The name decides, not the mere presence of an image: "booklet" does not count as a cover, so
  // "Three" stays selected.
  WriteFile(dir_ / "music/Beta/Three/booklet.jpg", "jpeg");
  // A picture beside the file, and one track with an embedded picture.
  Track("music/Gamma/Four/01.mp3", "Gamma", "Four");
  // Name and extension match in any case.
  WriteFile(dir_ / "music/Gamma/Four/Folder.PNG", "png");
  Track("music/Gamma/Five/01.mp3", "Gamma", "Five");
  // One track with an embedded picture is enough to leave out the album, although the other has
  // none.
  Track("music/Gamma/Five/02.mp3", "Gamma", "Five", true);
  // Stored covers: one with bytes, one empty.
  Track("music/Delta/Six/01.mp3", "Delta", "Six");
  WriteFile(dir_ / ("data/covers/" + albumCoverKey("Delta", "Six") + ".jpg"), "jpeg");
  Track("music/Delta/Seven/01.mp3", "Delta", "Seven");
  // A stored cover of no bytes counts as none, so "Seven" is selected while "Six" is not.
  WriteFile(dir_ / ("data/covers/" + albumCoverKey("Delta", "Seven") + ".jpg"), "");
  // What earlier searches recorded.
  Track("music/Eps/Rejected/01.mp3", "Eps", "Rejected");
  Track("music/Eps/Recent/01.mp3", "Eps", "Recent");
  Track("music/Eps/Old/01.mp3", "Eps", "Old");
  Track("music/Eps/Gone/01.mp3", "Eps", "Gone");
  // A rejected album stays out however old the record, here 400 days. A missing one returns after
  // 30 days, 30 * 86400 = 2592000 s: "Old" is exactly that old and due, "Recent" is 60 s short,
  // which also leaves room for a slow test run. "Gone" is recorded as found but has no stored
  // file, so it is due again.
  struct Row {
    const char* album;
    const char* status;
    int64_t age;
  } rows[] = {{"Rejected", "rejected", 400LL * 86400},
              {"Recent", "missing", 2592000 - 60},
              {"Old", "missing", 2592000},
              {"Gone", "found", 10}};
  for (const Row& r : rows) {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO album_covers (key, artist, album, status, checked) VALUES (?, ?, ?, ?, ?)",
        albumCoverKey("Eps", r.album), std::string("Eps"), std::string(r.album),
        std::string(r.status), now - r.age));
  }
  // Not music albums.
  Track("music/Book/01.mp3", "Reader", "Book", false, "audiobook");
  // Music by its content but a video by its media type, which is enough to exclude it; the next
  // track has no album name to search for.
  Track("music/Film.mkv", "Director", "Film", false, "music", "video");
  Track("music/Single.mp3", "Zeta", "");
  // A CUE part: its picture is looked for beside its image file.
  Track("music/Theta/Eight/disc.flac#1", "Theta", "Eight", false, "music", "audio",
        "music/Theta/Eight/disc.flac");
  // Unlike "booklet" above, "front" is a name that counts.
  WriteFile(dir_ / "music/Theta/Eight/front.jpg", "jpeg");

  auto finder = Finder();
  auto albums = finder->albumsWithoutCover(Ctx());
  ASSERT_TRUE(albums) << albums.error().Text();
  std::vector<std::string> got;
  for (const albumToFind& a : *albums) got.push_back(a.artist + "|" + a.album);
  EXPECT_EQ(got, (std::vector<std::string>{"Alpha|One", "Beta|Three", "Delta|Seven", "Eps|Gone",
                                           "Eps|Old"}));
  ASSERT_FALSE(albums->empty());
  // Two tracks form this album, ids 1 and 2; the smallest id and the smallest path stand for it.
  EXPECT_EQ(albums->front().trackID, 1);
  EXPECT_EQ(albums->front().path, dir_ / "music/Alpha/One/01.mp3");
}

// Tracks differ in number per artist because the result is ordered by it; the names cover merged
// spellings, the collective artist, refusals and stored photos.
TEST_F(ImageFinderTest, ArtistsWithoutPhoto) {
  Track("music/a1.mp3", "NordSud", "x");
  Track("music/a2.mp3", "NordSud", "x");
  // Shares its normal form with "NordSud", so the two give one entry, under the spelling that has
  // two tracks.
  Track("music/a3.mp3", "Nord/Sud", "x");
  for (int i = 0; i < 3; ++i) Track("music/b" + std::to_string(i) + ".mp3", "Baker", "y");
  // The collective name is left out in any case and with doubled spaces, since no photo could
  // belong to it.
  for (const char* v : {"Various Artists", "various  artists", "VARIOUS ARTISTS"}) {
    Track(std::string("music/") + v + ".mp3", v, "z");
  }
  // The shouldSearchArtist stub turns down this one key, as a recorded refusal would.
  Track("music/r.mp3", "Refused", "r");
  Track("music/p.mp3", "Pictured", "p");
  WriteFile(dir_ / ("data/artists/" + artistKey("Pictured") + ".jpg"), "jpeg");
  Track("music/e.mp3", "Empty Photo", "e");
  // As with covers, an empty file does not count as a photo.
  WriteFile(dir_ / ("data/artists/" + artistKey("Empty Photo") + ".jpg"), "");
  Track("music/book.mp3", "Narrator", "b", false, "audiobook");
  Track("music/film.mkv", "Director", "f", false, "music", "video");

  auto finder = Finder();
  auto artists = finder->artistsWithoutPhoto(Ctx());
  ASSERT_TRUE(artists) << artists.error().Text();
  EXPECT_EQ(*artists, (std::vector<std::string>{"Baker", "NordSud", "Empty Photo"}));
}

// One pass on a clock that jumps over the waits: the counters, the order of
// the searches and the time spent on the artists.
TEST_F(ImageFinderTest, Pass) {
  Track("music/A/1.mp3", "Alpha", "One");
  Track("music/A/2.mp3", "Alpha", "Two");
  Track("music/B/1.mp3", "Beta", "Three");
  Track("music/B/2.mp3", "Beta", "Three");
  Track("music/B/3.mp3", "Beta", "Three");
  JumpClock clock;
  const Clock::TimePoint start = clock.Now();
  // The shown time is derived from the jumping clock, so lastRun can be compared exactly: it
  // starts at 1800000000 and moves only as the pass waits.
  auto finder = Finder({.clock = &clock, .wallClock = [&] {
                          return SysTime(std::chrono::seconds(1'800'000'000)) +
                                 std::chrono::duration_cast<SysTime::duration>(clock.Now() - start);
                        }});
  calls_.albumFound = true;
  finder->findImagesPass(Ctx());
  // Albums go by artist and album, each with its smallest track id: "Three" has tracks 3, 4 and 5
  // and is searched with 3.
  EXPECT_EQ(calls_.Albums(),
            (std::vector<std::string>{"Alpha|One|1", "Alpha|Two|2", "Beta|Three|3"}));
  // Artists go by number of tracks instead, so Beta with three comes before Alpha with two.
  EXPECT_EQ(calls_.Artists(), (std::vector<std::string>{"Beta", "Alpha"}));
  // The stubs take no time on this clock and albums add no wait, so two artists at 1 s each make 2
  // s, and lastRun ends in 02.
  EXPECT_EQ(clock.Now() - start, 2s);
  // nextRun stays empty because the pass is called directly, without the loop that waits.
  ImageFinderStatus want{.enabled = true,
                         .albumsTodo = 3,
                         .albumsDone = 3,
                         .albumsFound = 3,
                         .artistsTodo = 2,
                         .artistsDone = 2,
                         .lastRun = FormatRFC3339Unix(1'800'000'002)};
  EXPECT_EQ(finder->ImageFinderState(Ctx()), want);
  // Empty texts are left out of the JSON, while counters of zero and false flags are written.
  EXPECT_EQ(
      Json(want).dump(),
      R"({"enabled":true,"running":false,"albumsTodo":3,"albumsDone":3,"albumsFound":3,)"
      R"("artistsTodo":2,"artistsDone":2,"artistsFound":0,"lastRun":"2027-01-15T08:00:02Z"})");
}

// Ten artists whose searches fail at once still take ten seconds, and
// failing album searches count as done and not found.
TEST_F(ImageFinderTest, FailuresKeepThePace) {
  Track("music/A/1.mp3", "Artist 0", "One");
  for (int i = 0; i < 10; ++i) {
    // Without an album name these tracks add artists but no album search, so the pass has one
    // album and ten artists.
    Track("music/x" + std::to_string(i) + ".mp3", "Artist " + std::to_string(i), "");
  }
  JumpClock clock;
  const Clock::TimePoint start = clock.Now();
  auto finder = Finder({.clock = &clock});
  calls_.albumFails = true;
  finder->findImagesPass(Ctx());
  EXPECT_EQ(calls_.Artists().size(), 10u);
  // The last artist takes its full second as well: ten times 1 s, not nine.
  EXPECT_EQ(clock.Now() - start, 10s);
  ImageFinderStatus s = finder->ImageFinderState(Ctx());
  EXPECT_EQ(s.albumsDone, 1);
  EXPECT_EQ(s.albumsFound, 0);
  EXPECT_EQ(s.artistsDone, 10);
  EXPECT_FALSE(s.lastRun.empty());
}

// A pass ends before its next album or artist when the setting turns "off"
// or the finder is cancelled, and shows what it reached.
TEST_F(ImageFinderTest, PassEndsEarly) {
  struct Case {
    const char* name;
    bool cancel;       // else the setting turns "off"
    bool duringAlbum;  // else during the first artist
    // The item in progress still counts, as the check comes before the next one. A stop during the
    // second of three albums gives 2 done and 2 found, and artistsTodo stays 0 because the artists
    // are never selected.
    ImageFinderStatus want;
  } cases[] = {
      {"off during the second album",
       false,
       true,
       {.albumsTodo = 3, .albumsDone = 2, .albumsFound = 2}},
      {"cancelled during the second album",
       true,
       true,
       {.albumsTodo = 3, .albumsDone = 2, .albumsFound = 2}},
      {"off during the first artist",
       false,
       false,
       {.albumsTodo = 3,
        .albumsDone = 3,
        .albumsFound = 3,
        .artistsTodo = 2,
        .artistsDone = 1,
        .artistsFound = 1}},
      {"cancelled during the first artist",
       true,
       false,
       {.albumsTodo = 3,
        .albumsDone = 3,
        .albumsFound = 3,
        .artistsTodo = 2,
        .artistsDone = 1,
        .artistsFound = 1}},
  };
  Track("music/A/1.mp3", "Alpha", "One");
  Track("music/A/2.mp3", "Alpha", "Two");
  Track("music/B/1.mp3", "Beta", "Three");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left the setting "off", which would keep this pass from searching.
    Setting("on");
    calls_.albums.clear();
    calls_.artists.clear();
    calls_.albumFound = calls_.artistFound = true;
    JumpClock clock;
    auto finder = Finder({.clock = &clock});
    auto [ctx, cancel] = WithCancel(Ctx());
    int albums = 0;
    // Holds references to locals of this round. That is enough, since the hooks run only inside
    // findImagesPass and the next round replaces them first.
    auto stop = [&, cancel = &cancel] {
      if (c.cancel) {
        cancel->Cancel();
      } else {
        Setting("off");
      }
    };
    calls_.onAlbum = [&] {
      // Counts the searches and stops during the second one.
      if (c.duringAlbum && ++albums == 2) stop();
    };
    calls_.onArtist = [&] {
      if (!c.duringAlbum) stop();
    };
    finder->findImagesPass(ctx);
    // Asked with a fresh context, because `ctx` has ended in the cancelled cases.
    ImageFinderStatus s = finder->ImageFinderState(Ctx());
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.phase, "");
    EXPECT_EQ(s.current, "");
    EXPECT_FALSE(s.lastRun.empty());
    // `enabled` differs by the way of stopping and lastRun depends on the time of day, so both are
    // levelled before the comparison.
    s.enabled = false;
    s.lastRun.clear();
    EXPECT_EQ(s, c.want);
  }
}

// A selection that fails ends the pass, which still shows when it ended.
TEST_F(ImageFinderTest, AFailedSelectionEndsThePass) {
  Track("music/A/1.mp3", "Alpha", "One");
  // Only the selection breaks: the settings table is untouched, so the pass does start.
  ASSERT_TRUE(db_->Exec("ALTER TABLE tracks RENAME TO tracks_gone"));
  auto finder = Finder();
  finder->findImagesPass(Ctx());
  EXPECT_TRUE(calls_.Albums().empty());
  EXPECT_TRUE(calls_.Artists().empty());
  ImageFinderStatus s = finder->ImageFinderState(Ctx());
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.albumsTodo, 0);
  EXPECT_FALSE(s.lastRun.empty());
}

// The loop on a manual clock: each case is a script of steps, each followed
// by when the loop's wait ends, the passes run and the shown times.
TEST_F(ImageFinderTest, Loop) {
  // The stub records no result in the database, so this album is selected in every pass, and the
  // number of album searches equals the number of passes.
  Track("music/A/1.mp3", "", "One");  // one album, no artist: a pass never waits
  struct Step {
    enum Kind { kAdvance, kKick, kKicksDuringPass, kOff, kOn } kind;
    std::chrono::seconds d{};  // kAdvance: by how much
    int kicks = 0;             // kKicksDuringPass
    // Measured from the start of the case, not from the previous step; `passes` likewise counts
    // from the start.
    std::chrono::seconds due{};
    int passes = 0;
    std::chrono::seconds lastRun{-1};  // from the start; -1: none
  };
  auto advance = [](std::chrono::seconds d, std::chrono::seconds due, int passes,
                    std::chrono::seconds last = -1s) {
    return Step{.kind = Step::kAdvance, .d = d, .due = due, .passes = passes, .lastRun = last};
  };
  auto kick = [](std::chrono::seconds due, int passes, std::chrono::seconds last = -1s) {
    return Step{.kind = Step::kKick, .due = due, .passes = passes, .lastRun = last};
  };
  // Only sets how many kicks the next pass will make. Nothing happens yet, so `due` and `passes`
  // stay as they were.
  auto kicksDuringPass = [](int n, std::chrono::seconds due, int passes,
                            std::chrono::seconds last = -1s) {
    return Step{
        .kind = Step::kKicksDuringPass, .kicks = n, .due = due, .passes = passes, .lastRun = last};
  };
  // Changes the stored row without a kick, so the wait goes on. In the last case the setting
  // returns to "on" at 30 s + 6 h, yet the first pass runs only when that wait ends, at 30 s + 12
  // h.
  auto setting = [](bool on, std::chrono::seconds due, int passes,
                    std::chrono::seconds last = -1s) {
    return Step{.kind = on ? Step::kOn : Step::kOff, .due = due, .passes = passes, .lastRun = last};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the loop first waits 30 s from the start
  };
  // A new wait counts from the moment the last one ended: a kick at 10 s gives 10 s + 6 h. Kicks
  // during the pass at 30 s lead to a second pass at that same 30 s, then a wait until 30 s + 6 h;
  // five kicks give the same two passes as one.
  const std::vector<Case> cases = {
      {"first pass after 30 s, then every 6 hours",
       {advance(29s, 30s, 0), advance(1s, 30s + 6h, 1, 30s), advance(6h, 30s + 12h, 2, 30s + 6h)}},
      {"a kick: a pass at once", {advance(10s, 30s, 0), kick(10s + 6h, 1, 10s)}},
      {"a kick during a pass gives one more pass",
       {kicksDuringPass(1, 30s, 0), advance(30s, 30s + 6h, 2, 30s)}},
      {"several kicks during a pass give one more pass",
       {kicksDuringPass(5, 30s, 0), advance(30s, 30s + 6h, 2, 30s)}},
      {"off skips passes but not waits",
       {setting(false, 30s, 0), advance(30s, 30s + 6h, 0), kick(30s + 6h, 0),
        advance(6h, 30s + 12h, 0), setting(true, 30s + 12h, 0),
        advance(6h, 30s + 18h, 1, 30s + 12h)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setting("on");
    ManualClock clock;
    const Clock::TimePoint start = clock.Now();
    const SysTime wall0{std::chrono::seconds(1'800'000'000)};
    // A negative time stands for no pass yet and matches the empty text of the status.
    auto shown = [&](std::chrono::seconds d) {
      return d < 0s ? std::string() : FormatRFC3339(wall0 + d);
    };
    // Atomic because the test's thread sets it and the finder's worker counts it down.
    std::atomic<int> kicks = 0;  // made by the next pass
    // The hook needs the finder, which does not exist yet; it is set before Start, so no search
    // can meet the null.
    ImageFinder* self = nullptr;
    calls_.albums.clear();
    // Counts down to zero, so the extra pass makes no kicks of its own; otherwise each pass would
    // call for another.
    calls_.onAlbum = [&] {
      for (; kicks > 0; --kicks) self->Kick();
    };
    auto finder =
        Finder({.clock = &clock, .wallClock = [&] {
                  return wall0 + std::chrono::duration_cast<SysTime::duration>(clock.Now() - start);
                }});
    self = finder.get();
    finder->Start();
    // The loop must already be waiting before the clock moves, or its 30 s would be counted from a
    // later time.
    clock.AwaitWaiters(1);
    ImageFinderStatus s = finder->ImageFinderState(Ctx());
    EXPECT_EQ(s.nextRun, shown(30s));
    EXPECT_EQ(s.lastRun, "");
    EXPECT_FALSE(s.running);
    for (const Step& st : c.steps) {
      const size_t i = &st - c.steps.data();
      switch (st.kind) {
        case Step::kAdvance:
          clock.Advance(st.d);
          break;
        case Step::kKick:
          finder->Kick();
          break;
        case Step::kKicksDuringPass:
          kicks = st.kicks;
          break;
        case Step::kOff:
        case Step::kOn:
          Setting(st.kind == Step::kOn ? "on" : "off");
          break;
      }
      // A kick ends the wait at once: wait until the loop waits again with
      // the wanted time.
      for (int tries = 0; tries < 1000; ++tries) {
        // Right after a step the old wait may still stand, so one waiter proves nothing by itself;
        // its end and the number of passes must match too.
        clock.AwaitWaiters(1);
        if (clock.Waiters() == std::vector{start + st.due} &&
            int(calls_.Albums().size()) == st.passes)
          break;
        std::this_thread::yield();
      }
      // If the tries run out, these checks fail and tell the step, instead of the test hanging.
      EXPECT_EQ(clock.Waiters(), std::vector{start + st.due}) << "step " << i;
      EXPECT_EQ(calls_.Albums().size(), size_t(st.passes)) << "step " << i;
      s = finder->ImageFinderState(Ctx());
      EXPECT_EQ(s.lastRun, shown(st.lastRun)) << "step " << i;
      EXPECT_EQ(s.nextRun, shown(st.due)) << "step " << i;
    }
    // Ends the worker while the clock, the counter and the hook's other locals still exist.
    finder->Stop();
    EXPECT_EQ(clock.Waiters(), std::vector<Clock::TimePoint>{});
    // The hook refers to locals of this round and must not stay behind in the fixture.
    calls_.onAlbum = nullptr;
  }
}

// Only the exact text "off" disables: no row, an empty value, capitals or a trailing space all
// leave the finder on.
TEST_F(ImageFinderTest, Setting) {
  auto finder = Finder();
  struct Case {
    const char* value;  // nullptr: no row
    bool enabled;
  } cases[] = {{nullptr, true}, {"off", false}, {"on", true},
               {"OFF", true},   {"", true},     {"off ", true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->Exec("DELETE FROM settings WHERE key = 'backgroundImages'"));
    if (c.value) Setting(c.value);
    EXPECT_EQ(finder->backgroundImagesEnabled(Ctx()), c.enabled) << (c.value ? c.value : "none");
  }
  ASSERT_TRUE(finder->SetBackgroundImages(Ctx(), false));
  EXPECT_FALSE(finder->backgroundImagesEnabled(Ctx()));
  // Switching on also kicks the finder, but without a started worker no pass follows.
  ASSERT_TRUE(finder->SetBackgroundImages(Ctx(), true));
  auto row = db_->QueryRow("SELECT value FROM settings WHERE key = 'backgroundImages'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "on");
  // A failed query reads as on; a failed write is returned.
  ASSERT_TRUE(db_->Exec("DROP TABLE settings"));
  EXPECT_TRUE(finder->backgroundImagesEnabled(Ctx()));
  EXPECT_FALSE(finder->SetBackgroundImages(Ctx(), false));
}

// Runs the routes through a whole Core. It is in embedded mode unless a test opens it as a server.
class ImageFinderRoutesTest : public testing::LibraryFixture {};

TEST_F(ImageFinderRoutesTest, EmbeddedModeHasNoFinder) {
  // Stored as "on" beforehand, so that the `enabled` false below can only come from the mode.
  ASSERT_TRUE(core_->Database().Exec("INSERT INTO settings VALUES ('backgroundImages', 'on')"));
  const Json zero = Json::parse(
      R"({"enabled":false,"running":false,"albumsTodo":0,"albumsDone":0,"albumsFound":0,)"
      R"("artistsTodo":0,"artistsDone":0,"artistsFound":0})");
  auto got = Call("GET", "/api/v1/images/background");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.json, zero);
  auto put = Call("PUT", "/api/v1/images/background", R"({"enabled":false})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.json, zero);
  auto row =
      core_->Database().QueryRow("SELECT value FROM settings WHERE key = 'backgroundImages'");
  ASSERT_TRUE(row);
  // The setting is stored even without a finder, though the answer looks the same before and
  // after.
  EXPECT_EQ(row->Text(0), "off");
  auto run = Call("POST", "/api/v1/images/background/run");
  // Asking for a pass is refused here, whereas reading the status and storing the setting both
  // work.
  EXPECT_EQ(run.status, 404);
  EXPECT_EQ(Code(run), "notFound");
}

TEST_F(ImageFinderRoutesTest, ServerMode) {
  OpenCore(kModeServer);
  auto [admin, member] = AdminAndMember();
  ASSERT_FALSE(member.empty());
  const SysTime before = std::chrono::system_clock::now();

  auto got = Call("GET", "/api/v1/images/background", "", member);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json["enabled"], true);
  EXPECT_EQ(got.json["running"], false);
  EXPECT_FALSE(got.json.contains("lastRun"));
  EXPECT_FALSE(got.json.contains("phase"));
  auto next = ParseRFC3339(got.json.value("nextRun", ""));
  ASSERT_TRUE(next) << got.body;
  // The finder started shortly before `before` was read, and the shown time is cut to the second,
  // hence a second of slack on either side of the 30 s.
  EXPECT_GE(*next, std::chrono::floor<std::chrono::seconds>(before) + 29s);
  EXPECT_LE(*next, before + 31s);

  // A member may read the status, as above, but neither change the setting nor ask for a pass.
  EXPECT_EQ(Call("PUT", "/api/v1/images/background", "{}", member).status, 403);
  EXPECT_EQ(Call("POST", "/api/v1/images/background/run", "", member).status, 403);
  EXPECT_EQ(Call("PUT", "/api/v1/images/background", "{", admin).status, 400);
  EXPECT_EQ(Call("PUT", "/api/v1/images/background", R"({"enabled":"yes"})", admin).status, 400);

  // A body without "enabled" counts as false and switches the finder off; a value of the wrong
  // type, as above, is an error instead.
  auto off = Call("PUT", "/api/v1/images/background", "{}", admin);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json["enabled"], false);
  auto run = Call("POST", "/api/v1/images/background/run", "", admin);
  // The request is accepted even when switched off; the loop then skips the pass, so `running`
  // stays false.
  EXPECT_EQ(run.status, 202) << run.body;
  EXPECT_EQ(run.json["enabled"], false);
  EXPECT_EQ(run.json["running"], false);
}

}  // namespace
}  // namespace sumbra
