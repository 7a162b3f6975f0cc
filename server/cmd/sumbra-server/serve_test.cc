#include "server/cmd/sumbra-server/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/json.h"
#include "core/http/client_testutil.h"
#include "server/cmd/sumbra-server/serving_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::server {
namespace {

using namespace std::chrono_literals;
using http::testing::RawConn;
using testing::FreePort;
using testing::ServingProgramTest;
using testing::TakenPort;
using testing::WaitForPort;

log::Logger& Quiet() {
  static log::Logger l([](std::string_view) {});
  return l;
}

TEST(ServeTest, StopLetsRunningRequestsFinish) {
  // The request goes on until well after the stop.
  std::atomic<bool> started{false}, stopping{false};
  uint16_t port = FreePort();
  auto [ctx, stop] = WithCancel(Ctx::Background());
  Status result = Error::Plain("not run");
  std::thread serving([&, ctx = ctx] {
    result = ServeUntilStopped(
        ctx, Quiet(), "127.0.0.1:" + std::to_string(port),
        [&](http::ResponseWriter& w, http::Request& r) {
          started = true;
          while (!stopping) std::this_thread::sleep_for(5ms);
          std::this_thread::sleep_for(300ms);
          (void)w.WriteString("finished");
        },
        nullptr);
  });
  ASSERT_TRUE(WaitForPort(port));
  RawConn c(port);
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(testutil::WaitUntil([&] { return started.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  stopping = true;
  stop.Cancel();
  std::string answer = c.ReadAll(60s);
  serving.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(answer.ends_with("finished")) << answer;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST(ServeTest, DrainHasALimit) {
  std::atomic<bool> started{false}, cancelled{false};
  uint16_t port = FreePort();
  auto [ctx, stop] = WithCancel(Ctx::Background());
  Status result;
  std::thread serving([&, ctx = ctx] {
    result = ServeUntilStopped(
        ctx, Quiet(), "127.0.0.1:" + std::to_string(port),
        [&](http::ResponseWriter& w, http::Request& r) {
          started = true;
          if (!r.ctx.Sleep(20s)) cancelled = true;
        },
        nullptr, 300ms);
  });
  ASSERT_TRUE(WaitForPort(port));
  RawConn c(port);
  c.Send("GET /forever HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(testutil::WaitUntil([&] { return started.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  stop.Cancel();
  serving.join();
  EXPECT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(
      testutil::WaitUntil([&] { return cancelled.load(); }));  // cut once the drain was over
}

// Work that outlives its client (a scan) is told to end once the drain is
// over and answers on its open connection; a handler that heeds nothing is
// waited for a bounded time, and the caller is told it still runs.
TEST(ServeTest, WorkStillRunningAfterTheDrainIsEnded) {
  for (bool heeds : {true, false}) {
    SCOPED_TRACE(heeds ? "heeds the stop" : "heeds nothing");
    std::atomic<bool> started{false}, returned{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    uint16_t port = FreePort();
    auto [ctx, stop] = WithCancel(Ctx::Background());
    Status result = Error::Plain("not run");
    bool work_left = !heeds;
    std::thread serving([&, ctx = ctx] {
      result = ServeUntilStopped(
          ctx, Quiet(), "127.0.0.1:" + std::to_string(port),
          [&](http::ResponseWriter& w, http::Request& r) {
            started = true;
            if (heeds) {
              Ctx work = r.ctx.UntilStop();
              if (!work.Sleep(60s)) {
                w.Header().Set("Content-Type", "text/plain");
                w.WriteHeader(500);
                (void)w.WriteString(work.Err().Text());
              }
            } else {
              released.wait();
            }
            returned = true;
          },
          nullptr, 300ms, &work_left, 1s);
    });
    ASSERT_TRUE(WaitForPort(port));
    RawConn c(port);
    c.Send("POST /scan HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(testutil::WaitUntil([&] { return started.load(); }));
    stop.Cancel();
    std::string answer = c.ReadAll(60s);
    serving.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(work_left, !heeds);
    EXPECT_EQ(returned.load(), heeds);
    if (heeds) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
      EXPECT_TRUE(answer.ends_with("context canceled")) << answer;
    }
    release.set_value();
    ASSERT_TRUE(testutil::WaitUntil([&] { return returned.load(); }));
  }
}

// The stop is logged, and so is the wait for a request (a stream) that goes
// on after a moment; a stop that finds nothing running logs no wait.
TEST(ServeTest, StopAndItsWaitAreLogged) {
  for (bool streaming : {false, true}) {
    std::mutex mu;
    std::string lines;
    log::Logger logger([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines += std::string(l) + "\n";
    });
    std::atomic<bool> started{false}, stopping{false};
    uint16_t port = FreePort();
    auto [ctx, stop] = WithCancel(Ctx::Background());
    Status result = Error::Plain("not run");
    std::thread serving([&, ctx = ctx] {
      result = ServeUntilStopped(
          ctx, logger, "127.0.0.1:" + std::to_string(port),
          [&](http::ResponseWriter& w, http::Request&) {
            started = true;
            while (!stopping) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(kQuietDrain + 300ms);
            (void)w.WriteString("finished");
          },
          nullptr);
    });
    ASSERT_TRUE(WaitForPort(port));
    std::optional<RawConn> c;
    if (streaming) {
      c.emplace(port);
      c->Send("GET /film HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(testutil::WaitUntil([&] { return started.load(); }));
    }
    stopping = true;
    stop.Cancel();
    serving.join();
    EXPECT_TRUE(result);
    std::lock_guard lock(mu);
    EXPECT_NE(lines.find("msg=\"arrêt demandé\""), std::string::npos) << lines;
    EXPECT_EQ(lines.find("attente de la fin des lectures en cours") != std::string::npos, streaming)
        << lines;
  }
}

TEST(ServeTest, PageAddress) {
  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {":7744", "http://localhost:7744/"},
      {"0.0.0.0:7744", "http://localhost:7744/"},
      {"[::]:8080", "http://localhost:8080/"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"[::1]:80", "http://[::1]:80/"},
      {"media.home:7744", "http://media.home:7744/"},
      {"no port", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PageAddress(c.addr), c.want) << c.addr;
}

TEST(ServeTest, PortTaken) {
  TakenPort taken;
  ASSERT_TRUE(taken.held());
  const uint16_t port = taken.port();
  bool started = false;
  Status st = ServeUntilStopped(
      Ctx::Background(), Quiet(), "127.0.0.1:" + std::to_string(port),
      [](http::ResponseWriter&, http::Request&) {}, [&] { started = true; });
  ASSERT_FALSE(st);
  EXPECT_FALSE(started);  // nothing says it started on a port it could not hold
  EXPECT_EQ(st.error().Text(), "serveur HTTP : listen tcp 127.0.0.1:" + std::to_string(port) +
                                   ": bind: address already in use");
}

// The program on a port already taken says nothing of a start: the error of
// its stop alone, and exit code 1.
TEST(ProgramStartTest, TakenPortLogsNoStart) {
  TakenPort taken;
  ASSERT_TRUE(taken.held());
  testutil::TempDir dir;
  const std::string program = testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server";
  const std::string addr = "127.0.0.1:" + std::to_string(taken.port());
  auto r = testutil::RunCommand("SUMBRA_BONJOUR=off " + testutil::ShellQuote(program) + " -addr " +
                                addr + " -data " + testutil::ShellQuote(dir / "data") +
                                " 2>&1 </dev/null");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("level=ERROR msg=arrêt err=\"serveur HTTP : listen tcp " + addr +
                       ": bind: address already in use\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("démarré"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("page d'administration"), std::string::npos) << r.out;
}

// One server per data folder: a second one on it stops at once, naming the
// folder and the first, and says nothing of a start; the first serves on.
// The folder stays held once its lock file is removed, as someone who took
// it for a stale one would. Once the first is killed, however abruptly, the
// folder is free again.
TEST_F(ServingProgramTest, OneServerPerDataFolder) {
  const std::string program = testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server";
  const std::string data = dir_ / "data";
  struct Case {
    bool file_removed;
    std::string holder;
  } cases[] = {
      {false, "le processus " + std::to_string(pid_)},
      {true, "un autre processus"},
  };
  // A second server that would start is stopped by the bound instead.
  const std::string bounded =
      "timeout " + std::to_string(testutil::kWaitLimit.count() / 1000) + " ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    if (c.file_removed) {
      ASSERT_EQ(::unlink((data + "/sumbra.lock").c_str()), 0);
    }
    auto second =
        testutil::RunCommand(bounded + "env SUMBRA_BONJOUR=off " + testutil::ShellQuote(program) +
                             " -addr 127.0.0.1:" + std::to_string(FreePort()) + " -data " +
                             testutil::ShellQuote(data) + " 2>&1 </dev/null");
    EXPECT_EQ(second.exit_code, 1) << second.out;
    EXPECT_NE(
        second.out.find("level=ERROR msg=arrêt err=\"ouverture du Core : dossier de données " +
                        data + " déjà utilisé par " + c.holder + "\""),
        std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("démarré"), std::string::npos) << second.out;
  }

  const std::string auth = "-H " + testutil::ShellQuote("Authorization: Bearer " + token_);
  std::string health = Curl(auth, "/api/v1/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;

  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  Start();
  health = Curl(auth, "/api/v1/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
}

TEST_F(ServingProgramTest, PageAndRouter) {
  std::string root = Curl("", "/");
  EXPECT_TRUE(root.starts_with("HTTP/1.1 200 OK")) << root;
  EXPECT_NE(root.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  EXPECT_NE(root.find("X-Content-Type-Options: nosniff"), std::string::npos);

  std::string range = Curl("-r 0-9", "/app.js");
  EXPECT_TRUE(range.starts_with("HTTP/1.1 206 Partial Content")) << range;
  EXPECT_NE(range.find("Content-Length: 10\r\n"), std::string::npos);

  std::string post = Curl("-X POST", "/");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405")) << post;
  EXPECT_TRUE(post.ends_with("\r\n\r\nméthode non permise\n")) << post;

  std::string missing = Curl("", "/nothing.html");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
  EXPECT_NE(missing.find("Referrer-Policy: no-referrer"), std::string::npos);

  std::string unclean = Curl("", "/api/v1/radio/../settings");
  EXPECT_TRUE(unclean.starts_with("HTTP/1.1 301")) << unclean;
  EXPECT_NE(unclean.find("Location: /api/v1/settings\r\n"), std::string::npos) << unclean;

  std::string auth = "-H " + testutil::ShellQuote("Authorization: Bearer " + token_);
  std::string del = Curl(auth + " -X DELETE", "/api/v1/health");
  EXPECT_TRUE(del.starts_with("HTTP/1.1 405")) << del;
  EXPECT_NE(del.find("Allow: GET, HEAD\r\n"), std::string::npos) << del;
  std::string nothing = Curl(auth, "/api/v1/nothing");
  EXPECT_TRUE(nothing.starts_with("HTTP/1.1 404")) << nothing;
  EXPECT_TRUE(nothing.ends_with("404 page not found\n")) << nothing;

  EXPECT_EQ(Interrupt(), 0);
}

// The log names the page's address once the program serves, then the stop
// and the end.
TEST_F(ServingProgramTest, StartAndStopLines) {
  EXPECT_EQ(Interrupt(), 0);
  const std::string log = testutil::ReadText(Log());
  const size_t page =
      log.find("page d'administration : http://127.0.0.1:" + std::to_string(port_) + "/");
  const size_t asked = log.find("msg=\"arrêt demandé\"");
  const size_t ended = log.find("msg=\"Sumbra Server arrêté\"");
  // With no account yet, the start says where the first is made.
  EXPECT_NE(log.find("aucun compte : le premier compte, créé sur la page d'administration, sera "
                     "l'administrateur"),
            std::string::npos)
      << log;
  EXPECT_NE(page, std::string::npos) << log;
  EXPECT_NE(asked, std::string::npos) << log;
  EXPECT_NE(ended, std::string::npos) << log;
  EXPECT_LT(page, asked) << log;
  EXPECT_LT(asked, ended) << log;
}

TEST_F(ServingProgramTest, InterruptLetsASlowRequestFinish) {
  // A request whose body comes late: "100 Continue" says its handler is
  // waiting for the body when the stop comes, and the body is sent only once
  // the program takes no more connections, so the stop has surely begun.
  // The request itself is light (a first account refused for its short
  // password), so that only the drain, not the machine's load, decides
  // whether the answer goes out.
  std::string body = R"({"name":"admin","password":"short"})";
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  c.Send(
      "POST /api/v1/auth/setup HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  std::string interim = c.ReadUntil("\r\n\r\n", 1, 20s);
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  ::kill(pid_, SIGINT);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !RawConn(port_).ok(); }, 20s, 10ms))
      << "the program still takes connections";
  c.Send(body);
  bool closed = false;
  std::string answer = c.ReadAll(20s, &closed);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("auth.shortPassword"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(closed);
  // The drain ends with its last request, well before its 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// The WAV streams of decoded audio and of CUE parts through the program, read
// by curl and ffprobe as a renderer would.
TEST_F(ServingProgramTest, DecodedAndCuePartStreams) {
  std::string decoder = testutil::BuildDir() + "/tools/sumbra-decode/sumbra-decode";
  if (!testutil::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  ASSERT_TRUE(testutil::Exists(decoder)) << "build sumbra-decode first";
  std::string music = dir_ / "music";
  ::mkdir(music.c_str(), 0755);
  std::string fixtures = testutil::FixtureDir("streams");
  for (const char* f : {"song.mpc", "raw.bin", "song.opus"}) {
    testutil::WriteBytes(music + "/" + f, testutil::ReadBytes(fixtures + "/" + f));
  }
  testutil::WriteText(music + "/raw.cue",
                      "FILE \"raw.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                      "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n");

  auto run = [](const std::string& command) { return testutil::RunCommand(command).out; };
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  std::string auth = " -H " + testutil::ShellQuote("Authorization: Bearer " + token_) + " ";
  std::string added =
      run("curl -s" + auth + "-d " + testutil::ShellQuote("{\"path\":\"" + music + "\"}") + " " +
          base + "/api/v1/libraries");
  auto lib = ParseJSON(added);
  ASSERT_TRUE(lib && lib->contains("id")) << added;
  std::string scanned = run("curl -s" + auth + "-X POST " + base + "/api/v1/libraries/" +
                            std::to_string((*lib)["id"].get<int64_t>()) + "/scan");
  auto tracks = ParseJSON(run("curl -s" + auth + base + "/api/v1/tracks"));
  ASSERT_TRUE(tracks && tracks->contains("items")) << scanned;
  int64_t mpc = 0, part = 0, opus = 0;
  for (const auto& t : (*tracks)["items"]) {
    std::string path = t.value("path", "");
    if (path.ends_with("song.mpc")) mpc = t.value("id", int64_t(0));
    if (path.ends_with("song.opus")) opus = t.value("id", int64_t(0));
    if (path.ends_with("raw.bin#1")) part = t.value("id", int64_t(0));
  }
  ASSERT_NE(mpc, 0) << tracks->dump();
  ASSERT_NE(part, 0) << tracks->dump();
  ASSERT_NE(opus, 0) << tracks->dump();

  // The stream's PCM is what the decoder gives for the file.
  std::string pcm = run(decoder + " " + music + "/song.mpc");
  ASSERT_FALSE(pcm.empty());
  const std::string S = base + "/t/" + token_;
  const std::string M = S + "/api/v1/stream/" + std::to_string(mpc);
  const std::string len = std::to_string(44 + pcm.size());
  std::string first = run("curl -sD- -o /dev/null -H 'Range: bytes=0-99' " + M);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 206")) << first;
  EXPECT_NE(first.find("Content-Type: audio/wav\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Range: bytes 0-99/" + len + "\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("Last-Modified"), std::string::npos) << first;
  std::string whole = run("curl -s " + M);
  ASSERT_EQ(whole.size(), 44 + pcm.size());
  EXPECT_TRUE(whole.substr(44) == pcm);
  std::string past = run("curl -sD- -o /dev/null -H 'Range: bytes=" + len + "-' " + M);
  EXPECT_TRUE(past.starts_with("HTTP/1.1 416")) << past;
  EXPECT_NE(past.find("Content-Range: bytes */" + len + "\r\n"), std::string::npos) << past;
  std::string head = run("curl -sI " + M);
  EXPECT_NE(head.find("Content-Length: " + len + "\r\n"), std::string::npos) << head;
  std::string two = run("curl -sD- -o /dev/null -H 'Range: bytes=0-9,1000-1009' " + M);
  EXPECT_NE(two.find("Content-Type: multipart/byteranges; boundary="), std::string::npos) << two;
  std::string probe =
      run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
          "-show_entries format=duration -of csv=p=0 " +
          testutil::ShellQuote(M));
  EXPECT_TRUE(probe.starts_with("pcm_s16le,44100,2\n")) << probe;

  // The first part of the raw image, frames 0 to 75.
  std::string cut = run("curl -s " + S + "/api/v1/stream/" + std::to_string(part));
  ASSERT_EQ(cut.size(), 176444u);
  auto image = testutil::ReadBytes(music + "/raw.bin");
  EXPECT_TRUE(cut.substr(44) == std::string(image.begin(), image.begin() + 176400));

  // An Ogg Opus file at 48 kHz: 16 bits are our 24-bit values shifted right
  // by 8 (the two upper bytes of each little-endian value), 24 bits with
  // hires=1 are the values themselves. ffprobe and ffmpeg read each stream
  // back as the WAV file its header describes.
  std::string pcm24 = run(decoder + " " + music + "/song.opus");
  ASSERT_EQ(pcm24.size() % 6, 0u);
  ASSERT_GT(pcm24.size(), 48000u * 6);
  std::string pcm16;
  for (size_t i = 0; i < pcm24.size(); i += 3) pcm16 += pcm24.substr(i + 1, 2);
  const std::string O = S + "/api/v1/stream/" + std::to_string(opus);
  struct Depth {
    std::string query, probe, raw;
    const std::string& want;
  } depths[] = {{"", "pcm_s16le,48000,2,16\n", "s16le", pcm16},
                {"?hires=1", "pcm_s24le,48000,2,24\n", "s24le", pcm24}};
  for (const Depth& d : depths) {
    const std::string url = testutil::ShellQuote(O + d.query);
    std::string body = run("curl -s " + url);
    ASSERT_EQ(body.size(), 44 + d.want.size()) << d.query;
    EXPECT_TRUE(body.substr(44) == d.want) << d.query;
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,"
                  "bits_per_sample -of csv=p=0 " +
                  url),
              d.probe)
        << d.query;
    EXPECT_TRUE(run("ffmpeg -v error -i " + url + " -f " + d.raw + " -") == d.want) << d.query;
  }
  EXPECT_EQ(Interrupt(), 0);
}

}  // namespace
}  // namespace sumbra::server
