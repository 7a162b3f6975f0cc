// Sonos groups, the status and the commands on a test LAN of two network
// namespaces: gmediarender "Salon GM" (playing into a null sink), the plain
// fake "Bureau" and the Sonos-like fakes "Cuisine", "Salle" and "Bain" on the
// device side, a Core on the server side whose LAN server the renderers fetch
// from. Skips without root; the test of gmediarender skips without it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_lan_testutil.h"
#include "tests/fakes/upnp_renderer.h"
#include "tests/support/tone.h"

namespace sumbra {
namespace {

using testing::DescriptionShape;
using testing::FakeRenderer;

class RenderersGroupLANTest : public testing::RendererLANFixture {
 protected:
  static constexpr int kGMPort = 49495;
  static constexpr char kGMUUID[] = "6f1d2b3c-4a5e-4f60-8a7b-0c1d2e3f4a5b";
  // The member ids sort in the other order than the speakers' names, so that
  // the order of the failures shows they are sorted by their texts.
  static constexpr char kSalle[] = "dlna-RINCON_000E58A0111101400";
  static constexpr char kBain[] = "dlna-RINCON_000E58A0999901400";

  static void SetUpTestSuite() {
    lan_ = new testing::RendererLAN();
    if (!(skip_ = lan_->skip()).empty()) return;
    auto sonos = [](std::string room, std::string udn) {
      return lan_->Fake({.name = room,
                         .udn = std::move(udn),
                         .room = room,
                         .shape = DescriptionShape::kSonos,
                         .ssdp = true});
    };
    bureau_ = lan_->Fake({.name = "Bureau", .udn = "uuid:fake-bureau", .ssdp = true});
    cuisine_ = sonos("Cuisine", "uuid:RINCON_000E58A0123401400");
    salle_ = sonos("Salle", "uuid:RINCON_000E58A0111101400");
    bain_ = sonos("Bain", "uuid:RINCON_000E58A0999901400");
    fail_ = lan_->StartGMediaRender({.uuid = kGMUUID, .port = kGMPort});
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    LibraryFixture::SetUp();
    std::string path = dir_ / "music/rock.wav";
    std::ofstream(path, std::ios::binary) << testutil::Tone(4);
    track_ = Insert({.path = path,
                     .title = "Rock & Roll",
                     .artist = "Artiste Un",
                     .album = "Album A",
                     .format = "wav",
                     .durationMs = 4000,
                     .size = static_cast<int64_t>(testutil::Tone(4).size())});
    ASSERT_EQ(Send("GET", "/api/v1/renderers").status, 200);
  }

  testing::Answer Post(const std::string& rid, const std::string& what,
                       const std::string& body = "") {
    return Send("POST", "/api/v1/renderers/" + rid + "/" + what, body);
  }
  testing::Answer Status(const std::string& rid) {
    return Send("GET", "/api/v1/renderers/" + rid + "/status");
  }
  void Play(const std::string& rid) {
    auto a = Post(rid, "play", R"({"trackId":)" + std::to_string(track_) + "}");
    ASSERT_EQ(a.status, 204) << a.body;
  }
  static Json Group(std::initializer_list<const char*> ids) {
    Json members = Json::array();
    for (const char* id : ids) members.push_back(id);
    return Json{{"members", members}};
  }

  static std::string GMID() { return std::string("dlna-") + kGMUUID; }

  // The transport state a renderer reports, asked from the server's side.
  std::string Reported(const upnp::Device& d) {
    std::string state;
    lan_->server().Run([&] {
      auto st = d.Status(Ctx());
      if (st) state = st->state;
    });
    return state;
  }
  upnp::Device Active(const std::string& rid) {
    auto r = core_->renderers().player().activeRemote(rid);
    EXPECT_TRUE(r && (*r)->dlna) << rid;
    return r && (*r)->dlna ? *(*r)->dlna : upnp::Device{};
  }

  static void ForgetAll() {
    for (FakeRenderer* f : {bureau_, cuisine_, salle_, bain_}) f->Forget();
  }

