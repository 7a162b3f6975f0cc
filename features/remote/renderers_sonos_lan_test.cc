// The Sonos queue mirror on a test LAN: the scripted speaker "Cuisine" keeps
// a queue of its own, plays it track after track (each lasting 3 s) and
// records every action. Skips without root.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "features/api_testutil.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_lan_testutil.h"
#include "tests/fakes/upnp_renderer.h"

namespace sumbra {
namespace {

using testing::DescriptionShape;
using testing::FakeRenderer;

class SonosLANTest : public testing::RendererLANFixture {
 protected:
  static void SetUpTestSuite() {
    lan_ = new testing::RendererLAN();
    if (!(skip_ = lan_->skip()).empty()) return;
    cuisine_ = lan_->Fake({.name = "Cuisine",
                           .udn = "uuid:RINCON_000E58A0123401400",
                           .room = "Cuisine",
                           .shape = DescriptionShape::kSonos,
                           .ssdp = true,
                           .track_length = std::chrono::seconds(3)});
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    LibraryFixture::SetUp();
    for (int i = 0; i < 50; ++i) {
      ids_.push_back(Insert({.title = "T" + std::to_string(i), .durationMs = 3000}));
    }
    ASSERT_EQ(Send("GET", "/api/v1/renderers").status, 200);
    cuisine_->Forget();
  }

  std::string Items(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return "[" + out + "]";
  }
  // The speaker's queue is filled 16 entries a step: a loaded machine gets
  // as long as it needs while the queue still grows.
  static bool WaitFor(const std::function<bool()>& done) {
    return testutil::WaitWhileAdvancing(
        done, [] { return static_cast<int64_t>(cuisine_->Actions().size()); });
  }
  std::vector<int64_t> SpeakerIDs() {
    std::vector<int64_t> out;
    for (const auto& u : cuisine_->Queue()) out.push_back(streamTrackID(u));
    return out;
  }

