#include "core/httpclient/guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/httpclient/httpclient.h"
#include "core/msg/error.h"
#include "tests/support/loopback.h"
#include "tests/support/netns.h"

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

struct FakeAddresses {
  std::vector<std::string> list;
  bool readable = true;
  std::atomic<int> reads{0};
  std::mutex mu;
  AddressReader Reader() {
    return [this]() -> Result<std::vector<std::string>> {
      ++reads;
      std::lock_guard lock(mu);
      if (!readable) return Error::Plain("getifaddrs: Too many open files");
      return list;
    };
  }
};

// A refusal names the address and port, and why: a service of this
// machine is one the administrator may open; the other kinds stay refused.
TEST(GuardTest, MessagesNameTheAddressAndWhy) {
  FakeAddresses own{.list = {"10.77.0.1", "fd00::1"}};
  Guard g(own.Reader());
  const std::string kind = " (cette machine, lien local ou multidiffusion)";
  const std::string service =
      " (un service de cette machine : SUMBRA_LOCAL_SERVICES peut l'ouvrir)";
  // A device's request is not told to open the port it named: that would
  // open it to every device and every member.
  const std::string devices = " (un service de cette machine, qui n'est pas celui de l'appareil)";
  const std::string tv = "http://10.77.0.9:1400/d.xml";
  struct Case {
    std::string ip;
    int port;
    std::string device;
    std::string text;
  } cases[] = {
      {"127.0.0.1", 7744, "", "adresse refusée : 127.0.0.1:7744" + kind},
      {"::1", 80, "", "adresse refusée : [::1]:80" + kind},
      {"::ffff:127.0.0.1", 80, "", "adresse refusée : 127.0.0.1:80" + kind},
      {"169.254.169.254", 80, "", "adresse refusée : 169.254.169.254:80" + kind},
      {"10.77.0.1", 8001, "", "adresse refusée : 10.77.0.1:8001" + service},
      {"fd00::1", 8001, "", "adresse refusée : [fd00::1]:8001" + service},
      {"10.77.0.1", 8001, tv, "adresse refusée : 10.77.0.1:8001" + devices},
      {"127.0.0.1", 8001, tv, "adresse refusée : 127.0.0.1:8001" + kind},
  };
  for (const Case& c : cases) {
    Status st = g.Check(c.ip, c.port, c.device);
    ASSERT_FALSE(st) << c.ip;
    EXPECT_TRUE(msg::Is(st.error(), "net.forbiddenAddress")) << c.ip;
    EXPECT_EQ(st.error().Text(), c.text);
  }
  EXPECT_TRUE(g.Check("10.77.0.3", 8000));
}

