// The queue edits: the list operations on their own, then each edit on a
// scripted UPnP renderer, with what it sends to the renderer.
#include <gtest/gtest.h>

#include <set>

#include "core/msg/error.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_queue_testutil.h"

namespace sumbra {
namespace {

const Ctx kEditsCtx;
using Ids = std::vector<int64_t>;

// Works on a bare deviceQueue with no renderer. "next" puts the ids right after the current entry:
// with index 2 of [1, 2, 3, 4, 5], 8 and 9 land at 3 and 4. Words other than "next" and
// "shuffled", matched by exact case, append. The ids come back as one block with its starting
// position.
TEST(QueueListTest, Insert) {
  struct Case {
    std::string name;
    Ids items;
    int64_t index;
    std::string at;
    Ids ids;
    Ids want;
    std::vector<std::pair<int64_t, Ids>> placed;
  };
  for (const Case& c : {
           Case{"next", {1, 2, 3, 4, 5}, 2, "next", {8, 9}, {1, 2, 3, 8, 9, 4, 5}, {{3, {8, 9}}}},
           Case{"next on the last", {1, 2}, 1, "next", {8}, {1, 2, 8}, {{2, {8}}}},
           Case{"shuffled on the last", {1, 2, 3}, 2, "shuffled", {8}, {1, 2, 3, 8}, {{3, {8}}}},
           Case{"empty word", {1, 2, 3}, 0, "", {8, 9}, {1, 2, 3, 8, 9}, {{3, {8, 9}}}},
           Case{"another word", {1, 2, 3}, 0, "Next", {8}, {1, 2, 3, 8}, {{3, {8}}}},
           // A list just emptied has no current entry: the ids are appended.
           Case{"next, emptied", {}, 0, "next", {8, 9}, {8, 9}, {{0, {8, 9}}}},
           Case{"shuffled, emptied", {}, 0, "shuffled", {8, 9}, {8, 9}, {{0, {8, 9}}}},
           Case{"no ids", {1, 2}, 0, "next", {}, {1, 2}, {}},
       }) {
    deviceQueue q("dlna-x");
    q.items = c.items;
    q.index = c.index;
    // The seed cannot sway the expected lists: the shuffled cases have either a single free slot,
    // after the last entry, or an emptied list, where the ids are appended in the given order.
    std::mt19937_64 rng(7);
    auto placed = q.insert(c.ids, c.at, &rng);
    EXPECT_EQ(q.items, c.want) << c.name;
    EXPECT_EQ(q.index, c.index) << c.name;
    // Stops the test on a size mismatch, since the loop below indexes c.placed by the size of
    // placed.
    ASSERT_EQ(placed.size(), c.placed.size()) << c.name;
    for (size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(placed[i].at, c.placed[i].first) << c.name;
      EXPECT_EQ(placed[i].ids, c.placed[i].second) << c.name;
    }
    // An insert into an unshuffled queue must not create an earlier order; that belongs to
    // setShuffle.
    EXPECT_FALSE(q.original) << c.name;
  }
}

TEST(QueueListTest, ShuffledInsertReachesEverySlotAfterTheCurrent) {
  // Entry 1 of [1, 2, 3] plays: one id may land at 2 or 3 (the very end),
  // never before the current entry.
  std::set<int64_t> seen;
  // With fixed seeds a failure can be reproduced. Many are needed because a single draw shows just
  // one of the two possible slots.
  for (uint64_t seed = 0; seed < 64; ++seed) {
    deviceQueue q("dlna-x");
    q.items = {1, 2, 3};
    q.index = 1;
    std::mt19937_64 rng(seed);
    auto placed = q.insert({8, 9}, "shuffled", &rng);
    ASSERT_EQ(placed.size(), 2u);
    for (const insertion& p : placed) {
      ASSERT_EQ(p.ids.size(), 1u);
      EXPECT_GE(p.at, 2);
    }
    // Each recorded place was the id's position when it was inserted: the
    // later one shifts the earlier one when it lands before it.
    Ids replay = {1, 2, 3};
    // The insertions must be replayed in their recorded order. For instance 8 at 2 gives [1, 2, 8,
    // 3], then 9 at 2 gives [1, 2, 9, 8, 3]: 8 is now at 3 although its record says 2.
    for (const insertion& p : placed) replay.insert(replay.begin() + p.at, p.ids[0]);
    EXPECT_EQ(replay, q.items);
    EXPECT_EQ(q.items[1], 2);
    // Just the first placement counts here: it sees three entries, so its slots are 2 and 3. The
    // second sees four entries and may also land at 4.
    seen.insert(placed[0].at);
  }
  EXPECT_EQ(seen, (std::set<int64_t>{2, 3}));
  // The same seed places alike.
  deviceQueue a("x"), b("y");
  a.items = b.items = {1, 2, 3, 4, 5, 6};
  std::mt19937_64 ra(42), rb(42);
  a.insert({7, 8, 9}, "shuffled", &ra);
  b.insert({7, 8, 9}, "shuffled", &rb);
  // The two queues have different names but equal seeds, so the order depends on the generator and
  // the list, not on the queue's name.
  EXPECT_EQ(a.items, b.items);
}

// Ids added during shuffle go into two lists: after the current entry in the playing order, and at
// the end of the saved one, which comes back when shuffle is turned off.
TEST(QueueListTest, InsertWhileShuffledGoesLastOnceOff) {
  deviceQueue q("dlna-x");
  q.items = {1, 2, 3, 4};
  q.index = 2;
  std::mt19937_64 rng(3);
  q.setShuffle(true, &rng);
  // Shuffling brings the playing entry, 3, to the front. The check of slots 1 and 2 below relies
  // on it, as "next" is counted from there.
  ASSERT_EQ(q.items.front(), 3);
  q.insert({8, 9}, "next", &rng);
  EXPECT_EQ((Ids{q.items[1], q.items[2]}), (Ids{8, 9}));
  ASSERT_TRUE(q.original);
  EXPECT_EQ(*q.original, (Ids{1, 2, 3, 4, 8, 9}));
  q.setShuffle(false, &rng);
  EXPECT_EQ(q.items, (Ids{1, 2, 3, 4, 8, 9}));
  // The index is found again from the playing entry: 3 was at 0 while shuffled and is at 2 in the
  // restored order.
  EXPECT_EQ(q.index, 2);
}

// The index keeps to the playing entry: removing slot 0 while 2 plays makes it 1. Removing the
// playing entry leaves the index alone, so it names the follower. With no follower it steps back
// to the new last entry and ended is set, except that an emptied list has index 0 and ended false.
TEST(QueueListTest, RemoveAt) {
  struct Case {
    std::string name;
    Ids items;
    int64_t index, p;
    Ids want;
    int64_t wantIndex;
    bool ended;
  };
  for (const Case& c : {
           Case{"after the current", {1, 2, 3, 4, 5}, 2, 3, {1, 2, 3, 5}, 2, false},
           Case{"before the current", {1, 2, 3, 4, 5}, 2, 0, {2, 3, 4, 5}, 1, false},
           Case{"the current", {1, 2, 3, 4, 5}, 2, 2, {1, 2, 4, 5}, 2, false},
           Case{"the current last", {1, 2, 3, 4, 5}, 4, 4, {1, 2, 3, 4}, 3, true},
           Case{"the last, not current", {1, 2, 3}, 0, 2, {1, 2}, 0, false},
           Case{"the only entry", {1}, 0, 0, {}, 0, false},
       }) {
    deviceQueue q("dlna-x");
    q.items = c.items;
    q.index = c.index;
    q.removeAt(c.p);
    EXPECT_EQ(q.items, c.want) << c.name;
    EXPECT_EQ(q.index, c.wantIndex) << c.name;
    EXPECT_EQ(q.ended, c.ended) << c.name;
  }
  // Shuffled: the first occurrence of the id leaves the earlier order too.
  deviceQueue q("dlna-x");
  q.items = {7, 1, 7, 2};
  q.original = Ids{1, 7, 2, 7};
  q.shuffle = true;
  // Slot 2 holds the second 7 of the playing order, while the 7 at slot 1 of the earlier order
  // goes. Both lists still hold the same ids, which is what matters when an id occurs twice.
  q.removeAt(2);
  EXPECT_EQ(q.items, (Ids{7, 1, 2}));
  EXPECT_EQ(*q.original, (Ids{1, 2, 7}));
}

// The target is the position the entry has after the move, clamped to the list, and the clamped
// value is returned. The index follows the playing entry: moving slot 0 to 4 in [1, 2, 3, 4, 5]
// takes the playing 3 from 2 to 1, and a target of 99 becomes 4.
TEST(QueueListTest, MoveTo) {
  struct Case {
    std::string name;
    int64_t index, p, to;
    Ids want;
    int64_t wantTo, wantIndex;
  };
  for (const Case& c : {
           Case{"over the current", 2, 0, 4, {2, 3, 4, 5, 1}, 4, 1},
           Case{"back over it", 2, 4, 0, {5, 1, 2, 3, 4}, 0, 3},
           Case{"the current", 2, 2, 0, {3, 1, 2, 4, 5}, 0, 0},
           Case{"after it", 2, 3, 4, {1, 2, 3, 5, 4}, 4, 2},
           Case{"onto it from after", 2, 4, 2, {1, 2, 5, 3, 4}, 2, 3},
           Case{"onto it from before", 2, 0, 2, {2, 3, 1, 4, 5}, 2, 1},
           Case{"below the list", 2, 3, -3, {4, 1, 2, 3, 5}, 0, 3},
           Case{"past the list", 2, 1, 99, {1, 3, 4, 5, 2}, 4, 1},
           Case{"in place", 2, 1, 1, {1, 2, 3, 4, 5}, 1, 2},
       }) {
    deviceQueue q("dlna-x");
    q.items = {1, 2, 3, 4, 5};
    q.index = c.index;
    // A saved order unlike the playing one shows that a move changes the playing order alone.
    q.original = Ids{5, 4, 3, 2, 1};
    EXPECT_EQ(q.moveTo(c.p, c.to), c.wantTo) << c.name;
    EXPECT_EQ(q.items, c.want) << c.name;
    EXPECT_EQ(q.index, c.wantIndex) << c.name;
    EXPECT_EQ(*q.original, (Ids{5, 4, 3, 2, 1})) << c.name;
  }
}

// The edits on the scripted renderer "Bureau", whose items never end by
// themselves and whose driver never ticks.
class QueueEditTest : public testing::QueueFixture {
 protected:
  // The base fixture goes first: it supplies Insert and the items a_, b_ and c_ that the tests use
  // beside these four.
  void SetUp() override {
    QueueFixture::SetUp();
    d_ = Insert({.title = "D", .durationMs = 4000});
    e_ = Insert({.title = "E", .durationMs = 4000});
    x_ = Insert({.title = "X", .durationMs = 4000});
    y_ = Insert({.title = "Y", .durationMs = 4000});
  }
  // [A, B, C, D, E] playing entry `index`, the renderer's record cleared.
  void StartFive(int64_t index = 2, std::string repeat = "off") {
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with
    // whatever queue there is.
    ASSERT_TRUE(Start({a_, b_, c_, d_, e_}, std::move(repeat), index));
    bureau_->Forget();
  }
  // What the renderer was told that touches playback, with the loaded
  // stream or the seek target.
  std::vector<std::string> Touched() {
    // Other actions are dropped, so an empty result means that playback was left alone, not that
    // the renderer received no call.
    std::vector<std::string> out;
    for (const auto& a : bureau_->Actions()) {
      if (a.action == "SetAVTransportURI") {
        out.push_back("load " + Name(a.Arg("CurrentURI")));
      } else if (a.action == "Seek") {
        out.push_back("seek " + a.Arg("Target"));
      } else if (a.action == "Play" || a.action == "Pause" || a.action == "Stop") {
        out.push_back(a.action);
      }
    }
    return out;
  }
  std::string Name(const std::string& url) {
    for (auto [id, n] :
         {std::pair{a_, "A"}, {b_, "B"}, {c_, "C"}, {d_, "D"}, {e_, "E"}, {x_, "X"}, {y_, "Y"}}) {
      if (url == URL(id)) return n;
    }
    // An address that matches no item is returned whole, so that a failed comparison shows what
    // was loaded.
    return url;
  }
  // Looks the queue up and takes a new snapshot at each call, so a value to compare across an edit
  // has to be saved before it.
  QueueState State() { return Queue()->state(); }
  // Seconds into the current item, as the renderer will report them.
  void At(int seconds) {
    // Seeks on the device directly, past the queue, and then clears the record so that this seek
    // does not show in Touched().
    ASSERT_TRUE(Describe(*bureau_).Seek(kEditsCtx, std::chrono::seconds(seconds)));
    bureau_->Forget();
  }

