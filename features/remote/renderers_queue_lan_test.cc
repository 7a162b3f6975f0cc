// Queues played on a test LAN: gmediarender ("Salon GM") moving on to the
// handed-over streams by itself, and the scripted "Bureau" whose items last
// 4 s and whose every action is recorded. Skips without root or without
// gmediarender.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base/text.h"
#include "features/api_testutil.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_lan_testutil.h"
#include "tests/fakes/upnp_renderer.h"
#include "tests/support/tone.h"

namespace sumbra {
namespace {

using testing::FakeRenderer;

class QueueLANTest : public testing::RendererLANFixture {
 protected:
  static constexpr int kGMPort = 49497;
  static constexpr char kGMUUID[] = "6d1f0c2e-8a4b-4e5c-9f70-abcdef012345";

  static void SetUpTestSuite() {
    lan_ = new testing::RendererLAN(/*needsGMediaRender=*/true);
    if (!(skip_ = lan_->skip()).empty()) return;
    bureau_ = lan_->Fake({.name = "Bureau",
                          .udn = "uuid:fake-bureau",
                          .ssdp = true,
                          .track_length = std::chrono::seconds(4)});
    fail_ = lan_->StartGMediaRender({.uuid = kGMUUID, .port = kGMPort, .debugLog = true});
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fail_.empty()) << fail_;
    LibraryFixture::SetUp();
    std::string tone = testutil::Tone(4);
    for (auto [name, id] : {std::pair{"A", &a_}, std::pair{"B", &b_}, std::pair{"C", &c_}}) {
      std::string path = dir_ / ("music/" + std::string(name) + ".wav");
      std::ofstream(path, std::ios::binary) << tone;
      *id = Insert({.path = path,
                    .title = name,
                    .format = "wav",
                    .durationMs = 4000,
                    .size = static_cast<int64_t>(tone.size())});
    }
    ASSERT_EQ(Send("GET", "/api/v1/renderers").status, 200);
  }

  std::string Items(std::vector<int64_t> ids) {
    std::string out;
    for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return "[" + out + "]";
  }
  // The queue once `done` holds of it (or once it cannot be read).
  testing::Answer QueueUntil(const std::string& rid, const std::function<bool(const Json&)>& done) {
    testing::Answer a;
    testutil::WaitUntil([&] {
      a = Send("GET", "/api/v1/renderers/" + rid + "/queue");
      return a.status != 200 || done(a.json);
    });
    return a;
  }
  // Bureau's actions that load, hand over or start a stream, with the
  // stream's track id ("Play" alone).
  std::vector<std::string> Loads() {
    std::vector<std::string> out;
    for (const auto& a : bureau_->Actions()) {
      std::string uri = a.action == "SetAVTransportURI"       ? a.Arg("CurrentURI")
                        : a.action == "SetNextAVTransportURI" ? a.Arg("NextURI")
                                                              : "";
      if (a.action == "Play") out.push_back("Play");
      if (uri.empty()) continue;
      std::string id = uri.substr(uri.rfind('/') + 1);
      out.push_back(a.action + " " +
                    (id == std::to_string(a_)   ? "A"
                     : id == std::to_string(b_) ? "B"
                     : id == std::to_string(c_) ? "C"
                                                : id));
    }
    return out;
  }

  static std::string GMID() { return std::string("dlna-") + kGMUUID; }

  static inline FakeRenderer* bureau_ = nullptr;
  int64_t a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(QueueLANTest, GaplessOnGMediaRender) {
  testutil::RunPastKnownPeerCrash(lan_->GMediaRenderCrash(), [&] {
    const std::string base = "/api/v1/renderers/" + GMID();
    auto put = Send("PUT", base + "/queue", R"({"items":)" + Items({a_, b_, c_}) + "}");
    ASSERT_EQ(put.status, 204) << put.body;

    auto got = Send("GET", base + "/queue");
    ASSERT_EQ(got.status, 200) << got.body;
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"rendererId", "name", "items", "index", "shuffle",
                                              "repeat", "version", "ended", "gapless"}));
    EXPECT_EQ(got.json["rendererId"], GMID());
    EXPECT_EQ(got.json["name"], "Salon GM");
    EXPECT_EQ(got.json["items"], Json::parse(Items({a_, b_, c_})));
    EXPECT_EQ(got.json["index"], 0);
    EXPECT_EQ(got.json["repeat"], "off");
    EXPECT_EQ(got.json["gapless"], false);
    EXPECT_EQ(Send("GET", base + "/queue?tracks=1").json["tracks"].size(), 3u);
    EXPECT_FALSE(Send("GET", base + "/queue?tracks=true").json.contains("tracks"));

    // While A plays, B is handed over; gmediarender moves on by itself.
    auto remote = core_->renderers().player().activeRemote(GMID());
    ASSERT_TRUE(remote);
    upnp::Device gm = *(*remote)->dlna;
    std::string next;
    testutil::WaitUntil([&] {
      lan_->server().Run([&] {
        auto info = gm.call(Ctx(), gm.transport, upnp::kAVTransport, "GetMediaInfo", {});
        if (info) next = (*info)["NextURI"];
      });
      return next.ends_with("/api/v1/stream/" + std::to_string(b_));
    });
    EXPECT_TRUE(next.ends_with("/api/v1/stream/" + std::to_string(b_))) << next;

    auto onB = QueueUntil(GMID(), [](const Json& q) { return q["index"] != 0; });
    EXPECT_EQ(onB.json["index"], 1) << onB.body;
    EXPECT_EQ(onB.json["gapless"], true) << onB.body;
    auto status = Send("GET", base + "/status");
    EXPECT_EQ(status.json["trackId"], b_) << status.body;
    EXPECT_EQ(status.json["queueIndex"], 1) << status.body;

