#include "core/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/msg/error.h"
#include "tests/support/endless_host.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace sumbra::httpclient {
namespace {

// A loopback server that answers each connection once with what `answer`
// makes of the request's first line and headers.
class TestServer {
 public:
  explicit TestServer(std::function<std::string(const std::string& request)> answer)
      : answer_(std::move(answer)) {
    fd_ = testutil::ListenLoopback(&port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req = testutil::ReadHead(c);
      std::string out = answer_(req);
      if (!out.empty()) (void)::write(c, out.data(), out.size());
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

std::string Route(const std::string& req) {
  if (req.starts_with("GET /hello ")) {
    std::string agent = req.find("User-Agent: Sumbra/1.0\r\n") != std::string::npos ? "yes" : "no";
    return Answer(200, "X-Agent: " + agent + "\r\n", "bonjour");
  }
  if (req.starts_with("GET /moved ")) return Answer(302, "Location: /hello\r\n", "");
  if (req.starts_with("GET /to-file ")) return Answer(302, "Location: file:///etc/passwd\r\n", "");
  if (req.starts_with("GET /big ")) return Answer(200, "", std::string(5000, 'x'));
  if (req.starts_with("GET /slow ")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Answer(200, "", "late");
  }
  return Answer(404, "", "");
}

TEST(HttpClientTest, GetsFollowsRedirectsAndSendsHeaders) {
  TestServer srv(Route);
  Client client({.timeout = std::chrono::seconds(20)});
  auto r = client.Do(Ctx(), {.url = srv.URL("/moved"), .headers = {{"User-Agent", "Sumbra/1.0"}}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "bonjour");
  EXPECT_EQ(r->Header("x-agent"), "yes");
  EXPECT_EQ(r->url, srv.URL("/hello"));

  auto missing = client.Do(Ctx(), {.url = srv.URL("/nothing")});
  ASSERT_TRUE(missing);  // a status is an answer, not a failure
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClientTest, RefusesOtherSchemesEvenThroughRedirects) {
  TestServer srv(Route);
  Client client;
  EXPECT_FALSE(client.Do(Ctx(), {.url = "file:///etc/passwd"}));
  EXPECT_FALSE(client.Do(Ctx(), {.url = "ftp://127.0.0.1/x"}));
  auto r = client.Do(Ctx(), {.url = srv.URL("/to-file")});
  EXPECT_FALSE(r);
}

TEST(HttpClientTest, RefusesHeaderInjection) {
  Client client;
  auto r = client.Do(Ctx(), {.url = "http://127.0.0.1:1/", .headers = {{"X-A", "b\r\nX-Evil: 1"}}});
  EXPECT_FALSE(r);
}

TEST(HttpClientTest, BodyLimitTimeoutAndCancellation) {
  TestServer srv(Route);
  // The limit is checked by a client with time enough: a loaded machine
  // must not turn it into a time-out.
  Client patient;
  auto big = patient.Do(Ctx(), {.url = srv.URL("/big"), .max_body = 1000});
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), TooLarge()));

  Client client({.timeout = std::chrono::milliseconds(300)});
  auto slow = client.Do(Ctx(), {.url = srv.URL("/slow")});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(Is(slow.error(), Timeout())) << slow.error().Text();

  auto [ctx, cancel] = WithTimeout(Ctx(), std::chrono::milliseconds(200));
  auto canceled = patient.Do(ctx, {.url = srv.URL("/slow")});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), Ctx::DeadlineExceeded())) << canceled.error().Text();
}

TEST(HttpClientTest, StreamsHeadThenData) {
  TestServer srv(Route);
  Client client;
  int status = 0;
  std::string got;
  Status st = client.Stream(
      Ctx(), {.url = srv.URL("/big")},
      [&](const Response& r) {
        status = r.status;
        return true;
      },
      [&](std::string_view d) {
        got.append(d);
        return true;
      });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got.size(), 5000u);
}

