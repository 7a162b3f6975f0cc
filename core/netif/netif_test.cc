/*
 * Tests address parsing, the choice of an interface and the sockets bound to it. Choose runs on
 * hand-made lists, Find and DefaultRouteAddress inside network namespaces, and the socket tests on
 * loopback. The namespace test is skipped where such namespaces cannot be made.
 */
#include "core/netif/netif.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/netif/sockets.h"
#include "tests/support/netns.h"

namespace sumbra::netif {
namespace {

// The interface is up, with loopback and point-to-point left false, so Choose does not skip it
// unless a test changes a flag.
SystemInterface Ifc(std::string name, int index, std::vector<Address> addrs) {
  SystemInterface s;
  s.name = std::move(name);
  s.index = index;
  s.up = true;
  s.multicast = true;
  s.addresses = std::move(addrs);
  return s;
}

// The text must be a valid address, because the parse result is dereferenced without a check.
Address V4(const char* text) { return Address::V4(*ParseIPv4(text)); }

// The tail fills the last bytes. {1} gives fe80::1, which has no IPv4 form, while {10, 1, 2, 3}
// with mapped set gives ::ffff:10.1.2.3. A tail may hold at most 16 bytes, or the start index
// would wrap around.
Address V6(std::initializer_list<uint8_t> tail, bool mapped = false) {
  std::array<uint8_t, 16> b{};
  if (mapped) b[10] = b[11] = 0xFF;
  size_t i = 16 - tail.size();
  for (uint8_t v : tail) b[i++] = v;
  if (!mapped) b[0] = 0xFE, b[1] = 0x80;
  return Address::V6(b);
}

// The 172 rows sit on both sides of the private range, 16 to 31 in the second byte. A single
// leading zero is accepted, and is_private is not looked at for rows that do not parse.
TEST(NetifTest, ParseAndPrivateRanges) {
  struct Case {
    const char* text;
    bool parses;
    bool is_private;
  } cases[] = {
      {"10.0.0.1", true, true},     {"172.15.255.255", true, false},
      {"172.16.0.1", true, true},   {"172.31.255.255", true, true},
      {"172.32.0.1", true, false},  {"192.168.1.20", true, true},
      {"192.169.0.1", true, false}, {"8.8.8.8", true, false},
      {"256.1.1.1", false, false},  {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},  {"1.2.3.4 ", false, false},
      {"", false, false},           {"01.2.3.4", true, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIPv4(c.text);
    EXPECT_EQ(ip.has_value(), c.parses) << c.text;
    if (ip) {
      EXPECT_EQ(IsPrivate(*ip), c.is_private) << c.text;
    }
  }
  EXPECT_EQ(FormatIPv4({192, 168, 1, 20}), "192.168.1.20");
}

TEST(NetifTest, Choose) {
  // This one has a physical name and a private address, so only the cleared flag keeps it from
  // being chosen.
  auto down = Ifc("eth1", 9, {V4("192.168.9.9")});
  down.up = false;
  auto lo = Ifc("lo", 1, {V4("127.0.0.1")});
  lo.loopback = true;
  auto ppp = Ifc("ppp0", 8, {V4("10.8.0.2")});
  ppp.pointToPoint = true;
  struct Case {
    const char* what;
    std::vector<SystemInterface> list;
    // Stands in for the result of DefaultRouteAddress, so a row can set a route without a network.
    std::optional<IPv4> route;
    std::optional<std::string> want;  // interface name
    std::string want_ip;
  } cases[] = {
      {"ethernet before docker",
       {Ifc("docker0", 3, {V4("172.17.0.1")}), Ifc("eth0", 2, {V4("192.168.1.20")})},
       std::nullopt,
       "eth0",
       "192.168.1.20"},
      {"prefixes are case-sensitive: the default route decides",
       {Ifc("vEthernet (WSL)", 5, {V4("172.20.0.1")}), Ifc("Wi-Fi", 4, {V4("192.168.1.30")})},
       IPv4{192, 168, 1, 30},
       "Wi-Fi",
       "192.168.1.30"},
      {"without a default route the first candidate",
       {Ifc("vEthernet (WSL)", 5, {V4("172.20.0.1")}), Ifc("Wi-Fi", 4, {V4("192.168.1.30")})},
       std::nullopt,
       "vEthernet (WSL)",
       "172.20.0.1"},
      {"public address and IPv6 only are never chosen",
       {Ifc("eth0", 2, {V4("203.0.113.5"), V6({1})}), Ifc("wlan0", 3, {V6({2})})},
       std::nullopt,
       std::nullopt,
       ""},
      {"IPv4-mapped address counts",
       {Ifc("eth0", 2, {V6({10, 1, 2, 3}, true)})},
       std::nullopt,
       "eth0",
       "10.1.2.3"},
      {"down, loopback and point-to-point are skipped",
       {down, lo, ppp},
       std::nullopt,
       std::nullopt,
       ""},
      {"virtual names are ignored even on the default route",
       {Ifc("docker0", 3, {V4("172.17.0.1")}), Ifc("virbr0", 4, {V4("192.168.122.1")}),
        Ifc("tailscale0", 6, {V4("10.64.0.1")})},
       IPv4{172, 17, 0, 1},
       std::nullopt,
       ""},
      {"wireless found after others wins at once",
       {Ifc("bond0", 2, {V4("10.0.0.5")}), Ifc("wlp3s0", 3, {V4("192.168.0.7")})},
       IPv4{10, 0, 0, 5},
       "wlp3s0",
       "192.168.0.7"},
      {"first private address of an interface",
       {Ifc("en0", 2, {V4("8.8.4.4"), V4("10.0.0.9"), V4("10.0.0.10")})},
       std::nullopt,
       "en0",
       "10.0.0.9"},
      {"Docker0 is not virtual (case counts)",
       {Ifc("Docker0", 2, {V4("10.1.1.1")})},
       std::nullopt,
       "Docker0",
       "10.1.1.1"},
  };
  for (const auto& c : cases) {
    auto got = Choose(c.list, c.route);
    // Stops here on a mismatch, as the checks below dereference both the result and the expected
    // name.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->Name, *c.want) << c.what;
      EXPECT_EQ(FormatIPv4(got->IP), c.want_ip) << c.what;
    }
  }
}

// The system query, in a namespace of our own: an Ethernet-named end of a
// veth pair and a docker0 bridge.
TEST(NetifTest, FindInNamespace) {
  if (!testutil::CanMakeNetNs()) GTEST_SKIP() << "needs root and iproute2";
  testutil::NetNs a("netif-a"), b("netif-b");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  // LinkVeth returns an error text, so an empty string means that the pair is up.
  ASSERT_EQ(testutil::LinkVeth(a, "eth0", "10.99.0.1/24", b, "eth1", "10.99.0.2/24"), "");
  auto r = a.Exec(
      "ip link add docker0 type bridge && ip addr add 172.17.0.1/16 dev docker0 && "
      "ip link set docker0 up");
  ASSERT_EQ(r.exit_code, 0) << r.out;

  // Interfaces and routes belong to a namespace, so the queries have to run inside a. A failed
  // ASSERT in the lambda leaves only the lambda, not the test.
  a.Run([] {
    auto list = List();
    bool saw_docker = false;
    for (const auto& s : list) saw_docker |= s.name == "docker0";
    EXPECT_TRUE(saw_docker);
    // With only the two connected networks there is no route to the probe address, so connect
    // fails. Find still succeeds, because eth0 wins by its name.
    EXPECT_FALSE(DefaultRouteAddress().has_value());  // no default route here
    auto ifc = Find();
    ASSERT_TRUE(ifc.has_value());
    EXPECT_EQ(ifc->Name, "eth0");
    EXPECT_EQ(FormatIPv4(ifc->IP), "10.99.0.1");
    EXPECT_GT(ifc->Index, 0);
  });
  // The gateway is the other end of the veth pair, so outside traffic leaves from eth0 and the
  // probe reports 10.99.0.1.
  r = a.Exec("ip route add default via 10.99.0.2");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  a.Run([] {
    auto route = DefaultRouteAddress();
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(FormatIPv4(*route), "10.99.0.1");
  });
}

// Loopback stands in for the LAN: 127.0.0.2 is as local as 127.0.0.1.
TEST(NetifSocketsTest, SocketsLeaveFromTheInterfaceAddress) {
  Interface ifc{{127, 0, 0, 2}, 1, "lo"};
  // Port 0 lets the system pick a free one, read back below for Dial to connect to.
  auto listener = ListenPort(ifc, 0);
  ASSERT_TRUE(listener) << listener.error().Text();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listener->Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(std::memcmp(&sa.sin_addr.s_addr, ifc.IP.data(), 4), 0);
  uint16_t port = ntohs(sa.sin_port);
  EXPECT_NE(port, 0);

  // This address differs from the listener's, so finding it as the peer proves that Dial bound its
  // source address.
  Interface from{{127, 0, 0, 3}, 1, "lo"};
  auto conn = Dial(from, {ifc.IP, port}, std::chrono::seconds(2));
  ASSERT_TRUE(conn) << conn.error().Text();
  sockaddr_in peer{};
  len = sizeof peer;
  io::UniqueFd accepted(::accept(listener->Get(), reinterpret_cast<sockaddr*>(&peer), &len));
  ASSERT_TRUE(accepted.Valid());
  EXPECT_EQ(std::memcmp(&peer.sin_addr.s_addr, from.IP.data(), 4), 0);

  // A port already taken fails with the system's error.
  auto again = ListenPort(ifc, port);
  EXPECT_FALSE(again);
}

TEST(NetifSocketsTest, RepeatSendsUntilClosed) {
  Interface ifc{{127, 0, 0, 1}, 1, "lo"};
  auto rx = ListenUDP(ifc);
  ASSERT_TRUE(rx);
  auto tx = ListenUDP(ifc);
  ASSERT_TRUE(tx);
  // ListenUDP binds to a port of the system's choice, so the destination has to be asked for.
  auto to = rx->LocalAddr();
  ASSERT_TRUE(to);
  ASSERT_TRUE(Repeat(*tx, *to, {{'a'}, {'b'}}));
  std::string got;
  uint8_t buf[16];
  // Each round sends two datagrams of one byte, so four bytes mean that the background thread has
  // sent a second round.
  while (got.size() < 4) {
    auto n = rx->Receive(buf, nullptr);
    ASSERT_TRUE(n);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "abab");  // sent once at once, then again 500 ms later
  // Closing also ends the background thread, which waits on the state it shares with tx.
  tx->Close();
  // The first round is sent before a thread is started, so the error reaches the caller and
  // nothing is left running.
  EXPECT_FALSE(Repeat(*tx, *to, {{'c'}}));  // a failing first send is returned
  rx->Close();
  EXPECT_TRUE(sumbra::Is(rx->Receive(buf, nullptr).error(), io::Closed()));
}

TEST(NetifSocketsTest, CloseWakesReceive) {
  auto rx = ListenUDP(std::nullopt);
  ASSERT_TRUE(rx);
  std::thread t([&] {
    // The pause gives the main thread time to block in Receive. If Close came first, Receive would
    // see the flag on entry and return the same error.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rx->Close();
  });
  uint8_t buf[4];
  auto n = rx->Receive(buf, nullptr);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(sumbra::Is(n.error(), io::Closed()));
}

}  // namespace
}  // namespace sumbra::netif
