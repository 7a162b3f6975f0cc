// The classes follow the rules stored whatever meets their application: a
// rule set while it runs, an application cut short, rows written without
// one. The application is slowed and cut through a function that a trigger
// calls for every class written.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite/sqlite.h"
#include "features/api_testutil.h"
#include "features/library/content.h"
#include "features/scan/scan.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using testing::LibraryFixture;

// What the trigger calls with the id of each track whose class is written:
// nothing (NULL), or an error that fails the write.
using ClassWrittenFn = std::function<std::string(int64_t id)>;

std::mutex& ClassWrittenMu() {
  static std::mutex mu;
  return mu;
}
ClassWrittenFn& ClassWrittenHook() {
  static ClassWrittenFn fn;
  return fn;
}

void CallClassWritten(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ClassWrittenFn fn;
  {
    std::lock_guard lock(ClassWrittenMu());
    fn = ClassWrittenHook();
  }
  std::string failure = fn ? fn(sqlite3_value_int64(argv[0])) : "";
  if (failure.empty()) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_error(ctx, failure.c_str(), -1);
  }
}

int InstallClassWritten(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function_v2(db, "class_written", 1, SQLITE_UTF8, nullptr, &CallClassWritten,
                                    nullptr, nullptr, nullptr);
}

class ContentApplyTest : public LibraryFixture {
 protected:
  static constexpr int kTracks = 200;

  void SetUp() override {
    // Every connection the Core opens gets the function.
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(&InstallClassWritten)),
              SQLITE_OK);
    LibraryFixture::SetUp();
    ASSERT_TRUE(core_->Database().Exec(
        "CREATE TRIGGER test_class_written AFTER UPDATE OF content ON tracks "
        "BEGIN SELECT class_written(NEW.id); END"));
    for (int i = 0; i < kTracks; ++i) {
      ids_.push_back(Insert({.path = Book(std::to_string(1000 + i) + ".mp3")}));
    }
    // Every track an audiobook by its folder.
    auto set = core_->content().SetContent(Ctx(), "folder", {}, "", "", Book(""), "audiobook");
    ASSERT_TRUE(set) << set.error().Text();
    ASSERT_EQ(*set, kTracks);
  }
  void TearDown() override {
    Hook(nullptr);
    LibraryFixture::TearDown();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&InstallClassWritten));
  }

  static void Hook(ClassWrittenFn fn) {
    std::lock_guard lock(ClassWrittenMu());
    ClassWrittenHook() = std::move(fn);
  }
  std::string Book(const std::string& rel) { return dir_ / ("music/Livres/" + rel); }
  int64_t Total() {
    auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM tracks");
    return r ? r->Int(0) : -1;
  }
  int64_t Count(const std::string& content) {
    auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM tracks WHERE content = ?", content);
    return r ? r->Int(0) : -1;
  }
  std::string ContentOf(int64_t id) {
    auto r = core_->Database().QueryRow("SELECT content FROM tracks WHERE id = ?", id);
    return r ? r->Text(0) : "?";
  }
  // The folder rule removed: every track goes back to music.
  Result<int> RemoveFolderRule() {
    return core_->content().SetContent(Ctx(), "folder", {}, "", "", Book(""), "");
  }

  std::vector<int64_t> ids_;
};

