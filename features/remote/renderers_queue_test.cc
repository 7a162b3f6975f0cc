// The renderer queues: the model on its own, then queues started, read and
// ended on scripted UPnP renderers, and the queue routes.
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
#include "features/remote/renderers_queue_testutil.h"
#include "tests/fakes/upnp_renderer.h"

namespace sumbra {
namespace {

using testing::FakeRenderer;
using testing::FakeRendererOptions;

// The model tests build a bare deviceQueue, set its fields by hand and call its methods without
// taking mu, which works because no driver or second thread knows that queue. The fixture tests go
// through the registry, the player and the routes instead, and compare two views of each step: the
// actions the scripted renderer recorded and the state the queue reports. The recorded actions
// pile up until Forget is called, so a test that expects an exact list clears them first or runs
// before anything has played. Several tests are one long sequence in which a step relies on the
// queue that the step before left playing.
const Ctx kQueueCtx;

// Answers a pointer because a deviceQueue can be neither copied nor moved. The index is stored as
// given, without clamping, so callers pass one that fits the list. The queue starts unshuffled,
// with no `original` and at version 0.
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
  // 2^40 has only zeros in its low 32 bits, so a position cut to 32 bits would turn into 0. The
  // cases below would show it: track 7 would then resolve to 2 instead of 6, and an id of 0 would
  // name the first entry instead of failing.
  const int64_t kFar = int64_t(1) << 40;
  struct Case {
    int64_t index, track;
    // Empty when the not-found error is expected.
    std::optional<int64_t> want;
  };
  // Worked distances for track 7, which sits at 2 and 6: from index 4 both are 2 away, so the
  // lower wins; from index 5 they are 3 and 1 away, so 6 wins. With an id of 0 there is no search,
  // and the position has to lie in 0 to 6.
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
  // Without honourOne, "one" acts like "off" and not like "all": from 1 it goes on to 2, and from
  // the last position 3 it yields nothing instead of wrapping to 0.
  for (const Case& c : {
           Case{"all", 3, true, 0},
           Case{"off", 3, true, {}},
           Case{"one", 3, true, 3},
           Case{"one", 3, false, {}},
           Case{"one", 1, false, 2},
           Case{"off", 1, true, 2},
           Case{"all", 3, false, 0},
       }) {
    // The queue's own index stays 0 in every case, so the answer has to come from the position
    // passed in and not from the current entry.
    auto q = Make({10, 11, 12, 13}, 0, c.repeat);
    EXPECT_EQ(q->following(c.from, c.honourOne), c.want)
        << c.repeat << " from " << c.from << (c.honourOne ? " honouring one" : "");
  }
  // Wrapping round an empty list must not answer 0, as there is no entry at that position.
  EXPECT_EQ(Make({}, 0, "all")->following(0, true), std::nullopt);
}

TEST(QueueModelTest, Shuffle) {
  // The fixed seed makes runs repeatable, but no check depends on the order it yields: they look
  // only at the first entry, the set of ids and the restored order.
  std::mt19937_64 rng(42);
  auto owned = Make({10, 11, 12, 13, 14}, 3);
  deviceQueue& q = *owned;
  q.setShuffle(true, &rng);
  EXPECT_TRUE(q.shuffle);
  EXPECT_EQ(q.index, 0);
  EXPECT_EQ(q.items.front(), 13);
  ASSERT_TRUE(q.original);
  EXPECT_EQ(*q.original, (std::vector<int64_t>{10, 11, 12, 13, 14}));
  // The ids were in ascending order before the shuffle, so sorting the shuffled list must give
  // `original` back. This proves that no entry was lost or doubled.
  std::vector<int64_t> sorted = q.items;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, *q.original);
  // A second shuffle here would also save the shuffled order as `original`, and the restore below
  // could no longer bring back 10 to 14.
  q.setShuffle(true, &rng);  // already on: nothing moves
  EXPECT_EQ(q.items.front(), 13);

