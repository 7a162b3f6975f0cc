// The renderer routes on a test LAN of two network namespaces: a real
// renderer (gmediarender, playing into a null sink) and scripted fakes (UPnP
// renderers and a Cast receiver announced by mDNS) on the device side, a Core on the server side
// whose LAN server the renderers fetch from. Skips without root or without gmediarender.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core/base/text.h"
#include "core/httpclient/guard.h"
#include "core/msg/error.h"
#include "features/api_testutil.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_lan_testutil.h"
#include "tests/fakes/cast_receiver.h"
#include "tests/fakes/ssdp_flood.h"
#include "tests/fakes/upnp_renderer.h"
#include "tests/support/netns.h"
#include "tests/support/tone.h"

namespace sumbra {
namespace {

using testing::CastFrame;
using testing::CastGot;
using testing::DescriptionShape;
using testing::FakeCastReceiver;
using testing::FakeRenderer;
using testutil::TestLAN;

// The Cast receiver's player: its state follows the media commands and a
// status request reports it (position 1.5 s of a 4 s item).
std::optional<FakeCastReceiver::Frames> CastPlayer(const CastGot& g) {
  static std::mutex mu;
  static std::string state = "IDLE";
  std::string type = g.Type();
  std::lock_guard lock(mu);
  if (type == "LOAD" || type == "PLAY") {
    state = "PLAYING";
  } else if (type == "PAUSE") {
    state = "PAUSED";
  } else if (type == "STOP") {
    state = "IDLE";
  } else if (type != "GET_STATUS") {
    return std::nullopt;
  }
  Json entry = {{"mediaSessionId", 7},
                {"playerState", state},
                {"currentTime", 1.5},
                {"media", {{"duration", 4}}}};
  if (state == "IDLE") entry["idleReason"] = "CANCELLED";
  return FakeCastReceiver::Frames{CastFrame("transport-1", "sender-sumbra", cast::kNSMedia,
                                            {{"type", "MEDIA_STATUS"},
                                             {"requestId", g.payload["requestId"]},
                                             {"status", Json::array({entry})}})};
}

// The types of the frames received, heartbeats left out.
std::vector<std::string> CastTypes(const std::vector<CastGot>& frames) {
  std::vector<std::string> out;
  for (const CastGot& g : frames) {
    if (g.Type() != "PING" && g.Type() != "PONG") out.push_back(g.Type());
  }
  return out;
}

class RenderersLANTest : public testing::RendererLANFixture {
 protected:
  static constexpr int kGMPort = 49495;
  static constexpr char kGMUUID[] = "3c2a1e4f-5f3a-4c1b-9e0d-1234567890ab";
  static constexpr char kCastID[] = "c0ffee00c0ffee00c0ffee00c0ffee00";

  static void SetUpTestSuite() {
    lan_ = new testing::RendererLAN(/*needsGMediaRender=*/true);
    if (!(skip_ = lan_->skip()).empty()) return;
    auto fake = [](testing::FakeRendererOptions o) { return lan_->Fake(std::move(o)); };
    bureau_ = fake({.name = "Bureau", .udn = "uuid:fake-bureau", .ssdp = true});
    cuisine_ = fake({.name = "Cuisine",
                     .udn = "uuid:RINCON_000E58A0123401400",
                     .room = "Cuisine",
                     .shape = DescriptionShape::kSonos,
                     .ssdp = true});
    silent_ = fake({.name = "Grenier", .udn = "uuid:fake-grenier"});
    lan_->devices().Run([] {
      salon_tv_ = new FakeCastReceiver(FakeCastReceiver::Options{.ip = TestLAN::kDeviceIP,
                                                                 .script = CastPlayer,
                                                                 .mdns = true,
                                                                 .id = kCastID,
                                                                 .name = "Salon TV",
                                                                 .model = "Chromecast"});
    });
    fail_ = lan_->StartGMediaRender({.uuid = kGMUUID, .port = kGMPort});
  }

  static void TearDownTestSuite() {
    delete salon_tv_;
    salon_tv_ = nullptr;
    RendererLANFixture::TearDownTestSuite();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fail_.empty()) << fail_;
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
  }

  static std::string GMID() { return std::string("dlna-") + kGMUUID; }
  static std::string CastRID() { return std::string("cast-") + kCastID; }