// A stream runs its own wait for the sockets and timers: redirects, the
// limits and the caller's end hold there as in Do.
TEST(HttpClientTest, StreamsKeepTheirLimits) {
  TestServer srv(Route);
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    Options options;
    std::string path;
    milliseconds deadline{0};
    std::string body;
    const Error* error = nullptr;
  } cases[] = {
      {"redirect", {}, "/moved", milliseconds(0), "bonjour"},
      {"overall limit", {.timeout = milliseconds(300)}, "/slow", milliseconds(0), "", &Timeout()},
      {"header limit",
       {.header_timeout = milliseconds(300)},
       "/slow",
       milliseconds(0),
       "",
       &Timeout()},
      {"caller's end", {}, "/slow", milliseconds(200), "", &Ctx::DeadlineExceeded()},
  };
  for (const Case& c : cases) {
    Client client(c.options);
    auto [ctx, cancel] =
        c.deadline.count() > 0 ? WithTimeout(Ctx(), c.deadline) : WithCancel(Ctx::Background());
    std::string got;
    Status st = client.Stream(
        ctx, {.url = srv.URL(c.path)}, [](const Response&) { return true; },
        [&](std::string_view d) {
          got.append(d);
          return true;
        });
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(got, c.body) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), *c.error)) << c.name << ": " << st.error().Text();
    }
  }
}

// A loopback server of one connection, whose answer the test writes piece by
// piece; the connection stays open until the test closes it.
class PiecesServer {
 public:
  PiecesServer() {
    fd_ = testutil::ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PiecesServer() {
    Close();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live"; }
  void Send(std::string piece) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    (void)testutil::ReadHead(c);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !pieces_.empty() || closing_; });
      while (!pieces_.empty()) {
        std::string piece = std::move(pieces_.front());
        pieces_.erase(pieces_.begin());
        lock.unlock();
        (void)::write(c, piece.data(), piece.size());
        lock.lock();
      }
      if (closing_) break;
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pieces_;
  bool closing_ = false;
  std::thread thread_;
};

// A stream that gathers its reads hands every byte over in order, reads on
// at once after a full read, and ends its wait when the caller ends. A wait
// where there should be none runs into the deadline, which comes before the
// connection's time-out (30 s), whose timer would read on too.
TEST(HttpClientTest, StreamsThatGatherTheirReads) {
  using std::chrono::milliseconds;
  const std::string open = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";
  // An answer of five reads of 1 KiB, head included: four at first, whose
  // last is full, then one more.
  std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 0000\r\n\r\n";
  sized.replace(sized.find("0000"), 4, std::to_string(5120 - sized.size()));
  const std::string full = sized + std::string(4096 - sized.size(), 'f');
  const std::string more(1024, 'm');
  struct Case {
    const char* name;
    milliseconds gather;
    size_t receive_buffer;
    std::string first;              // sent before the stream begins
    std::vector<std::string> then;  // sent once the first piece of body has come
    bool close;                     // the connection closed after `then`
    std::string body;
    const Error* error = nullptr;
  } cases[] = {
      {"trickle",
       milliseconds(20),
       0,
       open + "first",
       {"second", "third"},
       true,
       "firstsecondthird"},
      {"full reads",
       std::chrono::hours(1),
       1024,
       full,
       {more},
       true,
       full.substr(sized.size()) + more},
      {"caller's end",
       std::chrono::hours(1),
       0,
       open + "first",
       {},
       false,
       "first",
       &Ctx::Canceled()},
  };
  for (const Case& c : cases) {
    PiecesServer srv;
    srv.Send(c.first);
    Client client({.receive_buffer = c.receive_buffer});
    auto [deadline, expire] = WithTimeout(Ctx(), std::chrono::seconds(20));
    auto [ctx, cancel] = WithCancel(deadline);
    Canceler& end = cancel;
    std::thread next;
    std::string got;
    Request req{.url = srv.URL(), .gather = c.gather};
    Status st = client.Stream(
        ctx, req, [](const Response&) { return true; },
        [&](std::string_view d) {
          bool first = got.empty();
          got.append(d);
          if (!first) return true;
          // The peer's pace, which the case is about, not a wait for the
          // code under test: the rest comes once the read that brought the
          // first piece has ended, and after libcurl's timers of the
          // connection's set-up (200 ms), whose run reads too, so that only
          // a wait after a full read would hold it.
          next = std::thread([&] {
            std::this_thread::sleep_for(milliseconds(300));
            for (const std::string& piece : c.then) srv.Send(piece);
            if (c.close) srv.Close();
            if (c.error != nullptr) end.Cancel();
          });
          return true;
        });
    if (next.joinable()) next.join();
    srv.Close();
    EXPECT_EQ(got, c.body) << c.name;
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), *c.error)) << c.name << ": " << st.error().Text();
    }
  }
}

