// The Sonos queue mirror against a scripted Sonos-like speaker that keeps a
// queue of its own: the rebuild and the fill, plays inside and outside the
// window, the edits' window arithmetic, the follow of the speaker, and the
// ways the mirror is given up or switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include "core/msg/error.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_queue_testutil.h"
#include "tests/fakes/upnp_renderer.h"
#include "tests/support/wait.h"

namespace sumbra {
namespace {

using testing::DescriptionShape;
using testing::FakeRenderer;
using testing::FakeRendererOptions;

const Ctx kSonosCtx;
constexpr char kCuisine[] = "dlna-RINCON_000E58A0123401400";

TEST(StreamTrackIDTest, ReadsTheIDAfterTheMarker) {
  struct Case {
    const char* address;
    int64_t want;
  } cases[] = {
      {"http://10.0.0.1:4000/tok/api/v1/stream/42", 42},
      {"http://10.0.0.1:4000/tok/api/v1/stream/42?x", 42},
      {"http://h/api/v1/stream/42#t", 42},
      {"http://h/api/v1/stream/42&a=1", 42},
      {"http://h/api/v1/stream/42/more", 42},
      {"http://h/api/v1/stream/-7", -7},
      {"http://h/api/v1/tracks/42", 0},
      {"http://h/api/v1/stream/abc", 0},
      {"http://h/api/v1/stream/42x", 0},
      {"http://h/api/v1/stream/", 0},
      {"http://h/api/v1/stream/99999999999999999999", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(streamTrackID(c.address), c.want) << c.address;
}

class SonosTest : public testing::QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    if (HasFatalFailure()) return;
    cuisine_ = std::make_unique<FakeRenderer>(FakeRendererOptions{
        .name = "Cuisine",
        .udn = "uuid:RINCON_000E58A0123401400",
        .room = "Cuisine",
        .shape = DescriptionShape::kSonos,
    });
    speaker_ = Describe(*cuisine_);
    ASSERT_TRUE(speaker_.IsSonos());
    found_.dlna[kCuisine] = speaker_;
    ASSERT_TRUE(renderers_->registry().List(kSonosCtx, true));
    for (int i = 0; i < 50; ++i) {
      ids_.push_back(Insert({.title = "T" + std::to_string(i), .durationMs = 4000}));
    }
  }
  void TearDown() override {
    hold_ = {};
    QueueFixture::TearDown();
  }

  std::vector<std::string> URLs(int64_t from, int64_t to) {
    std::vector<std::string> out;
    for (int64_t i = from; i < to; ++i) out.push_back(URL(ids_[static_cast<size_t>(i)]));
    return out;
  }
  sonosState Window(const std::shared_ptr<deviceQueue>& q) {
    std::lock_guard lock(q->mu);
    return q->sonos;
  }
  // Waits for the background fill to cover [0, n).
  bool WaitFilled(const std::shared_ptr<deviceQueue>& q, int64_t n) {
    return testutil::WaitUntil([&] {
      sonosState s = Window(q);
      return s.lo == 0 && s.hi == n;
    });
  }
  // The 50 entries started at 20, mirrored in full, then the speaker's queue
  // rebuilt at i with the queue's `op` held, so that no fill step runs until
  // the test lets go.
  std::shared_ptr<deviceQueue> HeldAt(int64_t i) {
    EXPECT_TRUE(Start(ids_, "off", 20, kCuisine));
    auto q = Queue(kCuisine);
    EXPECT_TRUE(WaitFilled(q, 50));
    hold_ = std::unique_lock(q->op);
    EXPECT_TRUE(rendererSteps::sonosRebuild(*renderers_, kSonosCtx, q, speaker_, i));
    cuisine_->Forget();
    return q;
  }
  // Ends the pending fill and lets the queue go.
  void Release(const std::shared_ptr<deviceQueue>& q) {
    {
      std::lock_guard lock(q->mu);
      ++q->sonos.gen;
    }
    hold_ = {};
  }

  std::unique_ptr<FakeRenderer> cuisine_;
  upnp::Device speaker_;
  std::vector<int64_t> ids_;
  std::unique_lock<std::mutex> hold_;
};

// Started at entry 20: the speaker gets the played entry and the 15 after
// it, plays its track 1, then the fill adds the rest to the end and the
// entries before in front, until it holds the whole queue in order.
TEST_F(SonosTest, StartMirrorsTheWholeQueue) {
  ASSERT_TRUE(Start(ids_, "off", 20, kCuisine));
  auto q = Queue(kCuisine);
  ASSERT_TRUE(WaitFilled(q, 50));
  EXPECT_TRUE(Window(q).on);
  EXPECT_EQ(cuisine_->Queue(), URLs(0, 50));
  EXPECT_EQ(cuisine_->Track(), 21);  // still entry 20, pushed back by the entries in front

  auto actions = cuisine_->Actions();
  std::vector<std::string> names;
  for (const auto& a : actions) names.push_back(a.action);
  EXPECT_EQ(names, (std::vector<std::string>{"RemoveAllTracksFromQueue", "AddMultipleURIsToQueue",
                                             "SetPlayMode", "SetAVTransportURI", "Seek", "Play",
                                             "AddMultipleURIsToQueue", "AddMultipleURIsToQueue",
                                             "AddMultipleURIsToQueue"}));
  auto joined = [&](int64_t from, int64_t to) {
    std::string out;
    for (const auto& u : URLs(from, to)) out += (out.empty() ? "" : " ") + u;
    return out;
  };
  struct Batch {
    size_t action;
    int64_t from, to;
    const char* first;
  } batches[] = {{1, 20, 36, "0"}, {6, 36, 50, "0"}, {7, 4, 20, "1"}, {8, 0, 4, "1"}};
  for (const Batch& b : batches) {
    EXPECT_EQ(actions[b.action].Arg("EnqueuedURIs"), joined(b.from, b.to)) << b.from;
    EXPECT_EQ(actions[b.action].Arg("DesiredFirstTrackNumberEnqueued"), b.first) << b.from;
  }
  EXPECT_EQ(actions[2].Arg("NewPlayMode"), "NORMAL");
  EXPECT_EQ(actions[3].Arg("CurrentURI"), "x-rincon-queue:RINCON_000E58A0123401400#0");
  EXPECT_EQ(actions[3].Arg("CurrentURIMetaData"), "");
  EXPECT_EQ(actions[4].Arg("Unit"), "TRACK_NR");
  EXPECT_EQ(actions[4].Arg("Target"), "1");
  EXPECT_EQ(Count(*cuisine_, "SetNextAVTransportURI"), 0u);

  // The driver hands nothing over while the speaker plays its own queue.
  EXPECT_TRUE(Tick(kCuisine));
  EXPECT_EQ(Count(*cuisine_, "SetNextAVTransportURI"), 0u);
}

// A play inside the window seeks the speaker's track; outside, the speaker's
// queue is rebuilt from the entry.
TEST_F(SonosTest, PlaysInsideTheWindowOrRebuilds) {
  auto q = HeldAt(20);
  ASSERT_TRUE(renderers_->driver().playQueueIndex(kSonosCtx, q, 30, 0));
  EXPECT_EQ(cuisine_->ActionNames(),
            (std::vector<std::string>{"SetPlayMode", "SetAVTransportURI", "Seek", "Play"}));
  EXPECT_EQ(Sent(*cuisine_, "Seek", "Target"), (std::vector<std::string>{"11"}));
  EXPECT_EQ(cuisine_->Track(), 11);

  cuisine_->Forget();
  ASSERT_TRUE(renderers_->driver().playQueueIndex(kSonosCtx, q, 45, 0));
  EXPECT_EQ(cuisine_->ActionNames(),
            (std::vector<std::string>{"RemoveAllTracksFromQueue", "AddMultipleURIsToQueue",
                                      "SetPlayMode", "SetAVTransportURI", "Seek", "Play"}));
  EXPECT_EQ(cuisine_->Queue(), URLs(45, 50));
  sonosState s = Window(q);
  EXPECT_EQ(s.lo, 45);
  EXPECT_EQ(s.hi, 50);

  // The fill then completes the rebuilt queue.
  hold_ = {};
  ASSERT_TRUE(WaitFilled(q, 50));
  EXPECT_EQ(cuisine_->Queue(), URLs(0, 50));
}

// The edits' window arithmetic with the window [20, 36): shifts without a
// call, calls inside, nothing beyond the window.
TEST_F(SonosTest, EditsKeepTheWindowInStep) {
  const int64_t x = ids_[0], y = ids_[1], z = ids_[2];
  struct Case {
    const char* name;
    std::function<void(Renderers&, const std::shared_ptr<deviceQueue>&, const upnp::Device&)> edit;
    std::vector<std::string> sent;  // the actions, in order
    int64_t lo, hi;
  } cases[] = {
      {"insert before the window",
       [&](Renderers& r, const std::shared_ptr<deviceQueue>& q, const upnp::Device& d) {
         r.sonos().sonosInsert(kSonosCtx, q, d, 10, {x, y, z});
       },
       {},
       23,
       39},
      {"insert inside",
       [&](Renderers& r, const std::shared_ptr<deviceQueue>& q, const upnp::Device& d) {
         r.sonos().sonosInsert(kSonosCtx, q, d, 25, {x, y, z});
       },
       {"AddMultipleURIsToQueue"},
       20,
       39},
      {"insert at the window's end",
       [&](Renderers& r, const std::shared_ptr<deviceQueue>& q, const upnp::Device& d) {
         r.sonos().sonosInsert(kSonosCtx, q, d, 36, {x});
       },
       {"AddURIToQueue"},
       20,
       37},
      {"insert past the window",
       [&](Renderers& r, const std::shared_ptr<deviceQueue>& q, const upnp::Device& d) {
         r.sonos().sonosInsert(kSonosCtx, q, d, 40, {x});
       },
       {},
       20,
       36},
      {"remove at the window's end",
       [&](Renderers& r, const std::shared_ptr<deviceQueue>& q, const upnp::Device& d) {
         r.sonos().sonosRemove(kSonosCtx, q, d, 36);
       },
       {},
       20,
       36},
      {"remove before the window",
       [&](Renderers& r, const std::shared_ptr<deviceQueue>& q, const upnp::Device& d) {
         r.sonos().sonosRemove(kSonosCtx, q, d, 3);
       },
       {},
       19,
       35},
      {"remove inside",
       [&](Renderers& r, const std::shared_ptr<deviceQueue>& q, const upnp::Device& d) {
         r.sonos().sonosRemove(kSonosCtx, q, d, 21);
       },
       {"RemoveTrackFromQueue"},
       20,
       35},
      {"move inside",
       [&](Renderers& r, const std::shared_ptr<deviceQueue>& q, const upnp::Device& d) {
         r.sonos().sonosMove(kSonosCtx, q, d, 22, 25, y);
       },
       {"ReorderTracksInQueue"},
       20,
       36},
      {"move out of the window",
       [&](Renderers& r, const std::shared_ptr<deviceQueue>& q, const upnp::Device& d) {
         r.sonos().sonosMove(kSonosCtx, q, d, 22, 45, y);
       },
       {"RemoveTrackFromQueue"},
       20,
       35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = HeldAt(20);
    c.edit(*renderers_, q, speaker_);
    EXPECT_EQ(cuisine_->ActionNames(), c.sent);
    sonosState s = Window(q);
    EXPECT_EQ(s.lo, c.lo);
    EXPECT_EQ(s.hi, c.hi);
    Release(q);
  }
}

// The calls' arguments: inserted ids become the matching tracks, the removal
// and the move name the speaker's track numbers.
TEST_F(SonosTest, EditsNameTheSpeakersTracks) {
  auto q = HeldAt(20);
  const int64_t x = ids_[0], y = ids_[1], z = ids_[2];
  renderers_->sonos().sonosInsert(kSonosCtx, q, speaker_, 25, {x, y, z});
  auto queue = cuisine_->Queue();
  ASSERT_EQ(queue.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(queue.begin() + 5, queue.begin() + 8),
            (std::vector<std::string>{URL(x), URL(y), URL(z)}));
  EXPECT_EQ(Sent(*cuisine_, "AddMultipleURIsToQueue", "DesiredFirstTrackNumberEnqueued"),
            (std::vector<std::string>{"6"}));

  renderers_->sonos().sonosRemove(kSonosCtx, q, speaker_, 21);
  EXPECT_EQ(Sent(*cuisine_, "RemoveTrackFromQueue", "ObjectID"),
            (std::vector<std::string>{"Q:0/2"}));
  renderers_->sonos().sonosMove(kSonosCtx, q, speaker_, 22, 25, y);
  EXPECT_EQ(Sent(*cuisine_, "ReorderTracksInQueue", "StartingIndex"),
            (std::vector<std::string>{"3"}));
  EXPECT_EQ(Sent(*cuisine_, "ReorderTracksInQueue", "InsertBefore"),
            (std::vector<std::string>{"7"}));
  // The same entry again: nothing.
  cuisine_->Forget();
  renderers_->sonos().sonosMove(kSonosCtx, q, speaker_, 22, 22, y);
  EXPECT_TRUE(cuisine_->ActionNames().empty());
  Release(q);
}

// A failed edit call gives the window up; the next play rebuilds.
TEST_F(SonosTest, AFailedEditGivesTheWindowUp) {
  auto q = HeldAt(20);
  int64_t gen = Window(q).gen;
  cuisine_->Fail("RemoveTrackFromQueue", {.code = 701});
  renderers_->sonos().sonosRemove(kSonosCtx, q, speaker_, 21);
  sonosState s = Window(q);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.lo, 0);
  EXPECT_EQ(s.hi, 0);
  EXPECT_EQ(s.gen, gen + 1);

  cuisine_->Forget();
  ASSERT_TRUE(renderers_->driver().playQueueIndex(kSonosCtx, q, 25, 0));
  EXPECT_EQ(cuisine_->ActionNames()[0], "RemoveAllTracksFromQueue");
  Release(q);
}

// A fill step of another generation does nothing; a failing one ends the
// fill and keeps what the window had.
TEST_F(SonosTest, FillStepsRespectTheGeneration) {
  auto q = HeldAt(20);
  int64_t gen = Window(q).gen;
  auto stale = rendererSteps::sonosFillStep(*renderers_, q, speaker_, gen - 1);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(*stale);
  EXPECT_TRUE(cuisine_->ActionNames().empty());

  cuisine_->Fail("AddMultipleURIsToQueue", {.code = 501, .times = 1});
  auto failed = rendererSteps::sonosFillStep(*renderers_, q, speaker_, gen);
  EXPECT_FALSE(failed);
  sonosState s = Window(q);
  EXPECT_EQ(s.lo, 20);
  EXPECT_EQ(s.hi, 36);

  auto step = rendererSteps::sonosFillStep(*renderers_, q, speaker_, gen);
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
  EXPECT_EQ(Window(q).hi, 50);
  Release(q);
}

// The speaker moves on by itself: the queue and the status follow it.
TEST_F(SonosTest, FollowsTheSpeaker) {
  auto q = HeldAt(20);
  ASSERT_TRUE(renderers_->driver().playQueueIndex(kSonosCtx, q, 20, 0));
  ASSERT_TRUE(speaker_.call(kSonosCtx, speaker_.transport, upnp::kAVTransport, "Seek",
                            {"Unit", "TRACK_NR", "Target", "5"}));
  auto st = renderers_->player().RemoteStatus(kSonosCtx, kCuisine);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->QueueIndex, 24);
  EXPECT_EQ(st->TrackID, ids_[24]);
  EXPECT_EQ(st->State, "playing");
  auto s = renderers_->queues().Queue(kSonosCtx, kCuisine, false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->gapless);
  EXPECT_EQ(s->index, 24);