  int64_t d_ = 0, e_ = 0, x_ = 0, y_ = 0;
};

using Loads = std::vector<std::string>;

TEST_F(QueueEditTest, Insert) {
  StartFive();
  const int64_t v = State().version;
  // Without play, a "next" insert changes the list and its version while C goes on playing at
  // index 2.
  ASSERT_TRUE(renderers_->queues().QueueInsert(kEditsCtx, "dlna-bureau", {x_, y_}, false, "next"));
  EXPECT_EQ(State().items, (Ids{a_, b_, c_, x_, y_, d_, e_}));
  EXPECT_EQ(State().index, 2);
  EXPECT_GT(State().version, v);
  EXPECT_TRUE(Touched().empty());

  // Play is ignored for any placement but "next".
  for (std::string at : {"", "end", "Next"}) {
    ASSERT_TRUE(renderers_->queues().QueueInsert(kEditsCtx, "dlna-bureau", {a_}, true, at)) << at;
    EXPECT_EQ(State().items.back(), a_) << at;
  }
  ASSERT_TRUE(renderers_->queues().QueueInsert(kEditsCtx, "dlna-bureau", {b_}, true, "shuffled"));
  // 5 at the start, 2 by "next", 3 appended and 1 shuffled make 11. The shuffled slot is random,
  // so only the size and the index are checked.
  EXPECT_EQ(State().items.size(), 11u);
  EXPECT_EQ(State().index, 2);
  EXPECT_TRUE(Touched().empty());

  const int64_t before = State().version;
  ASSERT_TRUE(renderers_->queues().QueueInsert(kEditsCtx, "dlna-bureau", {}, true, "next"));
  // An insert without ids succeeds, yet neither raises the version nor starts anything, even with
  // play set.
  EXPECT_EQ(State().version, before);

  ASSERT_TRUE(renderers_->queues().QueueInsert(kEditsCtx, "dlna-bureau", {y_}, true, "next"));
  // With "next" and play, the queue moves on to the new entry: Y goes in at 3, after the current
  // 2, and is loaded at once.
  EXPECT_EQ(Touched(), (Loads{"load Y", "Play"}));
  EXPECT_EQ(State().index, 3);
  EXPECT_EQ(State().items[3], y_);
}

TEST_F(QueueEditTest, Remove) {
  struct Case {
    std::string name;
    int64_t playing, index, track;
    Ids want;
    int64_t wantIndex;
    bool ended;
    Loads touched;
  };
  // Track 0 means that the position alone decides. In "after, by id" position 0 holds A, not E, so
  // the id finds the entry. Removing the playing C loads its follower D, while removing the
  // playing last entry has nothing to load and pauses.
  for (const Case& c : {
           Case{"before", 2, 0, 0, {b_, c_, d_, e_}, 1, false, {}},
           Case{"after, by id", 2, 0, e_, {a_, b_, c_, d_}, 2, false, {}},
           Case{"the current", 2, 2, c_, {a_, b_, d_, e_}, 2, false, {"load D", "Play"}},
           Case{"the current last", 4, 4, e_, {a_, b_, c_, d_}, 3, true, {"Pause"}},
       }) {
    StartFive(c.playing);
    ASSERT_TRUE(renderers_->queues().QueueRemove(kEditsCtx, "dlna-bureau", c.index, c.track))
        << c.name;
    EXPECT_EQ(State().items, c.want) << c.name;
    EXPECT_EQ(State().index, c.wantIndex) << c.name;
    EXPECT_EQ(State().ended, c.ended) << c.name;
    EXPECT_EQ(Touched(), c.touched) << c.name;
  }
  StartFive();
  auto missing = renderers_->queues().QueueRemove(kEditsCtx, "dlna-bureau", 9, 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), msg::NotFound()));
  // Position 9 is outside the five entries and no id helps: the call fails and the list keeps its
  // length.
  EXPECT_EQ(State().items.size(), 5u);

