// The door on a LAN where devices have IPv6 addresses: each address holds its
// own share, and within one /64, as a household's devices are, an address
// that fills the places keeps out none of its neighbours. In a network
// namespace of the test's own, whose loopback holds addresses of fd97::/64
// and fd98::/64 beside 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/http/server_door_testutil.h"
#include "tests/support/netns.h"

namespace sumbra::http {
namespace {

using namespace testing;

constexpr const char* kServer = "fd97::1";

class ServerLANTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::CanMakeNetNs()) GTEST_SKIP() << "needs root and iproute2";
    ns_ = std::make_unique<testutil::NetNs>("door");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    std::string add;
    for (const char* a :
         {kServer, "fd97::2", "fd97::3", "fd97::4", "fd97::5", "fd97::9", "fd97::99", "fd98::1"}) {
      add += std::string("ip -6 addr add ") + a + "/64 dev lo nodad && ";
    }
    testutil::CommandResult r = ns_->Exec(add + "true");
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }

  // Runs `c` in the namespace, probes from another address of the crowd's
  // /64, from another /64 and over IPv4.
  void Expect(DoorCase c) {
    c.probes_from = {"fd97::99", "fd98::1", "127.0.0.1"};
    c.uploader_from = "fd97::9";
    c.v6_server = kServer;
    ns_->Run([&] { ExpectWholeRequestsGetIn(c); });
  }

  std::unique_ptr<testutil::NetNs> ns_;
};

// One address that holds its share and reopens at once what is refused
// keeps out no other address of its /64 while the server has room.
TEST_F(ServerLANTest, AnAddressPastItsShareKeepsOutNoneOfItsNetwork) {
  Expect({.crowd = kDrippedHeads, .crowd_from = {"fd97::2"}, .each = 8, .cap = 64, .share = 4});
}

// At the cap, clients of one /64 that reopen at once whatever the server
// takes from them, from one address or from several, leave room for a
// request sent whole from another address of that /64, from another /64 and
// over IPv4.
TEST_F(ServerLANTest, ANetworkFillingThePlacesLeavesRoomForItsNeighbours) {
  const std::vector<std::string> four = {"fd97::2", "fd97::3", "fd97::4", "fd97::5"};
  const DoorCase cases[] = {
      {.crowd = kDrippedBodies, .crowd_from = {"fd97::2"}, .each = 26, .cap = 24, .share = 24},
      {.crowd = kDrippedHeads, .crowd_from = four, .each = 6, .cap = 24, .share = 24},
      {.crowd = kDrippedBodies, .crowd_from = four, .each = 6, .cap = 24, .share = 24},
      {.crowd = kUnreadAnswers, .crowd_from = four, .each = 6, .cap = 24, .share = 24},
  };
  for (const DoorCase& c : cases) Expect(c);
}

}  // namespace
}  // namespace sumbra::http