  static inline FakeRenderer* bureau_ = nullptr;
  static inline FakeRenderer* cuisine_ = nullptr;
  static inline FakeRenderer* salle_ = nullptr;
  static inline FakeRenderer* bain_ = nullptr;
  int64_t track_ = 0;
};

TEST_F(RenderersGroupLANTest, StatusOfGMediaRenderAndRefusals) {
  if (!testutil::HaveTool("gmediarender")) GTEST_SKIP() << "gmediarender is not installed";
  ASSERT_TRUE(fail_.empty()) << fail_;
  testutil::RunPastKnownPeerCrash(lan_->GMediaRenderCrash(), [&] {
    Play(GMID());
    std::string base = "/api/v1/renderers/" + GMID();
    // gmediarender reports the duration a moment after it starts playing.
    testing::Answer playing;
    testutil::WaitUntil([&] {
      playing = Status(GMID());
      return playing.status != 200 ||
             (playing.json["state"] == "playing" && playing.json["duration"] != 0);
    });
    ASSERT_EQ(playing.status, 200) << playing.body;
    std::vector<std::string> keys;
    for (const auto& [k, v] : playing.json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"rendererId", "trackId", "state", "position",
                                              "duration", "volume", "members", "queueIndex"}))
        << playing.body;
    EXPECT_EQ(playing.json["rendererId"], GMID());
    EXPECT_EQ(playing.json["trackId"], track_);
    EXPECT_EQ(playing.json["state"], "playing");
    EXPECT_EQ(playing.json["duration"], 4) << playing.body;
    EXPECT_TRUE(playing.json["volume"].is_number_integer()) << playing.body;
    EXPECT_EQ(playing.json["members"], Json::array());
    EXPECT_EQ(playing.json["queueIndex"], 0);

    // Another renderer is not the one playing.
    ForgetAll();
    auto idle = Post(kBureau, "pause");
    EXPECT_EQ(idle.status, 404);
    EXPECT_EQ(idle.json["error"], "rien en lecture sur cet appareil");
    EXPECT_TRUE(bureau_->Actions().empty());

    // A volume that is not JSON changes nothing.
    ASSERT_EQ(Post(GMID(), "volume", R"({"volume":37})").status, 204);
    EXPECT_EQ(Post(GMID(), "volume", "trente").status, 400);
    EXPECT_EQ(Post(GMID(), "volume", R"({"volume":"fort"})").status, 400);
    EXPECT_EQ(Status(GMID()).json["volume"], 37);

    // Only Sonos speakers group.
    auto only = Post(GMID(), "group", Group({kSalle}).dump());
    EXPECT_EQ(only.status, 502);
    EXPECT_EQ(only.json["error"], "seules les enceintes Sonos jouent à plusieurs");
    EXPECT_TRUE(salle_->Actions().empty());

    upnp::Device gm = Active(GMID());
    EXPECT_EQ(Post(GMID(), "stop").status, 204);
    EXPECT_EQ(Reported(gm), "STOPPED");
    EXPECT_EQ(Status(GMID()).status, 404);
  });
}

TEST_F(RenderersGroupLANTest, AnotherControllerStopsTheSession) {
  Play(kBureau);
  EXPECT_EQ(Status(kBureau).json["state"], "playing");
  upnp::Device bureau = Active(kBureau);
  auto load = [&](const std::string& uri) {
    lan_->server().Run([&] {
      ASSERT_TRUE(bureau.call(Ctx(), bureau.transport, upnp::kAVTransport, "SetAVTransportURI",
                              {"CurrentURI", uri, "CurrentURIMetaData", ""}));
      ASSERT_TRUE(bureau.Play(Ctx()));
    });
  };
  std::string own = bureau_->CurrentURI();
  load("http://10.77.0.2:1/ailleurs.mp3");
  EXPECT_EQ(Status(kBureau).json["state"], "stopped");
  // The session stays over even when the server's stream comes back.
  load(own);
  EXPECT_EQ(Status(kBureau).json["state"], "stopped");
  EXPECT_EQ(Post(kBureau, "stop").status, 204);
}