  // The only entry: the renderer stops and the queue is gone.
  ASSERT_TRUE(Start({a_}));
  bureau_->Forget();
  // Taken before the removal: afterwards the lookup fails, and the closed queue can be checked
  // through this pointer alone.
  auto q = Queue();
  ASSERT_TRUE(renderers_->queues().QueueRemove(kEditsCtx, "dlna-bureau", 0, a_));
  EXPECT_EQ(Touched(), (Loads{"Stop"}));
  EXPECT_TRUE(q->isClosed());
  auto gone = renderers_->queues().Queue(kEditsCtx, "dlna-bureau", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "rien en lecture sur cet appareil");
}

// The refused load of D makes the call fail, but the removal is not rolled back: C is gone and
// index 2 names D.
TEST_F(QueueEditTest, AnEditStaysWhenTheRendererFails) {
  StartFive();
  bureau_->Fail("SetAVTransportURI", {.code = 701, .description = "Transition not available"});
  auto st = renderers_->queues().QueueRemove(kEditsCtx, "dlna-bureau", 2, c_);
  EXPECT_FALSE(st);
  EXPECT_EQ(State().items, (Ids{a_, b_, d_, e_}));
  EXPECT_EQ(State().index, 2);
}

TEST_F(QueueEditTest, MoveTouchesNothing) {
  StartFive();
  ASSERT_TRUE(renderers_->queues().QueueMove(kEditsCtx, "dlna-bureau", 0, a_, 4));
  EXPECT_EQ(State().items, (Ids{b_, c_, d_, e_, a_}));
  EXPECT_EQ(State().index, 1);
  // The position has moved: the id finds the entry.
  ASSERT_TRUE(renderers_->queues().QueueMove(kEditsCtx, "dlna-bureau", 0, a_, -3));
  // Position 0 held B by then and A was at 4. The target -3 is clamped to 0, and the index goes
  // back to 2 with C.
  EXPECT_EQ(State().items, (Ids{a_, b_, c_, d_, e_}));
  EXPECT_EQ(State().index, 2);
  ASSERT_TRUE(renderers_->queues().QueueMove(kEditsCtx, "dlna-bureau", 2, 0, 99));
  EXPECT_EQ(State().items, (Ids{a_, b_, d_, e_, c_}));
  // The moved entry is the playing one, C, so the index goes with it to the end.
  EXPECT_EQ(State().index, 4);
  // X is not in the queue: the move fails rather than falling back on the entry at position 0.
  EXPECT_FALSE(renderers_->queues().QueueMove(kEditsCtx, "dlna-bureau", 0, x_, 1));
  EXPECT_TRUE(Touched().empty());
}

