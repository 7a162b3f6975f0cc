// The saved queues: when the file is written and what it holds, and the
// restore at start with the discovery replaced by a recording hook.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/msg/error.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_queue_testutil.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

class SavedQueuesTest : public testing::QueueFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so that the fixture already finds the data directory there.
    rendererData_ = dir_ / "data";
    QueueFixture::SetUp();
  }
  std::string Path() { return renderers_->saved().queuesPath(); }
  std::optional<std::string> ReadBack() {
    std::ifstream in(Path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next line of a test reads it.
  void WriteFile(const std::string& text) { std::ofstream(Path(), std::ios::binary) << text; }
  // The save runs on its own thread once its time has come.
  bool AwaitFile(bool present) {
    return testutil::WaitUntil([&] { return std::filesystem::exists(Path()) == present; });
  }
  // Tells a pending save from the other waiters by its wake-up time. This holds only while the
  // clock still stands at kStart: after an advance a new save would wake later than kStart + 2 s
  // and not be counted.
  size_t SavesPending() {
    size_t n = 0;
    for (auto t : clock_.Waiters()) n += t == ManualClock::kStart + kDelay ? 1 : 0;
    return n;
  }
  // The text has to match the written file byte for byte, key order included. It has no original,
  // playlistId or sonos, because to_json leaves them out when they are unset.
  std::string Entry(int64_t index = 0) {
    return R"([{"rendererId":"dlna-bureau","items":[)" + std::to_string(a_) + "," +
           std::to_string(b_) + "," + std::to_string(c_) + "],\"index\":" + std::to_string(index) +
           R"(,"shuffle":false,"repeat":"off","ended":false}])";
  }
  // Has to equal kSaveDelay in renderers_saved.cc, which is private to that file; if only one
  // changes, SavesPending counts wrongly and the advances miss the save.
  static constexpr auto kDelay = std::chrono::seconds(2);
};

TEST_F(SavedQueuesTest, ChangesWithinTheDelayMakeOneWrite) {
  ASSERT_TRUE(Start({a_, b_, c_}));
  // The last round, i = 9, is odd and sets "off", so the single write must show the final mode and
  // not the first change, "all".
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(renderers_->queues().QueueMode(Ctx(), "dlna-bureau", std::nullopt,
                                               i % 2 == 0 ? "all" : "off"));
  }
  clock_.AwaitWaiters(2);  // the driver and the one save
  EXPECT_EQ(SavesPending(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Path()));
  clock_.Advance(kDelay);
  ASSERT_TRUE(AwaitFile(true));
  EXPECT_EQ(ReadBack(), Entry());
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(Path() + ".tmp"));
}

TEST_F(SavedQueuesTest, StopRemovesTheFile) {
  ASSERT_TRUE(Start({a_, b_, c_}));
  // The direct call also clears the save that Start left pending, so the stop below has to
  // schedule a new one.
  renderers_->saved().saveQueues();
  ASSERT_TRUE(std::filesystem::exists(Path()));
  ASSERT_TRUE(renderers_->player().RemoteCommand(Ctx(), "dlna-bureau", "stop"));
  // The stop does not touch the file itself. It goes only when the delayed save runs and finds no
  // live queue.
  EXPECT_TRUE(std::filesystem::exists(Path()));
  clock_.AwaitWaiters(1);  // the save; the driver ended with the queue
  clock_.Advance(kDelay);
  EXPECT_TRUE(AwaitFile(false));
}

TEST_F(SavedQueuesTest, WritesShuffledQueueWithOriginal) {
  QueueRequest req{.items = {c_, a_, b_},
                   .original = {a_, b_, c_},
                   .index = 1,
                   .shuffle = true,
                   .repeat = "one",
                   .playlistId = 7};
  ASSERT_TRUE(renderers_->queues().StartQueue(Ctx(), "dlna-bureau", req));
  renderers_->saved().saveQueues();
  auto text = ReadBack();
  ASSERT_TRUE(text);
  Json want =
      Json::parse(R"([{"rendererId":"dlna-bureau","items":[)" + std::to_string(c_) + "," +
                  std::to_string(a_) + "," + std::to_string(b_) + R"(],"original":[)" +
                  std::to_string(a_) + "," + std::to_string(b_) + "," + std::to_string(c_) +
                  R"(],"index":1,"shuffle":true,"repeat":"one","playlistId":7,"ended":false}])");
  // Parsing and dumping again evens out the spacing, but the keys still have to come in the order
  // that to_json writes them.
  EXPECT_EQ(*text, want.dump());
}

