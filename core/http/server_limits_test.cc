// The server's places and threads: the connection cap and each client's
// share of it, the connections that give their place, and the workers that
// requests share.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/http/server.h"
#include "core/http/server_door_testutil.h"
#include "core/http/server_testutil.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::http {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using testutil::WaitUntil;

// A new connection is served again once a place was given back: the server
// counts its places as their connections end.
void ExpectAPlaceAgain(TestServer& s) {
  std::string answer;
  EXPECT_TRUE(WaitUntil([&] {
    answer = s.Ask("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    return answer.starts_with("HTTP/1.1 200 ");
  })) << answer;
}

// Past the cap, with every place serving a request, a connection is
// answered 503 and closed at once, without waiting in the queue; a place
// that frees up is taken again.
TEST(ServerTest, ConnectionsBeyondTheCapAreRefused) {
  std::atomic<int> running{0};
  Handler h = [&](ResponseWriter& w, Request& r) {
    if (r.path != "/hold") {
      Echo()(w, r);
      return;
    }
    ++running;
    (void)r.ctx.Sleep(kPatience);  // until its client goes
  };
  TestServer s(h, 10s, [](ServerOptions& o) { o.max_connections = 3; });
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port()));
    held.back()->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return running == 3; }));
  RawConn extra(s.port());
  ASSERT_TRUE(extra.ok());
  bool closed = false;
  std::string r = extra.ReadAll(kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 503 ")) << r;

  held.pop_back();
  ExpectAPlaceAgain(s);
}

// One address holds at most its share of the places: past it, its new
// connections are refused at once while another address still gets in, and
// a place it frees is its own again.
TEST(ServerTest, ConnectionsBeyondTheShareOfAnAddressAreRefused) {
  constexpr uint32_t kOther = 0x7F000002;  // 127.0.0.2
  TestServer s(Echo(), 10s, [](ServerOptions& o) {
    o.max_connections = 10;
    o.max_connections_per_address = 2;
  });
  auto ask = [](RawConn& c) {
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.ReadUntil("body=", 1, kPatience);
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port()));
    EXPECT_TRUE(ask(*held.back()).starts_with("HTTP/1.1 200 "));
  }
  RawConn extra(s.port());
  bool closed = false;
  std::string r = extra.ReadAll(kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 503 ")) << r;

  RawConn other(s.port(), kOther);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(ask(other).starts_with("HTTP/1.1 200 "));

  held.pop_back();
  ExpectAPlaceAgain(s);
}

