// Discovery and control on a test LAN of two network namespaces: a real
// renderer (gmediarender, playing into a null sink) and scripted fakes on the
// device side, the test program sumbra-renderer on the server side. Skips
// without root or without gmediarender.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/server.h"
#include "tests/fakes/ssdp_flood.h"
#include "tests/fakes/upnp_renderer.h"
#include "tests/support/gmediarender.h"
#include "tests/support/netns.h"
#include "tests/support/peer_crash.h"
#include "tests/support/testutil.h"
#include "tests/support/tone.h"
#include "tests/support/wait.h"

namespace sumbra::upnp {
namespace {

using testing::DescriptionShape;
using testing::FakeRenderer;
using testutil::TestLAN;
using testutil::Tone;

constexpr int kGMPort = 49494;
// The tests below spell out the part after "uuid:" by hand, as the expected sonosId and in the
// x-rincon: URI, so a change here has to be made there too.
constexpr char kCuisineUDN[] = "uuid:RINCON_000E58A0123401400";

// The server side's media: /a.wav and /b.wav, with the paths fetched.
class MediaServer {
 public:
  MediaServer() : a_(Tone(5)), b_(Tone(5)) {
    // Port 0 lets the system pick a free port, which URL() reads back through Addr(). The handler
    // may use mu_ and fetched_ although they are declared after server_: members are built before
    // the constructor's body runs.
    server_ = std::make_unique<http::Server>(http::ServerOptions{
        .addr = std::string(TestLAN::kServerIP) + ":0",
        .handler = [this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lock(mu_);
            fetched_.push_back(r.path);
          }
          const std::string* body = r.path == "/a.wav" ? &a_ : r.path == "/b.wav" ? &b_ : nullptr;
          if (body == nullptr) {
            w.WriteHeader(404);
            return;
          }
          // A renderer seeks in a file by asking for a range from an offset.
          size_t from = 0;
          // Only the start of the range is read, and the reply runs to the end of the file:
          // "bytes=1000-" gives from = 1000, since strtoull stops at the dash. A start beyond the
          // end is cut to body->size(), where substr still returns an empty view instead of
          // throwing.
          std::string range(r.header.Get("Range"));
          if (range.starts_with("bytes=")) {
            from = std::min<size_t>(std::strtoull(range.c_str() + 6, nullptr, 10), body->size());
          }
          w.Header().Set("Content-Type", "audio/wav");
          w.Header().Set("Accept-Ranges", "bytes");
          w.Header().Set("Content-Length", std::to_string(body->size() - from));
          if (!range.empty()) {
            w.Header().Set("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(body->size() - 1) + "/" +
                                                std::to_string(body->size()));
          }
          w.WriteHeader(range.empty() ? 200 : 206);
          if (r.method != "HEAD") (void)w.WriteString(std::string_view(*body).substr(from));
        }});
    // Serve occupies its own thread until Close. If Listen fails no thread is started, which is
    // why the destructor asks joinable() first.
    if (server_->Listen()) thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~MediaServer() {
    // Close lets Serve return, without which the join would not end. The join must finish here,
    // before the members are destroyed: the handler uses mu_ and fetched_, and they go before
    // thread_ and server_.
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://" + server_->Addr() + path; }
  bool Fetched(const std::string& path) const {
    std::lock_guard lock(mu_);
    return std::find(fetched_.begin(), fetched_.end(), path) != fetched_.end();
  }

 private:
  std::string a_, b_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> fetched_;
};

// One LAN, one gmediarender and one set of fakes serve the whole suite, held in static members.
// SetUpTestSuite leaves its outcome in skip_ or fail_, and SetUp turns that into a skip or a
// failure for each test. What one test leaves on a fake is still there for the next, so a test
// that reads actions by index calls Forget first.
class RendererLANTest : public ::testing::Test {
 protected:
  // An early return leaves the later pointers null. SetUp then skips each test before its body can
  // use them, and TearDownTestSuite may still run, as deleting null does nothing.
  static void SetUpTestSuite() {
    if (!testutil::CanMakeNetNs()) {
      skip_ = "needs root and iproute2";
      return;
    }
    if (!testutil::HaveTool("gmediarender")) {
      skip_ = "gmediarender is not installed (scripts/install-deps.sh test)";
      return;
    }
    lan_ = new TestLAN();
    if (!lan_->ok()) {
      skip_ = "test LAN: " + lan_->error();
      return;
    }
    home_ = new testutil::TempDir();
    // A socket belongs to the network namespace it was opened in, so the fakes have to be
    // constructed inside Run. Once made, they can be questioned from the tests directly.
    lan_->devices().Run([] {
      auto fake = [](testing::FakeRendererOptions o) {
        o.addr = std::string(TestLAN::kDeviceIP) + ":0";
        o.ssdp_group_interface = TestLAN::kDeviceIP;
        return new FakeRenderer(std::move(o));
      };
      bureau_ = fake({.name = "Bureau", .udn = "uuid:fake-bureau", .ssdp = true});
      cuisine_ = fake({.name = "Cuisine",
                       .udn = kCuisineUDN,
                       .room = "Cuisine",
                       .shape = DescriptionShape::kSonos,
                       .ssdp = true});
      // Without .ssdp this one is known only by its Location(), and Search checks that it is not
      // found. Its url_base has a fixed port while its own is picked by the system, so Describe
      // can see which of the two the control URLs were built from.
      relatif_ = fake({.name = "Relatif",
                       .udn = "uuid:fake-relatif",
                       .shape = DescriptionShape::kURLBase,
                       .url_base = "http://10.77.0.3:1400/"});
      piege_ = fake({.name = "Piege",
                     .udn = "uuid:fake-piege",
                     .ssdp = true,
                     .ssdp_location = "https://10.77.0.2:1443/description.xml"});
      missing_ = fake({.name = "Absent", .description_status = 404});
    });
    lan_->server().Run([] { media_ = new MediaServer(); });
    gm_ = new testutil::GMediaRender(*home_, {.uuid = "0b7c1d2e-5f3a-4c1b-9e0d-1234567890ab",
                                              .ip = TestLAN::kDeviceIP,
                                              .port = kGMPort});
    // The result is kept, not asserted here: an empty text means gmediarender runs, and SetUp
    // fails each test with any other.
    fail_ = gm_->Start(lan_->devices(), lan_->server());
  }