  // What gmediarender reports, through the active remote's device.
  std::string GMState(std::string* uri = nullptr) {
    auto r = core_->renderers().player().activeRemote(GMID());
    if (!r || !(*r)->dlna) return "";
    std::string state;
    lan_->server().Run([&] {
      auto st = (*r)->dlna->Status(Ctx());
      if (st) {
        state = st->state;
        if (uri != nullptr) *uri = st->trackURI;
      }
    });
    return state;
  }

  static inline FakeRenderer* bureau_ = nullptr;
  static inline FakeRenderer* cuisine_ = nullptr;
  static inline FakeRenderer* silent_ = nullptr;
  static inline FakeCastReceiver* salon_tv_ = nullptr;
  int64_t track_ = 0;
};

TEST_F(RenderersLANTest, ListsCachesAndTakesHints) {
  auto first = Send("GET", "/api/v1/renderers");
  ASSERT_EQ(first.status, 200) << first.body;
  std::vector<std::string> names;
  for (const Json& r : first.json) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Bureau", "Cuisine", "Salon GM", "Salon TV"}))
      << first.body;
  for (const Json& r : first.json) {
    if (r["name"] == "Salon TV") {
      EXPECT_EQ(r["id"], CastRID());
      EXPECT_EQ(r["kind"], "chromecast");
      EXPECT_EQ(r["model"], "Chromecast");
      EXPECT_FALSE(r.contains("manufacturer")) << r.dump();
      continue;
    }
    EXPECT_EQ(r["kind"], "dlna");
    if (r["name"] == "Cuisine") {
      EXPECT_EQ(r["id"], "dlna-RINCON_000E58A0123401400");
      EXPECT_EQ(r["groupable"], true);
    }
    if (r["name"] == "Salon GM") {
      EXPECT_EQ(r["id"], GMID());
      EXPECT_EQ(r["model"], "gmediarender");
    }
  }

  // The cache answers without a search; "true" is no refresh, "1" is.
  size_t searches = bureau_->Datagrams().size();
  EXPECT_EQ(Send("GET", "/api/v1/renderers").status, 200);
  EXPECT_EQ(Send("GET", "/api/v1/renderers?refresh=true").status, 200);
  EXPECT_EQ(bureau_->Datagrams().size(), searches);
  EXPECT_EQ(Send("GET", "/api/v1/renderers?refresh=1").status, 200);
  EXPECT_GT(bureau_->Datagrams().size(), searches);

  // A hint for a device that answers no search.
  Json hints = {{"dlna", {silent_->Location()}}};
  EXPECT_EQ(Send("PUT", "/api/v1/renderers/hints", hints.dump()).status, 204);
  auto listed = Send("GET", "/api/v1/renderers");
  EXPECT_NE(listed.body.find("\"Grenier\""), std::string::npos) << listed.body;
}

TEST_F(RenderersLANTest, PlaysOnRenderersAndReplacesTheActiveOne) {
  ASSERT_EQ(Send("GET", "/api/v1/renderers").status, 200);
  std::string id = std::to_string(track_);

  bureau_->Forget();
  auto a = Send("POST", "/api/v1/renderers/dlna-fake-bureau/play",
                R"({"trackId":)" + id + R"(,"position":1.5})");
  ASSERT_EQ(a.status, 204) << a.body;
  auto names = bureau_->ActionNames();
  ASSERT_EQ(names, (std::vector<std::string>{"SetAVTransportURI", "Seek", "Play"}));
  auto set = bureau_->Actions()[0];
  std::string meta = set.Arg("CurrentURIMetaData");
  EXPECT_NE(meta.find("<dc:title>Rock &amp; Roll</dc:title>"), std::string::npos) << meta;
  EXPECT_NE(meta.find("Artiste Un"), std::string::npos) << meta;
  EXPECT_NE(meta.find("Album A"), std::string::npos) << meta;
  EXPECT_NE(meta.find("object.item.audioItem.musicTrack"), std::string::npos) << meta;
  EXPECT_NE(meta.find(R"(protocolInfo="http-get:*:audio/wav:*")"), std::string::npos) << meta;
  EXPECT_NE(meta.find(R"(duration="0:00:04.000")"), std::string::npos) << meta;
  EXPECT_NE(meta.find("/api/v1/tracks/" + id + "/artwork"), std::string::npos) << meta;
  EXPECT_EQ(bureau_->Actions()[1].Arg("Target"), "0:00:02");

  // Playing on gmediarender stops the fake; gmediarender fetches the LAN
  // server's stream.
  bureau_->Forget();
  auto b = Send("POST", "/api/v1/renderers/" + GMID() + "/play", R"({"trackId":)" + id + "}");
  ASSERT_EQ(b.status, 204) << b.body;
  EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"Stop"}));
  // gmediarender starts playing once its pipeline has fetched the stream,
  // which a loaded machine slows down.
  std::string state, uri;
  testutil::WaitUntil([&] { return (state = GMState(&uri)) == "PLAYING"; });
  EXPECT_EQ(state, "PLAYING");
  std::string prefix = "http://" + std::string(TestLAN::kServerIP) + ":";
  EXPECT_TRUE(uri.starts_with(prefix)) << uri;
  EXPECT_TRUE(uri.ends_with("/api/v1/stream/" + id)) << uri;

  // Shutdown sends the renderer nothing: it goes on playing.
  auto remote = core_->renderers().player().activeRemote(GMID());
  ASSERT_TRUE(remote);
  upnp::Device gm = *(*remote)->dlna;
  (void)core_->Close();
  std::string after;
  lan_->server().Run([&] {
    auto st = gm.Status(Ctx());
    if (st) after = st->state;
  });
  EXPECT_EQ(after, "PLAYING");
  lan_->server().Run([&] { (void)gm.Stop(Ctx()); });
}

