// Saved renderer queues through the program itself: it runs in the server
// namespace of a test LAN beside the scripted renderers "Bureau" and
// "Cuisine" (a Sonos-like speaker), saves its queue, is killed (SIGKILL) or
// stopped (SIGTERM) and started again on the same data folder, and finds its
// queue again without a word to the renderer. The renderers' items end only
// when the test ends them, so that what the program sees never races a
// clock. Skips without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "features/remote/renderers_lan_testutil.h"
#include "tests/fakes/upnp_renderer.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "tests/support/tone.h"
#include "tests/support/wait.h"

extern char** environ;

namespace sumbra::server {
namespace {

using namespace std::chrono_literals;
using sumbra::testing::FakeRenderer;
using testutil::ShellQuote;

constexpr char kBureau[] = "dlna-fake-bureau";
constexpr char kCuisine[] = "dlna-RINCON_000E58A0123401400";
constexpr char kQueues[] = "renderer-queues.json";

using testutil::WaitUntil;

// The program on the server side of the LAN, started as a person runs it
// (a local token on its standard input, no announcement), its log appended
// to one file over its lives.
class Program {
 public:
  Program(const testutil::NetNs& ns, const std::string& data, const std::string& music,
          const std::string& log)
      : ns_(ns) {
    const std::string bin = testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server";
    std::vector<std::string> args = {bin,        "-addr", "127.0.0.1:7744",    "-data", data,
                                     "-library", music,   "-local-token-stdin"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("SUMBRA_BONJOUR=")) env.emplace_back(*e);
    }
    env.emplace_back("SUMBRA_BONJOUR=off");
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Forked from a thread inside the namespace, the program starts there.
    ns.Run([&] {
      pid_ = ::fork();
      if (pid_ == 0) {
        ::dup2(in[0], 0);
        if (out >= 0) ::dup2(out, 2);
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
      }
    });
    ::close(in[0]);
    if (out >= 0) ::close(out);
    std::string line = std::string(kToken) + "\n";
    if (pid_ > 0) (void)!::write(in[1], line.data(), line.size());
    ::close(in[1]);
  }
  ~Program() {
    if (pid_ > 0) (void)End(SIGKILL);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Whether it answers within a minute and a half (built with the
  // sanitizers, it may start slowly on a loaded machine).
  bool Serving() {
    return pid_ > 0 && WaitUntil([&] { return Get("/api/v1/health").first == 200; }, 90s);
  }

  // Sends the signal and waits for the end; whether it exited of itself
  // with status 0.
  bool End(int sig) {
    if (pid_ <= 0) return false;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A request through curl; the status and the body read as JSON.
  std::pair<int, Json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    std::string out = ns_.Exec(Curl(method, path, body) + " -w '\\n%{http_code}'").out;
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, Json()};
    auto j = ParseJSON(out.substr(0, nl));
    return {std::atoi(out.c_str() + nl + 1), j ? *j : Json()};
  }
  std::pair<int, Json> Get(const std::string& path) { return Call("GET", path); }
  // Requests sent one after another on one connection, as fast as the
  // program answers them; their statuses.
  std::string Burst(const std::string& method, const std::string& path,
                    const std::vector<std::string>& bodies) {
    std::string cmd;
    for (const std::string& b : bodies) {
      cmd += (cmd.empty() ? "" : " --next ") + Curl(method, path, b).substr(5) +
             " -o /dev/null -w '%{http_code} '";
    }
    return ns_.Exec("curl " + cmd).out;
  }

 private:
  static constexpr const char* kToken = "restartrestartrestartrestartrestartresta";

  static std::string Curl(const std::string& method, const std::string& path,
                          const std::string& body) {
    std::string cmd = "curl -s -m 30 -X " + method + " -H " +
                      ShellQuote(std::string("Authorization: Bearer ") + kToken);
    if (!body.empty()) {
      cmd += " -H 'Content-Type: application/json' --data-raw " + ShellQuote(body);
    }
    return cmd + " " + ShellQuote("http://127.0.0.1:7744" + path);
  }

  const testutil::NetNs& ns_;
  pid_t pid_ = -1;
};

// Counts the saves of the queues' file: each one renames its temporary
// file over it.
class Saves {
 public:
  explicit Saves(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~Saves() {
    if (fd_ >= 0) ::close(fd_);
  }
  Saves(const Saves&) = delete;
  Saves& operator=(const Saves&) = delete;

  int Count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && std::strcmp(e->name, kQueues) == 0) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

class QueueRestartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lan_ = new testing::RendererLAN();
    if (!(skip_ = lan_->skip()).empty()) return;
    if (!testutil::HaveTool("curl")) {
      skip_ = "curl is not installed";
      return;
    }
    bureau_ = lan_->Fake({.name = "Bureau", .udn = "uuid:fake-bureau", .ssdp = true});
    cuisine_ = lan_->Fake({.name = "Cuisine",
                           .udn = "uuid:RINCON_000E58A0123401400",
                           .room = "Cuisine",
                           .shape = testing::DescriptionShape::kSonos,
                           .ssdp = true});
  }
  static void TearDownTestSuite() {
    delete lan_;
    lan_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(::mkdir(Music().c_str(), 0755), 0);
    for (const char* name : {"A", "B", "C"}) {
      testutil::WriteText(Music() + "/" + name + ".wav", testutil::Tone(4));
    }
  }
  void TearDown() override {
    program_.reset();
    if (HasFailure() && testutil::Exists(Log())) {
      std::cerr << "The program's log:\n" << testutil::ReadText(Log());
    }
  }