// A piece handed over while libcurl's last timer (the limit of the
// connection's set-up) passes, as to a listener that stopped reading for a
// while, leaves the stream reading on, and its caller's end still ends it.
TEST(HttpClientTest, StreamsReadOnPastTheirLastTimer) {
  using std::chrono::milliseconds;
  static constexpr milliseconds kSetUp{1000};
  // Shared with the transfer's thread, which a failure leaves running.
  struct Run {
    PiecesServer srv;
    Client client{{.connect_timeout = kSetUp}};
    std::pair<Ctx, Canceler> caller = WithCancel(Ctx::Background());
    std::mutex mu;
    std::string got;
    std::atomic<bool> ended{false};
    Status st;
  };
  auto run = std::make_shared<Run>();
  run->srv.Send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\nfirst");
  const auto begun = std::chrono::steady_clock::now();
  std::thread transfer([run, begun] {
    Status st = run->client.Stream(
        run->caller.first, {.url = run->srv.URL()}, [](const Response&) { return true; },
        [&](std::string_view d) {
          std::lock_guard lock(run->mu);
          bool first = run->got.empty();
          run->got.append(d);
          if (first) {
            // The listener's pace, which the case is about: the first piece
            // is held until the set-up limit has passed, then more comes.
            std::this_thread::sleep_until(begun + 2 * kSetUp);
            run->srv.Send("second");
          }
          return true;
        });
    run->st = st;
    run->ended = true;
  });
  bool read_on = testutil::WaitUntil([&] {
    std::lock_guard lock(run->mu);
    return run->got == "firstsecond";
  });
  EXPECT_TRUE(read_on) << "the stream stopped reading";
  run->caller.second.Cancel();
  if (!testutil::WaitUntil([&] { return run->ended.load(); })) {
    transfer.detach();
    FAIL() << "the stream did not end with its caller";
  }
  transfer.join();
  ASSERT_FALSE(run->st);
  EXPECT_TRUE(Is(run->st.error(), Ctx::Canceled())) << run->st.error().Text();
}

// A host that sends its head and then nothing, its connection kept open:
// the head is handed over at once all the same, and a body that does not
// come ends with the request's stall limit. The caller's deadline only
// keeps a failing case from hanging.
TEST(HttpClientTest, AHeadComesWithoutItsBody) {
  using std::chrono::milliseconds;
  testutil::EndlessHost silent("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n", "");
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* name;
    bool go_on;  // what the head callback answers
    milliseconds stall;
    const Error* error;
  } cases[] = {
      {"the head ends it", false, milliseconds(0), nullptr},
      {"the body stalls", true, milliseconds(300), &Stalled()},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Ctx(), testutil::kWaitLimit);
    int heads = 0;
    Status st = client.Stream(
        ctx, {.url = silent.URL("/"), .stall_timeout = c.stall},
        [&](const Response& r) {
          ++heads;
          EXPECT_EQ(r.status, 200);
          return c.go_on;
        },
        [](std::string_view) { return true; });
    EXPECT_EQ(heads, 1);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), *c.error)) << st.error().Text();
    }
    EXPECT_TRUE(testutil::WaitUntil([&] { return silent.Open() == 0; }));
  }
}

// A body that trickles, each byte in time for the stall limit, ends with
// the request's own limit, in Do and in a stream, whether or not the client
// has a limit of its own; the host's connection is let go. The caller's
// deadline only keeps a failing case from hanging.
TEST(HttpClientTest, ARequestsLimitEndsABodyThatTrickles) {
  using std::chrono::milliseconds;
  testutil::EndlessHost trickle("HTTP/1.1 200 OK\r\nContent-Type: audio/x-mpegurl\r\n\r\n#", "#",
                                milliseconds(50));
  ASSERT_TRUE(trickle.ok());
  struct Case {
    const char* name;
    bool stream;
    milliseconds client_limit;
  } cases[] = {
      {"do", false, milliseconds(0)},
      {"stream", true, milliseconds(0)},
      {"stream of a client with a longer limit", true, testutil::kWaitLimit / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client({.timeout = c.client_limit});
    auto [ctx, cancel] = WithTimeout(Ctx(), testutil::kWaitLimit);
    Request req{
        .url = trickle.URL("/"), .stall_timeout = milliseconds(200), .timeout = milliseconds(500)};
    Status st = Ok();
    if (c.stream) {
      st = client.Stream(
          ctx, req, [](const Response&) { return true; }, [](std::string_view) { return true; });
    } else if (auto r = client.Do(ctx, req); !r) {
      st = r.error();
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), Timeout())) << st.error().Text();
    EXPECT_TRUE(testutil::WaitUntil([&] { return trickle.Open() == 0; }))
        << trickle.Open() << " connections left";
  }
}