TEST_F(RenderersGroupLANTest, GroupsSonosSpeakers) {
  Play(kCuisine);
  ForgetAll();
  EXPECT_EQ(Post(kCuisine, "group", Group({kSalle, kSalle, kCuisine}).dump()).status, 204);
  EXPECT_TRUE(cuisine_->Actions().empty());
  ASSERT_EQ(salle_->ActionNames(), (std::vector<std::string>{"SetAVTransportURI"}));
  EXPECT_EQ(salle_->Actions()[0].Arg("CurrentURI"), "x-rincon:RINCON_000E58A0123401400");
  EXPECT_EQ(salle_->Actions()[0].Arg("CurrentURIMetaData"), "");

  auto grouped = Status(kCuisine);
  EXPECT_EQ(grouped.json["members"], Json::array({kSalle})) << grouped.body;
  EXPECT_EQ(grouped.json["volume"], cuisine_->GroupVolume()) << grouped.body;

  // The group's volume, clamped, on the coordinator.
  cuisine_->Forget();
  EXPECT_EQ(Post(kCuisine, "volume", R"({"volume":150})").status, 204);
  ASSERT_EQ(cuisine_->ActionNames(),
            (std::vector<std::string>{"SnapshotGroupVolume", "SetGroupVolume"}));
  EXPECT_EQ(cuisine_->Actions()[1].Arg("DesiredVolume"), "100");
  EXPECT_EQ(Status(kCuisine).json["volume"], 100);

  // A replay keeps the group; asking for the same group again sends nothing.
  Play(kCuisine);
  salle_->Forget();
  EXPECT_EQ(Status(kCuisine).json["members"], Json::array({kSalle}));
  EXPECT_EQ(Post(kCuisine, "group", Group({kSalle}).dump()).status, 204);
  EXPECT_TRUE(salle_->Actions().empty());

  // Members missing from the listing or not Sonos speakers: nothing changes.
  for (const char* id : {"dlna-RINCON_000E58A0FFFF01400", kBureau}) {
    auto missing = Post(kCuisine, "group", Group({id}).dump());
    EXPECT_EQ(missing.status, 404) << id;
    EXPECT_EQ(missing.json["error"], "enceinte Sonos introuvable : relance la recherche") << id;
  }
  EXPECT_EQ(Post(kCuisine, "group", R"({"members":"Salle"})").status, 400);
  EXPECT_TRUE(salle_->Actions().empty());
  EXPECT_EQ(Status(kCuisine).json["members"], Json::array({kSalle}));

  // Ungrouping.
  EXPECT_EQ(Post(kCuisine, "group", R"({"members":[]})").status, 204);
  EXPECT_EQ(salle_->ActionNames(),
            (std::vector<std::string>{"BecomeCoordinatorOfStandaloneGroup"}));
  EXPECT_EQ(Status(kCuisine).json["members"], Json::array());
  cuisine_->Forget();
  EXPECT_EQ(Post(kCuisine, "volume", R"({"volume":40})").status, 204);
  EXPECT_EQ(cuisine_->ActionNames(), (std::vector<std::string>{"SetVolume"}));

  // Stopping dissolves the group.
  ASSERT_EQ(Post(kCuisine, "group", Group({kSalle}).dump()).status, 204);
  ForgetAll();
  EXPECT_EQ(Post(kCuisine, "stop").status, 204);
  EXPECT_EQ(cuisine_->ActionNames(), (std::vector<std::string>{"Stop"}));
  EXPECT_EQ(salle_->ActionNames(),
            (std::vector<std::string>{"BecomeCoordinatorOfStandaloneGroup"}));
  EXPECT_EQ(Status(kCuisine).status, 404);
}

