#include "core/httpclient/guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "tests/support/loopback.h"

namespace sumbra::httpclient {
namespace {

TEST(GuardTest, RefusedKindsOfAddress) {
  struct Case {
    const char* ip;
    bool refused;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"169.254.169.254", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"ff02::fb", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.1.1", true},
      {"::ffff:224.0.0.251", true},
      {"::ffff:0.0.0.0", true},
      // Private ranges, public ones and other special ones stay allowed.
      {"10.77.0.3", false},
      {"192.168.1.10", false},
      {"172.16.0.1", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"126.255.255.255", false},
      {"169.253.1.1", false},
      {"240.0.0.1", false},
      {"fec0::1", false},
      {"fd00::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false},
      {"::2", false},
      {"localhost", false},  // a name, not an address: resolved first
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RefusedKind(c.ip), c.refused) << c.ip;
}

TEST(GuardTest, MessagesNameTheAddressAndPort) {
  Guard g;
  Status st = g.Check("127.0.0.1", 7744);
  ASSERT_FALSE(st);
  EXPECT_TRUE(msg::Is(st.error(), "net.forbiddenAddress"));
  EXPECT_EQ(st.error().Text(),
            "adresse refusée : 127.0.0.1:7744 (cette machine, lien local ou multidiffusion)");
  st = g.Check("::1", 80);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("[::1]:80"), std::string::npos) << st.error().Text();
  st = g.Check("::ffff:127.0.0.1", 80);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(" 127.0.0.1:80 "), std::string::npos) << st.error().Text();
  EXPECT_TRUE(g.Check("10.77.0.3", 8000));
}

// A non-loopback address of this machine, "" when it has none.
std::string OwnAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf,
              sizeof buf);
    if (!RefusedKind(buf)) out = buf;
  }
  freeifaddrs(list);
  return out;
}

// This machine's own addresses are refused on every port, its server's
// and every other service's; another machine on the same ports is another
// machine.
TEST(GuardTest, TheMachinesOwnAddresses) {
  std::string own = OwnAddress();
  if (own.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  Guard g;
  g.AddOwnPort(7744);
  struct Case {
    std::string ip;
    int port;
    bool allowed;
  } cases[] = {
      {own, 7744, false},
      {own, 7745, false},
      {own, 80, false},
      {own, 5432, false},
      {"::ffff:" + own, 8000, false},
      {"10.255.254.253", 7744, true},
      {"10.255.254.253", 5432, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(g.Check(c.ip, c.port)), c.allowed) << c.ip << ":" << c.port;
  }
  // Only what a test allows by name stays reachable.
  g.AllowForTests(own + ":8000");
  EXPECT_TRUE(g.Check(own, 8000));
  EXPECT_FALSE(g.Check(own, 8001));
}

TEST(GuardTest, NamesThroughAProxy) {
  Guard g;
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"localhost", false}, {"LocalHost.", false}, {"x.localhost", false},
      {"127.0.0.1", false}, {"[::1]", false},      {"169.254.169.254", false},
      {"radio.test", true}, {"10.77.0.3", true},   {"notlocalhost", true},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(g.CheckName(c.host, 80)), c.ok) << c.host;
}

// A loopback server that answers every request with what `answer` makes of
// its first line, and counts the connections it accepted.
class Server {
 public:
  explicit Server(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)) {
    fd_ = testutil::ListenLoopback(&port_);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        std::string req = testutil::ReadHead(c);
        std::string out = answer_(req.substr(0, req.find("\r\n")));
        (void)::write(c, out.data(), out.size());
        ::close(c);
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

std::string Reply(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

TEST(GuardTest, AGuardedClientRefusesThisMachine) {
  Server target([](const std::string&) { return Reply(200, "", "secret"); });
  Guard g;
  Client client({.timeout = std::chrono::seconds(20), .guard = &g});
  struct Case {
    std::string url;
    std::string where;  // named by the error
  } cases[] = {
      {"http://" + target.Addr() + "/", target.Addr()},
      {"http://x.localhost:" + std::to_string(target.port()) + "/",
       ":" + std::to_string(target.port())},
      {"http://localhost:" + std::to_string(target.port()) + "/",
       ":" + std::to_string(target.port())},
      {"http://[::1]:" + std::to_string(target.port()) + "/", "[::1]:"},
      {"http://0.0.0.0:" + std::to_string(target.port()) + "/",
       ":" + std::to_string(target.port())},
      {"http://169.254.169.254/", "169.254.169.254:80"},
      {"http://224.0.0.1/", "224.0.0.1:80"},
  };
  for (const Case& c : cases) {
    auto r = client.Do(Ctx(), {.url = c.url});
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(msg::Is(r.error(), "net.forbiddenAddress")) << c.url << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.where), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(target.accepted(), 0);

  // The unguarded client of configured services is not concerned.
  Client plain({.timeout = std::chrono::seconds(20)});
  auto r = plain.Do(Ctx(), {.url = "http://" + target.Addr() + "/"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "secret");
}

TEST(GuardTest, RedirectsAreCheckedToo) {
  Server inside([](const std::string&) { return Reply(200, "", "secret"); });
  std::string to = "http://" + inside.Addr() + "/";
  Server station([to](const std::string& line) {
    if (line.starts_with("GET /ok ")) return Reply(200, "", "music");
    return Reply(302, "Location: " + to + "\r\n", "");
  });
  Guard g;
  // The station stands on loopback only because the test puts it there.
  g.AllowForTests(station.Addr());
  Client client({.timeout = std::chrono::seconds(20), .guard = &g});
  auto ok = client.Do(Ctx(), {.url = "http://" + station.Addr() + "/ok"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "music");

  auto r = client.Do(Ctx(), {.url = "http://" + station.Addr() + "/moved"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(msg::Is(r.error(), "net.forbiddenAddress")) << r.error().Text();
  EXPECT_NE(r.error().Text().find(inside.Addr()), std::string::npos) << r.error().Text();
  EXPECT_EQ(inside.accepted(), 0);
}

TEST(GuardTest, TheServersOwnPortOnLoopbackAndThroughAProxy) {
  Server proxy([](const std::string& line) { return Reply(200, "", line); });
  Guard g;
  g.AllowForTests(proxy.Addr());
  g.AddOwnPort(7744);
  Client client({.timeout = std::chrono::seconds(20), .guard = &g});
  ::setenv("http_proxy", ("http://" + proxy.Addr()).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The proxy is the administrator's choice; the target is still checked.
  auto through = client.Do(Ctx(), {.url = "http://radio.test:8000/live"});
  auto inside = client.Do(Ctx(), {.url = "http://127.0.0.1:7744/api/v1/health"});
  auto named = client.Do(Ctx(), {.url = "http://sub.localhost/"});
  ::unsetenv("http_proxy");
  ASSERT_TRUE(through) << through.error().Text();
  EXPECT_EQ(through->body, "GET http://radio.test:8000/live HTTP/1.1");
  ASSERT_FALSE(inside);
  EXPECT_TRUE(msg::Is(inside.error(), "net.forbiddenAddress")) << inside.error().Text();
  ASSERT_FALSE(named);
  EXPECT_TRUE(msg::Is(named.error(), "net.forbiddenAddress")) << named.error().Text();
}

}  // namespace
}  // namespace sumbra::httpclient