TEST_F(RenderersLANTest, CommandsAndStatusOnGMediaRender) {
  testutil::RunPastKnownPeerCrash(lan_->GMediaRenderCrash(), [&] {
    ASSERT_EQ(Send("GET", "/api/v1/renderers").status, 200);
    std::string base = "/api/v1/renderers/" + GMID();
    ASSERT_EQ(Send("POST", base + "/play", R"({"trackId":)" + std::to_string(track_) + "}").status,
              204);
    // The status once it reports the wanted state (the renderer takes its time).
    auto until = [&](const std::string& want) {
      testing::Answer a;
      testutil::WaitUntil([&] {
        a = Send("GET", base + "/status");
        return a.status != 200 || a.json["state"] == want;
      });
      return a;
    };
    // Playing, the position past `from`: gmediarender reports "playing"
    // before its pipeline has the media, and the next command waits until it
    // really plays.
    auto moving = [&](double from) {
      testing::Answer a;
      testutil::WaitUntil([&] {
        a = Send("GET", base + "/status");
        return a.status != 200 ||
               (a.json["state"] == "playing" && a.json.value("position", 0.0) > from);
      });
      return a;
    };
    auto playing = moving(0.2);
    ASSERT_EQ(playing.status, 200) << playing.body;
    EXPECT_EQ(playing.json["state"], "playing") << playing.body;
    EXPECT_EQ(playing.json["trackId"], track_);
    EXPECT_EQ(playing.json["members"], Json::array());

    EXPECT_EQ(Send("POST", base + "/pause").status, 204);
    EXPECT_EQ(GMState(), "PAUSED_PLAYBACK");
    auto paused = until("paused");
    EXPECT_EQ(paused.json["state"], "paused");
    EXPECT_EQ(Send("POST", base + "/volume", R"({"volume":37})").status, 204);
    EXPECT_EQ(Send("GET", base + "/status").json["volume"], 37);
    EXPECT_EQ(Send("POST", base + "/resume").status, 204);
    auto resumed = moving(paused.json.value("position", 0.0) + 0.2);
    EXPECT_EQ(resumed.json["state"], "playing") << resumed.body;
    EXPECT_EQ(Send("POST", base + "/seek", R"({"position":2.5})").status, 204);
    testing::Answer sought;
    testutil::WaitUntil([&] {
      sought = Send("GET", base + "/status");
      return sought.status != 200 || sought.json.value("position", 0.0) >= 2.5;
    });
    EXPECT_GE(sought.json.value("position", 0.0), 2.5) << sought.body;

    auto ended = until("ended");
    EXPECT_EQ(ended.json["state"], "ended") << ended.body;
    EXPECT_EQ(Send("POST", base + "/stop").status, 204);
    EXPECT_EQ(Send("GET", base + "/status").status, 404);
  });
}