TEST_F(SavedQueuesTest, ShutdownWritesAPendingChangeAndKeepsTheQueues) {
  ASSERT_TRUE(Start({a_, b_, c_}));
  renderers_->saved().saveQueues();
  // The save before this cleared the pending one, so this change leaves a new one waiting. The
  // clock is never advanced here, so only Close() can bring "all" into the file.
  ASSERT_TRUE(renderers_->queues().QueueMode(Ctx(), "dlna-bureau", std::nullopt, "all"));
  size_t stops = Count(*bureau_, "Stop");
  renderers_->Close();
  auto text = ReadBack();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("repeat":"all")"), std::string::npos) << *text;
  // Shutting down must not silence the renderer: the count of Stop actions is the same as before
  // Close().
  EXPECT_EQ(Count(*bureau_, "Stop"), stops);
}

TEST_F(SavedQueuesTest, RestoreAttachesWithoutCommands) {
  struct Case {
    int64_t saved, want;
  };
  // Three items are saved, so 1 stays, 12 is held at the last index 2, and -3 at 0.
  for (const Case& c : {Case{1, 1}, Case{12, 2}, Case{-3, 0}}) {
    SCOPED_TRACE(c.saved);
    // The old object is closed and its background tasks are joined before it is replaced; a task
    // still running would otherwise use a destroyed object.
    renderers_->Close();
    JoinBackground();
    const size_t before = bureau_->ActionNames().size();
    renderers_ = std::make_unique<Renderers>(
        core_->libraries(), core_->playback(), dir_ / "data",
        [this](std::function<void()> fn) {
          // Background tasks may start further tasks, as RestoreQueues does, so the list of
          // threads needs the lock.
          std::lock_guard lock(mu_);
          background_.emplace_back(std::move(fn));
        },
        [] { return Result<std::string>("http://10.77.0.1:4000/tok"); }, Renderers::TuningFn(),
        &core_->Guard(),
        [&] {
          RendererSeams seams;
          seams.clock = &clock_;
          seams.findInterface = [] {
            return std::optional(
                netif::Interface{.IP = {10, 77, 0, 1}, .Index = 1, .Name = "eth0"});
          };
          seams.discover = [this](const Ctx&, const netif::Interface&,
                                  std::shared_ptr<httpclient::Client>) { return found_; };
          return seams;
        }());
    std::vector<bool> forced;
    // The hook notes whether the discovery was forced and then runs the real listing, which
    // restoreQueueOnce relies on to find the device.
    rendererSteps::setRestoreDiscovery(*renderers_, [&](const Ctx& ctx, bool force) -> Status {
      forced.push_back(force);
      auto l = renderers_->registry().List(ctx, force);
      if (!l) return l.error();
      return Ok();
    });
    savedQueue entry{.rendererId = "dlna-bureau", .items = {a_, b_, c_}, .index = c.saved};
    EXPECT_TRUE(rendererSteps::restoreQueueOnce(*renderers_, Ctx(), false, entry));
    auto q = Queue();
    ASSERT_TRUE(q);
    auto st = q->state();
    EXPECT_EQ(st.index, c.want);
    EXPECT_GT(st.version, 0);
    // An unchanged count shows that the restore attached the queue without sending the renderer an
    // action.
    EXPECT_EQ(bureau_->ActionNames().size(), before);
    auto status = renderers_->player().RemoteStatus(Ctx(), "dlna-bureau");
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->QueueIndex, c.want);
    EXPECT_EQ(status->QueueVersion, st.version);
    // The restore itself schedules no save.
    EXPECT_EQ(SavesPending(), 0u);
    EXPECT_EQ(forced, std::vector<bool>{false});
  }
}

