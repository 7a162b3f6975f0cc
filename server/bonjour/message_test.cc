#include "server/bonjour/message.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "server/bonjour/responder.h"
#include "server/bonjour/test_dns.h"
#include "tests/support/testutil.h"

namespace sumbra::bonjour {
namespace {

using Bytes = std::vector<uint8_t>;

Service TestService() {
  return Service{
      "My.Server",
      "sumbra-0123ab",
      7744,
      {{"version", "1.0"}, {"id", "0123abcdef456789"}, {"name", "My.Server"}, {"setup", "1"}}};
}

Bytes Name(std::initializer_list<std::string> labels) {
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

TEST(BonjourMessageTest, TxtDataInKeyOrder) {
  Bytes got = TxtData(TestService().TXT);
  std::string want;
  for (std::string s : {"id=0123abcdef456789", "name=My.Server", "setup=1", "version=1.0"}) {
    want += char(s.size()) + s;
  }
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
  EXPECT_EQ(TxtData({}), Bytes{0});
  Bytes cut = TxtData({{"k", std::string(300, 'v')}});
  ASSERT_EQ(cut.size(), 256u);
  EXPECT_EQ(cut[0], 255);
}

TEST(BonjourMessageTest, Names) {
  struct Case {
    std::string name;
    Bytes want;
  } cases[] = {
      {"My.Server._sumbra._tcp.local", Name({"My.Server", "_sumbra", "_tcp", "local"})},
      {"My.Server._sumbra._tcp.local.", Name({"My.Server", "_sumbra", "_tcp", "local"})},
      {"_sumbra._tcp.local", Name({"_sumbra", "_tcp", "local"})},
      {"sumbra-0123ab.local", Name({"sumbra-0123ab", "local"})},
      {std::string(70, 'x') + ".local", Name({std::string(63, 'x'), "local"})},
      {"a..b", Name({"a", "b"})},  // an empty label cannot be written
      {"", Bytes{0}},
  };
  for (const auto& c : cases) {
    Bytes got;
    AppendName(got, c.name);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The record set as an independent DNS reader sees it.
TEST(BonjourMessageTest, ResponseReadByDnspython) {
  if (!dnstest::HaveDnspython()) GTEST_SKIP() << "needs Debian's python3-dnspython";
  Service s = TestService();
  std::vector<Question> qs = {{"My.Server._sumbra._tcp.local", kTypeSRV, kClassIN | 0x8000}};
  struct Case {
    const char* what;
    Bytes msg;
    uint16_t id;
    size_t questions;
    int unique_class;
    uint32_t t1, t2;
    std::string a;
  } cases[] = {
      {"multicast", Response(s, 0, {}, {10, 99, 0, 1}, true), 0, 0, 0x8001, 4500, 120, "10.99.0.1"},
      {"legacy unicast", Response(s, 0x1234, qs, {192, 168, 1, 5}, false), 0x1234, 1, 1, 4500, 120,
       "192.168.1.5"},
      {"goodbye", Response(s, 0, {}, {10, 99, 0, 1}, true, 0), 0, 0, 0x8001, 0, 0, "10.99.0.1"},
  };
  for (const auto& c : cases) {
    Json m = dnstest::DumpDNS(c.msg);
    ASSERT_TRUE(m.is_object()) << c.what;
    EXPECT_EQ(m["id"], c.id) << c.what;
    EXPECT_EQ(m["flags"], 0x8400) << c.what;
    ASSERT_EQ(m["question"].size(), c.questions) << c.what;
    if (c.questions > 0) {
      // The unicast-response bit is cleared in the echo.
      EXPECT_EQ(m["question"][0], Json::parse(R"(["My\\.Server._sumbra._tcp.local.", 33, 1])"));
    }
    Json want = Json::array({
        Json::array({"_sumbra._tcp.local.", 12, 1, c.t1, "My\\.Server._sumbra._tcp.local."}),
        Json::array({"_services._dns-sd._udp.local.", 12, 1, c.t1, "_sumbra._tcp.local."}),
        Json::array({"My\\.Server._sumbra._tcp.local.", 33, c.unique_class, c.t2,
                     "0 0 7744 sumbra-0123ab.local."}),
        Json::array({"My\\.Server._sumbra._tcp.local.", 16, c.unique_class, c.t1,
                     R"("id=0123abcdef456789" "name=My.Server" "setup=1" "version=1.0")"}),
        Json::array({"sumbra-0123ab.local.", 1, c.unique_class, c.t2, c.a}),
    });
    EXPECT_EQ(m["answer"], want) << c.what << ": " << m.dump();
  }
}

TEST(BonjourMessageTest, ReadName) {
  // Header, then "_sumbra._tcp.local" at 12, then "My.Server" + pointer to 12.
  Bytes p(12, 0);
  Bytes base = Name({"_sumbra", "_tcp", "local"});
  p.insert(p.end(), base.begin(), base.end());
  size_t second = p.size();
  p.push_back(9);
  for (char ch : std::string("My.Server")) p.push_back(uint8_t(ch));
  p.push_back(0xC0);
  p.push_back(12);
  p.push_back(0xAA);  // what follows the name

  size_t next = 0;
  auto n = ReadName(p, 12, &next);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "_sumbra._tcp.local");
  EXPECT_EQ(next, second);
  n = ReadName(p, second, &next);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "My.Server._sumbra._tcp.local");
  EXPECT_EQ(next, p.size() - 1);  // after the first pointer

  struct Bad {
    const char* what;
    Bytes packet;
  } bad[] = {
      {"pointer to itself", {0xC0, 0x00}},
      {"two pointers in a loop", {0xC0, 0x02, 0xC0, 0x00}},
      {"label past the end", {5, 'a', 'b'}},
      {"pointer cut in half", {1, 'a', 0xC0}},
      {"no end", {1, 'a'}},
      {"pointer past the end", {0xC0, 0x40}},
      {"66 labels",
       [] {
         Bytes b;
         for (int i = 0; i < 66; i++) b.insert(b.end(), {1, 'x'});
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& c : bad) {
    auto r = ReadName(c.packet, 0, &next);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), "message mDNS tronqué") << c.what;
  }
  // 64 labels and the end fit the bound; lengths above 63 up to 191 are lengths.
  Bytes ok;
  for (int i = 0; i < 63; i++) ok.insert(ok.end(), {1, 'x'});
  ok.push_back(100);
  ok.insert(ok.end(), 100, 'y');
  ok.push_back(0);
  EXPECT_TRUE(ReadName(ok, 0, &next));
}

Bytes Query(uint16_t id, uint16_t count, std::initializer_list<Bytes> questions) {
  Bytes p = {
      uint8_t(id >> 8), uint8_t(id), 0, 0, uint8_t(count >> 8), uint8_t(count), 0, 0, 0, 0, 0, 0};
  for (const auto& q : questions) p.insert(p.end(), q.begin(), q.end());
  return p;
}

Bytes Q(std::initializer_list<std::string> labels, uint16_t type, uint16_t klass = 1) {
  Bytes b = Name(labels);
  b.insert(b.end(), {uint8_t(type >> 8), uint8_t(type), uint8_t(klass >> 8), uint8_t(klass)});
  return b;
}

TEST(BonjourMessageTest, ParseQuery) {
  Bytes ptr = Q({"_sumbra", "_tcp", "local"}, kTypePTR, 0x8001);
  auto q = ParseQuery(Query(0xBEEF, 1, {ptr}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 0xBEEF);
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].name, "_sumbra._tcp.local");
  EXPECT_EQ(q->questions[0].type, kTypePTR);
  EXPECT_EQ(q->questions[0].klass, 0x8001);

  Bytes response = Query(1, 1, {ptr});
  response[2] = 0x84;
  EXPECT_FALSE(ParseQuery(response));
  EXPECT_FALSE(ParseQuery(Bytes(11, 0)));
  auto none = ParseQuery(Query(7, 0, {}));
  ASSERT_TRUE(none);  // no announced question: nothing missing
  EXPECT_TRUE(none->questions.empty());

  // Announcing more questions than the packet holds keeps those read...
  q = ParseQuery(Query(1, 3, {ptr}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->questions.size(), 1u);
  // ...but a packet whose first question cannot be read is not a query.
  Bytes cut = Query(1, 1, {ptr});
  cut.pop_back();
  EXPECT_FALSE(ParseQuery(cut));
  // A huge count over a short packet is bounded by the packet.
  q = ParseQuery(Query(1, 0xFFFF, {ptr, ptr}));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->questions.size(), 2u);
}

// Every prefix of a valid query parses to a subset of its questions or to
// nothing, never reading past the end (the sanitizer build checks that).
TEST(BonjourMessageTest, TruncatedPrefixes) {
  Bytes full = Query(
      9, 2, {Q({"_sumbra", "_tcp", "local"}, kTypePTR), Q({"sumbra-0123ab", "local"}, kTypeA)});
  for (size_t n = 0; n <= full.size(); n++) {
    Bytes prefix(full.begin(), full.begin() + n);
    auto q = ParseQuery(prefix);
    if (n < 12 + 24) {
      EXPECT_FALSE(q) << n;
    } else if (n < full.size()) {
      ASSERT_TRUE(q) << n;
      EXPECT_EQ(q->questions.size(), 1u) << n;
    } else {
      ASSERT_TRUE(q);
      EXPECT_EQ(q->questions.size(), 2u);
    }
  }
}

TEST(BonjourMessageTest, Wanted) {
  Service s = TestService();
  struct Case {
    std::string name;
    uint16_t type;
    bool want;
  } cases[] = {
      {"_sumbra._tcp.local", kTypePTR, true},
      {"_sumbra._tcp.local.", kTypeANY, true},
      {"_SUMBRA._TCP.LOCAL", kTypePTR, true},
      {"_sumbra._tcp.local", kTypeSRV, false},
      {"_services._dns-sd._udp.local", kTypePTR, true},
      {"_services._dns-sd._udp.local", kTypeA, false},
      {"my.server._sumbra._tcp.local", kTypeSRV, true},
      {"MY.SERVER._sumbra._tcp.local.", kTypeTXT, true},
      {"sumbra-0123ab.local", 28, true},  // AAAA: answered with the full set
      {"other._sumbra._tcp.local", kTypeSRV, false},
      {"_http._tcp.local", kTypePTR, false},
  };
  for (const auto& c : cases) {
    Question q{c.name, c.type, kClassIN};
    EXPECT_EQ(Wanted(s, std::span(&q, 1)), c.want) << c.name << " " << c.type;
  }
  std::vector<Question> mixed = {{"_http._tcp.local", kTypePTR, 1}, {"sumbra-0123ab.local", 1, 1}};
  EXPECT_TRUE(Wanted(s, mixed));

  // Names outside ASCII are compared ignoring case too.
  Service salon = TestService();
  salon.Instance = "Salon d'Élodie";
  for (const char* name :
       {"SALON D'ÉLODIE._sumbra._tcp.local", "salon d'élodie._sumbra._tcp.local."}) {
    Question q{name, kTypeSRV, kClassIN};
    EXPECT_TRUE(Wanted(salon, std::span(&q, 1))) << name;
  }
  Question other{"Salon d'Elodie._sumbra._tcp.local", kTypeSRV, kClassIN};
  EXPECT_FALSE(Wanted(salon, std::span(&other, 1)));
}

TEST(BonjourInterfacesTest, Select) {
  auto ifc = [](std::string name, int index, std::vector<const char*> addrs) {
    netif::SystemInterface s;
    s.name = std::move(name);
    s.index = index;
    s.up = s.multicast = true;
    for (auto a : addrs) s.addresses.push_back(netif::Address::V4(*netif::ParseIPv4(a)));
    return s;
  };
  auto no_multicast = ifc("eth1", 7, {"192.168.7.1"});
  no_multicast.multicast = false;
  std::vector<netif::SystemInterface> list = {
      ifc("docker0", 3, {"172.17.0.1"}),
      ifc("awdl0", 4, {"10.0.0.4"}),
      ifc("en0", 5, {"203.0.113.9", "192.168.1.30", "192.168.1.31"}),
      ifc("Docker1", 6, {"10.1.1.1"}),
      no_multicast,
      ifc("en1", 8, {"8.8.8.8"})};
  InterfaceMap got = SelectInterfaces(list);
  InterfaceMap want = {{5, {192, 168, 1, 30}}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace sumbra::bonjour