  std::string Music() const { return dir_ / "music"; }
  std::string Data() const { return dir_ / "data"; }
  std::string File() const { return Data() + "/" + kQueues; }
  std::string Log() const { return dir_ / "server.log"; }

  // Starts the program (again) on the data folder.
  void Start() {
    program_.reset();
    program_ = std::make_unique<Program>(lan_->server(), Data(), Music(), Log());
    ASSERT_TRUE(program_->Serving()) << testutil::ReadText(Log());
  }
  // The ids of A, B and C once the program has indexed them.
  void Index() {
    std::map<std::string, int64_t> found;
    auto indexed = [&] {
      auto [status, list] = program_->Get("/api/v1/tracks");
      if (status != 200 || !list.contains("items")) return false;
      for (const Json& t : list["items"]) {
        std::string path = t.value("path", "");
        found[path.substr(path.rfind('/') + 1)] = t.value("id", int64_t{0});
      }
      return found.size() == 3;
    };
    ASSERT_TRUE(WaitUntil(indexed, 60s));
    a_ = found["A.wav"], b_ = found["B.wav"], c_ = found["C.wav"];
  }
  std::string Name(int64_t id) const {
    return id == a_ ? "A" : id == b_ ? "B" : id == c_ ? "C" : std::to_string(id);
  }
  // The entry a stream address plays ("" for none).
  std::string Entry(const std::string& uri) const {
    if (uri.empty()) return "";
    return Name(std::atoll(uri.c_str() + uri.rfind('/') + 1));
  }
  std::string Items() const {
    return "[" + std::to_string(a_) + "," + std::to_string(b_) + "," + std::to_string(c_) + "]";
  }
  // What the renderer was sent that loads, hands over or plays a stream.
  std::vector<std::string> Loads(const FakeRenderer& f) const {
    std::vector<std::string> out;
    for (const auto& a : f.Actions()) {
      if (a.action == "SetAVTransportURI") out.push_back("load " + Entry(a.Arg("CurrentURI")));
      if (a.action == "SetNextAVTransportURI") out.push_back("next " + Entry(a.Arg("NextURI")));
      if (a.action == "Play" || a.action == "Pause" || a.action == "Stop") {
        out.push_back(a.action);
      }
    }
    return out;
  }
  // Of those, what would break into the playing stream.
  std::vector<std::string> Interrupting(const FakeRenderer& f) const {
    std::vector<std::string> out;
    for (const std::string& l : Loads(f)) {
      if (!l.starts_with("next ")) out.push_back(l);
    }
    return out;
  }
  bool Handed(const FakeRenderer& f, const std::string& entry) const {
    auto l = Loads(f);
    return std::find(l.begin(), l.end(), "next " + entry) != l.end();
  }
  // The one queue of the saved file once `done` holds of it.
  Json SavedUntil(const std::function<bool(const Json&)>& done) {
    Json saved;
    WaitUntil([&] {
      auto j = ParseJSON(testutil::ReadText(File()));
      saved = j && j->is_array() && j->size() == 1 ? (*j)[0] : Json();
      return saved.is_object() && done(saved);
    });
    return saved;
  }
  // The queue of a renderer once `done` holds of it.
  Json QueueUntil(const std::string& rid, const std::function<bool(const Json&)>& done) {
    Json q;
    WaitUntil([&] {
      auto [status, j] = program_->Get(std::string("/api/v1/renderers/") + rid + "/queue");
      q = status == 200 ? j : Json();
      return status == 200 && done(j);
    });
    return q;
  }

