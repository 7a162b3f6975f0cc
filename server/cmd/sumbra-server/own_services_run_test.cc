// The program on a computer that also serves a station (icecast2, fed by
// ffmpeg, on 10.77.0.2:8000) and a podcast host (10.77.0.3:8081), opened to
// it by SUMBRA_LOCAL_SERVICES, and another service on 10.77.0.3:8082 that
// nobody opened. A member tunes, hears and subscribes where the
// administrator allowed it; everything else of the computer stays refused
// and is never contacted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>

#include "core/base/json.h"
#include "tests/support/icecast.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_host.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::server {
namespace {

using namespace std::chrono_literals;
using testutil::ShellQuote;

class OwnServicesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::CanMakeNetNs() || !testutil::HaveTool("icecast2") ||
        !testutil::HaveTool("ffmpeg") || !testutil::HaveTool("ffprobe") ||
        !testutil::HaveTool("curl")) {
      GTEST_SKIP() << "needs root, iproute2, icecast2, ffmpeg and curl";
    }
    // One computer: the program, the station and the hosts share its
    // addresses.
    ns_ = std::make_unique<testutil::NetNs>("own-services");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    for (const char* ip : {"10.77.0.2", "10.77.0.3"}) {
      ASSERT_EQ(ns_->Exec(std::string("ip addr add ") + ip + "/32 dev lo").exit_code, 0);
    }
    ASSERT_EQ(testutil::StartIcecast(*ns_, dir_), "");
    feeds_ = std::make_unique<testutil::ScriptedHost>(*ns_, "10.77.0.3", 8081);
    closed_ = std::make_unique<testutil::ScriptedHost>(*ns_, "10.77.0.3", 8082);
    ASSERT_TRUE(feeds_->ok() && closed_->ok());

    std::string bin = testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server";
    auto started = testutil::RunCommand(
        ns_->Prefix() +
        "env SUMBRA_BONJOUR=off SUMBRA_LOCAL_SERVICES=10.77.0.2:8000,10.77.0.3:8081 " +
        ShellQuote(bin) + " -addr 127.0.0.1:7744 -data " + ShellQuote(dir_ / "data") + " >" +
        ShellQuote(dir_ / "server.log") + " 2>&1 & echo $!");
    pid_ = std::atoi(started.out.c_str());
    ASSERT_GT(pid_, 0);
    // The sanitized program on a loaded machine may start slowly.
    testutil::WaitUntil(
        [&] { return Curl("", "-o /dev/null -w '%{http_code}'", "/api/v1/health") == "200"; }, 90s);
    admin_ = Post("", "/api/v1/auth/setup",
                  {{"name", "admin"}, {"password", "password1"}, {"device", "test"}})
                 .value("token", "");
    ASSERT_NE(admin_, "") << testutil::ReadText(dir_ / "server.log");
    int status = 0;
    Post(admin_, "/api/v1/users", {{"name", "kid"}, {"password", "password2"}, {"admin", false}},
         &status);
    ASSERT_EQ(status, 201) << testutil::ReadText(dir_ / "server.log");
    member_ = Post("", "/api/v1/auth/login", {{"name", "kid"}, {"password", "password2"}})
                  .value("token", "");
    ASSERT_NE(member_, "");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cout << "the program's log:\n" << testutil::ReadText(dir_ / "server.log");
      if (testutil::Exists(dir_ / "icecast.xml")) std::cout << testutil::IcecastDiagnosis(dir_);
    }
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // curl inside the computer's namespace against the program; its output.
  std::string Curl(const std::string& token, const std::string& args, const std::string& path) {
    std::string auth =
        token.empty() ? "" : "-H " + ShellQuote("Authorization: Bearer " + token) + " ";
    return ns_
        ->Exec("curl -s -m 30 " + auth + args + " " + ShellQuote("http://127.0.0.1:7744" + path))
        .out;
  }
  Json Post(const std::string& token, const std::string& path, const Json& body,
            int* status = nullptr) {
    std::string out = Curl(
        token,
        "-w '\\n%{http_code}' -H 'Content-Type: application/json' -d " + ShellQuote(body.dump()),
        path);
    size_t nl = out.rfind('\n');
    if (status != nullptr) *status = std::atoi(out.c_str() + nl + 1);
    auto j = ParseJSON(out.substr(0, nl));
    return j ? *j : Json();
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::NetNs> ns_;
  std::unique_ptr<testutil::ScriptedHost> feeds_;
  std::unique_ptr<testutil::ScriptedHost> closed_;
  std::string admin_;
  std::string member_;
  int pid_ = -1;
};

TEST_F(OwnServicesProgramTest, OpenedServicesOnlyAndNoOtherPort) {
  // The station of the same computer, tuned and heard by a member.
  int status = 0;
  Json tuned = Post(member_, "/api/v1/radio/tune", {{"url", "http://10.77.0.2:8000/s1"}}, &status);
  ASSERT_EQ(status, 200) << tuned.dump();
  std::string heard = dir_ / "heard.mp3";
  Curl(member_, "-m 3 -o " + ShellQuote(heard), tuned.value("stream", ""));
  EXPECT_EQ(testutil::RunCommand("ffprobe -v error -show_entries format=format_name -of csv=p=0 " +
                                 ShellQuote(heard))
                .out,
            "mp3\n");

  // A feed of the same computer, subscribed by the member.
  feeds_->HTTP("/feed.xml", 200, "Content-Type: application/rss+xml\r\n",
               "<rss version=\"2.0\"><channel><title>Chez nous</title>"
               "<item><title>Un</title><guid>un</guid>"
               "<enclosure url=\"http://10.77.0.3:8081/un.mp3\" type=\"audio/mpeg\" length=\"9\"/>"
               "</item></channel></rss>");
  Json sub =
      Post(member_, "/api/v1/podcasts", {{"feedUrl", "http://10.77.0.3:8081/feed.xml"}}, &status);
  EXPECT_EQ(status, 200) << sub.dump();
  EXPECT_EQ(sub.value("title", ""), "Chez nous") << sub.dump();

  // Another port of the computer, and loopback at the opened port: refused
  // for the member, before any connection.
  closed_->HTTP("/s", 200, "Content-Type: audio/mpeg\r\n", "music");
  closed_->HTTP("/feed.xml", 200, "Content-Type: application/rss+xml\r\n", "<rss/>");
  for (const char* url : {"http://10.77.0.3:8082/s", "http://10.77.0.2:8001/s1",
                          "http://127.0.0.1:8000/s1", "http://[::1]:8000/s1"}) {
    Json refused = Post(member_, "/api/v1/radio/tune", {{"url", url}}, &status);
    EXPECT_EQ(status, 502) << url;
    EXPECT_NE(refused.value("error", "").find("adresse refusée"), std::string::npos)
        << url << ": " << refused.dump();
  }
  for (const char* url : {"http://10.77.0.3:8082/feed.xml", "http://127.0.0.1:8081/feed.xml"}) {
    Json refused = Post(member_, "/api/v1/podcasts", {{"feedUrl", url}}, &status);
    EXPECT_EQ(status, 502) << url;
    EXPECT_NE(refused.value("error", "").find("adresse refusée"), std::string::npos)
        << url << ": " << refused.dump();
  }
  EXPECT_EQ(closed_->Total(), 0);
}

}  // namespace
}  // namespace sumbra::server