// At the cap a new connection takes the place of the one that has waited
// longest on its client, whatever its address: a body behind the minimum
// rate, a head not yet whole, a kept-alive connection between requests, in
// the order they began to wait. A request being served keeps its place.
TEST(ServerTest, WaitingConnectionsMakeRoomAtTheCap) {
  std::atomic<int> busy{0}, reading{0}, bodies_failed{0};
  std::atomic<bool> busy_cut{false};
  // Beyond every wait of the test: a connection closed by a time-out rather
  // than by the cap would pass the checks below as late as it comes.
  constexpr auto kFar = 10 * kPatience;
  Handler h = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/busy") {
      ++busy;
      if (!r.ctx.Sleep(kFar)) busy_cut = true;
      return;
    }
    if (r.path == "/body") {
      ++reading;
      if (!ReadBody(r, 1 << 20)) ++bodies_failed;
      return;
    }
    (void)w.WriteString("ok");
  };
  // The time-outs are far away: only the cap closes anything here.
  TestServer s(h, kFar, [&](ServerOptions& o) {
    o.max_connections = 5;
    o.idle_timeout = kFar;
  });
  auto from = [&](int last_byte) {
    return std::make_unique<RawConn>(s.port(), 0x7F000000u | static_cast<uint32_t>(last_byte));
  };
  auto busy_conn = from(2);
  busy_conn->Send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return busy == 1; }));
  std::vector<std::unique_ptr<RawConn>> bodies, heads;
  for (int i = 0; i < 2; ++i) {
    bodies.push_back(from(3 + i));
    bodies.back()->Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return reading == 2 && s.server().WaitingOnClients() == 2; }));
  for (int i = 0; i < 2; ++i) {
    heads.push_back(from(5 + i));
    heads.back()->Send("GET / HTTP/1.1\r\nHo");
    ASSERT_TRUE(WaitUntil([&] { return s.server().WaitingOnClients() == size_t(3 + i); }));
  }

  // Each probe is answered; it then waits between requests itself.
  std::vector<std::unique_ptr<RawConn>> probes;
  auto probe = [&] {
    probes.push_back(from(1));
    probes.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    return probes.back()->ReadUntil("ok", 1, kPatience);
  };
  auto closed = [](RawConn& c) {
    bool gone = false;
    c.ReadAll(kPatience, &gone);
    return gone;
  };
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(probe().starts_with("HTTP/1.1 200 ")) << i;
  for (auto& b : bodies) EXPECT_TRUE(closed(*b));
  EXPECT_TRUE(WaitUntil([&] { return bodies_failed == 2; }));
  for (auto& head : heads) {
    EXPECT_TRUE(probe().starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(closed(*head));
  }
  // Now the probes wait between their requests, and one of them gives its
  // place. Which one is the server's view of when each answer ended: on a
  // busy machine, a worker may note the end of the first probe's answer only
  // after the second probe's, which the client sent once it had read the first.
  ASSERT_TRUE(WaitUntil([&] { return s.server().WaitingOnClients() == 4; }));
  const size_t waiting = probes.size();
  EXPECT_TRUE(probe().starts_with("HTTP/1.1 200 "));
  size_t gone = 0;
  EXPECT_TRUE(WaitUntil([&] {
    gone = 0;
    for (size_t i = 0; i < waiting; ++i) {
      bool c = false;
      probes[i]->ReadAll(std::chrono::milliseconds(20), &c);
      gone += c ? 1 : 0;
    }
    return gone > 0;
  }));
  EXPECT_EQ(gone, 1u);
  EXPECT_FALSE(busy_cut);
}

// A connection's wait starts again with each request it makes: at the cap,
// the one that has waited longest since its last request gives its place,
// not the one that came first.
TEST(ServerTest, RequestsRenewTheirConnectionsWait) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.WriteString("ok"); }, kPatience,
               [](ServerOptions& o) { o.max_connections = 2; });
  auto ask = [](RawConn& c) {
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.ReadUntil("ok", 1, kPatience);
  };
  RawConn first(s.port(), 0x7F000001u);
  EXPECT_TRUE(ask(first).starts_with("HTTP/1.1 200 "));
  RawConn quiet(s.port(), 0x7F000002u);
  ASSERT_TRUE(WaitUntil([&] { return s.server().WaitingOnClients() == 2; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ask(first).starts_with("HTTP/1.1 200 ")) << i;

  RawConn newcomer(s.port(), 0x7F000003u);
  EXPECT_TRUE(ask(newcomer).starts_with("HTTP/1.1 200 "));
  bool gone = false;
  quiet.ReadAll(kPatience, &gone);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(ask(first).starts_with("HTTP/1.1 200 "));
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A kept-alive connection between its requests holds no thread of its own,
// and requests that block in their handlers, more of them than the CPUs, keep
// no other request waiting.
TEST(ServerTest, ConnectionsShareTheWorkers) {
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<size_t> held{0};
  Handler h = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      ++held;
      (void)r.ctx.Sleep(kPatience);  // until its client goes
      return;
    }
    (void)w.WriteString("ok");
  };
  TestServer s(h);
  const size_t before = ThreadCount();
  const size_t kept = 4 * cpus + 16;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (size_t i = 0; i < kept; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port()));
    conns.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(conns.back()->ReadUntil("ok", 1, kPatience).starts_with("HTTP/1.1 200 ")) << i;
  }
  EXPECT_LT(ThreadCount() - before, kept / 2);

  std::vector<std::unique_ptr<RawConn>> holders;
  for (size_t i = 0; i < cpus + 2; ++i) {
    holders.push_back(std::make_unique<RawConn>(s.port()));
    holders.back()->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return held == cpus + 2; }));
  for (auto& c : conns) {
    c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c->ReadUntil("ok", 1, kPatience).starts_with("HTTP/1.1 200 "));
  }
}