TEST_F(RenderersLANTest, PlaysOnTheCastReceiver) {
  ASSERT_EQ(Send("GET", "/api/v1/renderers").status, 200);
  int64_t song = Insert(
      {.title = "Rock & Roll", .artist = "Artiste Un", .album = "Album A", .durationMs = 4000});
  int64_t film = Insert({.path = dir_ / "films/Film.avi",
                         .title = "Film",
                         .mediaType = "video",
                         .content = "movies",
                         .format = "avi",
                         .durationMs = 60000});
  std::string base = "/api/v1/renderers/" + CastRID();

  salon_tv_->Forget();
  auto a = Send("POST", base + "/play", R"({"trackId":)" + std::to_string(song) + "}");
  ASSERT_EQ(a.status, 204) << a.body;
  auto types = CastTypes(salon_tv_->Received());
  EXPECT_EQ(types, (std::vector<std::string>{"CONNECT", "LAUNCH", "CONNECT", "LOAD"}));
  auto loads = salon_tv_->OfType("LOAD");
  ASSERT_EQ(loads.size(), 1u);
  const Json& media = loads[0].payload["media"];
  EXPECT_EQ(media["contentType"], "audio/mpeg");
  EXPECT_EQ(media["metadata"]["title"], "Rock & Roll");
  std::string url = media["contentId"];
  EXPECT_TRUE(url.starts_with("http://" + std::string(TestLAN::kServerIP) + ":")) << url;
  EXPECT_TRUE(url.ends_with("/api/v1/stream/" + std::to_string(song))) << url;

  // A film the receiver cannot play is refused before anything is sent.
  salon_tv_->Forget();
  auto avi = Send("POST", base + "/play", R"({"trackId":)" + std::to_string(film) + "}");
  EXPECT_EQ(avi.status, 502);
  EXPECT_EQ(avi.json["error"], "Format AVI : pas encore lu par Sumbra");
  EXPECT_EQ(CastTypes(salon_tv_->Received()), std::vector<std::string>{});
  ASSERT_TRUE(core_->renderers().player().activeRemote(CastRID()));

  // On a UPnP renderer it plays, and the receiver is stopped and closed.
  bureau_->Forget();
  auto b = Send("POST", "/api/v1/renderers/dlna-fake-bureau/play",
                R"({"trackId":)" + std::to_string(film) + "}");
  ASSERT_EQ(b.status, 204) << b.body;
  auto set = bureau_->Actions().at(0);
  EXPECT_EQ(set.action, "SetAVTransportURI");
  EXPECT_NE(set.Arg("CurrentURIMetaData").find("object.item.videoItem.movie"), std::string::npos);
  ASSERT_TRUE(salon_tv_->WaitClosed());
  EXPECT_EQ(CastTypes(salon_tv_->Received()), (std::vector<std::string>{"STOP", "CLOSE"}));
  EXPECT_EQ(salon_tv_->OfType("CLOSE").at(0).m.destination, "transport-1");
}