// An entry of SUMBRA_LOCAL_SERVICES on no address of this machine opens
// nothing, and the start says so; the spellings of one address are one.
TEST(GuardTest, ServicesElsewhere) {
  const std::vector<std::string> machine = {"10.77.0.1", "fd00::1", "127.0.0.1"};
  struct Case {
    std::vector<std::string> services;
    std::vector<std::string> elsewhere;
  } cases[] = {
      {{}, {}},
      {{"10.77.0.1:8000", "[fd00::1]:8000"}, {}},
      {{"192.0.2.77:8000", "10.77.0.1:8000"}, {"192.0.2.77:8000"}},
      {{"[fd00::2]:80", "[fd00::1]:80"}, {"[fd00::2]:80"}},
      {{"10.77.0.10:8000"}, {"10.77.0.10:8000"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ServicesElsewhere(c.services, machine), c.elsewhere);
  EXPECT_EQ(ServicesElsewhere({"10.77.0.1:8000"}, {}), std::vector<std::string>{"10.77.0.1:8000"});
}

// This machine's own addresses are refused on every port but the services
// the administrator opened, and, for the renderers' guard alone, the
// endpoints opened to renderers found on it; another machine on the same
// ports is another machine.
TEST(GuardTest, TheMachinesOwnAddresses) {
  FakeAddresses own{.list = {"10.77.0.1", "fd00::1", "127.0.0.1", "::1"}};
  Guard g(own.Reader());
  g.AllowLocalServices({"10.77.0.1:8000"});
  // Set by hand past the parser, which refuses it: loopback stays refused.
  g.AllowLocalServices({"127.0.0.1:8000"});
  std::unique_ptr<Guard> devices = g.ForDevices();
  const std::string pc = "http://10.77.0.1:49494/d.xml";
  devices->AllowDevice(pc, "10.77.0.1", 49494);
  devices->AllowDevice(pc, "127.0.0.1", 49495);
  devices->AllowDevice(pc, "[fd00::1]", 1400);
  g.AllowDevice(pc, "10.77.0.1", 49496);  // only a device guard keeps devices
  struct Case {
    const char* what;
    const Guard* guard;
    std::string ip;
    int port;
    std::string device;  // the request is made for
    bool allowed;
  } cases[] = {
      {"own address", &g, "10.77.0.1", 7744, "", false},
      {"own address, another service", &g, "10.77.0.1", 5432, "", false},
      {"allowed service", &g, "10.77.0.1", 8000, "", true},
      {"allowed service, mapped form", &g, "::ffff:10.77.0.1", 8000, "", true},
      {"another port of an allowed host", &g, "10.77.0.1", 8001, "", false},
      {"own IPv6 address, not allowed", &g, "fd00::1", 8000, "", false},
      {"loopback, listed", &g, "127.0.0.1", 8000, "", false},
      {"loopback IPv6", &g, "::1", 8000, "", false},
      {"a device's endpoint, for members", &g, "10.77.0.1", 49494, "", false},
      {"a device's endpoint, for the device on members' guard", &g, "10.77.0.1", 49494, pc, false},
      {"a device's endpoint", devices.get(), "10.77.0.1", 49494, pc, true},
      {"a device's endpoint, for no device", devices.get(), "10.77.0.1", 49494, "", false},
      {"a device's endpoint, IPv6", devices.get(), "[fd00::1]", 1400, pc, true},
      {"another port of a device's host", devices.get(), "10.77.0.1", 49497, pc, false},
      {"a device on loopback", devices.get(), "127.0.0.1", 49495, pc, false},
      {"a device on a guard of no devices", &g, "10.77.0.1", 49496, pc, false},
      {"allowed service, for devices", devices.get(), "10.77.0.1", 8000, "", true},
      {"allowed service, for a device", devices.get(), "10.77.0.1", 8000, pc, true},
      {"own address, for devices", devices.get(), "10.77.0.1", 7744, pc, false},
      {"another machine", &g, "10.77.0.2", 7744, "", true},
      {"another machine, for devices", devices.get(), "10.77.0.2", 5432, "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(c.guard->Check(c.ip, c.port, c.device)), c.allowed)
        << c.what << ": " << c.ip << ":" << c.port;
  }
  // Only what a test allows by name stays reachable, on both guards.
  g.AllowForTests("10.77.0.1:9000");
  EXPECT_TRUE(g.Check("10.77.0.1", 9000));
  EXPECT_TRUE(devices->Check("10.77.0.1", 9000));
  EXPECT_FALSE(g.Check("10.77.0.1", 9001));
}

// What is opened to a renderer of this machine serves that renderer's
// requests alone: another device naming the same endpoint, as its
// description's or its controls' address, stays refused there.
TEST(GuardTest, ADevicesOpeningsAreItsOwn) {
  FakeAddresses own{.list = {"10.77.0.1"}};
  Guard g(own.Reader());
  std::unique_ptr<Guard> devices = g.ForDevices();
  const std::string pc = "http://10.77.0.1:49494/d.xml";
  const std::string tv = "cast:feedbeef00";
  devices->AllowDevice(pc, "10.77.0.1", 49494);
  devices->AllowDevice(pc, "10.77.0.1", 8001);  // its controls, on another port
  devices->AllowDevice(tv, "10.77.0.1", 8009);
  struct Case {
    std::string device;
    int port;
    bool allowed;
  } cases[] = {
      {pc, 49494, true},
      {pc, 8001, true},
      {pc, 8009, false},
      {tv, 8009, true},
      {tv, 8001, false},
      {"http://10.77.0.2:1400/d.xml", 8001, false},  // controls named by another machine's device
      {"http://10.77.0.1:8001/d.xml", 8001, false},  // a location there that did not answer
      {"http://10.77.0.1:49494/d.xml?", 49494, false},
      {"cast:other", 8009, false},
      {"", 8001, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(devices->Check("10.77.0.1", c.port, c.device)), c.allowed)
        << c.device << " at " << c.port;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(c.port));
    inet_pton(AF_INET, "10.77.0.1", &sa.sin_addr);
    EXPECT_EQ(bool(devices->Check(reinterpret_cast<const sockaddr*>(&sa), c.device)), c.allowed)
        << c.device << " at " << c.port;
    EXPECT_EQ(bool(devices->CheckName("10.77.0.1", c.port, c.device)), c.allowed)
        << c.device << " at " << c.port;
  }
}

// The list is read once and kept: checks cost no reading until it is due
// again; an address added meanwhile counts from the next reading.
TEST(GuardTest, AddressesAreReadOnceAndKept) {
  FakeAddresses own{.list = {"10.77.0.1"}};
  Guard kept(own.Reader(), std::chrono::hours(1));
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(kept.Check("10.77.0.1", 80));
  EXPECT_EQ(own.reads.load(), 1);

  FakeAddresses moving{.list = {"10.77.0.1"}};
  Guard due(moving.Reader(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(due.Check("10.77.0.9", 80));
  {
    std::lock_guard lock(moving.mu);
    moving.list.push_back("10.77.0.9");
  }
  EXPECT_FALSE(due.Check("10.77.0.9", 80));
}

// Addresses that cannot be read refuse everything: any address might be
// one of this machine's. The guard reads again at the next request.
TEST(GuardTest, UnreadableAddressesRefuseEverything) {
  FakeAddresses own{.list = {"10.77.0.1"}, .readable = false};
  Guard g(own.Reader(), std::chrono::hours(1));
  g.AllowLocalServices({"10.77.0.1:8000"});
  std::unique_ptr<Guard> devices = g.ForDevices();
  devices->AllowDevice("pc", "10.77.0.1", 49494);
  for (auto [ip, port] : std::vector<std::pair<std::string, int>>{
           {"10.77.0.2", 80}, {"8.8.8.8", 443}, {"10.77.0.1", 8000}, {"192.168.1.20", 8000}}) {
    Status st = g.Check(ip, port);
    ASSERT_FALSE(st) << ip;
    EXPECT_TRUE(msg::Is(st.error(), "net.forbiddenAddress")) << st.error().Text();
  }
  EXPECT_FALSE(devices->Check("10.77.0.1", 49494, "pc"));
  {
    std::lock_guard lock(own.mu);
    own.readable = true;
  }
  EXPECT_TRUE(g.Check("10.77.0.2", 80));
  EXPECT_TRUE(g.Check("10.77.0.1", 8000));
  EXPECT_FALSE(g.Check("10.77.0.1", 8001));
  EXPECT_TRUE(devices->Check("10.77.0.1", 49494, "pc"));
}

// The system's own list: what a guard built plainly reads.
TEST(GuardTest, TheSystemsAddressesHoldLoopback) {
  auto list = MachineAddresses();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_NE(std::find(list->begin(), list->end(), "127.0.0.1"), list->end());
  for (const std::string& ip : *list) {
    if (RefusedKind(ip)) continue;
    EXPECT_FALSE(Guard().Check(ip, 5432)) << ip;
  }
}

// A renderer guard keeps the last openings of this machine's endpoints
// only, an opening made again counting as the newest; another machine's
// endpoints need none and take no room.
TEST(GuardTest, DeviceOpeningsAreBounded) {
  FakeAddresses own{.list = {"10.77.0.1", "fd00::1"}};
  Guard g(own.Reader());
  const int n = int(Guard::kMaxDevices);
  auto opening = [](int i) { return "http://10.77.0.1:" + std::to_string(1000 + i) + "/d.xml"; };

  std::unique_ptr<Guard> devices = g.ForDevices();
  for (int i = 0; i <= n; ++i) devices->AllowDevice(opening(i), "10.77.0.1", 1000 + i);
  EXPECT_FALSE(devices->Check("10.77.0.1", 1000, opening(0)));
  EXPECT_TRUE(devices->Check("10.77.0.1", 1001, opening(1)));
  EXPECT_TRUE(devices->Check("10.77.0.1", 1000 + n, opening(n)));

  // Seen again, the oldest moves to the newest place: the next one goes instead.
  devices->AllowDevice(opening(1), "10.77.0.1", 1001);
  devices->AllowDevice(opening(n + 1), "10.77.0.1", 1001 + n);
  EXPECT_TRUE(devices->Check("10.77.0.1", 1001, opening(1)));
  EXPECT_FALSE(devices->Check("10.77.0.1", 1002, opening(2)));
  EXPECT_TRUE(devices->Check("10.77.0.1", 1003, opening(3)));

  // Many more devices of other machines leave this machine's renderers open.
  std::unique_ptr<Guard> mixed = g.ForDevices();
  mixed->AllowDevice("http://10.77.0.1:49494/d.xml", "10.77.0.1", 49494);
  mixed->AllowDevice("cast:tv", "[fd00::1]", 8009);
  for (int i = 0; i < 4 * n; ++i) {
    std::string ip = "10.77." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200);
    mixed->AllowDevice("http://" + ip + ":1400/d.xml", ip, 1400);
    mixed->AllowDevice("http://" + ip + ":1400/d.xml", ip, 1401);
  }
  EXPECT_TRUE(mixed->Check("10.77.0.1", 49494, "http://10.77.0.1:49494/d.xml"));
  EXPECT_TRUE(mixed->Check("fd00::1", 8009, "cast:tv"));
}

TEST(GuardTest, LocalServicesFromTheEnvironmentsText) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // empty with an error expected when bad
    bool ok;
  } cases[] = {
      {"", {}, true},
      {" 192.168.1.20:8000 , [fd00::20]:8443,", {"192.168.1.20:8000", "[fd00::20]:8443"}, true},
      {"[::ffff:192.168.1.20]:8000", {"192.168.1.20:8000"}, true},
      {"192.168.1.20", {}, false},
      {"nas.local:8000", {}, false},
      {"192.168.1.20:0", {}, false},
      {"192.168.1.20:65536", {}, false},
      {"192.168.1.20:80x", {}, false},
      {"fd00::20:8000", {}, false},
      {"[fd00::20]8000", {}, false},
      {"127.0.0.1:8000", {}, false},
      {"[::1]:8000", {}, false},
      {"169.254.1.1:80", {}, false},
      {"192.168.1.20:8000,239.255.255.250:1900", {}, false},
  };
  for (const Case& c : cases) {
    auto got = ParseLocalServices(c.text);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_TRUE(msg::Is(got.error(), "net.badLocalService")) << got.error().Text();
    }
  }
  auto bad = ParseLocalServices("10.0.0.5:8000, 127.0.0.1:8000");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("« 127.0.0.1:8000 »"), std::string::npos) << bad.error().Text();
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
  explicit Server(std::function<std::string(const std::string&)> answer,
                  std::string ip = "127.0.0.1")
      : answer_(std::move(answer)), ip_(std::move(ip)) {
    fd_ = testutil::ListenOn(ip_, &port_);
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
  std::string Addr() const { return ip_ + ":" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  std::function<std::string(const std::string&)> answer_;
  std::string ip_;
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

// A request made for a device reaches what was opened to that device on
// this machine, on a new connection and after a redirect; a request made
// for another device, or for none, is refused before it connects.
TEST(GuardTest, ADevicesRequestsAloneReachItsOpenings) {
  if (!testutil::CanMakeNetNs()) GTEST_SKIP() << "needs root and iproute2";
  testutil::NetNs ns("guard-devices");
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto added = ns.Exec("ip addr add 10.77.0.1/32 dev lo");
  ASSERT_EQ(added.exit_code, 0) << added.out;
  ns.Run([&] {
    Server renderer([](const std::string&) { return Reply(200, "", "description"); }, "10.77.0.1");
    std::string to = "http://" + renderer.Addr() + "/d.xml";
    Server moved([to](const std::string&) { return Reply(302, "Location: " + to + "\r\n", ""); },
                 "10.77.0.1");
    FakeAddresses own{.list = {"10.77.0.1"}};
    Guard g(own.Reader());
    std::unique_ptr<Guard> devices = g.ForDevices();
    const std::string pc = "http://" + moved.Addr() + "/d.xml";
    devices->AllowDevice(pc, "10.77.0.1", moved.port());
    devices->AllowDevice(pc, "10.77.0.1", renderer.port());
    Client client({.timeout = std::chrono::seconds(20), .guard = devices.get()});
    for (std::string other : {std::string("http://10.77.0.2:1400/d.xml"), std::string()}) {
      Request r{.url = to};
      r.device = other;
      auto refused = client.Do(Ctx(), r);
      ASSERT_FALSE(refused) << other;
      EXPECT_TRUE(msg::Is(refused.error(), "net.forbiddenAddress")) << refused.error().Text();
    }
    EXPECT_EQ(renderer.accepted(), 0);
    Request r{.url = pc};
    r.device = pc;
    auto got = client.Do(Ctx(), r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "description");
    EXPECT_EQ(renderer.accepted(), 1);
  });
}

}  // namespace
}  // namespace sumbra::httpclient
