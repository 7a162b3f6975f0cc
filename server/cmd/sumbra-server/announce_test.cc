/*
 * Tests the port parser on a table, then the built server program in one network namespace with
 * its clients in another. The steps of the second test depend on each other: the log line shows
 * that the announcement is up, dig reads the flag, curl creates the account, and dig is repeated
 * until the flag goes. A multicast listener then catches the goodbye that SIGTERM brings.
 */
#include "server/cmd/sumbra-server/announce.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "server/bonjour/mdns_testutil.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::server {
namespace {

using namespace std::chrono_literals;
using dnstest::Clock;

TEST(AnnounceTest, Port) {
  struct Case {
    const char* addr;
    std::optional<uint16_t> port;
  } cases[] = {
      {":7744", 7744}, {"127.0.0.1:8080", 8080}, {"[::1]:80", 80}, {"host:http", {}}, {":0", {}},
      {"host", {}},    {"::1:80", {}},           {":65536", {}},   {"[::1]", {}},     {"", {}},
      {":", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AnnouncedPort(c.addr), c.port) << c.addr;
}

// What dig finds when it asks the server's namespace for the TXT record.
std::string DigTXT(const testutil::NetNs& ns) {
  // The shell receives a backslash before the dot, which tells dig that My.Server is one label and
  // not two. With +short the output is the record's text alone, and it holds no TXT strings when
  // nothing answers.
  return ns
      .Exec("dig -p 5353 @10.99.0.1 'My\\.Server._sumbra._tcp.local' TXT +short +time=2 +tries=2")
      .out;
}

// The server program itself, announcing inside a namespace: setup flag while
// there is no account, gone after the first account, goodbye at the stop.
TEST(AnnounceTest, ServerAnnouncesAndWithdraws) {
  if (!testutil::CanMakeNetNs() || !testutil::HaveTool("dig") || !testutil::HaveTool("curl") ||
      !dnstest::HaveDnspython()) {
    GTEST_SKIP() << "needs root, iproute2, dig, curl and python3-dnspython";
  }
  testutil::NetNs a("run-a"), b("run-b");
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  ASSERT_EQ(testutil::LinkVeth(a, "eth0", "10.99.0.1/24", b, "eth1", "10.99.0.2/24"), "");
  testutil::TempDir dir;
  std::string data = dir / "data";
  std::string bin = testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server";
  // The program's own output goes to the log file, so the process id from echo is all that atoi
  // has to read.
  auto started = testutil::RunCommand(a.Prefix() + testutil::ShellQuote(bin) +
                                      " -bonjour -name My.Server -addr 10.99.0.1:7744 -data " +
                                      testutil::ShellQuote(data) + " >" +
                                      testutil::ShellQuote(dir / "log") + " 2>&1 & echo $!");
  int pid = std::atoi(started.out.c_str());
  // atoi gives 0 for text without a number, and kill with 0 would signal the test's own process
  // group.
  ASSERT_GT(pid, 0);
  // A failed ASSERT returns from the test at once, and this destructor still ends the server.
  // Declared after dir and the namespaces, it runs before they are destroyed.
  struct Stop {
    int pid;
    ~Stop() { ::kill(pid, SIGKILL); }
  } stop{pid};

  std::string log;
  // StartBonjour logs this line only once the responder has started, so dig can ask as soon as it
  // appears.
  testutil::WaitUntil([&] {
    log = testutil::ReadText(dir / "log");
    return log.find("annoncé sur le réseau local") != std::string::npos;
  });
  ASSERT_NE(log.find("annoncé sur le réseau local"), std::string::npos) << log;
  EXPECT_NE(log.find("service=_sumbra._tcp.local name=My.Server"), std::string::npos) << log;
  std::string txt = DigTXT(b);
  EXPECT_NE(txt.find("\"setup=1\""), std::string::npos) << txt;
  EXPECT_NE(txt.find("\"name=My.Server\""), std::string::npos) << txt;
  EXPECT_NE(txt.find("\"version=1.0\""), std::string::npos) << txt;

  // The first account, made through the running server: it alone holds
  // its data folder.
  auto setup = testutil::RunCommand(
      a.Prefix() +
      "curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' "
      "-d '{\"name\":\"admin\",\"password\":\"un mot de passe\"}' "
      "http://10.99.0.1:7744/api/v1/auth/setup");
  ASSERT_EQ(setup.out, "201") << testutil::ReadText(dir / "log");
  // The server looks at the account count every 3 s, so the flag can outlive the 201 reply for a
  // while.
  testutil::WaitUntil(
      [&] {
        txt = DigTXT(b);
        // An empty answer lacks setup=1 too; requiring the version shows that dig got a record.
        return txt.find("version=1.0") != std::string::npos &&
               txt.find("setup=1") == std::string::npos;
      },
      60s, 500ms);
  EXPECT_NE(txt.find("\"version=1.0\""), std::string::npos) << txt;
  EXPECT_EQ(txt.find("setup=1"), std::string::npos) << txt;

  // Opened before SIGTERM, since multicast is not kept for late listeners, and after the flag is
  // gone, so that the first response expected is the goodbye.
  io::UniqueFd listener;
  b.Run([&] { listener = dnstest::McastListener("eth1"); });
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto bye = dnstest::NextResponse(listener.Get(), 60s);
  ASSERT_TRUE(bye);
  Json m = dnstest::DumpDNS(*bye);
  ASSERT_TRUE(m.is_object());
  ASSERT_EQ(m["answer"].size(), 5u);
  // Column 3 of an answer is its TTL; 0 tells listeners to drop the record.
  for (const auto& rr : m["answer"]) EXPECT_EQ(rr[3], 0) << m.dump();

  // The server (not a child of this program) then ends by itself.
  EXPECT_TRUE(testutil::WaitUntil([&] { return ::kill(pid, 0) != 0; }));
}

}  // namespace
}  // namespace sumbra::server
