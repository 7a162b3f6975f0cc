#include "features/organize/audioprints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "features/organize/audioprints_testutil.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;
using testing::PrintRow;
using testing::RandomPrint;

TEST(PrintBytes, StoredForm) {
  audioprint::Print p{.Values = {0x04030201, 0xFFFFFFFF}, .Weak = {0xFF, 0xFF000000}};
  const std::vector<uint8_t> want = {2,    1,    2,    3,    4, 0xFF, 0, 0,   0,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0, 0,    0, 0xFF};
  EXPECT_EQ(printBytes(p), want);
  EXPECT_EQ(audioprint::DecodeBytes(printBytes(p)), p);
  EXPECT_EQ(printBytes({}), std::vector<uint8_t>{2});
  const audioprint::Print r = RandomPrint(3);
  EXPECT_EQ(printBytes(r).size(), 1 + 8 * r.Values.size());
  EXPECT_EQ(audioprint::DecodeBytes(printBytes(r)), r);
}

TEST(RoundedSeconds, GoStyle) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0s, "0s"},    {499ms, "0s"},     {500ms, "1s"},       {42s, "42s"},
      {60s, "1m0s"}, {185s, "3m5s"},    {3600s, "1h0m0s"},   {3662s, "1h1m2s"},
      {-5s, "0s"},   {59999ms, "1m0s"}, {90000s, "25h0m0s"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundedSeconds(c.d), c.want) << c.d.count();
}

// The store over a database of its own, computing through a seam that counts
// and answers what the test says.
class PrintStoreTest : public testing::PrintDB {
 protected:
  void SetUp() override {
    PrintDB::SetUp();
    logger_ = std::make_unique<log::Logger>([this](std::string_view l) { lines_.emplace_back(l); });
    store_ = std::make_unique<PrintFinder>(
        *db_,
        PrintFinder::Options{
            .compute = [this](const std::string& path) -> Result<std::optional<audioprint::Print>> {
              computed_.push_back(path);
              clock_.Advance(compute_time_);
              if (on_compute_) on_compute_();
              if (fail_) return Error::Plain("audioprint: format non pris en charge");
              if (silent_) return std::optional<audioprint::Print>();
              return std::optional(RandomPrint(static_cast<uint32_t>(path.size())));
            },
            .clock = &clock_,
            .logger = logger_.get()});
  }

  std::vector<std::string> computed_;
  bool fail_ = false;
  bool silent_ = false;
  std::chrono::milliseconds compute_time_{0};
  std::function<void()> on_compute_;
  ManualClock clock_;
  std::vector<std::string> lines_;
  std::unique_ptr<log::Logger> logger_;
  std::unique_ptr<PrintFinder> store_;
};