  q.setShuffle(false);
  EXPECT_FALSE(q.shuffle);
  EXPECT_FALSE(q.original);
  EXPECT_EQ(q.items, (std::vector<int64_t>{10, 11, 12, 13, 14}));
  // The index follows the entry, not the position: 13 played at 0 while shuffled and is at 3 again
  // in the restored order.
  EXPECT_EQ(q.index, 3);

  // Shuffled, then an id appended (to the original too) and an entry removed
  // (its first occurrence in the original too): the order from before, the
  // new id last, the removed one gone; the current entry stays current.
  auto eo = Make({10, 11, 12, 11}, 0);
  // The list holds 11 twice, so the removal below has to choose one of the two in `original`.
  deviceQueue& e = *eo;
  e.setShuffle(true, &rng);
  // These steps edit both lists by hand, following the same rules as insert and removeAt, so that
  // this test depends on setShuffle alone.
  e.items.push_back(20);
  e.original->push_back(20);
  auto gone = std::find(e.items.begin(), e.items.end(), 11);
  // Done before the erase, which invalidates `gone`. An entry removed ahead of the current one
  // shifts it down by one; without this the index would point at the wrong entry.
  if (gone - e.items.begin() < e.index) --e.index;
  e.items.erase(gone);
  e.original->erase(std::find(e.original->begin(), e.original->end(), 11));
  int64_t current = e.items[static_cast<size_t>(e.index)];
  e.setShuffle(false);
  // `original` went from 10, 11, 12, 11 to 10, 11, 12, 11, 20 with the append, and then lost its
  // first 11.
  EXPECT_EQ(e.items, (std::vector<int64_t>{10, 12, 11, 20}));
  EXPECT_EQ(e.items[static_cast<size_t>(e.index)], current);

  // Ids the order to restore lacks come last, in their current order.
  auto mo = Make({3, 1, 2}, 1);
  deviceQueue& m = *mo;
  // Set by hand to get an `original` that does not match the items: it lacks 3 and 1 and names 9,
  // which is not queued.
  m.shuffle = true;
  m.original = std::vector<int64_t>{2, 9};
  m.setShuffle(false);
  // 2 comes first as `original` says, 9 is dropped because the queue does not hold it, then 3 and
  // 1 follow in the order they had. The current entry, id 1, moves from position 1 to 2.
  EXPECT_EQ(m.items, (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ(m.index, 2);

  auto no = Make({});
  deviceQueue& none = *no;
  none.setShuffle(true);
  // The mode is remembered even with nothing to reorder, but no order is saved. Code that reads
  // `original` therefore cannot take its presence for granted when shuffle is on.
  EXPECT_TRUE(none.shuffle);
  EXPECT_FALSE(none.original);
}

TEST(QueueModelTest, VersionsCloseAndHelpers) {
  int changes = 0;
  deviceQueue a("dlna-a"), b("dlna-b");
  // The callback runs under mu, which is not recursive, so it may only count here. Calling
  // position() or state() from it would lock mu a second time.
  a.onChange = [&] { ++changes; };
  // Set so that changed() has something to clear: a hand-over made for the previous version no
  // longer counts for the new one.
  a.nextSet = true;
  a.changed();
  EXPECT_FALSE(a.nextSet);
  b.changed();
  // Both queues draw from the one process-wide counter, so the later change has the larger version
  // although it is the first change of b.
  EXPECT_GT(b.version, a.version);
  EXPECT_GT(a.version, 0);
  EXPECT_EQ(changes, 1);

  int64_t v = a.version;
  EXPECT_FALSE(a.stop.Done());
  a.close();
  a.close();
  EXPECT_TRUE(a.isClosed());
  EXPECT_TRUE(a.stop.Done());
  // One call came from changed() and one from the first close; the second close added none.
  EXPECT_EQ(changes, 2);  // once
  // Closing reports a change without taking a new version, so the version read before it still
  // stands.
  EXPECT_EQ(a.position(), std::make_pair(v, int64_t(0)));

  EXPECT_EQ(clamp(99, 3), 2);
  EXPECT_EQ(clamp(-5, 3), 0);
  // Cut to 32 bits, 2^40 would be 0 and the answer would be the first entry instead of the last.
  EXPECT_EQ(clamp(int64_t(1) << 40, 3), 2);
  EXPECT_EQ(clamp(1, 3), 1);
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"all", "all"}, {"one", "one"}, {"ALL", "off"}, {"", "off"}, {"off", "off"}}) {
    EXPECT_EQ(validRepeat(in), out) << in;
  }
  // The two devices differ only in their UDN, so that is what must make one eligible and the other
  // not.
  upnp::Device sonos{.UDN = "uuid:RINCON_000E58A0123401400", .transport = "http://x/c"};
  upnp::Device plain{.UDN = "uuid:bureau", .transport = "http://x/c"};
  EXPECT_FALSE(sonosEligible(nullptr, 3));
  EXPECT_FALSE(sonosEligible(&plain, 3));
  EXPECT_FALSE(sonosEligible(&sonos, 0));
  EXPECT_TRUE(sonosEligible(&sonos, 1));
  // The upper limit is inclusive: 40000 entries are still mirrored and 40001 are not.
  EXPECT_TRUE(sonosEligible(&sonos, 40000));
  EXPECT_FALSE(sonosEligible(&sonos, 40001));
}

