// The responder on real sockets. Everything here runs inside network
// namespaces made by the test and linked by veth pairs: no packet reaches the
// machine's own network.
#include "server/bonjour/responder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "server/bonjour/mdns_testutil.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"

namespace sumbra::bonjour {
namespace {

using namespace std::chrono_literals;
using dns::kTypeA;
using dns::kTypeANY;
using dns::kTypePTR;
using dns::kTypeSRV;
using dns::kTypeTXT;
using dnstest::Bytes;
using dnstest::Clock;
using dnstest::McastListener;
using dnstest::NextResponse;
using dnstest::SendTo;
using dnstest::UnicastSocket;

std::map<std::string, std::string> Txt(bool setup) {
  std::map<std::string, std::string> t = {
      {"version", "1.0"}, {"id", "0123abcdef456789"}, {"name", "My.Server"}};
  if (setup) t["setup"] = "1";
  return t;
}

Bytes QueryFor(uint16_t id, const std::string& name, uint16_t type, bool response = false) {
  dns::Message m;
  m.id = id;
  if (response) m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.questions.push_back({ServiceName(name), type, dns::kClassIN, /*unicast=*/true});
  return *dns::WriteMessage(m);
}

// What a message announces, read by dnspython: the A address, the TXT text,
// the set of TTLs and whether SRV, TXT and A carry the cache-flush bit.
struct Seen {
  Json raw;
  std::string a, txt;
  std::set<uint32_t> ttls;
  bool flush = true;
};

std::vector<Seen> ReadAll(const std::vector<Bytes>& msgs) {
  std::vector<Seen> out;
  for (Json& raw : dnstest::DumpDNSAll(msgs)) {
    Seen s;
    s.raw = std::move(raw);
    EXPECT_TRUE(s.raw.is_object());
    if (s.raw.is_object()) {
      for (const auto& rr : s.raw["answer"]) {
        int type = rr[1], klass = rr[2];
        s.ttls.insert(rr[3].get<uint32_t>());
        if (type == kTypeA) s.a = rr[4];
        if (type == kTypeTXT) s.txt = rr[4];
        if (type != kTypePTR) s.flush = s.flush && klass == 0x8001;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The test's responder, started inside the namespace (null when it failed).
std::unique_ptr<Responder> StartIn(const testutil::NetNs& ns) {
  std::unique_ptr<Responder> resp;
  ns.Run([&] {
    auto started = Responder::Start("My.Server", "sumbra-0123ab", 7744, Txt(true));
    ASSERT_TRUE(started) << started.error().Text();
    resp = std::move(*started);
  });
  return resp;
}

class ResponderNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::CanMakeNetNs()) GTEST_SKIP() << "needs root and iproute2";
    if (!dnstest::HaveDnspython()) GTEST_SKIP() << "needs Debian's python3-dnspython";
  }
};

TEST_F(ResponderNetTest, NoInterfaceFailsToStart) {
  testutil::NetNs a("mdns-none");
  ASSERT_TRUE(a.ok()) << a.error();
  a.Run([] {
    auto r = Responder::Start("x", "sumbra-x", 7744, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "aucune interface réseau locale pour l'annonce Bonjour");
  });
}

// The server's namespace has two links: eth0 to namespace b and eth2 to c.
TEST_F(ResponderNetTest, AnnouncesAnswersAndSaysGoodbye) {
  testutil::NetNs a("mdns-a"), b("mdns-b"), c("mdns-c");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << a.error() << b.error() << c.error();
  ASSERT_EQ(testutil::LinkVeth(a, "eth0", "10.99.0.1/24", b, "eth1", "10.99.0.2/24"), "");
  ASSERT_EQ(testutil::LinkVeth(a, "eth2", "10.98.0.1/24", c, "eth3", "10.98.0.2/24"), "");
  auto r = a.Exec(
      "ip link add docker0 type bridge && ip addr add 172.17.0.1/16 dev docker0 && "
      "ip link set docker0 up");
  ASSERT_EQ(r.exit_code, 0) << r.out;

  io::UniqueFd lb, lc, uc;
  b.Run([&] { lb = McastListener("eth1"); });
  c.Run([&] {
    lc = McastListener("eth3");
    uc = UnicastSocket();
  });
  std::unique_ptr<Responder> resp = StartIn(a);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->interfaces().size(), 2u);  // not docker0

  // Messages are read by dnspython at the end, in one run, so that the
  // reading cannot delay the arrival times.
  std::vector<Bytes> got;
  // Each message expected may take long to come on a loaded machine; only
  // the times of the announcements count, taken as the kernel received them.
  auto expect = [&](int fd, const char* what,
                    std::chrono::system_clock::time_point* arrived = nullptr) {
    auto msg = NextResponse(fd, 30s, arrived);
    EXPECT_TRUE(msg) << what;
    got.push_back(msg.value_or(Bytes{}));
  };

  // Three announcements, at 0, 1 and 3 s, each with the address of its link.
  std::vector<std::chrono::system_clock::time_point> at(3);
  for (int i = 0; i < 3; i++) expect(lb.Get(), "announcement", &at[i]);
  EXPECT_GT(at[1] - at[0], 500ms);
  EXPECT_GT(at[2] - at[1], 1500ms);
  for (int i = 0; i < 3; i++) expect(lc.Get(), "announcement on the second link");

  // A query from port 5353 is answered by multicast on its own link only.
  SendTo(lb.Get(), QueryFor(0, "_sumbra._tcp.local", kTypePTR), "224.0.0.251", 5353);
  expect(lb.Get(), "multicast answer");
  EXPECT_FALSE(NextResponse(lc.Get(), 300ms));

  // A legacy query from another port gets a unicast reply: its id and
  // questions, no cache-flush bits.
  SendTo(uc.Get(), QueryFor(0x4242, "MY.SERVER._sumbra._tcp.local", kTypeSRV), "10.98.0.1", 5353);
  expect(uc.Get(), "legacy reply");
  EXPECT_FALSE(NextResponse(lc.Get(), 200ms));  // nothing on the group

  // Responses and queries for other things are not answered.
  SendTo(lb.Get(), QueryFor(0, "_sumbra._tcp.local", kTypePTR, true), "224.0.0.251", 5353);
  SendTo(lb.Get(), QueryFor(0, "_sumbra._tcp.local", kTypeSRV), "224.0.0.251", 5353);
  SendTo(lb.Get(), QueryFor(0, "other._sumbra._tcp.local", kTypeANY), "224.0.0.251", 5353);
  EXPECT_FALSE(NextResponse(lb.Get(), 500ms));

  // An update announces once, without the setup flag.
  resp->Update(Txt(false));
  expect(lb.Get(), "update");
  EXPECT_FALSE(NextResponse(lb.Get(), 500ms));

  // Closing twice says goodbye once: every record with TTL 0.
  resp->Close();
  resp->Close();
  expect(lb.Get(), "goodbye");
  EXPECT_FALSE(NextResponse(lb.Get(), 500ms));
  // And a closed responder answers nothing.
  SendTo(lb.Get(), QueryFor(0, "_sumbra._tcp.local", kTypePTR), "224.0.0.251", 5353);
  EXPECT_FALSE(NextResponse(lb.Get(), 300ms));

  std::vector<Seen> seen = ReadAll(got);
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].a, "10.99.0.1");
    EXPECT_EQ(seen[i].txt, R"("id=0123abcdef456789" "name=My.Server" "setup=1" "version=1.0")");
    EXPECT_EQ(seen[i].ttls, (std::set<uint32_t>{120, 4500}));
    EXPECT_TRUE(seen[i].flush);
    EXPECT_EQ(seen[3 + i].a, "10.98.0.1");
  }
  const Seen& answer = seen[6];
  EXPECT_EQ(answer.a, "10.99.0.1");
  EXPECT_EQ(answer.raw["id"], 0);
  EXPECT_TRUE(answer.raw["question"].empty());
  EXPECT_TRUE(answer.flush);

  const Seen& legacy = seen[7];
  EXPECT_EQ(legacy.raw["id"], 0x4242);
  EXPECT_EQ(legacy.raw["question"], Json::parse(R"([["MY\\.SERVER._sumbra._tcp.local.", 33, 1]])"));
  EXPECT_EQ(legacy.a, "10.98.0.1");
  bool any_flush = false;
  for (const auto& rr : legacy.raw["answer"]) any_flush |= rr[2] != 1;
  EXPECT_FALSE(any_flush);

  EXPECT_EQ(seen[8].txt, R"("id=0123abcdef456789" "name=My.Server" "version=1.0")");
  EXPECT_EQ(seen[9].ttls, std::set<uint32_t>{0});
  EXPECT_EQ(seen[9].raw["answer"].size(), 5u);
}

