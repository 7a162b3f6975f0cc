// The renderer queues: the model on its own, then queues started on scripted
// UPnP renderers, their driver tick by tick and on a manual clock, and the
// queue routes.
#include "features/remote/renderers_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/base/clock.h"
#include "core/http/memory_response.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/model.h"
#include "features/remote/renderers.h"
#include "tests/fakes/upnp_renderer.h"

namespace sumbra {
namespace {

using testing::FakeRenderer;
using testing::FakeRendererOptions;

const Ctx kCtx;

std::unique_ptr<deviceQueue> Make(std::vector<int64_t> items, int64_t index = 0,
                                  std::string repeat = "off") {
  auto q = std::make_unique<deviceQueue>("dlna-x");
  q->items = std::move(items);
  q->index = index;
  q->repeat = std::move(repeat);
  return q;
}

TEST(QueueModelTest, Resolve) {
  // Track 7 at positions 2 and 6, another id at 4.
  deviceQueue q("dlna-x");
  q.items = {1, 2, 7, 3, 4, 5, 7};
  const int64_t kFar = int64_t(1) << 40;
  struct Case {
    int64_t index, track;
    std::optional<int64_t> want;
  };
  for (const Case& c : {
           Case{4, 7, 2},      // a tie: the lower position
           Case{5, 7, 6},      // the nearest
           Case{6, 7, 6},      // the id at the index wins
           Case{0, 2, 1},      // nearest to 0
           Case{kFar, 7, 6},   // far past the end, no overflow
           Case{-kFar, 7, 2},  // far before it
           Case{3, 9, {}},     // an id not in the queue
           Case{3, 0, 3},      // by position alone
           Case{-1, 0, {}},
           Case{7, 0, {}},  // the length
           Case{kFar, 0, {}},
       }) {
    auto got = q.resolve(c.index, c.track);
    if (c.want) {
      ASSERT_TRUE(got) << c.index << "/" << c.track;
      EXPECT_EQ(*got, *c.want) << c.index << "/" << c.track;
    } else {
      ASSERT_FALSE(got) << c.index << "/" << c.track;
      EXPECT_TRUE(Is(got.error(), msg::NotFound()));
    }
  }
}

TEST(QueueModelTest, Following) {
  struct Case {
    std::string repeat;
    int64_t from;
    bool honourOne;
    std::optional<int64_t> want;
  };
  for (const Case& c : {
           Case{"all", 3, true, 0},
           Case{"off", 3, true, {}},
           Case{"one", 3, true, 3},
           Case{"one", 3, false, {}},
           Case{"one", 1, false, 2},
           Case{"off", 1, true, 2},
           Case{"all", 3, false, 0},
       }) {
    auto q = Make({10, 11, 12, 13}, 0, c.repeat);
    EXPECT_EQ(q->following(c.from, c.honourOne), c.want)
        << c.repeat << " from " << c.from << (c.honourOne ? " honouring one" : "");
  }
  EXPECT_EQ(Make({}, 0, "all")->following(0, true), std::nullopt);
}

TEST(QueueModelTest, Shuffle) {
  std::mt19937_64 rng(42);
  auto owned = Make({10, 11, 12, 13, 14}, 3);
  deviceQueue& q = *owned;
  q.setShuffle(true, &rng);
  EXPECT_TRUE(q.shuffle);
  EXPECT_EQ(q.index, 0);
  EXPECT_EQ(q.items.front(), 13);
  ASSERT_TRUE(q.original);
  EXPECT_EQ(*q.original, (std::vector<int64_t>{10, 11, 12, 13, 14}));
  std::vector<int64_t> sorted = q.items;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, *q.original);
  q.setShuffle(true, &rng);  // already on: nothing moves
  EXPECT_EQ(q.items.front(), 13);

  q.setShuffle(false);
  EXPECT_FALSE(q.shuffle);
  EXPECT_FALSE(q.original);
  EXPECT_EQ(q.items, (std::vector<int64_t>{10, 11, 12, 13, 14}));
  EXPECT_EQ(q.index, 3);