  static inline std::string skip_;
  static inline testing::RendererLAN* lan_ = nullptr;
  static inline FakeRenderer* bureau_ = nullptr;
  static inline FakeRenderer* cuisine_ = nullptr;
  testutil::TempDir dir_;
  std::unique_ptr<Program> program_;
  int64_t a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(QueueRestartTest, BureauQueueOutlivesTheProgram) {
  const std::string base = std::string("/api/v1/renderers/") + kBureau;
  // A file left broken restores nothing and stays as it is.
  ASSERT_EQ(::mkdir(Data().c_str(), 0700), 0);
  testutil::WriteText(File(), "[{");
  struct stat before {};
  ASSERT_EQ(::stat(File().c_str(), &before), 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Index());
  ASSERT_EQ(program_->Get("/api/v1/renderers").first, 200);
  EXPECT_EQ(program_->Get("/api/v1/renderers/queues").second, Json::array());
  struct stat after {};
  ASSERT_EQ(::stat(File().c_str(), &after), 0);
  EXPECT_EQ(testutil::ReadText(File()), "[{");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A started queue is written 2 s later, the file the program's alone.
  Saves saves(Data());
  const auto put = std::chrono::steady_clock::now();
  ASSERT_EQ(program_->Call("PUT", base + "/queue", R"({"items":)" + Items() + "}").first, 204);
  const std::string first = R"([{"rendererId":"dlna-fake-bureau","items":)" + Items() +
                            R"(,"index":0,"shuffle":false,"repeat":"off","ended":false}])";
  ASSERT_TRUE(WaitUntil([&] { return testutil::ReadText(File()) == first; }))
      << testutil::ReadText(File());
  EXPECT_GE(std::chrono::steady_clock::now() - put, 2s);
  struct stat saved {};
  ASSERT_EQ(::stat(File().c_str(), &saved), 0);
  EXPECT_EQ(saved.st_mode & 07777, 0600u);
  EXPECT_EQ(saves.Count(), 1);

  // Ten changes in a burst make one write, after the last of them (the
  // only change to "all").
  std::vector<std::string> modes;
  for (int i = 0; i < 9; ++i) modes.push_back(i % 2 == 0 ? "{}" : R"({"repeat":"off"})");
  modes.push_back(R"({"repeat":"all"})");
  ASSERT_EQ(program_->Burst("POST", base + "/queue/mode", modes),
            "204 204 204 204 204 204 204 204 204 204 ");
  EXPECT_EQ(SavedUntil([](const Json& q) { return q.value("repeat", "") == "all"; })["repeat"],
            "all");
  // Past the delay of any later save.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(saves.Count(), 2);

  // A ends on Bureau, which goes on to B as the driver handed it over.
  ASSERT_TRUE(WaitUntil([&] { return Entry(bureau_->NextURI()) == "B"; })) << bureau_->NextURI();
  bureau_->EndTrack();
  ASSERT_EQ(Entry(bureau_->CurrentURI()), "B");
  EXPECT_EQ(SavedUntil([](const Json& q) { return q.value("index", -1) == 1; })["index"], 1);

  // Killed while B plays, then started again: the queue is back as it was
  // and Bureau is told nothing that would break into B.
  ASSERT_FALSE(program_->End(SIGKILL));
  bureau_->Forget();
  ASSERT_NO_FATAL_FAILURE(Start());
  Json back = QueueUntil(kBureau, [](const Json&) { return true; });
  EXPECT_EQ(back["items"], Json::parse(Items())) << back.dump();
  EXPECT_EQ(back["index"], 1) << back.dump();
  EXPECT_EQ(back["repeat"], "all") << back.dump();
  auto [status, st] = program_->Get(base + "/status");
  EXPECT_EQ(status, 200) << st.dump();
  EXPECT_TRUE(st.contains("queueVersion")) << st.dump();
  EXPECT_EQ(st["queueIndex"], 1) << st.dump();
  EXPECT_EQ(st["trackId"], b_) << st.dump();

  // The driver takes over: C is handed over, and plays when B ends.
  EXPECT_TRUE(WaitUntil([&] { return Handed(*bureau_, "C"); }));
  bureau_->EndTrack();
  EXPECT_EQ(Entry(bureau_->CurrentURI()), "C");
  EXPECT_EQ(QueueUntil(kBureau, [](const Json& q) { return q.value("index", -1) == 2; })["index"],
            2);

  // A change, then SIGTERM at once: the change is in the file, and the
  // program leaves Bureau playing.
  ASSERT_EQ(program_->Call("POST", base + "/queue/mode", R"({"repeat":"off"})").first, 204);
  ASSERT_TRUE(program_->End(SIGTERM)) << testutil::ReadText(Log());
  auto kept = ParseJSON(testutil::ReadText(File()));
  ASSERT_TRUE(kept && kept->is_array() && kept->size() == 1) << testutil::ReadText(File());
  EXPECT_EQ((*kept)[0]["repeat"], "off");
  EXPECT_EQ((*kept)[0]["index"], 2);
  EXPECT_EQ(Interrupting(*bureau_), std::vector<std::string>{});
  EXPECT_EQ(bureau_->State(), "PLAYING");

  // Once again, and a stop: the file goes.
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(QueueUntil(kBureau, [](const Json&) { return true; })["index"], 2);
  ASSERT_EQ(program_->Call("POST", base + "/stop").first, 204);
  EXPECT_TRUE(WaitUntil([&] { return !testutil::Exists(File()); }));
}

TEST_F(QueueRestartTest, SonosQueueComesBackWithItsWindow) {
  const std::string base = std::string("/api/v1/renderers/") + kCuisine;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Index());
  ASSERT_EQ(program_->Get("/api/v1/renderers").first, 200);
  cuisine_->Forget();
  ASSERT_EQ(program_->Call("PUT", base + "/queue", R"({"items":)" + Items() + "}").first, 204);
  ASSERT_EQ(cuisine_->Queue().size(), 3u);
  EXPECT_EQ(cuisine_->Track(), 1);
  Json saved = SavedUntil([](const Json&) { return true; });
  EXPECT_EQ(saved["sonos"], true) << saved.dump();