// avahi (with a message bus of its own) in the client's namespace. Every
// command is bounded in time, and the daemons stop with the object, or with
// the test program should it die first.
class Avahi {
 public:
  Avahi(const testutil::NetNs& ns, const std::string& iface) : ns_(ns) {
    std::string script = testutil::SourceDir() + "/server/bonjour/testtools/avahi-ns.sh";
    // setsid: the script and its daemons form one process group, stopped as one.
    auto r = testutil::RunCommand(
        "setsid " + ns.Prefix() + "unshare --mount --propagation private " +
        testutil::ShellQuote(script) + " " + testutil::ShellQuote(dir_.path()) + " " + iface + " " +
        std::to_string(::getpid()) + " </dev/null >/dev/null 2>&1 & echo $!");
    group_ = std::atoi(r.out.c_str());
  }
  ~Avahi() {
    if (group_ <= 0) return;
    ::kill(-group_, SIGTERM);
    testutil::WaitUntil([&] { return ::kill(-group_, 0) != 0; }, 2s);
    ::kill(-group_, SIGKILL);  // whatever did not take the hint
  }
  Avahi(const Avahi&) = delete;
  Avahi& operator=(const Avahi&) = delete;

  // `avahi-browse -rpt <args>` run in the namespace, killed after 5 s.
  testutil::CommandResult Browse(const std::string& args) const {
    return testutil::RunCommand("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.path() + "/bus " +
                                ns_.Prefix() + "timeout -k 1 5 avahi-browse -rpt " + args +
                                " 2>&1");
  }
  // Waits (a minute at most: the daemons start slowly on a loaded machine)
  // until the daemon answers on its bus.
  bool Ready() const {
    return group_ > 0 &&
           testutil::WaitUntil([&] { return Browse("_sumbra._tcp").exit_code == 0; }, 60s, 100ms);
  }
  // Browses until `pred` holds for the output, for at most `timeout`.
  std::string BrowseUntil(const std::function<bool(const std::string&)>& pred,
                          std::chrono::seconds timeout) const {
    std::string out;
    testutil::WaitUntil([&] { return pred(out = Browse("_sumbra._tcp").out); }, timeout, 300ms);
    return out;
  }

