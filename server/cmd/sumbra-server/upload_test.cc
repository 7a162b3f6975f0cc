// Uploads through the program, over loopback, as clients send them: curl,
// a body far larger than memory would want to hold, an announced length
// past the limit, and two uploads of one path at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/base/json.h"
#include "core/http/client_testutil.h"
#include "server/cmd/sumbra-server/serving_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::RawConn;
using testing::ServingProgramTest;

constexpr size_t kChunk = 1 << 20;

// The bytes of chunk `i` of a generated body: one fixed block of noise with
// the chunk's number in its first bytes, so that a lost or repeated chunk
// shows.
const std::vector<char>& Block() {
  static const std::vector<char> block = [] {
    std::vector<char> b(kChunk);
    uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return b;
  }();
  return block;
}
std::string Chunk(int64_t i, size_t size = kChunk) {
  std::string c(Block().data(), size);
  std::memcpy(c.data(), &i, std::min(sizeof i, size));
  return c;
}

// Whether a file holds exactly `chunks` generated chunks.
bool HoldsChunks(const std::string& path, int64_t chunks) {
  std::ifstream in(path, std::ios::binary);
  std::string buf(kChunk, '\0');
  for (int64_t i = 0; i < chunks; ++i) {
    if (!in.read(buf.data(), kChunk) || buf != Chunk(i)) return false;
  }
  return in.peek() == std::char_traits<char>::eof();
}

// The peak resident memory of a process so far, in bytes.
int64_t PeakRSS(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

class UploadProgramTest : public ServingProgramTest {
 protected:
  void SetUp() override {
    ServingProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    music_ = dir_ / "music";
    fs::create_directories(music_);
    std::string out = Curl(Auth() + " -d " + testutil::ShellQuote(Json({{"path", music_}}).dump()),
                           "/api/v1/libraries");
    auto body = ParseJSON(out.substr(out.find("\r\n\r\n") + 4));
    ASSERT_TRUE(body && body->contains("id")) << out;
    lib_ = (*body)["id"];
  }
  std::string Auth() { return "-H " + testutil::ShellQuote("Authorization: Bearer " + token_); }
  std::string Target(const std::string& query) {
    return "/api/v1/libraries/" + std::to_string(lib_) + "/import?" + query;
  }
  // The request head of an upload of `length` bytes.
  std::string Head(const std::string& query, int64_t length) {
    return "PUT " + Target(query) + " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  // The final answer, after an interim "100 Continue" (curl asks for one).
  static std::string Final(const std::string& answer) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return answer.starts_with(kContinue) ? answer.substr(kContinue.size()) : answer;
  }
  static std::string Status(const std::string& answer) { return Final(answer).substr(0, 12); }
  static Json Body(const std::string& full) {
    std::string answer = Final(full);
    size_t at = answer.find("\r\n\r\n");
    if (at == std::string::npos) return Json();
    auto j = ParseJSON(answer.substr(at + 4));
    return j ? *j : Json();
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(music_)) {
      if (e.is_regular_file()) out.insert(e.path().string().substr(music_.size() + 1));
    }
    return out;
  }

  std::string music_;
  int64_t lib_ = 0;
};

TEST_F(UploadProgramTest, CurlUpload) {
  std::string flac = testutil::FixtureDir("importfiles") + "/cais.flac";
  std::string out = Curl(Auth() + " -T " + testutil::ShellQuote(flac),
                         Target("path=Mar%20Aberto/01%20Cais.flac"));
  ASSERT_EQ(Status(out), "HTTP/1.1 201") << out;
  std::string landed = music_ + "/Importés/Mar Aberto/01 Cais.flac";
  EXPECT_EQ(Body(out), Json({{"path", landed}, {"arranged", false}}));
  EXPECT_EQ(testutil::ReadText(landed), testutil::ReadText(flac));

  out = Curl(Auth() + " -T " + testutil::ShellQuote(flac),
             Target("path=Mar%20Aberto/01%20Cais.flac&arrange=1&artist=Vento%20Sul&album=Mar%"
                    "20Aberto&year=1972"));
  ASSERT_EQ(Status(out), "HTTP/1.1 201") << out;
  Json j = Body(out);
  EXPECT_EQ(j["path"], music_ + "/Vento Sul/Mar Aberto (1972)/01 - Cais.flac");
  EXPECT_EQ(j["arranged"], true);
  EXPECT_TRUE(j.contains("trackId"));

  for (const char* refused : {"path=../b.mp3", "path=setup.exe"}) {
    out = Curl(Auth() + " -T " + testutil::ShellQuote(flac), Target(refused));
    EXPECT_EQ(Status(out), "HTTP/1.1 400") << out;
  }
  EXPECT_EQ(Body(Curl(Auth() + " -T " + testutil::ShellQuote(flac), Target("path=../b.mp3")))
                .value("error", ""),
            "fichier refusé : ../b.mp3");
  EXPECT_EQ(Status(Curl(Auth() + " -T " + testutil::ShellQuote(flac),
                        "/api/v1/libraries/999/import?path=a.flac")),
            "HTTP/1.1 404");
  EXPECT_EQ(Status(Curl(Auth() + " -T " + testutil::ShellQuote(flac),
                        "/api/v1/libraries/abc/import?path=a.flac")),
            "HTTP/1.1 400");
}