// Heads and bodies that arrive a byte at a time, each byte well within the
// idle time-out: the head has its total time, the body its minimum rate, and
// both connections end before the request is whole.
TEST(ServerTest, DrippingClientsLoseTheirPlace) {
  std::atomic<int> bodies_read{0}, bodies_failed{0};
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        auto body = ReadBody(r, 1 << 20);
        ++(body ? bodies_read : bodies_failed);
        (void)w.WriteString(body ? "read" : "failed");
      },
      300ms,
      [](ServerOptions& o) {
        o.idle_timeout = 10s;
        o.min_body_rate = 1000;
      });
  struct Case {
    const char* name;
    std::string before;  // sent at once
    std::string dripped;
  };
  const Case cases[] = {
      {"head", "", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(200, 'x') + "\r\n\r\n"},
      {"body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n", std::string(200, 'b')},
      {"chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n",
       std::string(200, 'b') + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawConn conn(s.port());
    conn.Send(c.before);
    size_t sent = 0;
    bool closed = false;
    std::string answer;
    // A byte every 20 ms at most, until the server ends the connection.
    for (char ch : c.dripped) {
      if (!conn.Send(std::string(1, ch))) break;
      ++sent;
      answer += conn.ReadAll(20ms, &closed);
      if (closed) break;
    }
    if (!closed) answer += conn.ReadAll(kPatience, &closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 200 ") && BodyOf(answer) == "read")
        << c.name << ": " << answer;
    EXPECT_LT(sent, c.dripped.size()) << c.name;
  }
  EXPECT_EQ(bodies_read.load(), 0);
  EXPECT_EQ(bodies_failed.load(), 2);
}

// Clients that fill every place and reopen at once whatever the server takes
// from them, their requests dripping or their answers unread, from several
// addresses, keep out no request sent whole from another address, nor a
// steady upload: the places are taken from the client holding the most
// connections that wait on it.
TEST(ServerTest, ClientsReopeningAtOnceLeaveRoomForWholeRequests) {
  const std::vector<std::string> crowd = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (const Crowd& c : {kDrippedHeads, kDrippedBodies, kUnreadAnswers}) {
    ExpectWholeRequestsGetIn({.crowd = c,
                              .crowd_from = crowd,
                              .each = 6,
                              .cap = 24,
                              .share = 24,
                              .probes_from = {"127.0.0.1"},
                              .uploader_from = "127.0.0.9"});
  }
}

// A request that has arrived whole and waits for a worker to read it waits on
// the server, not on its client: at the cap it keeps its place, both against
// the rule that takes the place that has waited longest and against the one
// that takes from the heaviest client, and the newcomer is refused.
TEST(ServerTest, ARequestThatHasArrivedKeepsItsPlace) {
  struct Case {
    const char* name;
    size_t held;  // connections of 127.0.0.2, each with its request whole
    bool slow;    // the newcomer comes once they have waited long enough to give their places
  } cases[] = {
      {"the longest waiting", 1, true},
      {"the heaviest client's", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<size_t> holding{0};
    TestServer s([](ResponseWriter& w, Request&) { (void)w.WriteString("ok"); }, kPatience,
                 [&](ServerOptions& o) {
                   o.max_connections = c.held;
                   o.before_read_for_tests = [&](const TCPAddr& remote) {
                     if (remote.IPText() != "127.0.0.2") return;
                     ++holding;
                     std::unique_lock lock(m);
                     cv.wait(lock, [&] { return go; });
                   };
                 });
    auto release = [&] {
      std::lock_guard lock(m);
      go = true;
      cv.notify_all();
    };
    struct Release {
      std::function<void()> fn;
      ~Release() { fn(); }
    } released{release};
    std::vector<std::unique_ptr<RawConn>> held;
    for (size_t i = 0; i < c.held; ++i) {
      held.push_back(std::make_unique<RawConn>("127.0.0.1", s.port(), "127.0.0.2"));
      held.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return holding == c.held; }));
    if (c.slow) {
      ASSERT_TRUE(WaitUntil([&] { return s.server().WaitingOnClients() == c.held; }));
    }

    RawConn newcomer("127.0.0.1", s.port(), "127.0.0.3");
    newcomer.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::string refused = newcomer.ReadAll(kPatience);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
    release();
    for (auto& conn : held) {
      std::string answer = conn->ReadUntil("ok", 1, kPatience);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    }
  }
}