TEST_F(PrintStoreTest, TrackPrintStates) {
  const auto passed = clock_.Now() - 1s;
  const auto later = clock_.Now() + 20s;
  const int64_t id = Insert({.path = "/m/song.flac"});
  auto ask = [&](PrintDeadline d = PrintDeadline()) {
    return store_->trackPrint(Ctx(), d, CandidateOf(id));
  };
  auto touch = [&](const char* column) {
    ASSERT_TRUE(db_->Exec(
        std::string("UPDATE tracks SET ") + column + " = " + column + " + 1 WHERE id = ?", id));
  };
  struct Step {
    const char* name;
    std::function<void()> before;
    PrintDeadline deadline;
    bool want_print;
    size_t want_computed;  // so far
    int64_t want_state;
  };
  const std::vector<Step> steps = {
      {"a passed deadline computes nothing", [] {}, passed, false, 0, 0},
      {"no row: computed and stored", [] {}, later, true, 1, 1},
      {"stored and unchanged", [] {}, PrintDeadline(), true, 1, 1},
      {"a stored print serves past the deadline", [] {}, passed, true, 1, 1},
      {"a changed mtime computes again", [&] { touch("mtime"); }, PrintDeadline(), true, 2, 1},
      {"a changed size computes again", [&] { touch("size"); }, PrintDeadline(), true, 3, 1},
      {"a blob that does not decode computes again",
       [&] {
         StorePrint(id, 1, std::vector<uint8_t>{2, 1, 2});
       },
       PrintDeadline(), true, 4, 1},
      {"a NULL blob computes again", [&] { StorePrint(id, 1, nullptr); }, PrintDeadline(), true, 5,
       1},
      {"a failure is stored as state 2",
       [&] {
         touch("mtime");
         fail_ = true;
       },
       PrintDeadline(), false, 6, 2},
      {"state 2 is not retried", [&] { fail_ = false; }, PrintDeadline(), false, 6, 2},
      {"state 2 changed: computed again", [&] { touch("mtime"); }, PrintDeadline(), true, 7, 1},
      {"no print (silent) is state 2",
       [&] {
         touch("mtime");
         silent_ = true;
       },
       PrintDeadline(), false, 8, 2},
      {"state 2 with a passed deadline", [&] { silent_ = false; }, passed, false, 8, 2},
  };
  for (const Step& s : steps) {
    s.before();
    auto p = ask(s.deadline);
    EXPECT_EQ(p.has_value(), s.want_print) << s.name;
    EXPECT_EQ(computed_.size(), s.want_computed) << s.name;
    EXPECT_EQ(State(id), s.want_state) << s.name;
  }
  // The stored row is the computed print.
  auto row = db_->QueryRow("SELECT print FROM audioprints WHERE track_id = ?", id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->IsNull(0));
  touch("mtime");
  auto p = ask();
  ASSERT_TRUE(p);
  row = db_->QueryRow("SELECT print, size, mtime FROM audioprints WHERE track_id = ?", id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Blob(0), printBytes(*p));
  EXPECT_EQ(row->Int(1), CandidateOf(id).size);
  EXPECT_EQ(row->Int(2), CandidateOf(id).mtime);
}

TEST_F(PrintStoreTest, NeverPrinted) {
  struct Case {
    PrintRow row;
  };
  const std::vector<Case> cases = {
      {{.path = "/m/album.flac#1", .file = "/m/album.flac"}},
      {{.path = "/m/a.opus"}},
      {{.path = "/m/a.m4a"}},
      {{.path = "/m/a.ape"}},
      {{.path = "/m/a.wv"}},
      {{.path = "/m/a"}},
  };
  for (const Case& c : cases) {
    const int64_t id = Insert(c.row);
    EXPECT_FALSE(store_->trackPrint(Ctx(), PrintDeadline(), CandidateOf(id))) << c.row.path;
    EXPECT_EQ(State(id), 0) << c.row.path;
  }
  EXPECT_TRUE(computed_.empty());
  // Every extension the fingerprint module reads, in any case.
  for (const char* ext :
       {".mp3", ".MP3", ".aif", ".aiff", ".AIFC", ".wav", ".ogg", ".oga", ".Flac"}) {
    const int64_t id = Insert({.path = std::string("/m/x") + ext});
    EXPECT_TRUE(store_->trackPrint(Ctx(), PrintDeadline(), CandidateOf(id))) << ext;
  }
}

TEST_F(PrintStoreTest, SameRecording) {
  const int64_t a = Insert({.path = "/m/a.mp3"});
  const int64_t b = Insert({.path = "/m/b.mp3"});
  const int64_t opus = Insert({.path = "/m/b.opus"});
  const int64_t part = Insert({.path = "/m/cd.flac#1", .file = "/m/cd.flac"});
  // Prints of exactly 430 values compare at one offset only; with these weak
  // masks 20 bits of each value count, and 6 or 7 of them differ.
  auto crafted = [](uint32_t weak, uint32_t values) {
    audioprint::Print p;
    p.Values.assign(430, values);
    p.Weak.assign(430, weak);
    return p;
  };
  const auto base = crafted(0xFF, 0);
  const auto at07 = crafted(0xFF0, 0x3F000);   // 14 of 20 agree: 0.7
  const auto below = crafted(0xFF0, 0x7F000);  // 13 of 20: 0.65
  ASSERT_EQ(audioprint::Similarity(base, at07), 0.7);
  ASSERT_LT(audioprint::Similarity(base, below), 0.7);

  auto same = [&](int64_t x, int64_t y, PrintDeadline d = PrintDeadline()) {
    return store_->sameRecording(Ctx(), d, CandidateOf(x), CandidateOf(y));
  };
  StorePrint(a, 1, printBytes(base));
  StorePrint(b, 1, printBytes(at07));
  EXPECT_EQ(same(a, b), (SameRecording{true, true}));
  StorePrint(b, 1, printBytes(below));
  EXPECT_EQ(same(a, b), (SameRecording{false, true}));
  StorePrint(b, 1, printBytes(base));
  EXPECT_EQ(same(a, b), (SameRecording{true, true}));
  EXPECT_TRUE(computed_.empty());

  // Without a print for either, undecided.
  EXPECT_EQ(same(a, opus), (SameRecording{}));
  EXPECT_EQ(same(part, a), (SameRecording{}));
  EXPECT_EQ(same(opus, a), (SameRecording{}));
  EXPECT_TRUE(computed_.empty());

  // A first, B only when A has a print.
  ASSERT_TRUE(db_->Exec("DELETE FROM audioprints"));
  fail_ = true;
  EXPECT_EQ(same(a, b), (SameRecording{}));
  EXPECT_EQ(computed_, std::vector<std::string>{"/m/a.mp3"});
  EXPECT_EQ(State(b), 0);
  // A passed deadline: what is stored is used, nothing is computed.
  fail_ = false;
  StorePrint(a, 1, printBytes(base));
  EXPECT_EQ(same(a, b, clock_.Now()), (SameRecording{}));
  EXPECT_EQ(computed_.size(), 1u);
}

