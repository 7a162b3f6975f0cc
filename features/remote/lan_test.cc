#include "features/remote/lan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/http/memory_response.h"
#include "core/netif/sockets.h"
#include "features/accounts/auth_testutil.h"
#include "features/core.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace sumbra {
namespace {

TEST(LanTest, Allowed) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/api/v1/stream/5", true},
      {"/api/v1/hls/5/index.m3u8", true},
      {"/api/v1/radio/stream/abc", true},
      {"/api/v1/podcasts/episodes/12/stream", true},
      {"/api/v1/podcasts/episodes/12/x/stream", false},
      {"/api/v1/podcasts/episodes/stream", false},
      {"/api/v1/tracks/5/artwork", true},
      {"/api/v1/tracks/5", false},
      {"/api/v1/tracks/5/artwork/x", false},
      {"/api/v1/tracks/artwork", false},
      {"/api/v1/libraries", false},
      {"/api/v1/stream", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lanAllowed(c.path), c.ok) << c.path;
}

struct Served {
  http::memoryResponse w;
  std::string reached;  // the path the route table saw, "" when not reached
};

Served Serve(const http::Handler& h, std::string method, std::string path) {
  Served s;
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  h(s.w, r);
  return s;
}

TEST(LanTest, OnlyFilter) {
  std::string reached;
  http::Handler h = lanOnly([&](http::ResponseWriter& w, http::Request& r) {
    reached = r.path;
    w.WriteHeader(200);
  });
  auto run = [&](const char* method, const char* path) {
    reached.clear();
    auto s = Serve(h, method, path);
    s.reached = reached;
    return s;
  };

  auto s = run("OPTIONS", "/api/v1/stream/5");
  EXPECT_EQ(s.w.status, 204);
  EXPECT_TRUE(s.w.body.empty());
  EXPECT_EQ(s.w.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(s.w.header.Get("Access-Control-Expose-Headers"),
            "Content-Length, Content-Range, Accept-Ranges");
  EXPECT_EQ(s.w.header.Get("Access-Control-Allow-Methods"), "GET, HEAD");
  EXPECT_EQ(s.w.header.Get("Access-Control-Allow-Headers"), "Range, Content-Type");
  EXPECT_EQ(s.reached, "");

  s = run("OPTIONS", "/api/v1/libraries");
  EXPECT_EQ(s.w.status, 404);
  EXPECT_FALSE(s.w.header.Has("Access-Control-Allow-Origin"));

  s = run("POST", "/api/v1/stream/5");
  EXPECT_EQ(s.w.status, 405);
  EXPECT_EQ(s.w.BodyText(), "méthode non permise\n");
  EXPECT_EQ(s.reached, "");

  s = run("HEAD", "/api/v1/stream/5");
  EXPECT_EQ(s.reached, "/api/v1/stream/5");
  EXPECT_EQ(s.w.header.Get("transferMode.dlna.org"), "Streaming");
  EXPECT_EQ(s.w.header.Get("contentFeatures.dlna.org"),
            "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");

  s = run("GET", "/api/v1/hls/5/index.m3u8");
  EXPECT_EQ(s.reached, "/api/v1/hls/5/index.m3u8");
  EXPECT_FALSE(s.w.header.Has("transferMode.dlna.org"));
  EXPECT_EQ(s.w.header.Get("Access-Control-Allow-Origin"), "*");

  // Dot segments are resolved before the check, and the clean path is served.
  for (const char* p : {"/api/v1/stream/../libraries", "/api/v1/stream/5/../../libraries",
                        "/api/v1/tracks/5/../../users/artwork"}) {
    s = run("GET", p);
    EXPECT_EQ(s.w.status, 404) << p;
    EXPECT_EQ(s.reached, "") << p;
  }
  s = run("GET", "/api/v1//stream/./5");
  EXPECT_EQ(s.reached, "/api/v1/stream/5");
}

TEST(LanTest, TokenPrefix) {
  std::string token(32, 'a');
  std::string reached;
  http::Handler h =
      lanStripToken(token, [&](http::ResponseWriter& w, http::Request& r) { reached = r.path; });
  struct Case {
    std::string path;
    std::string reached;  // "" for 404
  } cases[] = {
      {"/" + token + "/api/v1/stream/5", "/api/v1/stream/5"},
      {"/api/v1/stream/5", ""},
      {"/" + std::string(32, 'b') + "/api/v1/stream/5", ""},
      {"/" + token.substr(0, 31), ""},
  };
  for (const auto& c : cases) {
    reached.clear();
    auto s = Serve(h, "GET", c.path);
    EXPECT_EQ(reached, c.reached) << c.path;
    if (c.reached.empty()) {
      EXPECT_EQ(s.w.status, 404) << c.path;
    }
  }
}

// In front of the real route table: never another API route.
TEST(LanTest, RouteTableBehindTheFilter) {
  testutil::TempDir dir;
  auto core = testing::Cheap(Core::Open(dir.path(), kModeServer, "", ""));
  ASSERT_TRUE(core) << core.error().Text();
  std::string token(32, 'c');
  http::Handler h = lanStripToken(token, lanOnly((*core)->API()));
  EXPECT_EQ(Serve(h, "GET", "/" + token + "/api/v1/libraries").w.status, 404);
  EXPECT_EQ(Serve(h, "GET", "/" + token + "/api/v1/tracks/5").w.status, 404);
  EXPECT_EQ(Serve(h, "OPTIONS", "/" + token + "/api/v1/stream/5").w.status, 204);
  EXPECT_EQ(Serve(h, "POST", "/" + token + "/api/v1/stream/5").w.status, 405);
  // The stream route itself answers: the track does not exist.
  auto stream = Serve(h, "GET", "/" + token + "/api/v1/stream/5");
  EXPECT_EQ(stream.w.status, 404);
  EXPECT_NE(stream.w.BodyText().find("\"notFound\""), std::string::npos) << stream.w.BodyText();
  (void)(*core)->Close();
}

TEST(LanAddressTest, SavedReadableByOwnerOnly) {
  testutil::TempDir dir;
  std::string path = dir / "lan-address.json";
  testutil::WriteText(path, "{}");
  ::chmod(path.c_str(), 0644);
  lanAddress a{std::string(32, 'f'), 40123};
  ASSERT_TRUE(saveLANAddress(dir.path(), a));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  lanAddress b = loadLANAddress(dir.path());
  EXPECT_EQ(b.token, a.token);
  EXPECT_EQ(b.port, a.port);
}

TEST(LanAddressTest, DamagedFieldsAreIgnored) {
  std::string t32(32, '0'), t31(31, '0');
  struct Case {
    std::string json;
    std::string token;
    uint16_t port;
  } cases[] = {
      {"not json", "", 0},
      {R"({"token":")" + t32 + R"(","port":8080})", t32, 8080},
      {R"({"token":")" + t31 + R"(","port":8080})", "", 8080},
      {R"({"token":")" + t32 + R"(","port":80})", t32, 0},
      {R"({"token":")" + t32 + R"(","port":70000})", t32, 0},
      {R"({"token":")" + t32 + R"(","port":"8080"})", t32, 0},
      {R"({"token":")" + std::string(32, 'A') + R"(","port":1024})", "", 1024},
      {R"({"port":65535})", "", 65535},
      {R"([1,2])", "", 0},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    testutil::WriteText(dir / "lan-address.json", c.json);
    lanAddress a = loadLANAddress(dir.path());
    EXPECT_EQ(a.token, c.token) << c.json;
    EXPECT_EQ(a.port, c.port) << c.json;
  }
  testutil::TempDir empty;
  EXPECT_EQ(loadLANAddress(empty.path()).port, 0);
}

}  // namespace
}  // namespace sumbra