  // Shuffled, then an id appended (to the original too) and an entry removed
  // (its first occurrence in the original too): the order from before, the
  // new id last, the removed one gone; the current entry stays current.
  auto eo = Make({10, 11, 12, 11}, 0);
  deviceQueue& e = *eo;
  e.setShuffle(true, &rng);
  e.items.push_back(20);
  e.original->push_back(20);
  auto gone = std::find(e.items.begin(), e.items.end(), 11);
  if (gone - e.items.begin() < e.index) --e.index;
  e.items.erase(gone);
  e.original->erase(std::find(e.original->begin(), e.original->end(), 11));
  int64_t current = e.items[static_cast<size_t>(e.index)];
  e.setShuffle(false);
  EXPECT_EQ(e.items, (std::vector<int64_t>{10, 12, 11, 20}));
  EXPECT_EQ(e.items[static_cast<size_t>(e.index)], current);

  // Ids the order to restore lacks come last, in their current order.
  auto mo = Make({3, 1, 2}, 1);
  deviceQueue& m = *mo;
  m.shuffle = true;
  m.original = std::vector<int64_t>{2, 9};
  m.setShuffle(false);
  EXPECT_EQ(m.items, (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ(m.index, 2);

  auto no = Make({});
  deviceQueue& none = *no;
  none.setShuffle(true);
  EXPECT_TRUE(none.shuffle);
  EXPECT_FALSE(none.original);
}

TEST(QueueModelTest, VersionsCloseAndHelpers) {
  int changes = 0;
  deviceQueue a("dlna-a"), b("dlna-b");
  a.onChange = [&] { ++changes; };
  a.nextSet = true;
  a.changed();
  EXPECT_FALSE(a.nextSet);
  b.changed();
  EXPECT_GT(b.version, a.version);
  EXPECT_GT(a.version, 0);
  EXPECT_EQ(changes, 1);

  int64_t v = a.version;
  EXPECT_FALSE(a.stop.Done());
  a.close();
  a.close();
  EXPECT_TRUE(a.isClosed());
  EXPECT_TRUE(a.stop.Done());
  EXPECT_EQ(changes, 2);  // once
  EXPECT_EQ(a.position(), std::make_pair(v, int64_t(0)));

  EXPECT_EQ(clamp(99, 3), 2);
  EXPECT_EQ(clamp(-5, 3), 0);
  EXPECT_EQ(clamp(int64_t(1) << 40, 3), 2);
  EXPECT_EQ(clamp(1, 3), 1);
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"all", "all"}, {"one", "one"}, {"ALL", "off"}, {"", "off"}, {"off", "off"}}) {
    EXPECT_EQ(validRepeat(in), out) << in;
  }
  upnp::Device sonos{.UDN = "uuid:RINCON_000E58A0123401400", .transport = "http://x/c"};
  upnp::Device plain{.UDN = "uuid:bureau", .transport = "http://x/c"};
  EXPECT_FALSE(sonosEligible(nullptr, 3));
  EXPECT_FALSE(sonosEligible(&plain, 3));
  EXPECT_FALSE(sonosEligible(&sonos, 0));
  EXPECT_TRUE(sonosEligible(&sonos, 1));
  EXPECT_TRUE(sonosEligible(&sonos, 40000));
  EXPECT_FALSE(sonosEligible(&sonos, 40001));
}

TEST(QueueModelTest, JSON) {
  QueueState s{.rendererId = "dlna-x", .items = {3, 4}, .index = 1, .version = 9};
  EXPECT_EQ(
      Json(s).dump(),
      R"({"rendererId":"dlna-x","items":[3,4],"index":1,"shuffle":false,"repeat":"off","version":9,"ended":false,"gapless":false})");
  s.name = "Salon";
  s.playlistId = 5;
  EXPECT_EQ(
      Json(s).dump(),
      R"({"rendererId":"dlna-x","name":"Salon","items":[3,4],"index":1,"shuffle":false,"repeat":"off","playlistId":5,"version":9,"ended":false,"gapless":false})");

  QueueRequest r;
  ASSERT_TRUE(decodeJSON(Json::parse(R"({"items":[1,2],"index":1099511627776,"position":-2,
      "shuffle":true,"repeat":"one","original":[2,1],"playlistId":4})"),
                         r));
  EXPECT_EQ(r.items, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.index, int64_t(1) << 40);
  EXPECT_EQ(r.original, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(r.repeat, "one");
  EXPECT_FALSE(decodeJSON(Json::parse(R"({"items":"x"})"), r));
  EXPECT_FALSE(decodeJSON(Json::parse(R"({"index":1.5})"), r));
}