  cuisine_->EndTrack();
  st = renderers_->player().RemoteStatus(kSonosCtx, kCuisine);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->QueueIndex, 25);
  EXPECT_EQ(st->TrackID, ids_[25]);
  Release(q);
}

// A speaker that ran out of its queue while ours has a next entry: the
// server drives the queue itself from then on.
TEST_F(SonosTest, AnEarlyEndSwitchesTheMirrorOff) {
  auto q = HeldAt(20);
  ASSERT_TRUE(renderers_->driver().playQueueIndex(kSonosCtx, q, 35, 0));
  EXPECT_EQ(cuisine_->Track(), 16);
  Release(q);  // the speaker's queue stays [20, 36)
  ASSERT_TRUE(speaker_.Seek(kSonosCtx, std::chrono::seconds(178)));
  EXPECT_TRUE(Tick(kCuisine));
  cuisine_->EndTrack();
  EXPECT_TRUE(Tick(kCuisine));
  EXPECT_FALSE(Window(q).on);
  auto s = renderers_->queues().Queue(kSonosCtx, kCuisine, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->index, 36);
  EXPECT_EQ(cuisine_->CurrentURI(), URL(ids_[36]));
}

// A fault on the mirrored play loads the entry directly, for good.
TEST_F(SonosTest, AFaultOnTheMirroredPlayLoadsTheEntry) {
  cuisine_->Fail("SetAVTransportURI", {.code = 714, .times = 1});
  ASSERT_TRUE(Start(ids_, "off", 3, kCuisine));
  auto q = Queue(kCuisine);
  EXPECT_FALSE(Window(q).on);
  EXPECT_EQ(cuisine_->CurrentURI(), URL(ids_[3]));
}