// A stream tells its caller when it has handed over all that has come, each
// time before it waits for the host again: a caller that gathers pieces
// passes them on there, however slowly the host sends. The host sends each
// piece only once the caller has caught up with the one before, so a stream
// that waited for more first would wait for ever.
TEST(HttpClientTest, StreamsSayWhenTheyHaveCaughtUp) {
  struct Case {
    const char* name;
    bool go_on;  // what the caller answers once it has all
    std::string body;
  } cases[] = {
      {"to the end", true, "firstsecondthird"},
      {"the caller ends it", false, "firstsecondthird"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiecesServer srv;
    srv.Send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\nfirst");
    Client client;
    auto [ctx, cancel] = WithTimeout(Ctx(), testutil::kWaitLimit);
    std::string got;
    std::vector<std::string> caught;  // what the stream had handed over each time
    Status st = client.Stream(
        ctx, {.url = srv.URL()}, [](const Response&) { return true; },
        [&](std::string_view d) {
          got.append(d);
          return true;
        },
        [&] {
          caught.push_back(got);
          if (got == "first") srv.Send("second");
          if (got == "firstsecond") srv.Send("third");
          if (got != "firstsecondthird") return true;
          // A caller that ends it does not wait for the host's end.
          if (c.go_on) srv.Close();
          return c.go_on;
        });
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(got, c.body);
    ASSERT_FALSE(caught.empty());
    EXPECT_EQ(caught.back(), c.body);
    for (size_t i = 1; i < caught.size(); ++i) EXPECT_NE(caught[i], caught[i - 1]) << i;
  }
}

TEST(HttpClientTest, ErrorsNameTheAddressWithoutItsQuery) {
  // A server that closes without answering.
  TestServer srv([](const std::string&) { return std::string(); });
  Client client;
  auto r = client.Do(Ctx(), {.url = srv.URL("/search?apikey=SECRET#frag")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(srv.URL("/search")), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("SECRET"), std::string::npos) << r.error().Text();
  EXPECT_EQ(WithoutQuery("http://h/p?a=1#b"), "http://h/p");
  EXPECT_EQ(WithoutQuery("http://h/p#b?c"), "http://h/p");
  EXPECT_EQ(WithoutQuery("http://h/p"), "http://h/p");
}

TEST(HttpClientTest, HostPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/tmdb/3/search?x=1", "127.0.0.1:8080"},
      {"https://api.example.org/v1", "api.example.org"},
      {"https://user:pw@api.example.org:443/", "api.example.org:443"},
      {"http://[::1]:80/", "[::1]:80"},
  };
  for (const auto& [url, want] : cases) {
    auto h = HostPort(url);
    ASSERT_TRUE(h) << url << ": " << h.error().Text();
    EXPECT_EQ(*h, want) << url;
  }
  for (const char* bad : {"", "no scheme", "/path", "http://", "http://exa mple.org/"}) {
    auto h = HostPort(bad);
    EXPECT_FALSE(h) << bad;
  }
}

TEST(HttpClientTest, AppendPathStaysOnTheBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;  // "" for an error
  };
  const Case cases[] = {
      {"https://dl.example.org", "/subtitle/1-2.zip", "https://dl.example.org/subtitle/1-2.zip"},
      {"https://dl.example.org/", "subtitle/1.zip", "https://dl.example.org/subtitle/1.zip"},
      {"http://127.0.0.1:8080/dl/", "/a b.zip", "http://127.0.0.1:8080/dl/a%20b.zip"},
      {"http://127.0.0.1:8080/dl", "x?y#z", "http://127.0.0.1:8080/dl/x%3fy%23z"},
      // Texts that would name another server stay paths of this one.
      {"http://127.0.0.1:8080", "@127.0.0.2:9/x", "http://127.0.0.1:8080/%40127.0.0.2%3a9/x"},
      {"http://127.0.0.1:8080", "//127.0.0.2:9/x", "http://127.0.0.1:8080//127.0.0.2%3a9/x"},
      {"http://127.0.0.1:8080", "http://127.0.0.2:9/x",
       "http://127.0.0.1:8080/http%3a//127.0.0.2%3a9/x"},
      {"http://127.0.0.1:8080", "\\127.0.0.2\\x", "http://127.0.0.1:8080/%5c127.0.0.2%5cx"},
      {"http://127.0.0.1:8080", "%2e%2e/x", "http://127.0.0.1:8080/%252e%252e/x"},
      // Dot segments would climb out of the base's path.
      {"http://127.0.0.1:8099/subdldl", "/../../etc/passwd", ""},
      {"http://127.0.0.1:8099/subdldl", "a/./b", ""},
      {"http://127.0.0.1:8099/subdldl", "a/..", ""},
      {"http://127.0.0.1:8099/subdldl", ".", ""},
      {"http://127.0.0.1:8099/subdldl", "a/.../b", "http://127.0.0.1:8099/subdldl/a/.../b"},
      {"not an address", "/x", ""},
      {"", "/x", ""},
  };
  for (const Case& c : cases) {
    auto got = AppendPath(c.base, c.path);
    if (*c.want == '\0') {
      EXPECT_FALSE(got) << c.base << " + " << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.base << " + " << c.path << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.path;
    auto host = HostPort(*got);
    ASSERT_TRUE(host);
    EXPECT_EQ(*host, *HostPort(c.base));
  }
}

TEST(HttpClientTest, Escapes) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Night Harbour", "Night+Harbour", "Night%20Harbour"},
      {"a&b=c?d/e#f+g%", "a%26b%3Dc%3Fd%2Fe%23f%2Bg%25", "a%26b%3Dc%3Fd%2Fe%23f%2Bg%25"},
      {"Amélie", "Am%C3%A9lie", "Am%C3%A9lie"},
      {"A-Z_a.z~09", "A-Z_a.z~09", "A-Z_a.z~09"},
      {"..", "..", "%2E%2E"},
      {".", ".", "%2E"},
      {"...", "...", "..."},
      {"", "", ""},
  };
  for (const auto& [in, query, path] : cases) {
    EXPECT_EQ(QueryEscape(in), query) << in;
    EXPECT_EQ(PathEscape(in), path) << in;
  }
}

}  // namespace
}  // namespace sumbra::httpclient