// Queues on two scripted renderers, "Bureau" and "Salon", with a manual clock
// so that no driver ticks unless a test moves the time.
class QueueTest : public testing::LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    bureau_ =
        std::make_unique<FakeRenderer>(FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau"});
    salon_ =
        std::make_unique<FakeRenderer>(FakeRendererOptions{.name = "Salon", .udn = "uuid:salon"});
    found_.dlna = {{"dlna-bureau", Describe(*bureau_)}, {"dlna-salon", Describe(*salon_)}};
    other_ = Describe(*bureau_);

    RendererSeams seams;
    seams.clock = &clock_;
    seams.findInterface = [] {
      return std::optional(netif::Interface{.IP = {10, 77, 0, 1}, .Index = 1, .Name = "eth0"});
    };
    seams.discover = [this](const Ctx&, const netif::Interface&,
                            std::shared_ptr<httpclient::Client>) { return found_; };
    seams.queueIdle = std::chrono::seconds(60);
    renderers_ = std::make_unique<Renderers>(
        core_->libraries(), core_->playback(), dir_ / "data",
        [this](std::function<void()> fn) {
          std::lock_guard lock(mu_);
          background_.emplace_back(std::move(fn));
        },
        [] { return Result<std::string>("http://10.77.0.1:4000/tok"); }, Renderers::TuningFn(),
        &core_->Guard(), std::move(seams));
    ASSERT_TRUE(renderers_->List(kCtx, false));
    a_ = Insert({.title = "A", .durationMs = 4000});
    b_ = Insert({.title = "B", .durationMs = 4000});
    c_ = Insert({.title = "C", .durationMs = 4000});
    video_ = Insert({.title = "V", .mediaType = "video", .format = "mkv", .durationMs = 4000});
  }
  void TearDown() override {
    if (renderers_) renderers_->Close();
    JoinBackground();
    renderers_.reset();
    LibraryFixture::TearDown();
  }

  upnp::Device Describe(const FakeRenderer& f) {
    auto d = upnp::Describe(kCtx, nullptr, f.Location());
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    return d ? *d : upnp::Device{};
  }
  void JoinBackground() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(background_);
    }
    for (std::thread& t : ts) t.join();
  }
  static std::string URL(int64_t id) {
    return "http://10.77.0.1:4000/tok/api/v1/stream/" + std::to_string(id);
  }

  Status Start(std::vector<int64_t> items, std::string repeat = "off", int64_t index = 0,
               std::string rid = "dlna-bureau") {
    QueueRequest req{.items = std::move(items), .index = index, .repeat = std::move(repeat)};
    return renderers_->StartQueue(kCtx, rid, req);
  }
  std::shared_ptr<deviceQueue> Queue(const std::string& rid = "dlna-bureau") {
    auto q = renderers_->rendererQueue(rid);
    EXPECT_TRUE(q) << q.error().Text();
    return q ? *q : nullptr;
  }
  // One tick of the queue's driver, as the driver runs it.
  bool Tick(const std::string& rid = "dlna-bureau") {
    auto q = Queue(rid);
    if (!q) return false;
    std::lock_guard op(q->op);
    return renderers_->queueTick(q, idle_, failing_);
  }
  // The item plays to its end: the renderer is seen near the end, then moves
  // on to its next stream, or stops without one.
  void PlayOut(FakeRenderer& f) {
    upnp::Device d = Describe(f);
    ASSERT_TRUE(d.Seek(kCtx, std::chrono::seconds(178)));
    EXPECT_TRUE(Tick());
    f.EndTrack();
  }
  std::vector<std::string> Sent(const FakeRenderer& f, const std::string& action,
                                const std::string& arg) {
    std::vector<std::string> out;
    for (const auto& a : f.Actions()) {
      if (a.action == action) out.push_back(a.Arg(arg));
    }
    return out;
  }
  size_t Count(const FakeRenderer& f, const std::string& action) {
    auto names = f.ActionNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), action));
  }

  ManualClock clock_;
  DiscoveryPass found_;
  std::unique_ptr<FakeRenderer> bureau_, salon_;
  upnp::Device other_;  // another controller's handle on Bureau
  std::mutex mu_;
  std::vector<std::thread> background_;
  std::unique_ptr<Renderers> renderers_;
  std::optional<Clock::TimePoint> idle_, failing_;
  int64_t a_ = 0, b_ = 0, c_ = 0, video_ = 0;
};