// Back restarts the item at 5 seconds in and goes to the previous one at 2. On the first entry it
// restarts even with repeat "all". Forward leaves the item even with repeat "one"; on the last
// entry it wraps to A with "all", and otherwise succeeds without sending anything or ending the
// queue.
TEST_F(QueueEditTest, Steps) {
  struct Case {
    std::string name;
    int64_t playing;
    int seconds;
    int direction;
    std::string repeat;
    Loads touched;
    int64_t wantIndex;
  };
  for (const Case& c : {
           Case{"back late", 3, 5, -1, "off", {"seek 0:00:00"}, 3},
           Case{"back early", 3, 2, -1, "off", {"load C", "Play"}, 2},
           Case{"back on the first", 0, 0, -1, "all", {"seek 0:00:00"}, 0},
           Case{"forward", 1, 0, +1, "one", {"load C", "Play"}, 2},
           Case{"forward on the last", 4, 0, +1, "off", {}, 4},
           Case{"forward on the last, all", 4, 0, +1, "all", {"load A", "Play"}, 0},
       }) {
    StartFive(c.playing, c.repeat);
    if (c.seconds > 0) At(c.seconds);
    ASSERT_TRUE(renderers_->queues().QueueStep(kEditsCtx, "dlna-bureau", c.direction)) << c.name;
    EXPECT_EQ(Touched(), c.touched) << c.name;
    EXPECT_EQ(State().index, c.wantIndex) << c.name;
    EXPECT_FALSE(State().ended) << c.name;
  }
}