TEST_F(UploadProgramTest, LargeUploadKeepsMemoryFlat) {
  // 256 MiB sent from memory, eight times what the server's peak resident
  // memory may grow by: a server that held the body, or any share of it above
  // an eighth, would pass that bound.
  const int64_t chunks = 256;
  const int64_t before = PeakRSS(pid_);
  ASSERT_GT(before, 0);
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(Head("path=big.wav", chunks * int64_t(kChunk))));
  for (int64_t i = 0; i < chunks; ++i) ASSERT_TRUE(c.Send(Chunk(i))) << i;
  std::string answer = c.ReadUntil("}\n", 1, 600s);
  ASSERT_EQ(Status(answer), "HTTP/1.1 201") << answer;
  EXPECT_EQ(Body(answer)["path"], music_ + "/Importés/big.wav");
  const int64_t after = PeakRSS(pid_);
  EXPECT_LT(after - before, int64_t(32) << 20) << "peak RSS " << before << " → " << after;
  std::printf("peak RSS of the server: %lld → %lld KiB\n", static_cast<long long>(before >> 10),
              static_cast<long long>(after >> 10));
  EXPECT_TRUE(HoldsChunks(music_ + "/Importés/big.wav", chunks));
  EXPECT_EQ(Files(), std::set<std::string>{"Importés/big.wav"});
}

TEST_F(UploadProgramTest, TooLargeIsRefusedAtOnce) {
  // Nothing of the body is ever sent: the answer comes without it.
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(Head("path=big.wav", int64_t(9) << 30)));
  bool closed = false;
  std::string answer = c.ReadAll(60s, &closed);
  EXPECT_EQ(Status(answer), "HTTP/1.1 413") << answer;
  EXPECT_EQ(Body(answer).value("error", ""), "http: request body too large");
  EXPECT_TRUE(closed);
  EXPECT_EQ(Files(), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(music_ + "/Importés"));
}

TEST_F(UploadProgramTest, TwoUploadsOfOnePathLandWhole) {
  const int64_t chunks[2] = {5, 7};
  RawConn a(port_), b(port_);
  ASSERT_TRUE(a.ok() && b.ok());
  RawConn* conns[2] = {&a, &b};
  // Both begin: each has picked the free name and made its part file before
  // either ends.
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(conns[k]->Send(Head("path=Album/x.wav", chunks[k] * int64_t(kChunk))));
    ASSERT_TRUE(conns[k]->Send(Chunk(0)));
  }
  int parts = 0;
  testutil::WaitUntil([&] {
    parts = 0;
    if (fs::exists(music_ + "/Importés/Album")) {
      for (const auto& e : fs::directory_iterator(music_ + "/Importés/Album")) {
        parts += e.path().filename().string().starts_with(".sumbra-part-") ? 1 : 0;
      }
    }
    return parts >= 2;
  });
  ASSERT_EQ(parts, 2);
  std::set<std::string> paths;
  for (int k = 0; k < 2; ++k) {
    for (int64_t i = 1; i < chunks[k]; ++i) ASSERT_TRUE(conns[k]->Send(Chunk(i)));
    std::string answer = conns[k]->ReadUntil("}\n", 1, 120s);
    ASSERT_EQ(Status(answer), "HTTP/1.1 201") << answer;
    std::string path = Body(answer)["path"];
    paths.insert(path);
    EXPECT_TRUE(HoldsChunks(path, chunks[k])) << path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{music_ + "/Importés/Album/x.wav",
                                          music_ + "/Importés/Album/x (2).wav"}));
  EXPECT_EQ(Files(), (std::set<std::string>{"Importés/Album/x.wav", "Importés/Album/x (2).wav"}));
}

}  // namespace
}  // namespace sumbra::server