    auto ended = QueueUntil(GMID(), [](const Json& q) { return q["ended"] == true; });
    EXPECT_EQ(ended.json["ended"], true) << ended.body;
    EXPECT_EQ(ended.json["index"], 2) << ended.body;
    // Every entry after the first came by the hand-over: the remote of the
    // first load is still the active one.
    auto after = core_->renderers().player().activeRemote(GMID());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->get(), remote->get());
    // gmediarender logs each SetAVTransportURI as "Set uri to", and a next
    // stream it moves on to as "Set next uri to", then "about-to-finish".
    int loads = 0, handed = 0;
    for (const std::string& line : Split(testutil::ReadText(lan_->home() / "gm-debug.log"), "\n")) {
      if (line.find("] Set uri to '") != std::string::npos) ++loads;
      if (line.find("] Set next uri to '") != std::string::npos) ++handed;
    }
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(handed, 2);
    EXPECT_EQ(Send("POST", base + "/stop").status, 204);
  });
}

TEST_F(QueueLANTest, BureauHandOversFaultsAndModes) {
  const std::string base = std::string("/api/v1/renderers/") + kBureau;
  auto play = [&](const std::string& body) {
    bureau_->Forget();
    auto put = Send("PUT", base + "/queue", body);
    EXPECT_EQ(put.status, 204) << put.body;
    return QueueUntil(kBureau, [](const Json& q) { return q["ended"] == true; });
  };

  auto gapless = play(R"({"items":)" + Items({a_, b_, c_}) + "}");
  EXPECT_EQ(gapless.json["index"], 2) << gapless.body;
  EXPECT_EQ(gapless.json["gapless"], true) << gapless.body;
  EXPECT_EQ(Loads(),
            (std::vector<std::string>{"SetAVTransportURI A", "Play", "SetNextAVTransportURI B",
                                      "SetNextAVTransportURI C"}));

  // Refused: no further hand-over, each entry loaded when the one before
  // ends; an entry whose track does not exist is skipped.
  bureau_->Fail("SetNextAVTransportURI", {.code = 714, .description = "Illegal MIME-type"});
  auto loaded = play(R"({"items":)" + Items({a_, b_, 999, c_}) + "}");
  EXPECT_EQ(loaded.json["index"], 3) << loaded.body;
  EXPECT_EQ(loaded.json["gapless"], false) << loaded.body;
  EXPECT_EQ(Loads(), (std::vector<std::string>{"SetAVTransportURI A", "Play",
                                               "SetNextAVTransportURI B", "SetAVTransportURI B",
                                               "Play", "SetAVTransportURI C", "Play"}));
  bureau_->Fail("SetNextAVTransportURI", {.times = 0});

  // Past the end plays the last entry; an unknown repeat is "off".
  bureau_->Forget();
  ASSERT_EQ(Send("PUT", base + "/queue",
                 R"({"items":)" + Items({a_, b_, c_}) + R"(,"index":99,"repeat":"ALL"})")
                .status,
            204);
  EXPECT_EQ(Loads().front(), "SetAVTransportURI C");
  auto last = Send("GET", base + "/queue");
  EXPECT_EQ(last.json["index"], 2);
  EXPECT_EQ(last.json["repeat"], "off");

  auto empty = Send("PUT", base + "/queue", R"({"items":[]})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json["error"], "corps JSON invalide");
  auto list = Send("GET", "/api/v1/renderers/queues");
  ASSERT_EQ(list.json.size(), 1u) << list.body;
  EXPECT_EQ(list.json[0]["rendererId"], kBureau);

  // A single track ends the queue.
  ASSERT_EQ(Send("POST", base + "/play", R"({"trackId":)" + std::to_string(a_) + "}").status, 204);
  auto gone = Send("GET", base + "/queue");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["error"], "rien en lecture sur cet appareil");
  EXPECT_EQ(Send("GET", "/api/v1/renderers/queues").body, "[]\n");
}

TEST_F(QueueLANTest, ForeignStreamStopsTheDriverAndResumePlaysAgain) {
  const std::string base = std::string("/api/v1/renderers/") + kBureau;
  ASSERT_EQ(Send("PUT", base + "/queue", R"({"items":)" + Items({a_, b_, c_}) + "}").status, 204);
  // Another controller plays its own stream on Bureau.
  upnp::Device other;
  lan_->server().Run([&] {
    auto d = upnp::Describe(Ctx(), nullptr, bureau_->Location());
    ASSERT_TRUE(d);
    other = *d;
    ASSERT_TRUE(
        other.call(Ctx(), other.transport, upnp::kAVTransport, "SetAVTransportURI",
                   {"CurrentURI", "http://10.77.0.2:1/other.mp3", "CurrentURIMetaData", ""}));
    ASSERT_TRUE(other.Play(Ctx()));
  });
  // The driver notices at its next tick and stops asking: Bureau hears
  // nothing for a few of its ticks.
  EXPECT_TRUE(
      testutil::WaitForQuiet([&] { return static_cast<int64_t>(bureau_->Actions().size()); },
                             std::chrono::milliseconds(2500)));
  EXPECT_EQ(Send("GET", base + "/status").json["state"], "stopped");

  bureau_->Forget();
  ASSERT_EQ(Send("POST", base + "/resume").status, 204);
  EXPECT_EQ(Loads(), (std::vector<std::string>{"SetAVTransportURI A", "Play"}));
  EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  // Driven again: B is handed over.
  testutil::WaitUntil([&] { return Loads().size() >= 3; });
  EXPECT_EQ(Loads(),
            (std::vector<std::string>{"SetAVTransportURI A", "Play", "SetNextAVTransportURI B"}));
  EXPECT_EQ(Send("POST", base + "/stop").status, 204);
}

}  // namespace
}  // namespace sumbra
