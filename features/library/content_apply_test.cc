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
// music one by one (slowed), a track rule makes the last of them an
// audiobook. The application that began first must not write its plan over
// the new rule: the track ends an audiobook, every other track music.
TEST_F(ContentApplyTest, ARuleSetWhileTheRulesAreAppliedIsKept) {
  const int64_t last = ids_.back();
  std::atomic<int> written{0};
  std::atomic<bool> rule_in{false};
  std::atomic<int> rule_in_at{0};
  std::thread rule;
  Result<int> rule_changed = 0;
  Hook([&](int64_t) -> std::string {
    const int n = ++written;
    if (n == 10) {
      rule = std::thread([&] {
        rule_changed = core_->content().SetContent(Ctx(), "track", {last}, "", "", "", "audiobook");
      });
      // The rule waits for its turn from here.
      EXPECT_TRUE(testutil::WaitUntil([&] { return core_->Database().WaitingWriters() > 0; }));
    }
    if (n > 10 && !rule_in) {
      auto r =
          core_->Database().QueryRow("SELECT COUNT(*) FROM content_rules WHERE scope = ?", "track");
      if (r && r->Int(0) == 1) {
        rule_in = true;
        rule_in_at = n;
      } else {
        // Slowed until the application gives way to the rule.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  EXPECT_EQ(ContentOf(last), "audiobook");
  EXPECT_EQ(Count("music"), kTracks - 1);
  // Each answer counts the tracks whose class changed, once.
  EXPECT_EQ(*removed + *rule_changed, kTracks - 1);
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