TEST_F(SavedQueuesTest, RestoreGivesWayAndWaitsForTheRenderer) {
  savedQueue entry{.rendererId = "cast-kitchen", .items = {a_, b_}};
  // A renderer the registry does not know (a Chromecast): not done.
  rendererSteps::setRestoreDiscovery(*renderers_, [](const Ctx&, bool) { return Ok(); });
  EXPECT_FALSE(rendererSteps::restoreQueueOnce(*renderers_, Ctx(), false, entry));
  // A discovery error: not done.
  entry.rendererId = "dlna-bureau";
  rendererSteps::setRestoreDiscovery(*renderers_, [](const Ctx&, bool) -> Status {
    return msg::New("lan.none", "pas de réseau");
  });
  EXPECT_FALSE(rendererSteps::restoreQueueOnce(*renderers_, Ctx(), false, entry));
  EXPECT_FALSE(renderers_->queues().rendererQueue("dlna-bureau"));
  // A user's play during the discovery wins: done, nothing attached.
  rendererSteps::setRestoreDiscovery(*renderers_, [&](const Ctx&, bool) { return Start({c_}); });
  EXPECT_TRUE(rendererSteps::restoreQueueOnce(*renderers_, Ctx(), false, entry));
  EXPECT_EQ(Queue()->state().items, std::vector<int64_t>{c_});
}

TEST_F(SavedQueuesTest, RestoreTriesSixTimesThenGivesUp) {
  std::vector<bool> forced;
  std::mutex m;
  rendererSteps::setRestoreDiscovery(*renderers_, [&](const Ctx&, bool force) {
    std::lock_guard lock(m);
    forced.push_back(force);
    return Ok();
  });
  // restoreQueue blocks on the clock between attempts, so it needs its own thread while the test
  // moves the time on.
  std::thread t([&] {
    rendererSteps::restoreQueue(*renderers_, {.rendererId = "cast-kitchen", .items = {a_}});
  });
  for (int i = 0; i < 5; ++i) {
    // Waiting for the sleeper first matters: an advance made before the wait begins would not
    // count for it, and the join below would hang.
    clock_.AwaitWaiters(1);
    clock_.Advance(30s);
  }
  t.join();
  EXPECT_EQ(forced, (std::vector<bool>{false, true, true, true, true, true}));
}

TEST_F(SavedQueuesTest, RendererFoundAtTheThirdAttempt) {
  DiscoveryPass later = found_;
  found_.dlna.clear();
  // The forced listing with no DLNA devices makes the registry forget the renderer, so the first
  // two attempts cannot find it.
  ASSERT_TRUE(renderers_->registry().List(Ctx(), true));
  int calls = 0;
  rendererSteps::setRestoreDiscovery(*renderers_, [&](const Ctx& ctx, bool force) -> Status {
    // calls and found_ have no lock here; the test thread reads calls only after the join.
    if (++calls == 3) found_ = later;
    auto l = renderers_->registry().List(ctx, force);
    if (!l) return l.error();
    return Ok();
  });
  std::thread t([&] {
    rendererSteps::restoreQueue(*renderers_, {.rendererId = "dlna-bureau", .items = {a_, b_}});
  });
  // Two pauses lie between three attempts; the third finds the renderer and ends the loop without
  // another wait.
  for (int i = 0; i < 2; ++i) {
    clock_.AwaitWaiters(1);
    clock_.Advance(30s);
  }
  t.join();
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(renderers_->queues().rendererQueue("dlna-bureau"));
}

TEST_F(SavedQueuesTest, BadFileRestoresNothingAndStays) {
  // In turn: text cut short, an object in place of the list, a field of the wrong type, and an
  // element that is not an object.
  for (std::string text : {"[{", "{}", R"([{"rendererId":5,"items":[1]}])", R"([1])"}) {
    SCOPED_TRACE(text);
    WriteFile(text);
    renderers_->saved().RestoreQueues();
    // The reading runs in the background, so only after the join does a missing queue prove that
    // nothing was restored.
    JoinBackground();
    EXPECT_FALSE(renderers_->queues().rendererQueue("dlna-bureau"));
    EXPECT_EQ(ReadBack(), text);
  }
}

}  // namespace
}  // namespace sumbra