  // The fakes and the media server go while the LAN still exists; home_ goes last because gm_ was
  // built on it.
  static void TearDownTestSuite() {
    delete bureau_;
    delete cuisine_;
    delete relatif_;
    delete piege_;
    delete missing_;
    delete media_;
    delete lan_;  // kills gmediarender with its namespace
    delete gm_;
    delete home_;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // Installed but not started is a failure, with gmediarender's own account.
    ASSERT_TRUE(fail_.empty()) << fail_;
  }
  void TearDown() override {
    if (HasFailure() && gm_ != nullptr) std::cout << gm_->Diagnosis();
  }

  static std::string GMLocation() { return gm_->Location(); }
  static testutil::PeerCrash GMCrash() {
    return {.known = [] { return gm_->KnownAbort(); },
            .gone = [] { return gm_->Gone(); },
            .restart = [] { return gm_->Restart(); }};
  }

  static std::string Tool() {
    return testutil::BuildDir() + "/tools/sumbra-renderer/sumbra-renderer";
  }

  // Runs the test program in the server's namespace.
  static testutil::CommandResult RunTool(const std::string& args, const std::string& input = "") {
    std::string cmd = lan_->server().Prefix() + Tool() + " " + args;
    // The operations reach the program's standard input through a file, by the shell's "<". Each
    // call with input overwrites the same file, so two such calls must not overlap.
    if (!input.empty()) {
      std::string path = *home_ / "ops.jsonl";
      testutil::WriteText(path, input);
      cmd += " <" + path;
    }
    return testutil::RunCommand(cmd);
  }

  // A line that is not JSON is kept as a string instead of being dropped, so the index of each
  // later reply still matches its operation and a failing assertion can print the text.
  static std::vector<Json> Lines(const std::string& out) {
    std::vector<Json> v;
    for (const std::string& line : Split(out, "\n")) {
      if (line.empty()) continue;
      auto j = ParseJSON(line);
      v.push_back(j ? *j : Json("unreadable: " + line));
    }
    return v;
  }