// Under a descriptor limit every connection may hold a file beside its
// socket, a stream's or an upload's, and so may the connections that gave
// their places and have not ended yet, with a reserve left for the rest: a
// limit of 1,024 once let 768 unread streams take every descriptor, and the
// server could accept nothing until they timed out.
TEST(ServerTest, TheCapLeavesEachConnectionAFile) {
  constexpr size_t kMax = 4096, kReserve = 256, kEnding = 128;
  for (uint64_t limit : {1024u, 2048u, 4096u, 8192u, 9000u}) {
    const size_t cap = ConnectionCap(kMax, limit);
    EXPECT_GE(cap, limit / 4) << limit;
    EXPECT_LE(2 * (cap + kEnding) + kReserve, limit) << limit;
  }
  EXPECT_EQ(ConnectionCap(kMax, 20000), kMax);
  EXPECT_EQ(ConnectionCap(kMax, RLIM_INFINITY), kMax);
  // Below the reserve, connections still get a part.
  EXPECT_EQ(ConnectionCap(kMax, 64), 16u);
  EXPECT_EQ(ConnectionCap(kMax, 2), 1u);
}

// A client is one address, an IPv4-mapped one as IPv4, and its share is its
// own; places are weighed by network: an IPv4 address on its own, never its
// /24, where every device of a home lives, and in IPv6, where one host takes
// as many addresses as it likes, one /64.
TEST(ServerTest, ClientsAreAddressesWeighedByNetwork) {
  auto ip = [](const char* text) {
    TCPAddr a;
    uint8_t b[16];
    if (::inet_pton(AF_INET, text, b) == 1) {
      a.ip.assign(b, b + 4);
    } else {
      EXPECT_EQ(::inet_pton(AF_INET6, text, b), 1) << text;
      a.ip.assign(b, b + 16);
    }
    return a;
  };
  struct Case {
    const char* a;
    const char* b;
    bool same_address;
    bool same_network;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10", true, true},
      {"192.168.1.10", "192.168.1.11", false, false},
      {"192.168.1.10", "::ffff:192.168.1.10", true, true},
      {"::ffff:192.168.1.10", "::ffff:192.168.1.11", false, false},
      {"2001:db8:1:2::1", "2001:db8:1:2::1", true, true},
      {"2001:db8:1:2::1", "2001:db8:1:2:abcd:ef01:2345:6789", false, true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false, false},
      {"fe80::a:1", "fe80::b:2", false, true},
      // The first bytes of 2001:db8::/32 read as an IPv4 address.
      {"32.1.13.184", "2001:db8::1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressKey(ip(c.a)) == AddressKey(ip(c.b)), c.same_address) << c.a << " " << c.b;
    EXPECT_EQ(NetworkKey(ip(c.a)) == NetworkKey(ip(c.b)), c.same_network) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace sumbra::http
