// The program itself tuning stations and fetching logos in a network
// namespace of its own, linked to the stations' namespace as two machines of
// a LAN: a real internet-radio server (icecast2, fed by ffmpeg) on
// 10.77.0.2:8000 and a scripted station and logo host on 10.77.0.3:8080.
// What the in-process tests cannot see is checked here: the clients and the
// guard as the program wires them (its own machine refused), names from the
// namespace's hosts file, and the answers on the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <span>
#include <string>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "server/cmd/sumbra-server/namespace_testutil.h"
#include "tests/support/icecast.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_host.h"
#include "tests/support/testutil.h"

namespace sumbra::server {
namespace {

using testutil::ShellQuote;

std::string PNG(size_t size) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  s.resize(size, '\x22');
  return s;
}

std::string KeyOf(std::string_view address) {
  auto digest = Sha256(address);
  return HexEncode(std::span(digest.data(), 12));
}

class RadioProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string skip = StationTestSkip(); !skip.empty()) GTEST_SKIP() << skip;
    ns_ = std::make_unique<testutil::NetNs>("radio-run");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    for (const char* ip : {"10.77.0.2", "10.77.0.3"}) {
      ASSERT_EQ(ns_->Exec(std::string("ip addr add ") + ip + "/32 dev lo").exit_code, 0);
    }
    // The program's machine: the guard refuses its own addresses.
    server_ns_ = std::make_unique<testutil::NetNs>("radio-run-server");
    ASSERT_TRUE(server_ns_->ok()) << server_ns_->error();
    ASSERT_EQ(
        testutil::LinkVeth(*server_ns_, "eth0", "10.77.0.1/24", *ns_, "eth1", "10.77.0.10/24"), "");
    // A name of the program's namespace that leads to loopback.
    hosts_dir_ = "/etc/netns/" + server_ns_->name();
    std::filesystem::create_directories(hosts_dir_);
    testutil::WriteText(hosts_dir_ + "/hosts", "127.0.0.1 localhost loop.test\n");

    host_ = std::make_unique<testutil::ScriptedHost>(*ns_, "10.77.0.3", 8080);
    ASSERT_TRUE(host_->ok());

    testutil::WriteText(dir_ / "token", token_ + "\n");
    ASSERT_TRUE(
        program_.Start(*server_ns_, "", "-local-token-stdin <" + ShellQuote(dir_ / "token")))
        << program_.Log();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cout << "the program's log:\n" << program_.Log();
      if (testutil::Exists(dir_ / "icecast.xml")) std::cout << testutil::IcecastDiagnosis(dir_);
    }
    if (!hosts_dir_.empty()) std::filesystem::remove_all(hosts_dir_);
  }

  // curl inside the program's namespace against the program; its output.
  std::string Curl(const std::string& args, const std::string& path) {
    return program_.Curl(token_, args, path);
  }
  Json Post(const std::string& path, const Json& body, int* status = nullptr) {
    return program_.Post(token_, path, body, status);
  }
  // Status and body of a GET, the body's "error" when it is JSON.
  std::pair<int, std::string> Get(const std::string& path, std::string* error = nullptr) {
    std::string out = Curl("-w '\\n%{http_code}'", path);
    size_t nl = out.rfind('\n');
    std::string body = out.substr(0, nl);
    if (error != nullptr) {
      auto j = ParseJSON(body);
      *error = j && j->is_object() ? j->value("error", "") : "";
    }
    return {std::atoi(out.c_str() + nl + 1), body};
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::NetNs> ns_;  // the stations'
  std::unique_ptr<testutil::NetNs> server_ns_;
  std::string hosts_dir_;
  std::unique_ptr<testutil::ScriptedHost> host_;
  std::string token_ = std::string(40, 'r');
  NamespacedProgram program_{dir_};
};

