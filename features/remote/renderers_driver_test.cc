// The queue driver on scripted UPnP renderers: tick by tick, then as its own
// task on a manual clock, and under load from many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/base/clock.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_queue_testutil.h"
#include "tests/fakes/upnp_renderer.h"

namespace sumbra {
namespace {

using testing::FakeRenderer;

const Ctx kDriverCtx;

class DriverTest : public testing::QueueFixture {};

// The gapless hand-over while the renderer plays, and its follow.
TEST_F(DriverTest, HandsOverAndFollows) {
  ASSERT_TRUE(Start({a_, b_, c_}));
  auto q = Queue();
  int64_t started = q->position().first;
  EXPECT_TRUE(Tick());
  EXPECT_TRUE(Tick());  // handed over once per version
  EXPECT_EQ(Sent(*bureau_, "SetNextAVTransportURI", "NextURI"),
            (std::vector<std::string>{URL(b_)}));
  EXPECT_NE(Sent(*bureau_, "SetNextAVTransportURI", "NextURIMetaData")[0].find(">B<"),
            std::string::npos);

  // Bureau moves on by itself: the queue and the status follow it.
  bureau_->EndTrack();
  auto st = renderers_->player().RemoteStatus(kDriverCtx, "dlna-bureau");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TrackID, b_);
  EXPECT_EQ(st->QueueIndex, 1);
  EXPECT_GT(st->QueueVersion, started);
  auto s = renderers_->queues().Queue(kDriverCtx, "dlna-bureau", false);
  EXPECT_TRUE(s->gapless);
  EXPECT_EQ(s->index, 1);
  EXPECT_TRUE(Tick());
  EXPECT_EQ(Sent(*bureau_, "SetNextAVTransportURI", "NextURI"),
            (std::vector<std::string>{URL(b_), URL(c_)}));

  // C, the last: nothing more to hand over; the queue ends on its index.
  bureau_->EndTrack();
  EXPECT_TRUE(Tick());
  PlayOut(*bureau_);
  EXPECT_TRUE(Tick());
  s = renderers_->queues().Queue(kDriverCtx, "dlna-bureau", false);
  EXPECT_TRUE(s->ended);
  EXPECT_EQ(s->index, 2);
  EXPECT_TRUE(s->gapless);
  EXPECT_EQ(Count(*bureau_, "SetAVTransportURI"), 1u);
  EXPECT_EQ(Count(*bureau_, "SetNextAVTransportURI"), 2u);
  EXPECT_TRUE(Tick());
  EXPECT_TRUE(idle_);
}

// The end of a stream without a hand-over (refused by a fault): the next
// playable entry is loaded, or the queue ends.
TEST_F(DriverTest, AdvancesAtTheEnd) {
  const int64_t kGone = 999;
  struct Case {
    std::string name, repeat;
    std::vector<int64_t> items;
    int64_t from;
    std::optional<int64_t> plays;  // none: the queue ends
    int64_t index;
  };
  for (const Case& c : {
           Case{"next", "off", {a_, b_}, 0, b_, 1},
           Case{"off at the last", "off", {a_, b_}, 1, {}, 1},
           Case{"all at the last", "all", {a_, b_}, 1, a_, 0},
           Case{"one", "one", {a_, b_}, 0, a_, 0},
           Case{"a missing entry skipped", "off", {a_, kGone, c_}, 0, c_, 2},
       }) {
    bureau_->Fail("SetNextAVTransportURI", {.code = 714, .description = "Illegal MIME-type"});
    ASSERT_TRUE(Start(c.items, c.repeat, c.from)) << c.name;
    bureau_->Forget();
    PlayOut(*bureau_);
    EXPECT_TRUE(Tick()) << c.name;
    auto s = renderers_->queues().Queue(kDriverCtx, "dlna-bureau", false);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->index, c.index) << c.name;
    EXPECT_EQ(s->ended, !c.plays) << c.name;
    EXPECT_FALSE(s->gapless) << c.name;
    auto loaded = Sent(*bureau_, "SetAVTransportURI", "CurrentURI");
    if (c.plays) {
      EXPECT_EQ(loaded, (std::vector<std::string>{URL(*c.plays)})) << c.name;
      EXPECT_EQ(bureau_->State(), "PLAYING") << c.name;
    } else {
      EXPECT_TRUE(loaded.empty()) << c.name;
      // Ended: polled, never played again.
      EXPECT_TRUE(Tick());
      EXPECT_TRUE(Sent(*bureau_, "SetAVTransportURI", "CurrentURI").empty()) << c.name;
      EXPECT_TRUE(idle_) << c.name;
    }
    // The refused hand-over is tried once per queue.
    EXPECT_LE(Count(*bureau_, "SetNextAVTransportURI"), 1u) << c.name;
    idle_.reset();
  }
}