TEST_F(QueueTest, StartQueue) {
  struct Case {
    std::string name;
    QueueRequest req;
    std::string plays;  // the stream loaded
    std::vector<int64_t> items;
    int64_t index;
    std::string repeat;
    bool shuffle;
  };
  for (const Case& c : {
           Case{"past the end",
                {.items = {a_, b_, c_}, .index = 99, .repeat = "ALL"},
                URL(c_),
                {a_, b_, c_},
                2,
                "off",
                false},
           Case{"far past the end",
                {.items = {a_, b_, c_}, .index = int64_t(1) << 40, .repeat = "all"},
                URL(c_),
                {a_, b_, c_},
                2,
                "all",
                false},
           Case{"before the start",
                {.items = {a_, b_}, .index = -5},
                URL(a_),
                {a_, b_},
                0,
                "off",
                false},
           Case{"shuffled by the client",
                {.items = {c_, a_, b_}, .original = {a_, b_, c_}, .index = 1, .shuffle = true},
                URL(a_),
                {c_, a_, b_},
                1,
                "off",
                true},
       }) {
    bureau_->Forget();
    ASSERT_TRUE(renderers_->StartQueue(kCtx, "dlna-bureau", c.req)) << c.name;
    EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}))
        << c.name;
    EXPECT_EQ(bureau_->CurrentURI(), c.plays) << c.name;
    auto s = renderers_->Queue(kCtx, "dlna-bureau", false);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->items, c.items) << c.name;
    EXPECT_EQ(s->index, c.index) << c.name;
    EXPECT_EQ(s->repeat, c.repeat) << c.name;
    EXPECT_EQ(s->shuffle, c.shuffle) << c.name;
    EXPECT_EQ(s->name, "Bureau");
    EXPECT_FALSE(s->ended);
  }

  // Shuffled by the server: the entry asked for plays first.
  ASSERT_TRUE(renderers_->StartQueue(kCtx, "dlna-bureau",
                                     {.items = {a_, b_, c_, a_}, .index = 2, .shuffle = true}));
  auto s = renderers_->Queue(kCtx, "dlna-bureau", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->index, 0);
  EXPECT_EQ(s->items.front(), c_);
  EXPECT_EQ(bureau_->CurrentURI(), URL(c_));

  // No entries; an entry that does not exist; a failed start leaves the
  // earlier queue registered.
  auto none = Start({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrBadJSON()));
  auto missing = Start({999});
  ASSERT_FALSE(missing);
  EXPECT_EQ(rendererErrorStatus(missing.error()), 404);
  EXPECT_TRUE(renderers_->Queue(kCtx, "dlna-bureau", false));
}