namespace sumbra::httpclient {
namespace {

// A peer that accepts TCP connections and never says a word: a TLS
// handshake with it never ends. The handshake's own limit ends it (its
// message says so), not the connection's far longer one.
TEST(HttpClientTest, TheTLSHandshakeHasALimitOfItsOwn) {
  int port = 0;
  int fd = testutil::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  Client c(
      {.connect_timeout = testutil::kWaitLimit, .tls_timeout = std::chrono::milliseconds(300)});
  auto r = c.Do(Ctx(), {.url = "https://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("négociation TLS"), std::string::npos) << r.error().Text();
  ::close(fd);
}

// A keep-alive server that holds its answers until `want` requests are in,
// then tells which of its connections the client closed afterwards.
TEST(HttpClientTest, AtMostTwoIdleConnectionsPerHost) {
  int port = 0;
  int fd = testutil::ListenLoopback(&port, 16);
  ASSERT_GE(fd, 0);
  constexpr int kStreams = 5;
  std::vector<int> conns;
  std::thread server([&] {
    for (int i = 0; i < kStreams; ++i) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      (void)testutil::ReadHead(c);
      conns.push_back(c);
    }
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (int c : conns) (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  });
  Client c({.max_idle_per_host = 2, .http1_only = true});
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&] {
      auto r = c.Do(Ctx(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/s"});
      if (r && r->status == 200) ++ok;
    });
  }
  for (std::thread& t : clients) t.join();
  server.join();
  EXPECT_EQ(ok.load(), kStreams);
  // The connections beyond the two kept are closed: their reads end.
  int closed = 0;
  for (int conn : conns) {
    timeval tv{.tv_sec = 0, .tv_usec = 300000};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    if (::recv(conn, &b, 1, 0) == 0) ++closed;
    ::close(conn);
  }
  EXPECT_EQ(closed, kStreams - 2);
  ::close(fd);
}

}  // namespace
}  // namespace sumbra::httpclient

namespace sumbra::httpclient {
namespace {

// A loopback server that answers every request on a connection kept open,
// and tells the address each connection came from and when one was closed.
class KeptOpenServer {
 public:
  KeptOpenServer() {
    fd_ = testutil::ListenLoopback(&port_, 64);
    thread_ = std::thread([this] { Loop(); });
  }
  ~KeptOpenServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (std::thread& t : conns_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  // Waits (at most 20 s) until some connection was closed by the client.
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return closed_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return closed_ > 0; });
  }