TEST_F(DriverTest, EveryEntryFailing) {
  bureau_->Fail("SetNextAVTransportURI", {.code = 714});
  ASSERT_TRUE(Start({a_, b_, c_}, "all"));
  bureau_->Fail("SetAVTransportURI", {.code = 716, .description = "Resource not found"});
  bureau_->Forget();
  PlayOut(*bureau_);
  EXPECT_TRUE(Tick());
  // One attempt per entry, then the queue is ended where it was.
  EXPECT_EQ(Sent(*bureau_, "SetAVTransportURI", "CurrentURI"),
            (std::vector<std::string>{URL(b_), URL(c_), URL(a_)}));
  auto s = renderers_->queues().Queue(kDriverCtx, "dlna-bureau", false);
  EXPECT_TRUE(s->ended);
  EXPECT_EQ(s->index, 0);
  // The forward step's error names the renderer.
  auto q = Queue();
  std::lock_guard op(q->op);
  Status st = renderers_->driver().advanceQueue(kDriverCtx, q, false, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Bureau : "), std::string::npos) << st.error().Text();
}

TEST_F(DriverTest, NothingHandedOverForAVideoOrTheSameTrack) {
  for (auto items : std::vector<std::vector<int64_t>>{{a_, video_}, {a_, a_}}) {
    ASSERT_TRUE(Start(items));
    bureau_->Forget();
    EXPECT_TRUE(Tick());
    EXPECT_EQ(Count(*bureau_, "SetNextAVTransportURI"), 0u);
  }

  // A stale hand-over is cleared with an empty address.
  ASSERT_TRUE(Start({a_, b_, c_}));
  EXPECT_TRUE(Tick());
  EXPECT_EQ(bureau_->NextURI(), URL(b_));
  auto q = Queue();
  {
    std::lock_guard lock(q->mu);
    q->items[1] = video_;
    q->changed();
  }
  bureau_->Forget();
  EXPECT_TRUE(Tick());
  EXPECT_TRUE(Tick());
  EXPECT_EQ(Sent(*bureau_, "SetNextAVTransportURI", "NextURI"), (std::vector<std::string>{""}));
  EXPECT_EQ(bureau_->NextURI(), "");
}

TEST_F(DriverTest, HandOverFailures) {
  // A fault: never tried again for this queue.
  bureau_->Fail("SetNextAVTransportURI", {.code = 714, .times = 1});
  ASSERT_TRUE(Start({a_, b_, c_}));
  EXPECT_TRUE(Tick());
  EXPECT_TRUE(Tick());
  EXPECT_EQ(Count(*bureau_, "SetNextAVTransportURI"), 1u);
  EXPECT_EQ(bureau_->NextURI(), "");

  // Any other failure: tried again at the next tick.
  bureau_->Fail("SetNextAVTransportURI", {.kind = FakeRenderer::FailKind::kStatus500, .times = 1});
  ASSERT_TRUE(Start({a_, b_, c_}));
  bureau_->Forget();
  EXPECT_TRUE(Tick());
  EXPECT_TRUE(Tick());
  EXPECT_TRUE(Tick());
  EXPECT_EQ(Count(*bureau_, "SetNextAVTransportURI"), 2u);
  EXPECT_EQ(bureau_->NextURI(), URL(b_));
}

TEST_F(DriverTest, ForeignStreamThenResume) {
  ASSERT_TRUE(Start({a_, b_}, "off", 1));
  EXPECT_TRUE(Tick());
  ASSERT_TRUE(other_.call(kDriverCtx, other_.transport, upnp::kAVTransport, "SetAVTransportURI",
                          {"CurrentURI", "http://elsewhere/song.mp3", "CurrentURIMetaData", ""}));
  ASSERT_TRUE(other_.Play(kDriverCtx));
  EXPECT_FALSE(Tick());  // the driver stops

  bureau_->Forget();
  ASSERT_TRUE(renderers_->player().RemoteCommand(kDriverCtx, "dlna-bureau", "resume"));
  EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  EXPECT_EQ(bureau_->CurrentURI(), URL(b_));
  EXPECT_EQ(renderers_->player().RemoteStatus(kDriverCtx, "dlna-bureau")->State, "playing");
  EXPECT_TRUE(Tick());

  // An ended queue resumes with its current entry; otherwise resume is Play.
  PlayOut(*bureau_);
  EXPECT_TRUE(Tick());
  ASSERT_TRUE(Queue()->state().ended);
  bureau_->Forget();
  ASSERT_TRUE(renderers_->player().RemoteCommand(kDriverCtx, "dlna-bureau", "resume"));
  EXPECT_EQ(Sent(*bureau_, "SetAVTransportURI", "CurrentURI"), (std::vector<std::string>{URL(b_)}));
  EXPECT_FALSE(Queue()->state().ended);
  ASSERT_TRUE(renderers_->player().RemoteCommand(kDriverCtx, "dlna-bureau", "pause"));
  bureau_->Forget();
  ASSERT_TRUE(renderers_->player().RemoteCommand(kDriverCtx, "dlna-bureau", "resume"));
  EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"Play"}));
}

