#include "server/bonjour/message.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/dns/dns_testutil.h"
#include "server/bonjour/responder.h"
#include "tests/support/testutil.h"

namespace sumbra::bonjour {
namespace {

using Bytes = std::vector<uint8_t>;
using dns::kClassIN;
using dns::kTypeA;
using dns::kTypeANY;
using dns::kTypePTR;
using dns::kTypeSRV;
using dns::kTypeTXT;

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
    dns::AppendName(got, ServiceName(c.name));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The record set as an independent DNS reader sees it.
TEST(BonjourMessageTest, ResponseReadByDnspython) {
  if (!dnstest::HaveDnspython()) GTEST_SKIP() << "needs Debian's python3-dnspython";
  Service s = TestService();
  std::vector<Question> qs = {{"My.Server._sumbra._tcp.local", kTypeSRV, kClassIN, true}};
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
  EXPECT_EQ(q->questions[0].name.Text(), "_sumbra._tcp.local");
  EXPECT_EQ(q->questions[0].type, kTypePTR);
  EXPECT_EQ(q->questions[0].klass, kClassIN);
  EXPECT_TRUE(q->questions[0].unicast);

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