TEST_F(PrintStoreTest, PrintsToCompute) {
  struct Row {
    std::string name;
    PrintRow row;
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::vector<std::string> want;  // candidates, in order
  };
  int n = 0;
  auto mp3 = [&n](const std::string& title, int64_t ms) {
    return PrintRow{.title = title, .durationMs = ms, .path = "/m/" + std::to_string(++n) + ".mp3"};
  };
  const std::vector<Case> cases = {
      {"a chain of neighbours",
       {{"a", mp3("Song (Remastered)", 200000)},
        {"b", mp3("Song", 202500)},
        {"c", mp3("Song", 205000)}},
       {"a", "b", "c"}},
      {"3500 ms from its neighbour",
       {{"a", mp3("Song (Remastered)", 200000)},
        {"b", mp3("Song", 202500)},
        {"d", mp3("Song", 206000)}},
       {"a", "b"}},
      {"exactly 3000 ms", {{"a", mp3("Song", 200000)}, {"b", mp3("Song", 203000)}}, {"a", "b"}},
      {"3001 ms", {{"a", mp3("Song", 200000)}, {"b", mp3("Song", 203001)}}, {}},
      {"alone", {{"a", mp3("Song", 200000)}}, {}},
      {"sorted by key, then duration",
       {{"s2", mp3("Song", 201000)},
        {"b1", mp3("Bossa", 100000)},
        {"s1", mp3("Song", 200000)},
        {"b2", mp3("bossa", 99000)}},
       {"b2", "b1", "s1", "s2"}},
      {"other artists are no look-alikes",
       {{"a", mp3("Song", 200000)},
        {"b",
         [&] {
           PrintRow r = mp3("Song", 200001);
           r.artist = "Mar";
           return r;
         }()}},
       {}},
      {"the album artist stands in for an empty artist",
       {{"a", mp3("Song", 200000)},
        {"b",
         [&] {
           PrintRow r = mp3("Song", 200001);
           r.artist = "";
           r.albumArtist = "Vento Sul";
           return r;
         }()}},
       {"a", "b"}},
      {"a CUE part makes its look-alike a candidate, not itself",
       {{"a", mp3("Song", 200000)},
        {"part", PrintRow{.durationMs = 200500, .path = "/m/cd.flac#3", .file = "/m/cd.flac"}}},
       {"a"}},
      {"formats without prints are look-alikes only",
       {{"a", mp3("Song", 200000)},
        {"opus", PrintRow{.durationMs = 200500, .path = "/m/song.opus"}},
        {"m4a", PrintRow{.durationMs = 201000, .path = "/m/song.m4a"}}},
       {"a"}},
      {"video, no duration and empty title keys are left out",
       {{"a", mp3("Song", 200000)},
        {"v", PrintRow{.durationMs = 200000, .path = "/m/v.mp3", .mediaType = "video"}},
        {"z1", mp3("Song", 0)},
        {"z2", mp3("Song", 0)},
        {"n1", mp3("(Live)", 100)},
        {"n2", mp3("(Live)", 100)}},
       {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->Exec("DELETE FROM tracks"));
    std::map<int64_t, std::string> names;
    for (const Row& r : c.rows) names[Insert(r.row)] = r.name;
    auto got = store_->printsToCompute(Ctx());
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    std::vector<std::string> order;
    for (const PrintCandidate& p : *got) order.push_back(names[p.id]);
    EXPECT_EQ(order, c.want) << c.what;
  }
}

TEST_F(PrintStoreTest, FreshRowsAreNotCandidates) {
  const int64_t a = Insert({.path = "/m/a.mp3"});
  const int64_t b = Insert({.path = "/m/b.mp3"});
  const int64_t c = Insert({.path = "/m/c.mp3"});
  StorePrint(a, 1, printBytes(RandomPrint(1)));
  StorePrint(b, 2, nullptr);
  StorePrint(c, 1, printBytes(RandomPrint(2)));
  ASSERT_TRUE(db_->Exec("UPDATE tracks SET mtime = mtime + 1 WHERE id = ?", c));
  auto got = store_->printsToCompute(Ctx());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], CandidateOf(c));
}