TEST_F(QueueTest, OneQueueAtATime) {
  ASSERT_TRUE(Start({a_, b_}));
  auto first = Queue();
  EXPECT_EQ(renderers_->Queues().size(), 1u);
  EXPECT_EQ(first->position().first, renderers_->Queues()[0].version);

  // A queue on another renderer closes this one and stops Bureau.
  ASSERT_TRUE(Start({c_}, "off", 0, "dlna-salon"));
  EXPECT_TRUE(first->isClosed());
  EXPECT_EQ(bureau_->State(), "STOPPED");
  auto all = renderers_->Queues();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rendererId, "dlna-salon");
  EXPECT_EQ(all[0].name, "Salon");
  EXPECT_GT(all[0].version, first->position().first);

  // The status reports the queue.
  auto st = renderers_->RemoteStatus(kCtx, "dlna-salon");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->QueueVersion, all[0].version);
  EXPECT_EQ(st->QueueIndex, 0);
  Json j = *st;
  EXPECT_TRUE(j.contains("queueVersion"));

  // A single track ends every queue, the renderer's own included.
  auto second = Queue("dlna-salon");
  ASSERT_TRUE(renderers_->PlayOn(kCtx, "dlna-salon", a_, 0));
  EXPECT_TRUE(second->isClosed());
  EXPECT_TRUE(renderers_->Queues().empty());
  auto idle = renderers_->Queue(kCtx, "dlna-salon", false);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().Text(), "rien en lecture sur cet appareil");
  EXPECT_EQ(renderers_->RemoteStatus(kCtx, "dlna-salon")->QueueVersion, 0);

  // The command "stop" closes the queue too.
  ASSERT_TRUE(Start({a_, b_}));
  auto third = Queue();
  ASSERT_TRUE(renderers_->RemoteCommand(kCtx, "dlna-bureau", "stop"));
  EXPECT_TRUE(third->isClosed());
  EXPECT_TRUE(renderers_->Queues().empty());
}

TEST_F(QueueTest, TracksOncePerIdAndMissingSkipped) {
  ASSERT_TRUE(Start({a_, b_, a_, c_}));
  ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks WHERE id = ?", b_));
  auto s = renderers_->Queue(kCtx, "dlna-bureau", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->items.size(), 4u);
  std::vector<int64_t> ids;
  for (const Track& t : s->tracks) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{a_, a_, c_}));
  EXPECT_TRUE(renderers_->Queue(kCtx, "dlna-bureau", false)->tracks.empty());
}