 private:
  const testutil::NetNs& ns_;
  testutil::TempDir dir_;
  pid_t group_ = -1;
};

bool Resolved(const std::string& out) {
  return out.find("\n=;") != std::string::npos || out.rfind("=;", 0) == 0;
}

TEST_F(ResponderNetTest, RealDnsSdClientsFindTheService) {
  if (!testutil::HaveTool("avahi-daemon") || !testutil::HaveTool("avahi-browse") ||
      !testutil::HaveTool("dbus-daemon") || !testutil::HaveTool("dig") ||
      !testutil::HaveTool("unshare")) {
    GTEST_SKIP() << "needs avahi-daemon, avahi-utils, dbus-daemon, dig and unshare";
  }
  testutil::NetNs a("dnssd-a"), b("dnssd-b");
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  ASSERT_EQ(testutil::LinkVeth(a, "eth0", "10.99.0.1/24", b, "eth1", "10.99.0.2/24"), "");
  Avahi avahi(b, "eth1");
  ASSERT_TRUE(avahi.Ready());

  std::unique_ptr<Responder> resp = StartIn(a);
  ASSERT_TRUE(resp);

  // dig asks from an ordinary port: a legacy unicast query.
  auto dig =
      b.Exec("timeout -k 1 60 dig -p 5353 @10.99.0.1 _sumbra._tcp.local PTR +time=5 +tries=5");
  EXPECT_EQ(dig.exit_code, 0) << dig.out;
  EXPECT_NE(dig.out.find("flags: qr aa;"), std::string::npos) << dig.out;
  EXPECT_NE(dig.out.find("_sumbra._tcp.local.\t4500\tIN\tPTR\tMy\\.Server._sumbra._tcp.local."),
            std::string::npos)
      << dig.out;
  EXPECT_NE(dig.out.find("sumbra-0123ab.local.\t120\tIN\tA\t10.99.0.1"), std::string::npos)
      << dig.out;

  std::string out = avahi.BrowseUntil(
      [](const std::string& o) {
        return Resolved(o) && o.find("\"setup=1\"") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(Resolved(out)) << out;
  EXPECT_NE(out.find(";sumbra-0123ab.local;10.99.0.1;7744;"), std::string::npos) << out;
  EXPECT_NE(out.find("\"setup=1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"id=0123abcdef456789\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"version=1.0\""), std::string::npos) << out;

  resp->Update(Txt(false));
  out = avahi.BrowseUntil(
      [](const std::string& o) { return Resolved(o) && o.find("setup=1") == std::string::npos; },
      60s);
  EXPECT_TRUE(Resolved(out)) << out;
  EXPECT_EQ(out.find("setup=1"), std::string::npos) << out;

  resp->Close();
  out = avahi.BrowseUntil(
      [](const std::string& o) { return o.find("_sumbra._tcp") == std::string::npos; }, 60s);
  EXPECT_EQ(out.find("_sumbra._tcp"), std::string::npos) << out;
}

}  // namespace
}  // namespace sumbra::bonjour