  ASSERT_FALSE(program_->End(SIGKILL));
  cuisine_->Forget();
  ASSERT_NO_FATAL_FAILURE(Start());
  Json back = QueueUntil(kCuisine, [](const Json&) { return true; });
  EXPECT_EQ(back["items"], Json::parse(Items())) << back.dump();
  EXPECT_EQ(back["index"], 0) << back.dump();
  for (const std::string& name : cuisine_->ActionNames()) {
    EXPECT_TRUE(name != "SetAVTransportURI" && name != "Play" && name != "RemoveAllTracksFromQueue")
        << name;
  }

  // The speaker's queue is known to hold ours: a jump plays its track.
  ASSERT_EQ(program_
                ->Call("POST", base + "/queue/jump",
                       R"({"index":2,"trackId":)" + std::to_string(c_) + "}")
                .first,
            204);
  std::vector<std::string> sent;
  for (const auto& a : cuisine_->Actions()) {
    if (a.action == "Seek") {
      sent.push_back("Seek " + a.Arg("Unit") + " " + a.Arg("Target"));
    } else if (a.action == "SetAVTransportURI") {
      sent.push_back("SetAVTransportURI " + a.Arg("CurrentURI"));
    } else if (a.action != "SetPlayMode" && !a.action.starts_with("Get")) {
      sent.push_back(a.action);
    }
  }
  EXPECT_EQ(sent,
            (std::vector<std::string>{"SetAVTransportURI x-rincon-queue:RINCON_000E58A0123401400#0",
                                      "Seek TRACK_NR 3", "Play"}));
  EXPECT_EQ(cuisine_->Track(), 3);
  EXPECT_EQ(cuisine_->Queue().size(), 3u);
}

}  // namespace
}  // namespace sumbra::server