  static inline FakeRenderer* cuisine_ = nullptr;
  std::vector<int64_t> ids_;
};

// A long queue is copied into the speaker's queue, which then plays on by
// itself while the server follows.
TEST_F(SonosLANTest, MirrorsAndFollowsTheSpeaker) {
  const std::string base = std::string("/api/v1/renderers/") + kCuisine;
  auto put = Send("PUT", base + "/queue", R"({"index":20,"items":)" + Items(ids_) + "}");
  ASSERT_EQ(put.status, 204) << put.body;

  std::vector<std::string> first;
  for (const auto& a : cuisine_->Actions()) {
    if (first.size() < 6) first.push_back(a.action);
  }
  EXPECT_EQ(first, (std::vector<std::string>{"RemoveAllTracksFromQueue", "AddMultipleURIsToQueue",
                                             "SetPlayMode", "SetAVTransportURI", "Seek", "Play"}));
  auto actions = cuisine_->Actions();
  ASSERT_GE(actions.size(), 6u);
  EXPECT_EQ(actions[1].Arg("NumberOfURIs"), "16");
  EXPECT_EQ(actions[1].Arg("DesiredFirstTrackNumberEnqueued"), "0");
  EXPECT_EQ(actions[3].Arg("CurrentURI"), "x-rincon-queue:RINCON_000E58A0123401400#0");
  EXPECT_EQ(actions[4].Arg("Target"), "1");

  EXPECT_TRUE(WaitFor([&] { return cuisine_->Queue().size() == ids_.size(); }));
  EXPECT_EQ(SpeakerIDs(), ids_);

  // The speaker moves on by itself; the queue and the status follow.
  auto moved = [&] {
    auto a = Send("GET", base + "/queue");
    return a.status == 200 && a.json["index"] >= 21 && a.json["gapless"] == true;
  };
  EXPECT_TRUE(WaitFor(moved));
  auto st = Send("GET", base + "/status");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_GE(st.json["queueIndex"].get<int64_t>(), 21);
  EXPECT_EQ(st.json["trackId"], ids_[static_cast<size_t>(st.json["queueIndex"].get<int64_t>())]);

  for (const auto& name : cuisine_->ActionNames()) EXPECT_NE(name, "SetNextAVTransportURI");
  EXPECT_EQ(Send("POST", base + "/stop").status, 204);
}

// A fault on the mirrored play loads the entry directly.
TEST_F(SonosLANTest, AFaultLoadsTheEntryDirectly) {
  const std::string base = std::string("/api/v1/renderers/") + kCuisine;
  cuisine_->Fail("SetAVTransportURI", {.code = 714, .times = 1});
  auto put = Send("PUT", base + "/queue", R"({"index":2,"items":)" + Items(ids_) + "}");
  ASSERT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(streamTrackID(cuisine_->CurrentURI()), ids_[2]);
  EXPECT_EQ(Send("POST", base + "/stop").status, 204);
}

// Edits made while the mirror still fills keep the speaker's queue in step:
// those inside the copied window send their calls, the others leave the
// queue as the fill will copy it (or, once it is done, send theirs), and
// nothing rebuilds the speaker's queue. Once filled, the speaker holds the
// server's queue in order.
TEST_F(SonosLANTest, EditsWhileItFills) {
  const std::string base = std::string("/api/v1/renderers/") + kCuisine;
  // Long enough that the fill, 16 entries a step, mostly outlasts the edits.
  std::vector<int64_t> items;
  for (size_t i = 0; i < 16000; ++i) items.push_back(ids_[i % ids_.size()]);
  const int64_t extra = Insert({.title = "Inséré", .durationMs = 3000});
  auto put = Send("PUT", base + "/queue", R"({"index":20,"items":)" + Items(items) + "}");
  ASSERT_EQ(put.status, 204) << put.body;
  const size_t started = cuisine_->Actions().size();

  struct Edit {
    std::string route, body;
  };
  const Edit edits[] = {
      {"insert", R"({"tracks":[)" + std::to_string(extra) + R"(],"at":"next"})"},  // in the window
      {"remove", R"({"index":25})"},                                               // in the window
      {"move", R"({"index":22,"to":30})"},                                         // in the window
      {"move", R"({"index":5,"to":10})"},  // before the window while it fills forward
      {"remove", R"({"index":15999})"},    // the last entry, beyond the window
  };
  for (const Edit& e : edits) {
    auto a = Send("POST", base + "/queue/" + e.route, e.body);
    ASSERT_EQ(a.status, 204) << e.route << " " << e.body << ": " << a.body;
  }

  auto queue = [&] {
    std::vector<int64_t> out;
    auto a = Send("GET", base + "/queue");
    if (a.status == 200) out = a.json["items"].get<std::vector<int64_t>>();
    return out;
  };
  const std::vector<int64_t> want = queue();
  ASSERT_EQ(want.size(), items.size() - 1);  // one inserted, two removed
  EXPECT_TRUE(WaitFor([&] { return cuisine_->QueueLength() == want.size(); }));
  EXPECT_EQ(SpeakerIDs(), want);
  EXPECT_EQ(queue(), want);

  std::vector<std::string> calls;
  auto actions = cuisine_->Actions();
  for (size_t i = started; i < actions.size(); ++i) {
    const std::string& name = actions[i].action;
    if (name == "AddURIToQueue" || name == "RemoveTrackFromQueue" ||
        name == "ReorderTracksInQueue" || name == "RemoveAllTracksFromQueue") {
      calls.push_back(name);
    }
  }
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(calls.begin(), calls.begin() + 3),
      (std::vector<std::string>{"AddURIToQueue", "RemoveTrackFromQueue", "ReorderTracksInQueue"}));
  for (const auto& c : calls) EXPECT_NE(c, "RemoveAllTracksFromQueue");
  EXPECT_EQ(Send("POST", base + "/stop").status, 204);
}

}  // namespace
}  // namespace sumbra