TEST_F(RenderersGroupLANTest, FailedJoins) {
  Play(kCuisine);
  const FakeRenderer::Failure grouped{.code = 800, .times = 1};

  // A refusal is reported; the speaker that joined stays.
  salle_->Fail("SetAVTransportURI", grouped);
  auto one = Post(kCuisine, "group", Group({kSalle, kBain}).dump());
  EXPECT_EQ(one.status, 502);
  EXPECT_EQ(one.json["error"],
            "pas pu rejoindre le groupe : Salle (l'enceinte est groupée : choisis la principale "
            "du groupe)")
      << one.body;
  EXPECT_EQ(Status(kCuisine).json["members"], Json::array({kBain}));

  // Two refusals, ordered by their texts.
  ASSERT_EQ(Post(kCuisine, "group", R"({"members":[]})").status, 204);
  salle_->Fail("SetAVTransportURI", grouped);
  bain_->Fail("SetAVTransportURI", {.code = 701, .times = 1});
  auto two = Post(kCuisine, "group", Group({kSalle, kBain}).dump());
  EXPECT_EQ(two.status, 502);
  EXPECT_EQ(two.json["error"],
            "pas pu rejoindre le groupe : Bain (l'appareil refuse cette commande maintenant), "
            "Salle (l'enceinte est groupée : choisis la principale du groupe)")
      << two.body;
  EXPECT_EQ(two.json["errorMsg"]["code"], "renderer.joinFailed");
  EXPECT_EQ(Status(kCuisine).json["members"], Json::array());
  EXPECT_EQ(Post(kCuisine, "stop").status, 204);
}

// Statuses, groups and volumes asked from many threads while plays and stops
// run: the outputs lock is never held across a device call, so all finish.
TEST_F(RenderersGroupLANTest, ConcurrentStatusGroupsPlaysAndStops) {
  Renderers& renderers = core_->renderers();
  std::atomic<int> answered{0};  // once the plays have settled
  std::atomic<bool> settled{false};
  std::mutex last_mu;
  std::string last_error;
  lan_->server().Run([&] {
    // The LAN server, whose address the item holds, starts in this namespace.
    auto item = renderers.player().trackItem(Ctx(), track_, 0);
    ASSERT_TRUE(item) << item.error().Text();
    ASSERT_TRUE(renderers.player().playItem(Ctx(), kCuisine, *item));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // Between a stop and the next play the answer is "renderer.idle";
        // on a loaded machine a device call may also time out, and every
        // status of the first 15 rounds may fall while a play is under way
        // (the idle answers come back at once). What counts is that every
        // call returns and, once a play holds, that statuses are answered
        // beside the group and volume calls: each thread goes on until one
        // of its own is, however long a loaded machine makes that.
        bool mine = false;
        std::optional<std::chrono::steady_clock::time_point> limit;
        for (int i = 0;; ++i) {
          const bool after_plays = settled.load();
          if (after_plays && !limit)
            limit = std::chrono::steady_clock::now() + testutil::kWaitLimit;
          if (auto st = renderers.player().RemoteStatus(Ctx(), kCuisine)) {
            if (after_plays) {
              answered++;
              mine = true;
            }
          } else {
            std::lock_guard lock(last_mu);
            last_error = st.error().Text();
          }
          std::vector<std::string> members;
          if ((i + t) % 2 == 0) members = {kSalle};
          (void)renderers.player().SetRemoteGroup(Ctx(), kCuisine, members);
          (void)renderers.player().RemoteVolume(Ctx(), kCuisine, 10 + i);
          if (i >= 14 && (mine || (limit && std::chrono::steady_clock::now() > *limit))) break;
        }
      });
    }
    for (int i = 0; i < 10; ++i) {
      (void)renderers.player().RemoteCommand(Ctx(), kCuisine, "stop");
      (void)renderers.player().playItem(Ctx(), kCuisine, *item);
    }
    // The last of those plays may have failed under load: play until one
    // holds, so that the end state is known.
    bool playing = false;
    for (int i = 0; i < 5 && !playing; ++i)
      playing = static_cast<bool>(renderers.player().playItem(Ctx(), kCuisine, *item));
    settled = true;
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(playing);
    EXPECT_TRUE(renderers.player().RemoteStatus(Ctx(), kCuisine));
    EXPECT_TRUE(renderers.player().RemoteCommand(Ctx(), kCuisine, "stop"));
  });
  EXPECT_GE(answered.load(), 6) << last_error;
}

}  // namespace
}  // namespace sumbra