TEST_F(QueueEditTest, JumpAndMode) {
  ASSERT_TRUE(Start({a_, b_, c_, b_, d_}, "off", 4));
  bureau_->Forget();
  // Position 0 holds A, so the id decides: B is at 1 and 3, and the jump lands on 1.
  ASSERT_TRUE(renderers_->queues().QueueJump(kEditsCtx, "dlna-bureau", 0, b_));
  EXPECT_EQ(Touched(), (Loads{"load B", "Play"}));
  EXPECT_EQ(State().index, 1);
  bureau_->Forget();

  QueueState was = State();
  // With neither setting given the version still goes up, unlike after an empty insert, while the
  // rest stays the same.
  ASSERT_TRUE(renderers_->queues().QueueMode(kEditsCtx, "dlna-bureau", std::nullopt, std::nullopt));
  QueueState now = State();
  EXPECT_GT(now.version, was.version);
  EXPECT_EQ(now.items, was.items);
  EXPECT_EQ(now.index, was.index);
  EXPECT_EQ(now.repeat, was.repeat);

  ASSERT_TRUE(renderers_->queues().QueueMode(kEditsCtx, "dlna-bureau", true, "ALL"));
  EXPECT_TRUE(State().shuffle);
  // Words are matched by case: "ALL" does not turn on repeat "all", yet the shuffle asked for in
  // the same call takes effect.
  EXPECT_EQ(State().repeat, "off");
  EXPECT_EQ(State().index, 0);
  EXPECT_EQ(State().items[0], b_);
  ASSERT_TRUE(renderers_->queues().QueueMode(kEditsCtx, "dlna-bureau", std::nullopt, "one"));
  EXPECT_EQ(State().repeat, "one");
  EXPECT_TRUE(State().shuffle);
  ASSERT_TRUE(renderers_->queues().QueueMode(kEditsCtx, "dlna-bureau", false, std::nullopt));
  EXPECT_FALSE(State().shuffle);
  EXPECT_EQ(State().items, (Ids{a_, b_, c_, b_, d_}));
  // The playing B returns to slot 1, where it was before the shuffle, not to the other B at 3.
  EXPECT_EQ(State().index, 1);
  EXPECT_TRUE(Touched().empty());
}

