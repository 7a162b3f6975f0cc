/*
 * Runs the HTTP client against a raw loopback server to pin down how it reads status lines that
 * start with ICY instead of HTTP. A server thread reads each request's head, writes fixed bytes
 * and closes, so a test controls both the answer and the time until the close. One test puts a
 * table of answers through Stream, the other checks with Do what the header limit covers.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/httpclient/httpclient.h"
#include "tests/support/loopback.h"

namespace sumbra::httpclient {
namespace {

// A loopback server that sends `answer` raw to each connection once it read
// the request's head, then closes it after `hold`.
class RawServer {
 public:
  explicit RawServer(std::string answer,
                     std::chrono::milliseconds hold = std::chrono::milliseconds(0))
      : answer_(std::move(answer)), hold_(hold) {
    fd_ = testutil::ListenLoopback(&port_);
    // Started only once fd_ is set, as the loop reads it at once. Connections are served one after
    // another, so a hold also delays the next one.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)testutil::ReadHead(c);
        (void)::write(c, answer_.data(), answer_.size());
        std::this_thread::sleep_for(hold_);
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown makes a blocked accept fail, the loop's only exit. A connection still in its
    // hold is waited out first.
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/s"; }

 private:
  std::string answer_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ICYTest, StatusLinesOfStations) {
  struct Case {
    const char* name;
    std::string answer;
    int status;  // 0: a failure
    std::string metaint, body;
  } cases[] = {
      {"icy 200", "ICY 200 OK\r\nicy-name: Test\r\nicy-metaint: 8192\r\n\r\nAUDIO", 200, "8192",
       "AUDIO"},
      {"icy 404", "ICY 404 Resource Not Found\r\n\r\n", 404, "", ""},
      {"bare line feeds", "ICY 200 OK\nicy-metaint: 16\n\nxyz", 200, "16", "xyz"},
      {"http", "HTTP/1.0 200 OK\r\nicy-metaint: 5\r\n\r\nabc", 200, "5", "abc"},
      {"neither", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", ""},
      {"cut head", "ICY 200 OK\r\nicy-na", 0, "", ""},
      {"bad code", "ICY OK\r\n\r\n", 0, "", ""},
      {"endless head", "ICY 200 OK\r\nX: " + std::string(20000, 'x'), 0, "", ""},
  };
  Client client({.timeout = std::chrono::seconds(20), .icy = true});
  for (const Case& c : cases) {
    RawServer srv(c.answer);
    std::string body;
    int status = 0;
    std::string metaint;
    Status st = client.Stream(
        Ctx(), {.url = srv.URL()},
        [&](const Response& r) {
          status = r.status;
          metaint = r.Header("icy-metaint");
          return true;
        },
        [&](std::string_view chunk) {
          body.append(chunk);
          return true;
        });
    // These rows check only the error: the first line is neither ICY nor HTTP or lacks a number,
    // or the head stops before its blank line.
    if (c.status == 0) {
      EXPECT_FALSE(st) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(metaint, c.metaint) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
  // Without the option an ICY answer is no answer.
  RawServer srv(cases[0].answer);
  Client plain({.timeout = std::chrono::seconds(20)});
  EXPECT_FALSE(plain.Do(Ctx(), {.url = srv.URL()}));
}

TEST(ICYTest, ASilentStationTimesOutBeforeItsHeaders) {
  // Connected, then nothing: only the limit of the headers ends the wait.
  RawServer silent("", std::chrono::milliseconds(2000));
  // 300 ms is well below the 2000 ms hold, so the limit strikes while the connection is still
  // open; with a shorter hold the close would end the wait instead.
  Client client({.header_timeout = std::chrono::milliseconds(300), .icy = true});
  auto r = client.Do(Ctx(), {.url = silent.URL()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Timeout())) << r.error().Text();
  // Once the headers came, a stream may go quiet for longer.
  RawServer slow("HTTP/1.0 200 OK\r\n\r\nab", std::chrono::milliseconds(1500));
  // The close comes 1500 ms after the bytes, five times the header limit, and without a
  // Content-Length it is what ends the body.
  auto ok = client.Do(Ctx(), {.url = slow.URL()});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "ab");
}

}  // namespace
}  // namespace sumbra::httpclient