// The gapless hand-over while the renderer plays, and its follow.
TEST_F(QueueTest, HandsOverAndFollows) {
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
  auto st = renderers_->RemoteStatus(kCtx, "dlna-bureau");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->TrackID, b_);
  EXPECT_EQ(st->QueueIndex, 1);
  EXPECT_GT(st->QueueVersion, started);
  auto s = renderers_->Queue(kCtx, "dlna-bureau", false);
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
  s = renderers_->Queue(kCtx, "dlna-bureau", false);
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
TEST_F(QueueTest, AdvancesAtTheEnd) {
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
    auto s = renderers_->Queue(kCtx, "dlna-bureau", false);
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

TEST_F(QueueTest, EveryEntryFailing) {
  bureau_->Fail("SetNextAVTransportURI", {.code = 714});
  ASSERT_TRUE(Start({a_, b_, c_}, "all"));
  bureau_->Fail("SetAVTransportURI", {.code = 716, .description = "Resource not found"});
  bureau_->Forget();
  PlayOut(*bureau_);
  EXPECT_TRUE(Tick());
  // One attempt per entry, then the queue is ended where it was.
  EXPECT_EQ(Sent(*bureau_, "SetAVTransportURI", "CurrentURI"),
            (std::vector<std::string>{URL(b_), URL(c_), URL(a_)}));
  auto s = renderers_->Queue(kCtx, "dlna-bureau", false);
  EXPECT_TRUE(s->ended);
  EXPECT_EQ(s->index, 0);
  // The forward step's error names the renderer.
  auto q = Queue();
  std::lock_guard op(q->op);
  Status st = renderers_->advanceQueue(kCtx, q, false, false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Bureau : "), std::string::npos) << st.error().Text();
}

TEST_F(QueueTest, NothingHandedOverForAVideoOrTheSameTrack) {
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

TEST_F(QueueTest, HandOverFailures) {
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

TEST_F(QueueTest, ForeignStreamThenResume) {
  ASSERT_TRUE(Start({a_, b_}, "off", 1));
  EXPECT_TRUE(Tick());
  ASSERT_TRUE(other_.call(kCtx, other_.transport, upnp::kAVTransport, "SetAVTransportURI",
                          {"CurrentURI", "http://elsewhere/song.mp3", "CurrentURIMetaData", ""}));
  ASSERT_TRUE(other_.Play(kCtx));
  EXPECT_FALSE(Tick());  // the driver stops

  bureau_->Forget();
  ASSERT_TRUE(renderers_->RemoteCommand(kCtx, "dlna-bureau", "resume"));
  EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  EXPECT_EQ(bureau_->CurrentURI(), URL(b_));
  EXPECT_EQ(renderers_->RemoteStatus(kCtx, "dlna-bureau")->State, "playing");
  EXPECT_TRUE(Tick());

  // An ended queue resumes with its current entry; otherwise resume is Play.
  PlayOut(*bureau_);
  EXPECT_TRUE(Tick());
  ASSERT_TRUE(Queue()->state().ended);
  bureau_->Forget();
  ASSERT_TRUE(renderers_->RemoteCommand(kCtx, "dlna-bureau", "resume"));
  EXPECT_EQ(Sent(*bureau_, "SetAVTransportURI", "CurrentURI"), (std::vector<std::string>{URL(b_)}));
  EXPECT_FALSE(Queue()->state().ended);
  ASSERT_TRUE(renderers_->RemoteCommand(kCtx, "dlna-bureau", "pause"));
  bureau_->Forget();
  ASSERT_TRUE(renderers_->RemoteCommand(kCtx, "dlna-bureau", "resume"));
  EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"Play"}));
}

// The driver itself on the manual clock: a renderer that does not answer is
// asked every tick for 180 s, then every 10th; an idle one after the idle
// threshold (60 s here); closing ends the driver without a tick.
TEST_F(QueueTest, DriverPollsSlowerWhenFailingOrIdle) {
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

  ASSERT_TRUE(renderers_->RemoteCommand(kCtx, "dlna-bureau", "pause"));
  EXPECT_EQ(asked(60), 60u);
  EXPECT_EQ(asked(30), 3u);
  ASSERT_TRUE(renderers_->RemoteCommand(kCtx, "dlna-bureau", "resume"));
  EXPECT_GE(asked(10), 1u);
  EXPECT_EQ(asked(5), 5u);

  // Closed: the driver ends at once.
  auto q = Queue();
  ASSERT_TRUE(renderers_->RemoteCommand(kCtx, "dlna-bureau", "stop"));
  JoinBackground();
  EXPECT_TRUE(q->isClosed());
  std::lock_guard lock(q->mu);
  EXPECT_TRUE(q->driving);  // a closed queue is never driven again
}

TEST_F(QueueTest, DriverAdvancesByItself) {
  bureau_->Fail("SetNextAVTransportURI", {.code = 714});
  ASSERT_TRUE(Start({a_, b_}));
  upnp::Device d = Describe(*bureau_);
  ASSERT_TRUE(d.Seek(kCtx, std::chrono::seconds(178)));
  clock_.AwaitWaiters(1);
  clock_.Advance(std::chrono::seconds(1));
  clock_.AwaitWaiters(1);
  bureau_->EndTrack();
  clock_.Advance(std::chrono::seconds(1));
  clock_.AwaitWaiters(1);
  EXPECT_EQ(bureau_->CurrentURI(), URL(b_));
  EXPECT_EQ(Queue()->position().second, 1);

  // A play on another renderer closes the queue, which ends its driver.
  ASSERT_TRUE(renderers_->PlayOn(kCtx, "dlna-salon", c_, 0));
  JoinBackground();
}

// Statuses, ticks, starts and stops from many threads: every lock is taken
// in the one order, so all of them finish.
TEST_F(QueueTest, LockOrderUnderLoad) {
  ASSERT_TRUE(Start({a_, b_, c_}));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!done) {
        (void)renderers_->RemoteStatus(kCtx, "dlna-bureau");
        (void)renderers_->Queue(kCtx, "dlna-bureau", t == 0);
        (void)renderers_->Queues();
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      auto q = renderers_->rendererQueue("dlna-bureau");
      if (q) {
        std::optional<Clock::TimePoint> idle, failing;
        std::lock_guard op((*q)->op);
        (void)renderers_->queueTick(*q, idle, failing);
      }
      clock_.Advance(std::chrono::milliseconds(500));  // the drivers tick too
    }
  });
  for (int i = 0; i < 12; ++i) {
    std::string rid = i % 3 == 2 ? "dlna-salon" : "dlna-bureau";
    (void)Start({a_, b_, c_}, "all", i % 3, rid);
    if (i % 4 == 3) (void)renderers_->RemoteCommand(kCtx, rid, "stop");
    if (i % 5 == 4) (void)renderers_->RemoteCommand(kCtx, rid, "resume");
  }
  done = true;
  for (std::thread& t : threads) t.join();
  renderers_->Close();
  JoinBackground();
}