TEST_F(QueueEditTest, NoQueue) {
  ASSERT_TRUE(Start({a_, b_}, "off", 0, "dlna-bureau"));
  const std::string rid = "dlna-salon";
  // Bureau plays but Salon is addressed. Even the insert without ids fails, though it succeeds on
  // a live queue: the queue is looked up before the arguments matter.
  for (const Status& st : {
           renderers_->queues().QueueJump(kEditsCtx, rid, 0, 0),
           renderers_->queues().QueueStep(kEditsCtx, rid, 1),
           renderers_->queues().QueueStep(kEditsCtx, rid, -1),
           renderers_->queues().QueueInsert(kEditsCtx, rid, {a_}, true, "next"),
           renderers_->queues().QueueInsert(kEditsCtx, rid, {}, false, ""),
           renderers_->queues().QueueRemove(kEditsCtx, rid, 0, 0),
           renderers_->queues().QueueMove(kEditsCtx, rid, 0, 0, 1),
           renderers_->queues().QueueMode(kEditsCtx, rid, true, "all"),
       }) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), msg::NotFound()));
    EXPECT_EQ(st.error().Text(), "rien en lecture sur cet appareil");
  }
  // Checks the full list of action names, not just those of playback: a refused edit sends Salon
  // nothing.
  EXPECT_TRUE(salon_->ActionNames().empty());
}

}  // namespace
}  // namespace sumbra
