/*
 * Checks the Cast search at two levels. The parsing tests build datagrams in memory with Answer,
 * or by hand where the bytes must be malformed, and compare the devices read from them. The last
 * test runs Browse over a virtual link between two network namespaces, where FakeResponder plays
 * the devices. That one needs root and is skipped without it.
 */
#include "core/cast/browse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/base/io.h"
#include "core/msg/error.h"
#include "core/netif/sockets.h"
#include "tests/support/netns.h"

namespace sumbra::cast {
namespace {

using namespace std::chrono_literals;

const netif::IPv4 kSender{10, 77, 0, 11};

// Describes one device's records. The defaults make a complete answer, and each test changes just
// the part it is about.
struct Announce {
  std::string instance = "Salon-c0ffee._googlecast._tcp.local";
  std::string target = "c0ffee.local";
  std::vector<std::string> txt = {"id=c0ffee00c0ffee00c0ffee00c0ffee00", "md=Chromecast",
                                  "fn=Salon TV"};
  std::optional<netif::IPv4> a = netif::IPv4{10, 77, 0, 10};
  bool srv = true;
  uint32_t ttl = 120;
  std::string ptr_owner = "_googlecast._tcp.local";
};

// Lays the records out as a real responder does: the PTR in the answer section, the rest as
// additional records. Name compression is on, so reading these answers also exercises the
// following of pointers.
std::vector<uint8_t> Answer(const std::vector<Announce>& list) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  for (const Announce& an : list) {
    auto instance = dns::Name::FromLabels(
        {an.instance.substr(0, an.instance.find("._")), "_googlecast", "_tcp", "local"});
    // A name that does not end in the service type cannot use the fixed labels above and is read
    // from its text.
    if (!an.instance.ends_with("._googlecast._tcp.local")) instance = dns::Name(an.instance);
    m.answers.push_back(
        {dns::Name(an.ptr_owner), dns::kTypePTR, dns::kClassIN, false, an.ttl, dns::PTR{instance}});
    if (an.srv) {
      m.additional.push_back({instance, dns::kTypeSRV, dns::kClassIN, true, an.ttl,
                              dns::SRV{0, 0, 8009, dns::Name(an.target)}});
    }
    m.additional.push_back(
        {instance, dns::kTypeTXT, dns::kClassIN, true, an.ttl, dns::TXT{an.txt}});
    if (an.a) {
      m.additional.push_back(
          {dns::Name(an.target), dns::kTypeA, dns::kClassIN, true, an.ttl, dns::A{*an.a}});
    }
  }
  return *dns::WriteMessage(m, dns::Compression::kNames);
}

// A header announcing one answer whose owner name points at itself.
std::vector<uint8_t> LoopAnswer() {
  // 0xC0 0x0C is a compression pointer to offset 12, the first byte after the header, which is
  // where this very name starts. A reader that followed it without a limit would never finish.
  return {0x84, 0, 0x84, 0x00, 0, 0, 0, 1, 0,   0, 0, 0,    0xC0,
          0x0C, 0, 12,   0,    1, 0, 0, 0, 120, 0, 2, 0xC0, 0x0C};
}

// The count is 12 bytes of header, 12 + 5 + 6 for the three labels with their length bytes, 1 for
// the closing zero, and 2 + 2 for type and class: 40. A trailing dot in the name must not change a
// byte.
TEST(CastBrowseTest, QueryIsTheFortyBytes) {
  std::vector<uint8_t> want = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 11};
  for (char c : std::string("_googlecast")) want.push_back(uint8_t(c));
  want.push_back(4);
  for (char c : std::string("_tcp")) want.push_back(uint8_t(c));
  want.push_back(5);
  for (char c : std::string("local")) want.push_back(uint8_t(c));
  want.insert(want.end(), {0, 0, 12, 0, 1});
  ASSERT_EQ(want.size(), 40u);
  EXPECT_EQ(buildQuery("_googlecast._tcp.local", dns::kTypePTR), want);
  EXPECT_EQ(buildQuery("_googlecast._tcp.local.", dns::kTypePTR), want);
}

// "id=later" replaces "ID=abc" because keys are lower-cased first. The bare "fn" is skipped and so
// leaves "Salon" in place, while "md=" is kept with an empty value and "=v" under an empty key.
TEST(CastBrowseTest, ParseTXT) {
  auto e = parseTXT({"ID=abc", "Fn=Salon", "fn", "md=", "x=a=b", "id=later", "=v"});
  EXPECT_EQ(e, (std::map<std::string, std::string>{
                   {"id", "later"}, {"fn", "Salon"}, {"md", ""}, {"x", "a=b"}, {"", "v"}}));
}