TEST(QueueModelTest, JSON) {
  // The checks compare the written text rather than parsed values, so they also fix the order of
  // the keys. With name, playlistId and tracks unset, those three keys must be missing.
  QueueState s{.rendererId = "dlna-x", .items = {3, 4}, .index = 1, .version = 9};
  EXPECT_EQ(
      Json(s).dump(),
      R"({"rendererId":"dlna-x","items":[3,4],"index":1,"shuffle":false,"repeat":"off","version":9,"ended":false,"gapless":false})");
  s.name = "Salon";
  s.playlistId = 5;
  EXPECT_EQ(
      Json(s).dump(),
      R"({"rendererId":"dlna-x","name":"Salon","items":[3,4],"index":1,"shuffle":false,"repeat":"off","playlistId":5,"version":9,"ended":false,"gapless":false})");

  // The index is 2^40 written out, to show that it survives as a 64-bit number. The negative
  // position is accepted by the decoding, so handling it is left to the start of the queue.
  QueueRequest r;
  ASSERT_TRUE(decodeJSON(Json::parse(R"({"items":[1,2],"index":1099511627776,"position":-2,
      "shuffle":true,"repeat":"one","original":[2,1],"playlistId":4})"),
                         r));
  EXPECT_EQ(r.items, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.index, int64_t(1) << 40);
  EXPECT_EQ(r.original, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(r.repeat, "one");
  EXPECT_FALSE(decodeJSON(Json::parse(R"({"items":"x"})"), r));
  // A fraction is refused rather than cut to 1, which would start another entry than the one sent.
  EXPECT_FALSE(decodeJSON(Json::parse(R"({"index":1.5})"), r));
}

// Adds nothing to the fixture, which supplies the track ids, the scripted renderers and helpers
// such as Start and Queue; it only gives these tests their own suite name.
class QueueTest : public testing::QueueFixture {};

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
  // With three entries, 99 and 2^40 both clamp to 2, and -5 clamps to 0. In the last case the
  // client sends its own shuffled order along with `original`, so the items must stay as sent and
  // index 1 means the second of them, not an entry to bring to the front.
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
    // From the second case on, Bureau is still playing the queue of the case before. The exact
    // list below thus also shows that replacing a queue on the same renderer loads the new stream
    // without a Stop.
    bureau_->Forget();
    ASSERT_TRUE(renderers_->queues().StartQueue(kQueueCtx, "dlna-bureau", c.req)) << c.name;
    EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}))
        << c.name;
    EXPECT_EQ(bureau_->CurrentURI(), c.plays) << c.name;
    auto s = renderers_->queues().Queue(kQueueCtx, "dlna-bureau", false);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->items, c.items) << c.name;
    EXPECT_EQ(s->index, c.index) << c.name;
    EXPECT_EQ(s->repeat, c.repeat) << c.name;
    EXPECT_EQ(s->shuffle, c.shuffle) << c.name;
    EXPECT_EQ(s->name, "Bureau");
    EXPECT_FALSE(s->ended);
  }

  // Shuffled by the server: the entry asked for plays first.
  ASSERT_TRUE(renderers_->queues().StartQueue(
      kQueueCtx, "dlna-bureau", {.items = {a_, b_, c_, a_}, .index = 2, .shuffle = true}));
  auto s = renderers_->queues().Queue(kQueueCtx, "dlna-bureau", false);
  ASSERT_TRUE(s);
  // No `original` was sent, so the server shuffles by itself: the entry asked for at 2 moves to
  // the front and the index becomes 0. A client has to read the order back, as its own is no
  // longer valid.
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
  EXPECT_TRUE(renderers_->queues().Queue(kQueueCtx, "dlna-bureau", false));
}