namespace sumbra {
namespace {

// The whole LAN server, inside a namespace whose eth0 (10.99.0.1) leads to a
// second namespace from which curl plays the renderer.
class LanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::CanMakeNetNs() || !testutil::HaveTool("curl")) {
      GTEST_SKIP() << "needs root, iproute2 and curl";
    }
    a_ = std::make_unique<testutil::NetNs>("lan-a");
    b_ = std::make_unique<testutil::NetNs>("lan-b");
    ASSERT_TRUE(a_->ok() && b_->ok()) << a_->error() << b_->error();
    ASSERT_EQ(testutil::LinkVeth(*a_, "eth0", "10.99.0.1/24", *b_, "eth1", "10.99.0.2/24"), "");
  }
  std::unique_ptr<Core> Open() {
    auto c = testing::Cheap(Core::Open(dir_ / "data", kModeServer, "", ""));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  // LANURL called inside the server's namespace.
  Result<std::string> URL(Core& core) {
    Result<std::string> url = Error::Plain("not run");
    a_->Run([&] { url = core.lan().LANURL(); });
    return url;
  }
  // curl from the renderer's side: status line and headers (-i), then body.
  std::string Curl(const std::string& args) {
    return b_->Exec("curl -s -i --max-time 60 " + args).out;
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::NetNs> a_, b_;
};

TEST_F(LanServerTest, ServesOnlyItsRoutesUnderTheToken) {
  auto core = Open();
  ASSERT_TRUE(core);
  auto url = URL(*core);
  ASSERT_TRUE(url) << url.error().Text();
  ASSERT_TRUE(url->starts_with("http://10.99.0.1:")) << *url;
  EXPECT_EQ(*URL(*core), *url);  // one server, one address

  auto out = Curl("-X OPTIONS " + *url + "/api/v1/stream/5");
  EXPECT_NE(out.find("HTTP/1.1 204"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Origin: *"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Methods: GET, HEAD"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Headers: Range, Content-Type"), std::string::npos);
  EXPECT_NE(out.find("Access-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges"),
            std::string::npos);
  out = Curl(*url + "/api/v1/libraries");
  EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos) << out;
  out = Curl("-X POST " + *url + "/api/v1/stream/5");
  EXPECT_NE(out.find("HTTP/1.1 405"), std::string::npos) << out;
  EXPECT_NE(out.find("méthode non permise"), std::string::npos) << out;
  out = Curl("--path-as-is " + *url + "/api/v1/stream/../libraries");
  EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos) << out;
  // Without the token, or with another one.
  std::string base = url->substr(0, url->rfind('/'));
  EXPECT_NE(Curl(base + "/api/v1/stream/5").find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(Curl(base + "/" + std::string(32, '0') + "/api/v1/stream/5").find("HTTP/1.1 404"),
            std::string::npos);

  // A header field longer than the parser holds is answered, and ends only
  // its own connection.
  out = Curl("-H \"X-A: $(head -c 65534 /dev/zero | tr '\\0' a)\" " + *url + "/api/v1/stream/5");
  EXPECT_NE(out.find("HTTP/1.1 431"), std::string::npos) << out.substr(0, 200);
  out = Curl("-X OPTIONS " + *url + "/api/v1/stream/5");
  EXPECT_NE(out.find("HTTP/1.1 204"), std::string::npos) << out;

  // The address is kept readable by the owner only.
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "data/lan-address.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(core->Close());
  out = Curl("-X OPTIONS " + *url + "/api/v1/stream/5");
  EXPECT_EQ(out.find("HTTP/1.1"), std::string::npos) << out;  // stopped with the Core
}

TEST_F(LanServerTest, AddressSurvivesARestart) {
  std::string first;
  {
    auto core = Open();
    ASSERT_TRUE(core);
    auto url = URL(*core);
    ASSERT_TRUE(url) << url.error().Text();
    first = *url;
    ASSERT_TRUE(core->Close());
  }
  {
    auto core = Open();
    ASSERT_TRUE(core);
    auto url = URL(*core);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, first);
    ASSERT_TRUE(core->Close());
  }
  // The port taken meanwhile: a new port, the same token, and it is saved.
  std::string port = first.substr(first.rfind(':') + 1, first.rfind('/') - first.rfind(':') - 1);
  io::UniqueFd blocker;
  a_->Run([&] {
    auto l = netif::ListenPort(netif::Interface{{10, 99, 0, 1}, 0, "eth0"},
                               static_cast<uint16_t>(std::stoi(port)));
    ASSERT_TRUE(l) << l.error().Text();
    blocker = std::move(*l);
  });
  auto core = Open();
  ASSERT_TRUE(core);
  auto url = URL(*core);
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_NE(*url, first);
  EXPECT_EQ(url->substr(url->rfind('/')), first.substr(first.rfind('/')));
  lanAddress saved = loadLANAddress(dir_ / "data");
  EXPECT_EQ(*url, "http://10.99.0.1:" + std::to_string(saved.port) + "/" + saved.token);
  ASSERT_TRUE(core->Close());
}

TEST_F(LanServerTest, NoLocalNetwork) {
  testutil::NetNs lonely("lan-none");
  ASSERT_TRUE(lonely.ok()) << lonely.error();
  auto core = Open();
  ASSERT_TRUE(core);
  Result<std::string> url = Error::Plain("not run");
  lonely.Run([&] { url = core->lan().LANURL(); });
  ASSERT_FALSE(url);
  EXPECT_TRUE(msg::Is(url.error(), "lan.none"));
  EXPECT_EQ(url.error().Text(),
            "aucun réseau local : connecte l'appareil au Wi-Fi ou à l'Ethernet");
  ASSERT_TRUE(core->Close());
}

}  // namespace
}  // namespace sumbra