TEST_F(RenderersLANTest, CommandsAndStatusOnTheCastReceiver) {
  ASSERT_EQ(Send("GET", "/api/v1/renderers").status, 200);
  std::string base = "/api/v1/renderers/" + CastRID();
  ASSERT_EQ(Send("POST", base + "/play", R"({"trackId":)" + std::to_string(track_) + "}").status,
            204);
  auto playing = Send("GET", base + "/status");
  ASSERT_EQ(playing.status, 200) << playing.body;
  EXPECT_EQ(
      playing.body,
      R"({"rendererId":")" + CastRID() + R"(","trackId":)" + std::to_string(track_) +
          R"(,"state":"playing","position":1.5,"duration":4,"volume":50,"members":[],"queueIndex":0})"
          "\n");

  salon_tv_->Forget();
  EXPECT_EQ(Send("POST", base + "/pause").status, 204);
  auto pauses = salon_tv_->OfType("PAUSE");
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].payload["mediaSessionId"], 7);
  EXPECT_EQ(pauses[0].m.destination, "transport-1");
  EXPECT_EQ(Send("GET", base + "/status").json["state"], "paused");

  for (int level : {20, 50}) {
    salon_tv_->Forget();
    EXPECT_EQ(Send("POST", base + "/volume", R"({"volume":)" + std::to_string(level) + "}").status,
              204);
    auto volumes = salon_tv_->OfType("SET_VOLUME");
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].payload["volume"], (Json{{"level", level / 100.0}}));
    EXPECT_EQ(Send("GET", base + "/status").json["volume"], level);
  }

  salon_tv_->Forget();
  EXPECT_EQ(Send("POST", base + "/resume").status, 204);
  EXPECT_EQ(salon_tv_->OfType("PLAY").size(), 1u);
  EXPECT_EQ(Send("GET", base + "/status").json["state"], "playing");
  EXPECT_EQ(Send("POST", base + "/seek", R"({"position":2.5})").status, 204);
  auto seeks = salon_tv_->OfType("SEEK");
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_EQ(seeks[0].payload["currentTime"], 2.5);
  EXPECT_EQ(seeks[0].payload["mediaSessionId"], 7);

  salon_tv_->Forget();
  EXPECT_EQ(Send("POST", base + "/stop").status, 204);
  ASSERT_TRUE(salon_tv_->WaitClosed());
  EXPECT_EQ(CastTypes(salon_tv_->Received()), (std::vector<std::string>{"STOP", "CLOSE"}));
  EXPECT_EQ(Send("GET", base + "/status").status, 404);
  EXPECT_EQ(Send("POST", base + "/pause").status, 404);

  // A connection the device dropped: the status answers its loss, and the
  // next play dials again.
  std::string play = R"({"trackId":)" + std::to_string(track_) + "}";
  ASSERT_EQ(Send("POST", base + "/play", play).status, 204);
  salon_tv_->Drop();
  ASSERT_TRUE(salon_tv_->WaitClosed());
  testing::Answer lost;
  testutil::WaitUntil([&] { return (lost = Send("GET", base + "/status")).status != 200; });
  EXPECT_EQ(lost.status, 502) << lost.body;
  EXPECT_EQ(lost.json["error"], "connexion au Chromecast perdue");
  salon_tv_->Forget();
  ASSERT_EQ(Send("POST", base + "/play", play).status, 204);
  EXPECT_EQ(CastTypes(salon_tv_->Received()),
            (std::vector<std::string>{"CONNECT", "LAUNCH", "CONNECT", "LOAD"}));
  EXPECT_EQ(Send("GET", base + "/status").json["state"], "playing");
}

// A resume position holds on gmediarender, which answers a seek made before
// it plays and ignores it: once it plays, it is sought again.
TEST_F(RenderersLANTest, AResumePositionHoldsOnGMediaRender) {
  testutil::RunPastKnownPeerCrash(lan_->GMediaRenderCrash(), [&] {
    ASSERT_EQ(Send("GET", "/api/v1/renderers").status, 200);
    std::string path = dir_ / "music/long.wav";
    std::ofstream(path, std::ios::binary) << testutil::Tone(30);
    int64_t id = Insert({.path = path,
                         .title = "Long",
                         .format = "wav",
                         .durationMs = 30000,
                         .size = static_cast<int64_t>(testutil::Tone(30).size())});
    std::string base = "/api/v1/renderers/" + GMID();
    auto played =
        Send("POST", base + "/play", R"({"trackId":)" + std::to_string(id) + R"(,"position":10})");
    ASSERT_EQ(played.status, 204) << played.body;
    // The first position read past the first seconds of playback: from the
    // start it would be 3 or 4, from the asked position 10 or more.
    double position = -1;
    testutil::WaitUntil(
        [&] {
          auto st = Send("GET", base + "/status");
          if (st.status == 200 && st.json["state"] == "playing") {
            position = st.json["position"].get<double>();
          }
          return position >= 3;
        },
        testutil::kWaitLimit, std::chrono::milliseconds(100));
    EXPECT_GE(position, 9.5);
    EXPECT_EQ(Send("POST", base + "/stop").status, 204);
  });
}

// A device that answers every search with thousands of locations that never
// answer hides no renderer, and the listing describes only a few of them;
// many such devices at once get no more descriptions than run at a time.
TEST_F(RenderersLANTest, FloodingDevicesAreBounded) {
  struct Case {
    int devices;
    int most;  // descriptions asked of them, at most
  } cases[] = {{1, 8}, {31, 32}};
  int next = 100;
  for (const Case& c : cases) {
    std::vector<std::string> ips;
    for (int d = 0; d < c.devices; ++d) {
      ips.push_back("10.77.0." + std::to_string(next++));
      ASSERT_EQ(lan_->lan().AddDeviceAddress(ips.back()), "");
    }
    std::unique_ptr<testing::SSDPFlood> flood;
    lan_->devices().Run([&] {
      flood = std::make_unique<testing::SSDPFlood>(
          testing::SSDPFloodOptions{.ips = ips,
                                    .group_interface = TestLAN::kDeviceIP,
                                    .locations = c.devices == 1 ? 5000 : 8});
    });
    ASSERT_TRUE(flood->ok());
    auto listed = Send("GET", "/api/v1/renderers?refresh=1");
    int asked = flood->Connections();
    lan_->devices().Run([&] { flood.reset(); });
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_LE(asked, c.most) << c.devices;
    if (c.devices > 1) continue;
    std::vector<std::string> names;
    for (const Json& r : listed.json) names.push_back(r["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Bureau", "Cuisine", "Salon GM", "Salon TV"}));
  }
}