// Each case differs from the complete answer in one respect, so a failure points to one rule of
// parseResponse.
TEST(CastBrowseTest, ParseResponseTable) {
  Announce plain;
  Announce no_a;
  no_a.a.reset();
  Announce no_srv;
  no_srv.srv = false;
  Announce caps;
  caps.txt = {"ID=c0ffee", "Fn=Chambre TV", "fn", "MD=Chromecast"};
  Announce no_fn;
  no_fn.txt = {"id=1"};
  Announce no_txt_id;
  no_txt_id.txt = {};
  Announce goodbye;
  // A time to live of 0 is how mDNS says goodbye; the device is expected in the result all the
  // same.
  goodbye.ttl = 0;
  Announce other_service;
  other_service.ptr_owner = "_airplay._tcp.local";
  Announce upper_owner;
  upper_owner.ptr_owner = "_GoogleCast._TCP.local";
  upper_owner.txt = {"id=2"};
  Announce other_suffix;
  // The PTR owner is still the Cast service, so the device counts, but its name has no service
  // suffix to remove and is kept whole.
  other_suffix.instance = "Cuisine._googlecast._tcp.local.example";
  other_suffix.txt = {"id=3"};
  Announce a_in_caps;
  a_in_caps.target = "C0FFEE.LOCAL";  // A and SRV target compared without case
  Announce second;
  second.instance = "Bureau-1._googlecast._tcp.local";
  second.target = "bureau.local";
  second.txt = {"id=b", "fn=Bureau"};
  second.a = netif::IPv4{10, 77, 0, 12};

  // From stays empty in all these values, since Browse is what fills it in.
  const Device salon{"c0ffee00c0ffee00c0ffee00c0ffee00", "Salon TV", "Chromecast",
                     "10.77.0.10:8009"};
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::vector<Device> want;
  };
  std::vector<Case> cases = {
      {"PTR, SRV, TXT and A", Answer({plain}), {salon}},
      {"no A record: the sender",
       Answer({no_a}),
       {{salon.ID, salon.Name, salon.Model, "10.77.0.11:8009"}}},
      {"no SRV record", Answer({no_srv}), {}},
      {"capitalised TXT keys",
       Answer({caps}),
       {{"c0ffee", "Chambre TV", "Chromecast", salon.Addr}}},
      {"no fn", Answer({no_fn}), {{"1", "Salon-c0ffee", "", salon.Addr}}},
      {"no TXT entries",
       Answer({no_txt_id}),
       {{"Salon-c0ffee._googlecast._tcp.local", "Salon-c0ffee", "", salon.Addr}}},
      {"time to live 0", Answer({goodbye}), {salon}},
      {"another service", Answer({other_service}), {}},
      {"service owner in capitals", Answer({upper_owner}), {{"2", "Salon-c0ffee", "", salon.Addr}}},
      {"another suffix",
       Answer({other_suffix}),
       {{"3", "Cuisine._googlecast._tcp.local.example", "", salon.Addr}}},
      {"target in capitals", Answer({a_in_caps}), {salon}},
      {"two devices", Answer({plain, second}), {salon, {"b", "Bureau", "", "10.77.0.12:8009"}}},
      {"compression loop", LoopAnswer(), {}},
      {"short header", {0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseResponse(c.datagram, kSender), c.want);
  }
}

TEST(CastBrowseTest, TruncatedAnswersGiveNothing) {
  std::vector<uint8_t> whole = Answer({Announce{}});
  // Without this check the empty results below would prove nothing, as an answer that never parsed
  // would give them too.
  ASSERT_EQ(parseResponse(whole, kSender).size(), 1u);
  // Every shorter length is tried, from 0 up to one byte missing, so a cut inside a late record
  // must also discard the good records before it.
  for (size_t n = 0; n < whole.size(); n++) {
    std::span<const uint8_t> cut(whole.data(), n);
    EXPECT_TRUE(parseResponse(cut, kSender).empty()) << n;
    auto r = parseRecords(cut);
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(Is(r.error(), ErrTruncated()));
    EXPECT_EQ(r.error().Text(), "réponse mDNS tronquée");
  }
}

// A Chromecast's mDNS side in its own namespace: it answers the first
// question it hears by unicast to the asking socket, from the device's
// address, and records every datagram.
class FakeResponder {
 public:
  struct Reply {
    netif::IPv4 from;
    std::vector<uint8_t> datagram;
  };