 private:
  void Loop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) return;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      std::lock_guard lock(mu_);
      peers_.push_back(ip);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string req;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      while (req.find("\r\n\r\n") != std::string::npos) {
        req.erase(0, req.find("\r\n\r\n") + 4);
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
    ::close(c);
    std::lock_guard lock(mu_);
    ++closed_;
    closed_cv_.notify_all();
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable closed_cv_;
  std::vector<std::string> peers_;
  int closed_ = 0;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

// The local address is bound on the socket itself: an address, never a name
// looked up in the cache the transfers share (whose entries another transfer
// may free meanwhile).
TEST(HttpClientTest, BindsTheLocalAddressWithoutALookup) {
  KeptOpenServer srv;
  struct Case {
    std::string local;
    std::string peer;  // "" when the request must fail without connecting
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"},
      {"localhost", ""},          {"::1", ""},  // another family than the destination's
      {"127.0.0.300", ""},
  };
  for (const Case& c : cases) {
    size_t before = srv.Peers().size();
    Client client({.timeout = std::chrono::seconds(20), .local_address = c.local});
    auto r = client.Do(Ctx(), {.url = srv.URL()});
    if (c.peer.empty()) {
      EXPECT_FALSE(r) << c.local;
      EXPECT_EQ(srv.Peers().size(), before) << c.local;
      continue;
    }
    ASSERT_TRUE(r) << c.local << ": " << r.error().Text();
    ASSERT_EQ(srv.Peers().size(), before + 1) << c.local;
    EXPECT_EQ(srv.Peers().back(), c.peer);
  }

  // Many bound connections at once, each made anew: the renderers' client
  // during a listing. A release build crashed here when libcurl bound them.
  Client client(
      {.timeout = std::chrono::seconds(20), .local_address = "127.0.0.1", .max_idle_per_host = 1});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        auto r = client.Do(Ctx(), {.url = srv.URL()});
        if (r && r->status == 200) ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16 * 25);
}

// An idle connection is closed once the client has been quiet that long,
// without waiting for another request.
TEST(HttpClientTest, ClosesIdleConnectionsWhenQuiet) {
  KeptOpenServer srv;
  Client client({.timeout = std::chrono::seconds(20),
                 .max_idle_per_host = 2,
                 .idle_close = std::chrono::seconds(1)});
  auto r = client.Do(Ctx(), {.url = srv.URL()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(srv.WaitClosed());
  // The client goes on with new connections.
  auto again = client.Do(Ctx(), {.url = srv.URL()});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(srv.Peers().size(), 2u);
}

// A request's own places skip the guard; a redirect out of them passes it.
TEST(HttpClientTest, UnguardedPlacesOfARequest) {
  std::atomic<int> inside_hits{0};
  TestServer inside([&](const std::string&) {
    ++inside_hits;
    return Answer(200, "", "secret");
  });
  std::string to = inside.URL("/x");
  TestServer service([to](const std::string& req) {
    if (req.starts_with("GET /moved ")) return Answer(302, "Location: " + to + "\r\n", "");
    return Answer(200, "", "picture");
  });
  const std::string servicePort = SplitURL(service.URL("/")).value().port;
  auto own = [servicePort](const URLParts& u) { return u.port == servicePort; };
  Guard g;
  Client client({.timeout = std::chrono::seconds(20), .guard = &g});

  auto refused = client.Do(Ctx(), {.url = service.URL("/pic")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(msg::Is(refused.error(), "net.forbiddenAddress")) << refused.error().Text();

  Request mine{.url = service.URL("/pic")};
  mine.unguarded = own;
  auto ok = client.Do(Ctx(), mine);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "picture");

  Request moved{.url = service.URL("/moved")};
  moved.unguarded = own;
  auto out = client.Do(Ctx(), moved);
  ASSERT_FALSE(out);
  EXPECT_TRUE(msg::Is(out.error(), "net.forbiddenAddress")) << out.error().Text();
  EXPECT_EQ(inside_hits.load(), 0);
}

}  // namespace
}  // namespace sumbra::httpclient