// The folder rule goes, and while its application writes the tracks back to
// music one by one (slowed), a track rule sets the class of one of them.
// The application that began first must not write its plan over the new
// rule, and each caller hears of the tracks its own change changed: a track
// that the track rule moved counts for it, though the first application
// wrote it, and a track the rule left in the class it had counts for none.
TEST_F(ContentApplyTest, ARuleSetWhileTheRulesAreAppliedIsKeptAndCountsItsOwnTracks) {
  struct Case {
    const char* what;
    int64_t track;
    const char* content;
    bool written_before;  // whether the first application writes it before the rule is in
    int removed_changed, rule_changed;
  };
  const Case cases[] = {
      {"the last track kept an audiobook", ids_.back(), "audiobook", false, kTracks - 1, 0},
      {"the last track ignored", ids_.back(), "ignored", false, kTracks - 1, 1},
      {"the first track, written already, ignored", ids_.front(), "ignored", true, kTracks - 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(core_->Database().Exec("DELETE FROM content_rules WHERE scope = 'track'"));
    auto set = core_->content().SetContent(Ctx(), "folder", {}, "", "", Book(""), "audiobook");
    ASSERT_TRUE(set) << set.error().Text();
    ASSERT_EQ(Count("audiobook"), kTracks);

    std::atomic<int> written{0};
    std::atomic<bool> rule_in{false};
    std::atomic<int> rule_in_at{0};
    std::atomic<bool> track_before{false};
    std::thread rule;
    Result<int> rule_changed = 0;
    Hook([&](int64_t id) -> std::string {
      const int n = ++written;
      if (id == c.track && !rule_in) track_before = true;
      if (n == 10) {
        rule = std::thread([&] {
          rule_changed =
              core_->content().SetContent(Ctx(), "track", {c.track}, "", "", "", c.content);
        });
        // The rule waits for its turn from here.
        EXPECT_TRUE(testutil::WaitUntil([&] { return core_->Database().WaitingWriters() > 0; }));
      }
      // The application lets the waiting rule in once it has held the turn
      // for its slice: that time passes here.
      if (n == 11) std::this_thread::sleep_for(sqlite::kGiveWaySlice);
      if (n > 10 && !rule_in) {
        auto r = core_->Database().QueryRow("SELECT COUNT(*) FROM content_rules WHERE scope = ?",
                                            "track");
        if (r && r->Int(0) == 1) {
          rule_in = true;
          rule_in_at = n;
        }
      }
      return "";
    });
    auto removed = RemoveFolderRule();
    if (rule.joinable()) rule.join();
    Hook(nullptr);
    ASSERT_TRUE(removed) << removed.error().Text();
    ASSERT_TRUE(rule_changed) << rule_changed.error().Text();
    ASSERT_TRUE(rule_in) << "the rule never got in";
    ASSERT_LT(rule_in_at, kTracks) << "the rule got in once every track was written";
    ASSERT_EQ(track_before, c.written_before);
    EXPECT_EQ(ContentOf(c.track), c.content);
    EXPECT_EQ(Count("music"), kTracks - 1);
    EXPECT_EQ(*removed, c.removed_changed);
    EXPECT_EQ(*rule_changed, c.rule_changed);
  }
}

// A rule committed once an application has read its plan, before it writes:
// the application plans again rather than write the plan it read.
TEST_F(ContentApplyTest, ARuleCommittedBetweenThePlanAndItsWritesIsFollowed) {
  const int64_t last = ids_.back();
  ASSERT_TRUE(core_->Database().Exec("DELETE FROM content_rules"));
  auto conn = core_->Database().Acquire();
  ASSERT_TRUE(conn) << conn.error().Text();
  // Holds the writers' turn, so that the application waits with its plan.
  auto holder = (*conn)->BeginImmediate();
  ASSERT_TRUE(holder) << holder.error().Text();
  Result<int> applied = 0;
  std::thread apply([&] { applied = core_->content().applyContentRulesCount(Ctx()); });
  const bool waited = testutil::WaitUntil([&] { return core_->Database().WaitingWriters() > 0; });
  EXPECT_TRUE(holder->Exec(
      "INSERT INTO content_rules (scope, value, content) VALUES ('track', ?, 'ignored')",
      Book("1199.mp3")));
  EXPECT_TRUE(holder->Commit());
  apply.join();
  ASSERT_TRUE(waited) << "the application never waited for its turn";
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(ContentOf(last), "ignored");
  EXPECT_EQ(Count("music"), kTracks - 1);
  EXPECT_EQ(*applied, kTracks);
}

// Each change of what the rules read moves its generation, in the
// transaction of the change: the next start or scan finds the classes due
// and applies the rules.
TEST_F(ContentApplyTest, ChangesOfWhatTheRulesReadMakeTheClassesDue) {
  const int64_t video = Insert({.path = Book("film.mkv"), .mediaType = "video", .format = "mkv"});
  ASSERT_TRUE(core_->content().SetContent(Ctx(), "artist", {}, "Conteur", "", "", "ignored"));
  ASSERT_TRUE(core_->content().SetContent(Ctx(), "album", {}, "", "Contes", "", "ignored"));
  struct Case {
    const char* what;
    std::string change;  // SQL, of the track
    int64_t track;
    const char* content;  // the track's class once the rules are applied
  };
  const std::string moved = dir_ / "music/Autre/x.mp3";
  const Case cases[] = {
      {"a path", "UPDATE tracks SET path = '" + moved + "' WHERE id = ?", ids_[0], "music"},
      {"an artist", "UPDATE tracks SET artist = 'Conteur' WHERE id = ?", ids_[1], "ignored"},
      {"an album artist", "UPDATE tracks SET album_artist = 'Conteur' WHERE id = ?", ids_[2],
       "ignored"},
      {"an album", "UPDATE tracks SET album = 'Contes' WHERE id = ?", ids_[3], "ignored"},
      {"a video row made audio", "UPDATE tracks SET media_type = 'audio' WHERE id = ?", video,
       "audiobook"},
      // As a relocation rewrites the folder rules.
      {"a rule changed in place",
       "UPDATE content_rules SET content = 'ignored' "
       "WHERE scope = 'folder' AND EXISTS (SELECT 1 FROM tracks WHERE id = ?)",
       ids_[4], "ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = core_->content().ApplyContentRulesIfDue(Ctx());
    ASSERT_TRUE(before) << before.error().Text();
    ASSERT_EQ(*before, 0);
    ASSERT_TRUE(core_->Database().Exec(c.change, c.track));
    ASSERT_NE(ContentOf(c.track), c.content);
    auto applied = core_->content().ApplyContentRulesIfDue(Ctx());
    ASSERT_TRUE(applied) << applied.error().Text();
    EXPECT_GE(*applied, 1);
    EXPECT_EQ(ContentOf(c.track), c.content);
  }
}

// An application whose context ends between two rows commits the rows it
// wrote, each following the rules, and leaves the rest due: the next one
// finishes it.
TEST_F(ContentApplyTest, AnApplicationWhoseContextEndsKeepsItsRowsAndLeavesTheRestDue) {
  constexpr int kCut = kTracks / 4;
  ASSERT_TRUE(core_->Database().Exec("DELETE FROM content_rules"));
  auto cancellable = WithCancel(Ctx());
  Canceler& cancel = cancellable.second;
  std::atomic<int> written{0};
  Hook([&](int64_t) -> std::string {
    if (++written == kCut) cancel.Cancel();
    return "";
  });
  auto cut = core_->content().applyContentRulesCount(cancellable.first);
  Hook(nullptr);
  ASSERT_FALSE(cut) << "the application ran to its end";
  EXPECT_TRUE(Is(cut.error(), Ctx::Canceled())) << cut.error().Text();
  EXPECT_EQ(Count("music"), kCut);
  auto rest = core_->content().ApplyContentRulesIfDue(Ctx());
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, kTracks - kCut);
  EXPECT_EQ(Count("music"), kTracks);
}

// The classes left behind the rules, then a start or a scan that writes no
// row: every track ends in its rules' class.
TEST_F(ContentApplyTest, ClassesLeftBehindTheRulesAreAppliedAtTheNextStartOrScan) {
  ASSERT_TRUE(core_->Database().Exec("CREATE TABLE test_other (n INTEGER)"));
  ::mkdir((dir_ / "empty").c_str(), 0755);
  auto empty = core_->libraries().AddLibrary(Ctx(), dir_ / "empty", "");
  ASSERT_TRUE(empty) << empty.error().Text();
  const int64_t empty_id = empty->library.id;

  struct Leave {
    const char* what;
    std::function<void()> make;
    int64_t books;  // the audiobooks once the rules are applied
  };
  const Leave leaves[] = {
      {"an application cut short",
       [&] {
         // A writer that never pauses makes the application commit what it
         // wrote each slice; once some is committed, a write fails.
         std::atomic<bool> stop{false};
         std::thread other([&] {
           for (int n = 0; !stop; ++n)
             (void)core_->Database().Exec("INSERT INTO test_other VALUES (?)", n);
         });
         std::atomic<bool> first{true};
         Hook([&](int64_t) -> std::string {
           if (first.exchange(false)) {
             EXPECT_TRUE(
                 testutil::WaitUntil([&] { return core_->Database().WaitingWriters() > 0; }));
           }
           if (Count("music") > 0) return "coupé";
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
           return "";
         });
         auto removed = RemoveFolderRule();
         Hook(nullptr);
         stop = true;
         other.join();
         EXPECT_FALSE(removed) << "the application was not cut";
         EXPECT_GT(Count("music"), 0);
         EXPECT_GT(Count("audiobook"), 0) << "the application was cut after its last row";
       },
       0},
      {"rows of a scan that stopped before its application",
       [&] {
         for (int i = 0; i < 3; ++i) Insert({.path = Book("new-" + std::to_string(i) + ".mp3")});
       },
       kTracks + 3},
  };
  struct Resume {
    const char* what;
    std::function<void()> run;
  };
  const Resume resumes[] = {
      {"a start", [&] { OpenCore(kModeEmbedded); }},
      {"a scan that writes no row",
       [&] {
         auto r = core_->scanner().Scan(Ctx(), empty_id);
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->added + r->updated, 0);
       }},
  };
  for (const Leave& leave : leaves) {
    for (const Resume& resume : resumes) {
      SCOPED_TRACE(std::string(leave.what) + ", then " + resume.what);
      ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks WHERE path LIKE ?", Book("new-%")));
      auto set = core_->content().SetContent(Ctx(), "folder", {}, "", "", Book(""), "audiobook");
      ASSERT_TRUE(set) << set.error().Text();
      ASSERT_EQ(Count("audiobook"), kTracks);
      leave.make();
      resume.run();
      EXPECT_EQ(Count("audiobook"), leave.books);
      EXPECT_EQ(Count("music"), Total() - leave.books);
    }
  }
}

}  // namespace
}  // namespace sumbra