TEST_F(PrintStoreTest, Pass) {
  // Nothing to do: no line.
  Insert({.path = "/m/alone.mp3"});
  store_->findPrintsPass(Ctx());
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(computed_.empty());

  // An orphaned row (left by a database without cascades) goes. The track
  // ids are taken first, so that none comes back under the orphan's id.
  const int64_t gone = Insert({.path = "/m/gone.mp3"});
  Insert({.path = "/m/a.mp3"});
  Insert({.path = "/m/b.mp3"});
  StorePrint(gone, 2, nullptr);
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->ExecScript("PRAGMA foreign_keys=OFF"));
    ASSERT_TRUE((*conn)->Exec("DELETE FROM tracks WHERE id = ?", gone));
    ASSERT_TRUE((*conn)->ExecScript("PRAGMA foreign_keys=ON"));
  }
  ASSERT_EQ(State(gone), 2);

  compute_time_ = 800ms;
  store_->findPrintsPass(Ctx());
  EXPECT_EQ(State(gone), 0);
  EXPECT_EQ(computed_.size(), 3u);  // alone.mp3 has a look-alike now
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=\"empreintes sonores calculées\" nombre=3 durée=2s"),
            std::string::npos)
      << lines_[0];

  // Everything fresh: nothing computed, no line.
  store_->findPrintsPass(Ctx());
  EXPECT_EQ(computed_.size(), 3u);
  EXPECT_EQ(lines_.size(), 1u);

  // Stopped during the first computation: that one is stored, the line
  // counts what was handled.
  ASSERT_TRUE(db_->Exec("DELETE FROM audioprints"));
  auto [ctx, cancel] = WithCancel(Ctx());
  on_compute_ = [&cancel] { cancel.Cancel(); };
  store_->findPrintsPass(ctx);
  EXPECT_EQ(computed_.size(), 4u);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[1].find("nombre=1 "), std::string::npos) << lines_[1];
  auto stored = db_->QueryRow("SELECT COUNT(*) FROM audioprints");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Int(0), 1);
}