  static inline std::string skip_;
  static inline std::string fail_;
  static inline TestLAN* lan_ = nullptr;
  static inline testutil::TempDir* home_ = nullptr;
  static inline testutil::GMediaRender* gm_ = nullptr;
  static inline FakeRenderer* bureau_ = nullptr;
  static inline FakeRenderer* cuisine_ = nullptr;
  static inline FakeRenderer* relatif_ = nullptr;
  static inline FakeRenderer* piege_ = nullptr;
  static inline FakeRenderer* missing_ = nullptr;
  static inline MediaServer* media_ = nullptr;
};

TEST_F(RendererLANTest, Search) {
  auto r = RunTool("search -wait 2.5");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> found;
  for (const std::string& l : Split(r.out, "\n")) {
    if (!l.empty()) found.push_back(l);
  }
  // A device can answer both searches and their resends, yet its location must be printed once: 0
  // is a device missed, 2 a repeat let through.
  for (const std::string& want : {GMLocation(), bureau_->Location(), cuisine_->Location()}) {
    EXPECT_EQ(std::count(found.begin(), found.end(), want), 1) << want << " in\n" << r.out;
  }
  for (const std::string& l : found) EXPECT_TRUE(l.starts_with("http://")) << l;
  EXPECT_EQ(std::count(found.begin(), found.end(), relatif_->Location()), 0);
  // Both datagrams, byte for byte, resent every 500 ms.
  const std::string av =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
      "2\r\nST: urn:schemas-upnp-org:service:AVTransport:1\r\n\r\n";
  const std::string mr =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
      "2\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
  // A window of 2.5 s with a send every 500 ms has room for about five of each datagram; asking
  // for three leaves a margin.
  auto seen = bureau_->Datagrams();
  EXPECT_GE(std::count(seen.begin(), seen.end(), av), 3);
  EXPECT_GE(std::count(seen.begin(), seen.end(), mr), 3);
  // The renderer's own announcements reach the fakes too; every search is ours.
  for (const std::string& d : seen) {
    if (d.starts_with("M-SEARCH")) {
      EXPECT_TRUE(d == av || d == mr) << d;
    }
  }
}

// Devices that answer every search with thousands of locations: each keeps
// its first few, the window as a whole a bounded number, and the renderers
// that answer meanwhile are found all the same.
TEST_F(RendererLANTest, FloodingDevicesAreBounded) {
  // The cases meet different limits. One device with 5000 locations tries the limit of 8 per
  // device. Forty devices could keep 8 each, 320 together, so there the limit of 256 for the whole
  // window has to cut in.
  struct Case {
    int devices;
    int locations;
    bool renderersFound;  // many devices at once may fill the window first
  } cases[] = {{1, 5000, true}, {40, 50, false}};
  int next = 100;
  for (const Case& c : cases) {
    std::vector<std::string> ips;
    for (int d = 0; d < c.devices; ++d) {
      ips.push_back("10.77.0." + std::to_string(next++));
      ASSERT_EQ(lan_->AddDeviceAddress(ips.back()), "");
    }
    std::unique_ptr<testing::SSDPFlood> flood;
    lan_->devices().Run([&] {
      flood = std::make_unique<testing::SSDPFlood>(testing::SSDPFloodOptions{
          .ips = ips, .group_interface = TestLAN::kDeviceIP, .locations = c.locations});
    });
    ASSERT_TRUE(flood->ok());
    auto r = RunTool("search -wait 2.5");
    // The flood is destroyed in the namespace it was made in, and before the next ASSERT: a failed
    // one returns at once, and flood would then be destroyed outside Run.
    lan_->devices().Run([&] { flood.reset(); });
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> found;
    for (const std::string& l : Split(r.out, "\n")) {
      if (!l.empty()) found.push_back(l);
    }
    EXPECT_LE(found.size(), 256u) << c.devices;
    for (const std::string& ip : ips) {
      auto from = std::count_if(found.begin(), found.end(), [&](const std::string& l) {
        return l.starts_with("http://" + ip + ":");
      });
      EXPECT_LE(from, 8) << ip;
    }
    if (!c.renderersFound) continue;
    // The three renderers alone cannot reach 8, so at least five lines come from the flooding
    // device and show that it was heard.
    EXPECT_GE(found.size(), 8u);
    for (const std::string& want : {GMLocation(), bureau_->Location(), cuisine_->Location()}) {
      EXPECT_EQ(std::count(found.begin(), found.end(), want), 1) << want;
    }
  }
}

TEST_F(RendererLANTest, Describe) {
  auto r = RunTool("describe " + cuisine_->Location());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  Json j = Lines(r.out).at(0);
  EXPECT_EQ(j["name"], "Cuisine");
  EXPECT_EQ(j["model"], "Fake One");
  EXPECT_EQ(j["manufacturer"], "Renderer Maker");
  EXPECT_EQ(j["udn"], kCuisineUDN);
  EXPECT_EQ(j["transport"], cuisine_->Base() + "/MediaRenderer/AVTransport/Control");
  EXPECT_EQ(j["rendering"], cuisine_->Base() + "/MediaRenderer/RenderingControl/Control");
  EXPECT_EQ(j["groupRendering"], cuisine_->Base() + "/MediaRenderer/GroupRenderingControl/Control");
  EXPECT_EQ(j["sonos"], true);
  EXPECT_EQ(j["sonosId"], "RINCON_000E58A0123401400");

  r = RunTool("describe " + relatif_->Location());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  j = Lines(r.out).at(0);
  // Built from the description's URLBase, not from the address the description was fetched from.
  EXPECT_EQ(j["transport"], "http://10.77.0.3:1400/AVTransport/control");
  EXPECT_EQ(j["groupRendering"], "");

  r = RunTool("describe " + missing_->Location());
  EXPECT_EQ(r.exit_code, 1);
  j = Lines(r.out).at(0);
  EXPECT_EQ(j["error"], "description : HTTP 404");
  EXPECT_EQ(j["errorMsg"]["code"], "upnp.descriptionStatus");

  r = RunTool("describe " + GMLocation());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  j = Lines(r.out).at(0);
  EXPECT_EQ(j["name"], "Salon GM");
  EXPECT_NE(j["transport"], "");
  EXPECT_NE(j["rendering"], "");
  EXPECT_EQ(j["sonos"], false);
}

TEST_F(RendererLANTest, PlaysOnGMediaRender) {
  // The body may run a second time after a restart, so the operations and replies are locals built
  // afresh inside it.
  testutil::RunPastKnownPeerCrash(GMCrash(), [&] {
    Json a = {{"url", media_->URL("/a.wav")},
              {"mime", "audio/wav"},
              {"title", "Tone A"},
              {"artist", "Test"},
              {"duration", 5}};
    Json b = {{"url", media_->URL("/b.wav")},
              {"mime", "audio/wav"},
              {"title", "Tone B"},
              {"duration", 5}};
    std::string ops;
    // The order matters at the end: the tone lasts 5 s and the seek puts it at 3, so next has to
    // arrive within about two seconds, before the first file ends.
    for (const Json& op : {
             // gmediarender says PLAYING before its pipeline has the media: the
             // next command waits until it really plays (the position moves).
             Json{{"op", "load"}, {"media", a}, {"start", 0}},
             Json{{"op", "await"}, {"state", "PLAYING"}, {"minPosition", 0.5}},
             Json{{"op", "pause"}},
             Json{{"op", "await"}, {"state", "PAUSED_PLAYBACK"}},
             Json{{"op", "play"}},
             Json{{"op", "await"}, {"state", "PLAYING"}},
             Json{{"op", "seek"}, {"position", 3}},
             Json{{"op", "await"}, {"minPosition", 3}},
             Json{{"op", "setVolume"}, {"level", 37}},
             Json{{"op", "volume"}},
             Json{{"op", "setVolume"}, {"level", 150}},
             Json{{"op", "volume"}},
             Json{{"op", "next"}, {"media", b}},
             Json{{"op", "await"}, {"trackURI", media_->URL("/b.wav")}, {"state", "PLAYING"}},
         }) {
      ops += DumpJSON(op) + "\n";
    }
    auto r = RunTool("upnp " + GMLocation(), ops);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto out = Lines(r.out);
    // One reply line for each of the 14 operations, so out[n] answers the nth, counted from 0.
    ASSERT_EQ(out.size(), 14u) << r.out;
    SCOPED_TRACE(r.out);
    EXPECT_EQ(out[0], (Json{{"seek", false}}));
    EXPECT_EQ(out[1]["state"], "PLAYING") << out[1];
    EXPECT_EQ(out[1]["trackURI"], media_->URL("/a.wav"));
    EXPECT_TRUE(media_->Fetched("/a.wav"));
    EXPECT_EQ(out[3]["state"], "PAUSED_PLAYBACK") << out[3];
    EXPECT_EQ(out[4], Json::object()) << out[4];
    EXPECT_EQ(out[5]["state"], "PLAYING") << out[5];
    EXPECT_GE(out[7].value("position", 0.0), 3.0) << out[7];
    EXPECT_EQ(out[9], (Json{{"volume", 37}}));
    EXPECT_EQ(out[11], (Json{{"volume", 100}}));
    EXPECT_EQ(out[12], Json::object()) << out[12];
    // The first item ended; the renderer went on to the next by itself.
    EXPECT_EQ(out[13]["trackURI"], media_->URL("/b.wav")) << out[13];
    EXPECT_EQ(out[13]["state"], "PLAYING") << out[13];
    EXPECT_TRUE(media_->Fetched("/b.wav"));
  });
}

TEST_F(RendererLANTest, FakeRenderers) {
  bureau_->Forget();
  Json m = {{"url", media_->URL("/a.wav")}, {"mime", "audio/wav"}, {"title", "Rock & Roll"}};
  auto r = RunTool("upnp " + bureau_->Location(),
                   DumpJSON(Json{{"op", "load"}, {"media", m}, {"start", 0}}) + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Lines(r.out).at(0), (Json{{"seek", false}}));
  EXPECT_EQ(bureau_->ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
  auto set = bureau_->Actions().at(0);
  // The title is escaped twice: the ampersand becomes &amp; inside the DIDL document, and that
  // document is escaped again as the text of a SOAP argument, which makes it &amp;amp;.
  EXPECT_NE(set.body.find("&lt;dc:title&gt;Rock &amp;amp; Roll&lt;/dc:title&gt;"),
            std::string::npos);
  EXPECT_EQ(set.header.Get("Content-Length"), std::to_string(set.body.size()));
  EXPECT_FALSE(set.header.Has("Expect"));

  cuisine_->Forget();
  Json items = Json::array();
  for (int i = 0; i < 40; i++) items.push_back({{"url", media_->URL("/a.wav")}, {"title", "t"}});
  std::string ops = DumpJSON(Json{{"op", "queueAdd"}, {"items", items}, {"at", 0}}) + "\n" +
                    DumpJSON(Json{{"op", "join"}, {"coordinator", cuisine_->Location()}}) + "\n" +
                    DumpJSON(Json{{"op", "repeat"}, {"mode", "ALL"}}) + "\n" +
                    DumpJSON(Json{{"op", "queueInfo"}}) + "\n";
  r = RunTool("upnp " + cuisine_->Location(), ops);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto out = Lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  auto seen = cuisine_->Actions();
  ASSERT_GE(seen.size(), 5u);
  const char* sizes[] = {"16", "16", "8"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].action, "AddMultipleURIsToQueue");
    EXPECT_EQ(seen[i].Arg("NumberOfURIs"), sizes[i]);
  }
  EXPECT_EQ(seen[3].Arg("CurrentURI"), "x-rincon:RINCON_000E58A0123401400");
  EXPECT_NE(seen[3].body.find("<CurrentURIMetaData></CurrentURIMetaData>"), std::string::npos);
  // Modes are matched in lower case; "ALL" is none of them and falls back to NORMAL.
  EXPECT_EQ(seen[4].Arg("NewPlayMode"), "NORMAL");
}

// A test runs once more only past the peer's own known crash; any other
// failure, or the crash a second time, is reported as it came.
struct PeerCrashRun {
  // Static, because the statement given to EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS cannot refer to
  // a test's local variables.
  static inline int attempts = 0;
  static inline int failing = 0;  // how many attempts fail
  static inline bool known = false;
  static void Run() {
    attempts = 0;
    testutil::RunPastKnownPeerCrash({.known = [] { return known ? std::string("abort\n") : ""; },
                                     .restart = [] { return std::string(); }},
                                    [] {
                                      ++attempts;
                                      // Attempt n fails while n is not above failing: with failing
                                      // = 1 the first fails (1 > 1 is false) and the second passes
                                      // (2 > 1).
                                      EXPECT_GT(attempts, failing) << "attempt " << attempts;
                                    });
  }
};

TEST(PeerCrashTest, RunsOnceMoreOnlyPastTheKnownCrash) {
  PeerCrashRun::failing = 1;
  PeerCrashRun::known = true;
  // The failure of attempt 1 must be swallowed: no macro expects one here, so if it were reported
  // it would fail this test.
  PeerCrashRun::Run();
  EXPECT_EQ(PeerCrashRun::attempts, 2);

  PeerCrashRun::known = false;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(PeerCrashRun::Run(), "attempt 1");
  EXPECT_EQ(PeerCrashRun::attempts, 1);

  PeerCrashRun::failing = 2;
  PeerCrashRun::known = true;
  // Both attempts fail, but the macro accepts exactly one failure, which must hold "attempt 2":
  // that of attempt 1 stays hidden.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(PeerCrashRun::Run(), "attempt 2");
  EXPECT_EQ(PeerCrashRun::attempts, 2);

  PeerCrashRun::failing = 0;
  PeerCrashRun::Run();
  EXPECT_EQ(PeerCrashRun::attempts, 1);
}

}  // namespace
}  // namespace sumbra::upnp
