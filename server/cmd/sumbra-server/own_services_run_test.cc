// The program on a computer that also serves a station (icecast2, fed by
// ffmpeg, on 10.77.0.2:8000) and a podcast host (10.77.0.3:8081), opened to
// it by SUMBRA_LOCAL_SERVICES, and another service on 10.77.0.3:8082 that
// nobody opened. A member tunes, hears and subscribes where the
// administrator allowed it; everything else of the computer stays refused
// and is never contacted.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "core/base/json.h"
#include "server/cmd/sumbra-server/namespace_testutil.h"
#include "tests/support/icecast.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_host.h"
#include "tests/support/testutil.h"

namespace sumbra::server {
namespace {

using testutil::ShellQuote;

class OwnServicesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string skip = StationTestSkip(); !skip.empty()) GTEST_SKIP() << skip;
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

    // 192.0.2.77 is no address of the computer: its entry opens nothing.
    ASSERT_TRUE(program_.Start(
        *ns_, "SUMBRA_LOCAL_SERVICES=10.77.0.2:8000,192.0.2.77:8000,10.77.0.3:8081", ""))
        << program_.Log();
    admin_ = program_
                 .Post("", "/api/v1/auth/setup",
                       {{"name", "admin"}, {"password", "password1"}, {"device", "test"}})
                 .value("token", "");
    ASSERT_NE(admin_, "") << program_.Log();
    int status = 0;
    program_.Post(admin_, "/api/v1/users",
                  {{"name", "kid"}, {"password", "password2"}, {"admin", false}}, &status);
    ASSERT_EQ(status, 201) << program_.Log();
    member_ = program_.Post("", "/api/v1/auth/login", {{"name", "kid"}, {"password", "password2"}})
                  .value("token", "");
    ASSERT_NE(member_, "");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cout << "the program's log:\n" << program_.Log();
      if (testutil::Exists(dir_ / "icecast.xml")) std::cout << testutil::IcecastDiagnosis(dir_);
    }
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::NetNs> ns_;
  std::unique_ptr<testutil::ScriptedHost> feeds_;
  std::unique_ptr<testutil::ScriptedHost> closed_;
  std::string admin_;
  std::string member_;
  NamespacedProgram program_{dir_};
};

TEST_F(OwnServicesProgramTest, OpenedServicesOnlyAndNoOtherPort) {
  // The start says what the administrator opened, and apart what opens
  // nothing.
  EXPECT_NE(program_.Log().find("level=INFO msg=\"services de cette machine ouverts "
                                "(SUMBRA_LOCAL_SERVICES)\" services=10.77.0.2:8000,10.77.0.3:8081"),
            std::string::npos)
      << program_.Log();
  EXPECT_NE(program_.Log().find("level=WARN msg=\"SUMBRA_LOCAL_SERVICES : aucune adresse de cette "
                                "machine, ces entrées n'ouvrent rien\" services=192.0.2.77:8000"),
            std::string::npos)
      << program_.Log();

  // The station of the same computer, tuned and heard by a member.
  int status = 0;
  Json tuned =
      program_.Post(member_, "/api/v1/radio/tune", {{"url", "http://10.77.0.2:8000/s1"}}, &status);
  ASSERT_EQ(status, 200) << tuned.dump();
  std::string heard = dir_ / "heard.mp3";
  program_.Curl(member_, "-m 3 -o " + ShellQuote(heard), tuned.value("stream", ""));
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
  Json sub = program_.Post(member_, "/api/v1/podcasts",
                           {{"feedUrl", "http://10.77.0.3:8081/feed.xml"}}, &status);
  EXPECT_EQ(status, 200) << sub.dump();
  EXPECT_EQ(sub.value("title", ""), "Chez nous") << sub.dump();

  // Another port of the computer, and loopback at the opened port: refused
  // for the member, before any connection; the refusal of the computer's
  // own service says how it is opened.
  closed_->HTTP("/s", 200, "Content-Type: audio/mpeg\r\n", "music");
  closed_->HTTP("/feed.xml", 200, "Content-Type: application/rss+xml\r\n", "<rss/>");
  const std::string kOpenable =
      " (un service de cette machine : SUMBRA_LOCAL_SERVICES peut l'ouvrir)";
  const std::string kNever = " (cette machine, lien local ou multidiffusion)";
  for (auto [url, why] : {std::pair{"http://10.77.0.3:8082/s", kOpenable},
                          {"http://10.77.0.2:8001/s1", kOpenable},
                          {"http://127.0.0.1:8000/s1", kNever},
                          {"http://[::1]:8000/s1", kNever}}) {
    Json refused = program_.Post(member_, "/api/v1/radio/tune", {{"url", url}}, &status);
    EXPECT_EQ(status, 502) << url;
    std::string error = refused.value("error", "");
    EXPECT_TRUE(error.starts_with("la station ne répond pas : adresse refusée : ")) << error;
    EXPECT_TRUE(error.ends_with(why)) << url << ": " << error;
  }
  for (const char* url : {"http://10.77.0.3:8082/feed.xml", "http://127.0.0.1:8081/feed.xml"}) {
    Json refused = program_.Post(member_, "/api/v1/podcasts", {{"feedUrl", url}}, &status);
    EXPECT_EQ(status, 502) << url;
    EXPECT_NE(refused.value("error", "").find("adresse refusée"), std::string::npos)
        << url << ": " << refused.dump();
  }
  EXPECT_EQ(closed_->Total(), 0);
}

}  // namespace
}  // namespace sumbra::server