  // The sockets are opened inside the namespace and stay tied to it, so the serving thread can use
  // them without entering it. The thread starts last, once the sender list is filled.
  FakeResponder(const testutil::NetNs& ns, std::vector<Reply> replies)
      : replies_(std::move(replies)) {
    ns.Run([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(5353);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ip_mreq mreq{};
      mreq.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
      mreq.imr_interface.s_addr = inet_addr("10.77.0.10");
      EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
      listen_ = io::UniqueFd(fd);
      for (const Reply& r : replies_) {
        // One socket per reply, opened on the reply's own address, because Browse reports the
        // source address and falls back on it when there is no A record.
        auto s = netif::ListenUDP(netif::Interface{r.from, 0, ""});
        ASSERT_TRUE(s) << s.error().Text();
        senders_.push_back(*s);
      }
    });
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeResponder() {
    // The flag is set before the join, which otherwise would not return; Serve sees it within
    // about 20 ms, the length of its poll. The senders are closed afterwards because the thread
    // may still be using them.
    stop_ = true;
    thread_.join();
    for (auto& s : senders_) s.Close();
  }
  std::vector<std::vector<uint8_t>> Heard() {
    // Returns a copy, since Serve may append while the caller reads.
    std::lock_guard<std::mutex> lock(mu_);
    return heard_;
  }

 private:
  void Serve() {
    bool answered = false;
    while (!stop_) {
      pollfd p{listen_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(listen_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        heard_.emplace_back(buf, buf + n);
      }
      // Later questions are recorded but not answered, so the replies arrive once and in the order
      // given.
      if (answered) continue;
      answered = true;
      netif::UDPAddr to;
      // s_addr is already in network order, so its four bytes can be copied straight into the
      // address; the port needs ntohs.
      std::memcpy(to.ip.data(), &from.sin_addr.s_addr, 4);
      to.port = ntohs(from.sin_port);
      for (size_t i = 0; i < replies_.size(); i++) {
        EXPECT_TRUE(senders_[i].SendTo(replies_[i].datagram, to));
      }
    }
  }

  std::vector<Reply> replies_;
  io::UniqueFd listen_;
  std::vector<netif::UDPSocket> senders_;
  // Shared by the test's thread, which sets it, and the serving one, which reads it.
  std::atomic<bool> stop_{false};
  // Guards heard_, which both threads use.
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> heard_;
  std::thread thread_;
};

TEST(CastBrowseTest, BrowseInATestLAN) {
  if (!testutil::CanMakeNetNs()) GTEST_SKIP() << "needs root and iproute2";
  testutil::NetNs srv("cast-srv"), dev("cast-dev");
  ASSERT_TRUE(srv.ok()) << srv.error();
  ASSERT_TRUE(dev.ok()) << dev.error();
  ASSERT_EQ(testutil::LinkVeth(srv, "eth0", "10.77.0.1/24", dev, "eth1", "10.77.0.10/24"), "");
  auto r = dev.Exec("ip addr add 10.77.0.11/24 dev eth1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = srv.Exec("ip route add 224.0.0.0/4 dev eth0");
  ASSERT_EQ(r.exit_code, 0) << r.out;

  Announce chambre;
  chambre.instance = "Chambre-1._googlecast._tcp.local";
  chambre.target = "chambre.local";
  chambre.txt = {"ID=chambre-1", "Fn=Chambre TV", "MD=Chromecast"};
  // With no A record the expected address must come from the sender, 10.77.0.11.
  chambre.a.reset();
  Announce salon_before;
  salon_before.txt = {"id=c0ffee00c0ffee00c0ffee00c0ffee00", "fn=Ancien nom"};
  Announce salon;
  salon.ttl = 0;
  // The unreadable datagram goes first to show that the search outlives it. The last two share an
  // ID: the second must replace "Ancien nom" with "Salon TV" without adding a device.
  FakeResponder responder(dev, {{{10, 77, 0, 11}, LoopAnswer()},
                                {{10, 77, 0, 11}, Answer({chambre})},
                                {{10, 77, 0, 10}, Answer({salon_before})},
                                {{10, 77, 0, 10}, Answer({salon})}});

  // Starts as an error, so a search that never ran fails the check below.
  Result<std::vector<Device>> found = Error::Plain("not run");
  std::chrono::steady_clock::duration took{};
  srv.Run([&] {
    auto ifc = netif::Find();
    ASSERT_TRUE(ifc);
    EXPECT_EQ(ifc->Name, "eth0");
    auto start = std::chrono::steady_clock::now();
    found = Browse(Ctx(), ifc, 1200ms);
    took = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (std::vector<Device>{
                        {"chambre-1", "Chambre TV", "Chromecast", "10.77.0.11:8009", "10.77.0.11"},
                        {"c0ffee00c0ffee00c0ffee00c0ffee00", "Salon TV", "Chromecast",
                         "10.77.0.10:8009", "10.77.0.10"}}));
  // The search must last the whole wait even though the answers come early, as more devices could
  // still reply.
  EXPECT_GE(took, 1200ms);
  auto heard = responder.Heard();
  ASSERT_GE(heard.size(), 2u);  // resent while listening
  for (const auto& q : heard) EXPECT_EQ(q, buildQuery(kServiceType, dns::kTypePTR));

  // The context's deadline ends the listening before the wait.
  srv.Run([&] {
    // 200 ms against a wait of 10 s: the limit of 5 s leaves room for a slow machine and still
    // tells the two apart. Ending by the deadline must count as success.
    auto [ctx, cancel] = WithTimeout(Ctx(), 200ms);
    auto start = std::chrono::steady_clock::now();
    auto again = Browse(ctx, netif::Find(), 10s);
    EXPECT_TRUE(again);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

}  // namespace
}  // namespace sumbra::cast