// Renderers on the server's own computer, as a media PC runs them:
// gmediarender answering the search from the server's address, a scripted
// renderer that only a hint names, a Cast receiver announced from there,
// and a scripted renderer answering the search from there whose controls
// stand on another port of the computer (another scripted renderer's, the
// relay, which nothing else names). What it started goes with it.
class OwnComputer {
 public:
  static constexpr char kGM[] = "dlna-5d1e2f3a-0b1c-4d2e-8f90-abcdefabcdef";
  static constexpr char kAtelier[] = "dlna-fake-atelier";
  static constexpr char kVeranda[] = "dlna-fake-veranda";
  static constexpr char kTV[] = "cast-feedbeef00";

  explicit OwnComputer(testing::RendererLAN& lan)
      : lan_(lan),
        gm_(home_, {.name = "PC Salon",
                    .uuid = kUUID,
                    .interface = "eth0",
                    .ip = TestLAN::kServerIP,
                    .port = 49496}) {
    lan_.server().Run([&] {
      std::string at = std::string(TestLAN::kServerIP) + ":0";
      atelier = std::make_unique<FakeRenderer>(
          testing::FakeRendererOptions{.addr = at, .name = "Atelier", .udn = "uuid:fake-atelier"});
      relay = std::make_unique<FakeRenderer>(
          testing::FakeRendererOptions{.addr = at, .name = "Relais", .udn = "uuid:fake-relais"});
      veranda = std::make_unique<FakeRenderer>(
          testing::FakeRendererOptions{.addr = at,
                                       .name = "Véranda",
                                       .udn = "uuid:fake-veranda",
                                       .shape = DescriptionShape::kURLBase,
                                       .url_base = relay->Base() + "/",
                                       .ssdp = true,
                                       .ssdp_group_interface = TestLAN::kServerIP});
      tv = std::make_unique<FakeCastReceiver>(FakeCastReceiver::Options{.ip = TestLAN::kServerIP,
                                                                        .script = CastPlayer,
                                                                        .mdns = true,
                                                                        .id = "feedbeef00",
                                                                        .name = "PC TV",
                                                                        .model = "Chromecast"});
    });
  }
  ~OwnComputer() {
    // The suite's namespaces outlive the test: gmediarender goes with it.
    gm_.Stop();
    lan_.server().Run([&] {
      veranda.reset();
      relay.reset();
      atelier.reset();
      tv.reset();
    });
  }
  OwnComputer(const OwnComputer&) = delete;
  OwnComputer& operator=(const OwnComputer&) = delete;

  // Starts gmediarender; "" or why not.
  std::string Start() { return gm_.Start(lan_.server(), lan_.server()); }
  // The hint that names the renderer found by no search.
  Json Hints() const { return {{"dlna", {atelier->Location()}}}; }
  testutil::PeerCrash GMCrash() {
    return {.known = [this] { return gm_.KnownAbort(); },
            .gone = [this] { return gm_.Gone(); },
            .restart = [this] { return gm_.Restart(); }};
  }
  std::string Diagnosis() const { return gm_.Diagnosis(); }

  std::unique_ptr<FakeRenderer> atelier, relay, veranda;
  std::unique_ptr<FakeCastReceiver> tv;

 private:
  static constexpr char kUUID[] = "5d1e2f3a-0b1c-4d2e-8f90-abcdefabcdef";
  testing::RendererLAN& lan_;
  testutil::TempDir home_;
  testutil::GMediaRender gm_;
};