TEST_F(RadioProgramTest, TuningRelayAndRefusals) {
  ASSERT_EQ(testutil::StartIcecast(*ns_, dir_), "");

  // icecast's stream through the program's relay, headers as they travel.
  int status = 0;
  Json tuned = Post("/api/v1/radio/tune", {{"url", "http://10.77.0.2:8000/s1"}}, &status);
  ASSERT_EQ(status, 200) << tuned.dump();
  std::string id = tuned.value("id", "");
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(tuned.value("stream", ""), "/api/v1/radio/stream/" + id);
  EXPECT_EQ(tuned.value("mime", ""), "audio/mpeg");
  EXPECT_TRUE(tuned.value("device", false));
  std::string relayed = dir_ / "relayed.mp3";
  std::string head = Curl("-m 3 -D - -o " + ShellQuote(relayed), "/api/v1/radio/stream/" + id);
  for (const char* line :
       {"HTTP/1.1 200", "\r\nContent-Type: audio/mpeg\r\n",
        "\r\nCache-Control: no-cache, no-store\r\n", "\r\nAccept-Ranges: none\r\n",
        "\r\nTransfermode.dlna.org: Streaming\r\n",
        "\r\nContentfeatures.dlna.org: "
        "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n",
        "\r\nIcy-Name: Test One\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << " in " << head;
  }
  EXPECT_EQ(ToLowerASCII(head).find("icy-metaint"), std::string::npos) << head;
  EXPECT_EQ(testutil::RunCommand("ffprobe -v error -show_entries format=format_name -of csv=p=0 " +
                                 ShellQuote(relayed))
                .out,
            "mp3\n");
  EXPECT_EQ(testutil::ReadText(relayed).find("StreamTitle"), std::string::npos);
  std::string headOnly = Curl("-I", "/api/v1/radio/stream/" + id);
  EXPECT_TRUE(headOnly.starts_with("HTTP/1.1 200")) << headOnly;
  EXPECT_NE(headOnly.find("\r\nTransfermode.dlna.org: Streaming\r\n"), std::string::npos);

  // An ICY station with metadata, through the program's own stream client.
  std::string audio(8192, 'a');
  std::string block = "StreamTitle='Caf\xe9 - X';";
  block.resize(32, '\0');
  host_->Answer("/icy", "ICY 200 OK\r\nicy-metaint: 8192\r\nContent-Type: audio/mpeg\r\n\r\n" +
                            audio + std::string(1, char(2)) + block + audio);
  Json icy = Post("/api/v1/radio/tune", {{"url", "http://10.77.0.3:8080/icy"}}, &status);
  ASSERT_EQ(status, 200) << icy.dump();
  auto [got, body] = Get(icy.value("stream", ""));
  EXPECT_EQ(got, 200);
  EXPECT_EQ(body, audio + audio);
  std::string error;
  std::string text = Get("/api/v1/radio/tunings/" + icy.value("id", "")).second;
  auto tuning = ParseJSON(text);
  ASSERT_TRUE(tuning && tuning->is_object()) << text;
  EXPECT_EQ(tuning->value("title", ""), "Café - X");

  // A favourite tuned by its id alone.
  host_->HTTP("/fav", 200, "Content-Type: audio/aac\r\n", "x");
  Json fav = Post("/api/v1/radio/favorites",
                  {{"name", "Fav"}, {"url", "http://10.77.0.3:8080/fav"}}, &status);
  ASSERT_EQ(status, 200) << fav.dump();
  Json byID = Post("/api/v1/radio/tune", {{"id", fav.value("id", int64_t{0})}}, &status);
  EXPECT_EQ(status, 200) << byID.dump();
  EXPECT_TRUE(byID["station"].value("favorite", false));
  EXPECT_EQ(byID["station"].value("id", int64_t{0}), fav.value("id", int64_t{-1}));
  std::string favorites = Get("/api/v1/radio/favorites").second;
  auto list = ParseJSON(favorites);
  ASSERT_TRUE(list && list->is_array() && list->size() == 1) << favorites;
  EXPECT_FALSE((*list)[0].value("lastPlayed", "").empty());

  EXPECT_EQ(Get("/api/v1/radio/tunings/0123456789abcdef", &error).first, 404);
  EXPECT_EQ(error, "radio inconnue ou expirée : relance la station");

  // This machine, whatever the address names it by, and a redirect to it.
  host_->HTTP("/to-inside", 302, "Location: http://127.0.0.1:7744/api/v1/health\r\n", "");
  for (const char* url :
       {"http://127.0.0.1:7744/api/v1/health", "http://loop.test:7744/", "http://x.localhost:7744/",
        "http://169.254.169.254/", "http://[::1]:7744/", "http://0.0.0.0:7744/",
        "http://224.0.0.1/", "http://10.77.0.3:8080/to-inside"}) {
    Json refused = Post("/api/v1/radio/tune", {{"url", url}}, &status);
    EXPECT_EQ(status, 502) << url;
    EXPECT_NE(refused.value("error", "").find("adresse refusée"), std::string::npos)
        << url << ": " << refused.dump();
  }
}

TEST_F(RadioProgramTest, Logos) {
  const std::string dir = dir_ / "data/radio-logos";
  const std::string png = PNG(3000);
  host_->HTTP("/logo.png", 200, "Content-Type: image/png\r\n", png);
  std::string error;

  // The blanks around the address are no part of it.
  std::string head = Curl("-D - -o " + ShellQuote(dir_ / "logo"),
                          "/api/v1/radio/logo?url=%20http://10.77.0.3:8080/logo.png%20");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: image/png\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nCache-Control: max-age=2592000\r\n"), std::string::npos) << head;
  EXPECT_EQ(testutil::ReadText(dir_ / "logo"), png);
  EXPECT_EQ(testutil::ReadText(dir + "/" + KeyOf("http://10.77.0.3:8080/logo.png")), png);
  for (const char* q :
       {"url=http://10.77.0.3:8080/logo.png", "url=%20http://10.77.0.3:8080/logo.png"}) {
    EXPECT_EQ(Get(std::string("/api/v1/radio/logo?") + q).first, 200) << q;
  }
  EXPECT_EQ(host_->Count("/logo.png"), 1);

  host_->HTTP("/dead.png", 404, "", "");
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080/dead.png", &error).first, 404);
  EXPECT_EQ(error, "logo illisible : réponse 404");
  EXPECT_TRUE(
      std::filesystem::exists(dir + "/" + KeyOf("http://10.77.0.3:8080/dead.png") + ".none"));
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080/dead.png", &error).first, 404);
  EXPECT_EQ(error, "pas de logo");
  EXPECT_EQ(host_->Count("/dead.png"), 1);

  host_->HTTP("/page", 200, "Content-Type: image/png\r\n", "<html><body>x</body></html>");
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080/page", &error).first, 404);
  EXPECT_EQ(error, "logo illisible : ce n'est pas une image (text/html; charset=utf-8)");
  host_->HTTP("/over.png", 200, "", PNG((size_t(2) << 20) + 1));
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080/over.png", &error).first, 404);
  EXPECT_EQ(error, "logo illisible : image trop grande");
  host_->HTTP("/exact.png", 200, "", PNG(size_t(2) << 20));
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080/exact.png").first, 200);

  // A passing failure, tried again once its marker is 7 hours old.
  host_->HTTP("/busy.png", 503, "", "");
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080/busy.png").first, 404);
  std::string retry = dir + "/" + KeyOf("http://10.77.0.3:8080/busy.png") + ".retry";
  EXPECT_TRUE(std::filesystem::exists(retry));
  host_->HTTP("/busy.png", 200, "", png);
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080/busy.png", &error).first, 404);
  EXPECT_EQ(error, "pas de logo");
  EXPECT_EQ(host_->Count("/busy.png"), 1);
  std::filesystem::last_write_time(retry, std::filesystem::last_write_time(retry) - 7h);
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080/busy.png").first, 200);

  EXPECT_EQ(Get("/api/v1/radio/logo?url=ftp://x", &error).first, 400);
  EXPECT_EQ(error, "adresse de radio invalide : « ftp://x » (http ou https attendu)");
  EXPECT_EQ(Get("/api/v1/radio/logo").first, 400);
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://127.0.0.1:7744/api/v1/health", &error).first, 404);
  EXPECT_NE(error.find("adresse refusée"), std::string::npos) << error;

  // 40 logos of 2 MiB: the folder keeps within 64 MiB, the oldest go first.
  for (int i = 0; i < 40; ++i) {
    std::string path = "/big" + std::to_string(i) + ".png";
    host_->HTTP(path, 200, "", PNG(size_t(2) << 20));
    ASSERT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080" + path).first, 200) << path;
  }
  uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) total += e.file_size();
  EXPECT_LE(total, uintmax_t(64) << 20);
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + KeyOf("http://10.77.0.3:8080/big0.png")));
  EXPECT_EQ(Get("/api/v1/radio/logo?url=http://10.77.0.3:8080/big0.png").first, 200);
  EXPECT_EQ(host_->Count("/big0.png"), 2);
}

}  // namespace
}  // namespace sumbra::server