TEST_F(QueueTest, OneQueueAtATime) {
  ASSERT_TRUE(Start({a_, b_}));
  // Held across the next start so that the queue can still be asked whether it closed, and for its
  // last version, once the registry no longer lists it.
  auto first = Queue();
  EXPECT_EQ(renderers_->queues().Queues().size(), 1u);
  EXPECT_EQ(first->position().first, renderers_->queues().Queues()[0].version);

  // A queue on another renderer closes this one and stops Bureau.
  ASSERT_TRUE(Start({c_}, "off", 0, "dlna-salon"));
  EXPECT_TRUE(first->isClosed());
  EXPECT_EQ(bureau_->State(), "STOPPED");
  auto all = renderers_->queues().Queues();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rendererId, "dlna-salon");
  EXPECT_EQ(all[0].name, "Salon");
  // Versions compare across renderers, so a client can tell that the queue on Salon is newer than
  // the one it knew on Bureau.
  EXPECT_GT(all[0].version, first->position().first);

  // The status reports the queue.
  auto st = renderers_->player().RemoteStatus(kQueueCtx, "dlna-salon");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->QueueVersion, all[0].version);
  EXPECT_EQ(st->QueueIndex, 0);
  Json j = *st;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"rendererId", "trackId", "state", "position", "duration",
                                      "volume", "members", "queueVersion", "queueIndex"}));

  // A single track ends every queue, the renderer's own included.
  auto second = Queue("dlna-salon");
  ASSERT_TRUE(renderers_->player().PlayOn(kQueueCtx, "dlna-salon", a_, 0));
  EXPECT_TRUE(second->isClosed());
  EXPECT_TRUE(renderers_->queues().Queues().empty());
  auto idle = renderers_->queues().Queue(kQueueCtx, "dlna-salon", false);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().Text(), "rien en lecture sur cet appareil");
  // 0 stands for no queue. It cannot be mistaken for a real version, as the counter gives 1 to the
  // first change.
  EXPECT_EQ(renderers_->player().RemoteStatus(kQueueCtx, "dlna-salon")->QueueVersion, 0);

  // The command "stop" closes the queue too.
  ASSERT_TRUE(Start({a_, b_}));
  auto third = Queue();
  // This goes through the player and not through the queue registry, yet it must end the queue as
  // well.
  ASSERT_TRUE(renderers_->player().RemoteCommand(kQueueCtx, "dlna-bureau", "stop"));
  EXPECT_TRUE(third->isClosed());
  EXPECT_TRUE(renderers_->queues().Queues().empty());
}

TEST_F(QueueTest, TracksOncePerIdAndMissingSkipped) {
  ASSERT_TRUE(Start({a_, b_, a_, c_}));
  // Deleted only after the start, so the queue still holds the id of a track that is gone.
  ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks WHERE id = ?", b_));
  auto s = renderers_->queues().Queue(kQueueCtx, "dlna-bureau", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->items.size(), 4u);
  std::vector<int64_t> ids;
  for (const Track& t : s->tracks) ids.push_back(t.id);
  // Tracks do not line up with items once one is missing: here items[1] is b_ while tracks[1] is
  // the second a_. Readers have to match them by id, not by position.
  EXPECT_EQ(ids, (std::vector<int64_t>{a_, a_, c_}));
  EXPECT_TRUE(renderers_->queues().Queue(kQueueCtx, "dlna-bureau", false)->tracks.empty());
}