// The loop's timing on a manual clock: each case is a script of what happens
// (time passes, kicks, kicks made during the next pass, the stop) with, after
// each step, when the loop's wait is due and how many passes have run.
TEST(PrintFinderLoop, Timing) {
  struct Step {
    enum Kind { kAdvance, kKick, kKicksDuringPass, kStop } kind;
    std::chrono::seconds d{};    // kAdvance: by how much
    int kicks = 0;               // kKicksDuringPass
    std::chrono::seconds due{};  // from the start, unless stopped
    int passes = 0;
  };
  auto advance = [](std::chrono::seconds d, std::chrono::seconds due, int passes) {
    return Step{.kind = Step::kAdvance, .d = d, .due = due, .passes = passes};
  };
  auto kick = [](std::chrono::seconds due, int passes) {
    return Step{.kind = Step::kKick, .due = due, .passes = passes};
  };
  auto kicksDuringPass = [](int n, std::chrono::seconds due, int passes) {
    return Step{.kind = Step::kKicksDuringPass, .kicks = n, .due = due, .passes = passes};
  };
  auto stop = [](int passes) { return Step{.kind = Step::kStop, .passes = passes}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the loop first waits 120 s from the start
  };
  const std::vector<Case> cases = {
      {"stopped before the first pass", {stop(0)}},
      {"first pass after 120 s, then every 6 hours",
       {advance(119s, 120s, 0), advance(1s, 120s + 6h, 1), advance(6h - 1s, 120s + 6h, 1),
        advance(1s, 120s + 12h, 2), stop(2)}},
      {"a kick: a pass 30 s later",
       {advance(10s, 120s, 0), kick(40s, 0), advance(29s, 40s, 0), advance(1s, 40s + 6h, 1),
        stop(1)}},
      {"stopped during the 30 s, before a pending kick", {kick(30s, 0), kick(30s, 0), stop(0)}},
      {"a kick during the 30 s stays pending for after the pass",
       {kick(30s, 0), advance(10s, 30s, 0), kick(30s, 0), advance(20s, 60s, 1),
        advance(30s, 60s + 6h, 2), stop(2)}},
      {"a kick queued during a pass starts another delay at once",
       {kicksDuringPass(1, 120s, 0), advance(120s, 150s, 1), advance(30s, 150s + 6h, 2),
        advance(6h, 150s + 12h, 3), stop(3)}},
      {"two kicks are one",
       {kicksDuringPass(2, 120s, 0), advance(120s, 150s, 1), advance(30s, 150s + 6h, 2), stop(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto db = testing::MigratedDatabase(dir / "sumbra.db");
    ASSERT_TRUE(db);
    // Each pass logs its line: two look-alikes whose prints the script
    // forgets at every step.
    ASSERT_TRUE(db->Exec("INSERT INTO libraries (path) VALUES ('/m')"));
    for (const char* p : {"/m/a.mp3", "/m/b.mp3"}) {
      ASSERT_TRUE(
          db->Exec("INSERT INTO tracks (library_id, path, size, mtime, format, title, "
                   "duration_ms) VALUES (1, ?, 1, 1, 'mp3', 'Song', 1000)",
                   std::string(p)));
    }
    std::atomic<int> lines = 0;
    log::Logger logger([&](std::string_view) { ++lines; });
    ManualClock clock;
    const Clock::TimePoint start = clock.Now();
    PrintFinder* self = nullptr;
    int kicks = 0;  // made by the next pass, which reads it after the step's advance
    PrintFinder finder(
        *db, {.compute = [&](const std::string&) -> Result<std::optional<audioprint::Print>> {
                for (; kicks > 0; --kicks) self->Kick();
                return std::optional<audioprint::Print>();
              },
              .clock = &clock,
              .logger = &logger});
    self = &finder;
    finder.Start();
    clock.AwaitWaiters(1);
    ASSERT_EQ(clock.Waiters(), std::vector{start + PrintFinder::kFirstPass});
    for (const Step& s : c.steps) {
      ASSERT_TRUE(db->Exec("DELETE FROM audioprints"));
      switch (s.kind) {
        case Step::kAdvance:
          clock.Advance(s.d);
          break;
        case Step::kKick:
          finder.Kick();
          break;
        case Step::kKicksDuringPass:
          kicks = s.kicks;
          break;
        case Step::kStop:
          finder.Stop();
          EXPECT_EQ(clock.Waiters(), std::vector<Clock::TimePoint>{});
          EXPECT_EQ(lines, s.passes);
          continue;
      }
      clock.AwaitWaiters(1);
      EXPECT_EQ(clock.Waiters(), std::vector{start + s.due}) << "step " << (&s - c.steps.data());
      EXPECT_EQ(lines, s.passes) << "step " << (&s - c.steps.data());
    }
    finder.Stop();
  }
}

// On the real clock, the worker waits its first 120 s; Stop ends the wait.
TEST(PrintFinderLoop, StopEndsTheWait) {
  testutil::TempDir dir;
  auto db = OpenDatabase(dir / "sumbra.db");
  ASSERT_TRUE(db);
  PrintFinder finder(**db);
  finder.Kick();
  finder.Start();
  finder.Stop();
}

}  // namespace
}  // namespace sumbra