// Any other failure of the mirrored play fails the play, named after the
// speaker, and the mirror stays on for the next one.
TEST_F(SonosTest, AnUnreachableSpeakerFailsThePlay) {
  cuisine_->Fail("RemoveAllTracksFromQueue",
                 {.kind = FakeRenderer::FailKind::kStatus500, .times = 1});
  Status st = Start(ids_, "off", 3, kCuisine);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Cuisine : ")) << st.error().Text();
  EXPECT_TRUE(msg::Is(st.error(), "upnp.httpStatus")) << st.error().Text();

  ASSERT_TRUE(Start(ids_, "off", 3, kCuisine));
  auto q = Queue(kCuisine);
  ASSERT_TRUE(WaitFilled(q, 50));
  cuisine_->Fail("Play", {.kind = FakeRenderer::FailKind::kStatus500, .times = 1});
  st = renderers_->queues().QueueJump(kSonosCtx, kCuisine, 10, 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Cuisine : ")) << st.error().Text();
  EXPECT_TRUE(Window(q).on);
  ASSERT_TRUE(renderers_->queues().QueueJump(kSonosCtx, kCuisine, 10, 0));
  EXPECT_EQ(cuisine_->Track(), 11);
}

// An insert at the end of a queue the speaker holds whole is appended to
// the speaker's queue.
TEST_F(SonosTest, AnAppendToAFullyCopiedQueue) {
  ASSERT_TRUE(Start(ids_, "off", 20, kCuisine));
  auto q = Queue(kCuisine);
  ASSERT_TRUE(WaitFilled(q, 50));
  cuisine_->Forget();
  ASSERT_TRUE(renderers_->queues().QueueInsert(kSonosCtx, kCuisine, {ids_[7]}, false, "end"));
  EXPECT_EQ(Sent(*cuisine_, "AddURIToQueue", "DesiredFirstTrackNumberEnqueued"),
            (std::vector<std::string>{"51"}));
  auto queue = cuisine_->Queue();
  ASSERT_EQ(queue.size(), 51u);
  EXPECT_EQ(queue.back(), URL(ids_[7]));
  sonosState w = Window(q);
  EXPECT_EQ(w.lo, 0);
  EXPECT_EQ(w.hi, 51);
}

// A speaker's track number at the end of the 64-bit range is no entry of
// the window: nothing wraps round, and the entry is found by its id.
TEST_F(SonosTest, AHostileTrackNumberIsClamped) {
  auto q = HeldAt(20);
  ASSERT_TRUE(renderers_->driver().playQueueIndex(kSonosCtx, q, 20, 0));
  auto r = renderers_->player().activeRemote(kCuisine);
  ASSERT_TRUE(r);
  upnp::TransportStatus st{
      .state = "PLAYING", .trackURI = URL(ids_[30]), .track = std::numeric_limits<int64_t>::max()};
  renderers_->sonos().followSonosQueue(*r, st);
  auto s = renderers_->queues().Queue(kSonosCtx, kCuisine, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->index, 30);
  Release(q);
}

TEST_F(SonosTest, QueuesPastTheSpeakersCapacityAreNotMirrored) {
  ASSERT_TRUE(Start(std::vector<int64_t>(40001, ids_[0]), "off", 0, kCuisine));
  EXPECT_FALSE(Window(Queue(kCuisine)).on);
  EXPECT_EQ(cuisine_->CurrentURI(), URL(ids_[0]));
  EXPECT_EQ(Count(*cuisine_, "RemoveAllTracksFromQueue"), 0u);
}

// A track that is gone keeps its place as a placeholder.
TEST_F(SonosTest, MediaKeepOnePerID) {
  auto media = rendererSteps::sonosMedia(*renderers_, kSonosCtx, {ids_[0], 987654, ids_[1]});
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0].URL, URL(ids_[0]));
  EXPECT_EQ(media[1].URL, "http://10.77.0.1:4000/tok/api/v1/stream/987654");
  EXPECT_EQ(media[1].MIME, "audio/mpeg");
  EXPECT_EQ(media[1].Title, "?");
  EXPECT_EQ(media[2].URL, URL(ids_[1]));
}