// A queue holds at most 100,000 entries, as a playlist: a longer start, or
// an insert that would make it longer, is refused whole.
TEST_F(QueueTest, AtMostOneHundredThousandEntries) {
  // Exactly at the limit, which the start further down must accept.
  std::vector<int64_t> full(kMaxQueueEntries, a_);
  // The second request queues a single entry but carries an `original` of 450001 ids, so the limit
  // has to cover that list as well as the items.
  for (const QueueRequest& req :
       {QueueRequest{.items = std::vector<int64_t>(kMaxQueueEntries + 1, a_)},
        QueueRequest{
            .items = {a_}, .original = std::vector<int64_t>(450001, a_), .shuffle = true}}) {
    Status st = renderers_->queues().StartQueue(kQueueCtx, "dlna-bureau", req);
    ASSERT_FALSE(st);
    EXPECT_TRUE(msg::Is(st.error(), "queue.tooLong")) << st.error().Text();
    EXPECT_EQ(rendererErrorStatus(st.error()), 400);
  }
  // Both refusals came before any call to the renderer, so what it was doing is left alone.
  EXPECT_TRUE(bureau_->ActionNames().empty());
  ASSERT_TRUE(Start(full));
  Status more = renderers_->queues().QueueInsert(kQueueCtx, "dlna-bureau", {b_}, false, "end");
  ASSERT_FALSE(more);
  EXPECT_TRUE(msg::Is(more.error(), "queue.tooLong")) << more.error().Text();
  // The refused insert added nothing.
  EXPECT_EQ(Queue()->state().items.size(), kMaxQueueEntries);
}

// The tracks of a queue are written a page at a time, as Queue gives them:
// in order, a repeated id each time, a missing track left out.
TEST_F(QueueTest, TracksAreWrittenPageByPage) {
  std::vector<int64_t> items;
  // Each id appears 401 times, so deleting b_ leaves 802 tracks. 1203 entries make pages of 500,
  // 500 and 203, which also covers a last page that is not full.
  for (int i = 0; i < 1203; ++i) items.push_back(i % 3 == 0 ? a_ : i % 3 == 1 ? b_ : c_);
  ASSERT_TRUE(Start(items));
  ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks WHERE id = ?", b_));
  std::vector<std::string> parts;
  ASSERT_TRUE(renderers_->queues().WriteQueue(kQueueCtx, "dlna-bureau", [&](std::string_view part) {
    // Copied, because a string_view does not own the text it shows.
    parts.emplace_back(part);
    return Ok();
  }));
  EXPECT_EQ(parts.size(), 4u);  // three pages of 500 at most, then the end
  // Only the joined parts form a JSON document; a single part need not parse.
  std::string whole;
  for (const std::string& p : parts) whole += p;
  auto got = ParseJSON(whole);
  ASSERT_TRUE(got) << whole.substr(0, 200);
  auto want = renderers_->queues().Queue(kQueueCtx, "dlna-bureau", true);
  ASSERT_TRUE(want);
  EXPECT_EQ(*got, Json(*want));
  EXPECT_EQ((*got)["tracks"].size(), 802u);

  // No track left: no "tracks" at all.
  ASSERT_TRUE(core_->Database().Exec("DELETE FROM tracks WHERE id IN (?, ?)", a_, c_));
  whole.clear();
  ASSERT_TRUE(renderers_->queues().WriteQueue(kQueueCtx, "dlna-bureau", [&](std::string_view part) {
    whole += part;
    return Ok();
  }));
  auto none = ParseJSON(whole);
  ASSERT_TRUE(none) << whole;
  EXPECT_FALSE(none->contains("tracks"));
}