// The queue routes over the registry.
TEST_F(QueueTest, Routes) {
  http::Mux m;
  RegisterRendererRoutes(m, *renderers_);
  // A body of -1 bytes is sent chunked, of 0 bytes with no length.
  auto call = [&](std::string method, std::string target, std::string body = "",
                  bool chunked = false) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(target);
    if (size_t q = r.path.find('?'); q != std::string::npos) {
      r.raw_query = r.path.substr(q + 1);
      r.path.resize(q);
    }
    r.body = http::BytesBody(body);
    r.content_length = chunked ? -1 : static_cast<int64_t>(body.size());
    http::memoryResponse w;
    m(w, r);
    testing::Answer a{w.status, w.BodyText()};
    if (auto j = ParseJSON(a.body); j) a.json = *j;
    return a;
  };
  const std::string base = "/api/v1/renderers/dlna-bureau/queue";
  EXPECT_EQ(call("GET", "/api/v1/renderers/queues").body, "[]\n");
  auto idle = call("GET", base);
  EXPECT_EQ(idle.status, 404);
  EXPECT_EQ(idle.json["error"], "rien en lecture sur cet appareil");
  for (std::string edit : {"jump", "remove", "move", "next", "previous", "insert", "mode"}) {
    EXPECT_EQ(call("POST", base + "/" + edit).status, 404) << edit;
  }

  // Bad bodies move nothing.
  for (auto [body, chunked] :
       std::vector<std::pair<std::string, bool>>{{R"({"items":[]})", false},
                                                 {"", false},
                                                 {"", true},
                                                 {"nope", false},
                                                 {R"({"items":[1],"index":1.5})", false}}) {
    auto a = call("PUT", base, body, chunked);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.json["error"], "corps JSON invalide") << body;
  }
  EXPECT_TRUE(bureau_->ActionNames().empty());

  std::string items =
      "[" + std::to_string(a_) + "," + std::to_string(b_) + "," + std::to_string(c_) + "]";
  auto put = call("PUT", base, R"({"items":)" + items + R"(,"position":-3})", true);
  ASSERT_EQ(put.status, 204) << put.body;
  EXPECT_TRUE(put.body.empty());
  EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  auto got = call("GET", base);
  ASSERT_EQ(got.status, 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rendererId", "name", "items", "index", "shuffle",
                                            "repeat", "version", "ended", "gapless"}));
  EXPECT_EQ(got.json["name"], "Bureau");
  EXPECT_EQ(got.json["items"], Json::parse(items));
  EXPECT_EQ(call("GET", base + "?tracks=1").json["tracks"].size(), 3u);
  EXPECT_FALSE(call("GET", base + "?tracks=true").json.contains("tracks"));
  auto list = call("GET", "/api/v1/renderers/queues");
  ASSERT_EQ(list.json.size(), 1u);
  EXPECT_EQ(list.json[0]["rendererId"], "dlna-bureau");

  // The edits are checked, then not built; a bad body stops them first.
  EXPECT_EQ(call("POST", base + "/next").status, 501);
  EXPECT_EQ(call("POST", base + "/next", "{}").status, 501);
  EXPECT_EQ(call("POST", base + "/next", "nope").status, 400);
  EXPECT_EQ(call("POST", base + "/mode", R"({"shuffle":"x"})").status, 400);
  EXPECT_EQ(call("POST", base + "/jump", R"({"trackId":42})").status, 501);

  // A single-track play ends the queue.
  ASSERT_TRUE(renderers_->PlayOn(kCtx, "dlna-bureau", a_, 0));
  EXPECT_EQ(call("GET", base).status, 404);
  EXPECT_EQ(call("GET", "/api/v1/renderers/queues").body, "[]\n");
}

}  // namespace
}  // namespace sumbra