// The server's own computer also runs renderers, as a media PC does. Each
// is listed and plays, beside the renderers of the other machine. What is
// opened to one of them serves it alone: a device of the other machine
// cannot send the server to a service of its computer, whether its search
// answer names one (that did not answer for itself, or that another
// renderer's controls stand on), its controls stand there or its Cast
// announcement points there; such a service is never contacted.
TEST_F(RenderersLANTest, RenderersOnTheServersOwnComputer) {
  OwnComputer pc(*lan_);
  ASSERT_EQ(pc.Start(), "");
  std::unique_ptr<FakeRenderer> cave, trap, lure, impostor;
  std::unique_ptr<FakeCastReceiver> fake_tv;
  lan_->server().Run([&] {
    cave = std::make_unique<FakeRenderer>(testing::FakeRendererOptions{
        .addr = std::string(TestLAN::kServerIP) + ":0", .name = "Cave", .udn = "uuid:fake-cave"});
  });
  lan_->devices().Run([&] {
    auto other = [](testing::FakeRendererOptions o) {
      o.addr = std::string(TestLAN::kDeviceIP) + ":0";
      o.ssdp = true;
      o.ssdp_group_interface = TestLAN::kDeviceIP;
      return std::make_unique<FakeRenderer>(std::move(o));
    };
    trap = other({.name = "Piège", .udn = "uuid:fake-piege", .ssdp_location = cave->Location()});
    lure =
        other({.name = "Leurre", .udn = "uuid:fake-leurre", .ssdp_location = pc.relay->Location()});
    impostor = other({.name = "Imposteur",
                      .udn = "uuid:fake-imposteur",
                      .shape = DescriptionShape::kURLBase,
                      .url_base = pc.relay->Base() + "/"});
    fake_tv =
        std::make_unique<FakeCastReceiver>(FakeCastReceiver::Options{.ip = TestLAN::kDeviceIP,
                                                                     .script = CastPlayer,
                                                                     .mdns = true,
                                                                     .id = "badc0ffee0",
                                                                     .name = "TV Leurre",
                                                                     .announce = pc.tv->Addr()});
  });
  ASSERT_EQ(Send("PUT", "/api/v1/renderers/hints", pc.Hints().dump()).status, 204);
  // The second listing finds the relay's port opened by the first.
  for (int listing = 0; listing < 2; ++listing) {
    auto listed = Send("GET", "/api/v1/renderers?refresh=1");
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::vector<std::string> names;
    for (const Json& r : listed.json) names.push_back(r["name"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Atelier", "Bureau", "Cuisine", "Imposteur", "PC Salon",
                                        "PC TV", "Salon GM", "Salon TV", "TV Leurre", "Véranda"}))
        << listed.body;
  }
  EXPECT_TRUE(cave->Requests().empty());
  EXPECT_TRUE(pc.relay->Requests().empty());

  std::string id = std::to_string(track_);
  auto play = [&](const std::string& rid) {
    return Send("POST", "/api/v1/renderers/" + rid + "/play", R"({"trackId":)" + id + "}");
  };
  // The other machine's device whose controls stand where the renderer of
  // this computer has its own, and the Cast announcement that points at
  // this computer's receiver, are refused there.
  auto i = play("dlna-fake-imposteur");
  EXPECT_EQ(i.status, 502) << i.body;
  EXPECT_NE(i.body.find("adresse refusée"), std::string::npos) << i.body;
  auto f = play("cast-badc0ffee0");
  EXPECT_EQ(f.status, 502) << f.body;
  EXPECT_EQ(Code(f), "cast.unreachable") << f.body;
  EXPECT_TRUE(pc.relay->Requests().empty());
  EXPECT_TRUE(pc.tv->Received().empty());

  auto a = play(OwnComputer::kAtelier);
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(pc.atelier->ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  auto v = play(OwnComputer::kVeranda);
  EXPECT_EQ(v.status, 204) << v.body;
  EXPECT_EQ(pc.relay->ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  auto c = play(OwnComputer::kTV);
  EXPECT_EQ(c.status, 204) << c.body;
  EXPECT_EQ(pc.tv->OfType("LOAD").size(), 1u);

  // Both gmediarenders, the server's own and the other machine's, play.
  testutil::RunPastKnownPeerCrash(pc.GMCrash(), [&] {
    auto p = play(OwnComputer::kGM);
    ASSERT_EQ(p.status, 204) << p.body;
    std::string state;
    testutil::WaitUntil([&] {
      auto st = Send("GET", std::string("/api/v1/renderers/") + OwnComputer::kGM + "/status");
      return st.status != 200 || (state = st.json.value("state", "")) == "playing";
    });
    EXPECT_EQ(state, "playing") << pc.Diagnosis();
  });
  testutil::RunPastKnownPeerCrash(lan_->GMediaRenderCrash(), [&] {
    auto p = play(GMID());
    ASSERT_EQ(p.status, 204) << p.body;
    std::string state;
    testutil::WaitUntil([&] { return (state = GMState()) == "PLAYING"; });
    EXPECT_EQ(state, "PLAYING");
  });
  EXPECT_TRUE(cave->Requests().empty());
  (void)core_->Close();
  lan_->server().Run([&] { cave.reset(); });
  lan_->devices().Run([&] {
    trap.reset();
    lure.reset();
    impostor.reset();
    fake_tv.reset();
  });
}

// Devices of other machines, however many answer for themselves, take
// nothing from what is opened to the renderers of the server's own
// computer: after listings among hundreds of their endpoints, each plays.
TEST_F(RenderersLANTest, OtherMachinesDevicesLeaveTheOwnComputersRenderersPlayable) {
  OwnComputer pc(*lan_);
  ASSERT_EQ(pc.Start(), "");
  ASSERT_EQ(Send("PUT", "/api/v1/renderers/hints", pc.Hints().dump()).status, 204);
  std::vector<std::string> ips;
  for (int d = 140; d < 171; ++d) {
    ips.push_back("10.77.0." + std::to_string(d));
    ASSERT_EQ(lan_->lan().AddDeviceAddress(ips.back()), "");
  }
  const std::vector<std::string> own = {"Atelier", "PC Salon", "PC TV", "Véranda"};
  auto listsOwn = [&] {
    auto listed = Send("GET", "/api/v1/renderers?refresh=1");
    EXPECT_EQ(listed.status, 200) << listed.body;
    std::set<std::string> names;
    for (const Json& r : listed.json) names.insert(r["name"].get<std::string>());
    for (const std::string& n : own) EXPECT_TRUE(names.contains(n)) << n << ": " << listed.body;
  };
  listsOwn();
  // Each listing among the endpoints of 31 addresses answering 8 locations
  // each, on ports new to every listing, whose descriptions fail at once so
  // that every one is asked: 496 endpoints in all. They answer one search
  // only, so that the renderers' answers still find room.
  int asked = 0;
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<testing::SSDPFlood> flood;
    lan_->devices().Run([&] {
      flood = std::make_unique<testing::SSDPFlood>(
          testing::SSDPFloodOptions{.ips = ips,
                                    .group_interface = TestLAN::kDeviceIP,
                                    .locations = 8,
                                    .ports = 8,
                                    .close_at_once = true,
                                    .once = true});
    });
    ASSERT_TRUE(flood->ok());
    SCOPED_TRACE("listing among a flood, round " + std::to_string(round));
    listsOwn();
    asked += flood->Connections();
    lan_->devices().Run([&] { flood.reset(); });
  }
  EXPECT_GT(asked, int(httpclient::Guard::kMaxDevices));

  std::string id = std::to_string(track_);
  auto play = [&](const std::string& rid) {
    return Send("POST", "/api/v1/renderers/" + rid + "/play", R"({"trackId":)" + id + "}");
  };
  for (const char* rid : {OwnComputer::kAtelier, OwnComputer::kVeranda, OwnComputer::kTV}) {
    auto p = play(rid);
    EXPECT_EQ(p.status, 204) << rid << ": " << p.body;
  }
  testutil::RunPastKnownPeerCrash(pc.GMCrash(), [&] {
    auto p = play(OwnComputer::kGM);
    EXPECT_EQ(p.status, 204) << p.body;
  });
  (void)core_->Close();
}

TEST_F(RenderersLANTest, Errors) {
  auto nope = Send("POST", "/api/v1/renderers/dlna-nope/play", R"({"trackId":1})");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.json["error"], "appareil introuvable sur le réseau : relance la recherche");
  auto missing = Send("POST", "/api/v1/renderers/dlna-fake-bureau/play", R"({"trackId":999})");
  EXPECT_EQ(missing.status, 404);
  std::string big = R"({"trackId":1,"pad":")" + std::string(5 << 20, 'a') + "\"}";
  EXPECT_EQ(Send("POST", "/api/v1/renderers/dlna-fake-bureau/play", big).status, 400);

  // A server whose namespace has only loopback.
  testutil::NetNs lonely("renderers-none");
  ASSERT_TRUE(lonely.ok()) << lonely.error();
  testing::Answer a;
  lonely.Run([&] { a = Call("GET", "/api/v1/renderers?refresh=1"); });
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Code(a), "lan.none");
}

}  // namespace
}  // namespace sumbra