// The queue routes over the registry.
TEST_F(QueueTest, Routes) {
  http::Mux m;
  RegisterRendererRoutes(m, *renderers_);
  // A body of -1 bytes is sent chunked, of 0 bytes with no length.
  auto call = [&](std::string method, std::string target, std::string body = "",
                  bool chunked = false) {
    return testing::CallHandler(m, std::move(method), std::move(target), body, {},
                                chunked ? std::optional<int64_t>(-1) : std::nullopt);
  };
  const std::string base = "/api/v1/renderers/dlna-bureau/queue";
  EXPECT_EQ(call("GET", "/api/v1/renderers/queues").body, "[]\n");
  auto idle = call("GET", base);
  EXPECT_EQ(idle.status, 404);
  EXPECT_EQ(idle.json["error"], "rien en lecture sur cet appareil");
  // Without a queue each edit answers 404, even those sent here without the values they would
  // need.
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
    // Starting a queue needs a body, so an empty one is refused here, with or without a length,
    // while the edits further down accept it. An empty list is valid JSON but gets the same answer
    // as text that does not parse.
    auto a = call("PUT", base, body, chunked);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.json["error"], "corps JSON invalide") << body;
  }
  EXPECT_TRUE(bureau_->ActionNames().empty());

  std::string items =
      "[" + std::to_string(a_) + "," + std::to_string(b_) + "," + std::to_string(c_) + "]";
  // A negative position is no error: the stream is loaded and played, and no seek follows. The
  // body goes chunked to show that a start does not need a declared length.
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
  auto withTracks = call("GET", base + "?tracks=1");
  EXPECT_EQ(withTracks.json["tracks"].size(), 3u);
  EXPECT_EQ(withTracks.json, Json(*renderers_->queues().Queue(kQueueCtx, "dlna-bureau", true)));
  EXPECT_TRUE(withTracks.body.ends_with("}\n"));
  std::string many;
  // The loop includes the limit itself, so it writes 100001 ids, one too many.
  for (size_t i = 0; i <= kMaxQueueEntries; ++i) many += (i ? "," : "") + std::to_string(a_);
  auto tooLong = call("PUT", base, R"({"items":[)" + many + "]}");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.json["error"], "une file de lecture compte au plus 100 000 morceaux");
  // Only the value 1 is shown to ask for tracks; "true" is ignored without an error. The queue
  // from before the refused start still answers.
  EXPECT_FALSE(call("GET", base + "?tracks=true").json.contains("tracks"));
  auto list = call("GET", "/api/v1/renderers/queues");
  ASSERT_EQ(list.json.size(), 1u);
  EXPECT_EQ(list.json[0]["rendererId"], "dlna-bureau");

  // A bad body stops an edit before anything moves; no body, an empty one
  // and {} are alike.
  bureau_->Forget();
  EXPECT_EQ(call("POST", base + "/next", "nope").status, 400);
  // Sent chunked, so the length is unknown; the body must still be read and refused instead of
  // being taken for an empty one.
  EXPECT_EQ(call("POST", base + "/next", "x", true).status, 400);
  EXPECT_EQ(call("POST", base + "/mode", R"({"shuffle":"x"})").status, 400);
  EXPECT_EQ(call("POST", base + "/jump", R"({"trackId":42})").status, 404);
  EXPECT_TRUE(bureau_->ActionNames().empty());
  // None of the refused edits moved the index, so the walk below starts from 0 and goes to 1, 2
  // and back to 1.
  EXPECT_EQ(call("GET", base).json["index"], 0);
  EXPECT_EQ(call("POST", base + "/next").status, 204);
  EXPECT_EQ(call("GET", base).json["index"], 1);
  EXPECT_EQ(call("POST", base + "/next", "{}").status, 204);
  EXPECT_EQ(call("GET", base).json["index"], 2);
  EXPECT_EQ(call("POST", base + "/previous", "").status, 204);
  EXPECT_EQ(call("GET", base).json["index"], 1);

  // A single-track play ends the queue.
  ASSERT_TRUE(renderers_->player().PlayOn(kQueueCtx, "dlna-bureau", a_, 0));
  EXPECT_EQ(call("GET", base).status, 404);
  EXPECT_EQ(call("GET", "/api/v1/renderers/queues").body, "[]\n");
}

}  // namespace
}  // namespace sumbra