// The speaker is the active remote's only while the mirror is on.
TEST_F(SonosTest, DeviceOnlyWhileMirrored) {
  ASSERT_TRUE(Start({ids_[0], ids_[1]}, "off", 0, kCuisine));
  auto q = Queue(kCuisine);
  auto d = renderers_->sonos().sonosDevice(q);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SonosID(), "RINCON_000E58A0123401400");
  {
    std::lock_guard lock(q->mu);
    q->sonos.on = false;
  }
  EXPECT_FALSE(renderers_->sonos().sonosDevice(q));
  ASSERT_TRUE(Start({a_, b_}));
  EXPECT_FALSE(renderers_->sonos().sonosDevice(Queue()));
}

// The mode sent again, and the restore's window from the speaker's count.
TEST_F(SonosTest, ModeAndRestoredWindow) {
  ASSERT_TRUE(Start({ids_[0], ids_[1], ids_[2]}, "all", 0, kCuisine));
  auto q = Queue(kCuisine);
  ASSERT_TRUE(WaitFilled(q, 3));
  EXPECT_EQ(cuisine_->PlayMode(), "REPEAT_ALL");
  {
    std::lock_guard lock(q->mu);
    q->repeat = "one";
  }
  ASSERT_TRUE(renderers_->sonos().sonosQueueMode(kSonosCtx, q, speaker_, false));
  EXPECT_EQ(cuisine_->PlayMode(), "REPEAT_ONE");

  renderers_->sonos().sonosRestoreWindow(kSonosCtx, q, speaker_);
  EXPECT_EQ(Window(q).hi, 3);
  {
    std::lock_guard lock(q->mu);
    q->items.push_back(ids_[3]);
  }
  renderers_->sonos().sonosRestoreWindow(kSonosCtx, q, speaker_);
  sonosState s = Window(q);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.lo, 0);
  EXPECT_EQ(s.hi, 0);
}

}  // namespace
}  // namespace sumbra