// The driver itself on the manual clock: a renderer that does not answer is
// asked every tick for 180 s, then every 10th; an idle one after the idle
// threshold (60 s here); closing ends the driver without a tick.
TEST_F(DriverTest, DriverPollsSlowerWhenFailingOrIdle) {
  ASSERT_TRUE(Start({a_, b_}));
  auto asked = [&](int ticks) {
    size_t before = Count(*bureau_, "GetTransportInfo");
    for (int i = 0; i < ticks; ++i) {
      clock_.AwaitWaiters(1);
      clock_.Advance(std::chrono::seconds(1));
    }
    clock_.AwaitWaiters(1);
    return Count(*bureau_, "GetTransportInfo") - before;
  };
  EXPECT_EQ(asked(3), 3u);
  bureau_->Fail("GetTransportInfo", {.kind = FakeRenderer::FailKind::kStatus500});
  EXPECT_EQ(asked(180), 180u);
  EXPECT_EQ(asked(20), 2u);
  // Back to every tick from the first answer on.
  bureau_->Fail("GetTransportInfo", {.times = 0});
  EXPECT_GE(asked(10), 1u);
  EXPECT_EQ(asked(5), 5u);

  ASSERT_TRUE(renderers_->player().RemoteCommand(kDriverCtx, "dlna-bureau", "pause"));
  EXPECT_EQ(asked(60), 60u);
  EXPECT_EQ(asked(30), 3u);
  ASSERT_TRUE(renderers_->player().RemoteCommand(kDriverCtx, "dlna-bureau", "resume"));
  EXPECT_GE(asked(10), 1u);
  EXPECT_EQ(asked(5), 5u);

  // Closed: the driver ends at once.
  auto q = Queue();
  ASSERT_TRUE(renderers_->player().RemoteCommand(kDriverCtx, "dlna-bureau", "stop"));
  JoinBackground();
  EXPECT_TRUE(q->isClosed());
  std::lock_guard lock(q->mu);
  EXPECT_TRUE(q->driving);  // a closed queue is never driven again
}

TEST_F(DriverTest, DriverAdvancesByItself) {
  bureau_->Fail("SetNextAVTransportURI", {.code = 714});
  ASSERT_TRUE(Start({a_, b_}));
  upnp::Device d = Describe(*bureau_);
  ASSERT_TRUE(d.Seek(kDriverCtx, std::chrono::seconds(178)));
  clock_.AwaitWaiters(1);
  clock_.Advance(std::chrono::seconds(1));
  clock_.AwaitWaiters(1);
  bureau_->EndTrack();
  clock_.Advance(std::chrono::seconds(1));
  clock_.AwaitWaiters(1);
  EXPECT_EQ(bureau_->CurrentURI(), URL(b_));
  EXPECT_EQ(Queue()->position().second, 1);

  // A play on another renderer closes the queue, which ends its driver.
  ASSERT_TRUE(renderers_->player().PlayOn(kDriverCtx, "dlna-salon", c_, 0));
  JoinBackground();
}

// Statuses, ticks, starts and stops from many threads: every lock is taken
// in the one order, so all of them finish.
TEST_F(DriverTest, LockOrderUnderLoad) {
  ASSERT_TRUE(Start({a_, b_, c_}));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!done) {
        (void)renderers_->player().RemoteStatus(kDriverCtx, "dlna-bureau");
        (void)renderers_->queues().Queue(kDriverCtx, "dlna-bureau", t == 0);
        (void)renderers_->queues().Queues();
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      auto q = renderers_->queues().rendererQueue("dlna-bureau");
      if (q) {
        std::optional<Clock::TimePoint> idle, failing;
        std::lock_guard op((*q)->op);
        (void)rendererSteps::queueTick(*renderers_, *q, idle, failing);
      }
      clock_.Advance(std::chrono::milliseconds(500));  // the drivers tick too
    }
  });
  for (int i = 0; i < 12; ++i) {
    std::string rid = i % 3 == 2 ? "dlna-salon" : "dlna-bureau";
    (void)Start({a_, b_, c_}, "all", i % 3, rid);
    if (i % 4 == 3) (void)renderers_->player().RemoteCommand(kDriverCtx, rid, "stop");
    if (i % 5 == 4) (void)renderers_->player().RemoteCommand(kDriverCtx, rid, "resume");
  }
  done = true;
  for (std::thread& t : threads) t.join();
  renderers_->Close();
  JoinBackground();
}

}  // namespace
}  // namespace sumbra
