// The test LAN that the renderer suites share: a server namespace and a
// device namespace, the scripted renderers and gmediarender on the device
// side, and why a suite skips when this machine cannot make them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "features/api_testutil.h"
#include "tests/fakes/upnp_renderer.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace sumbra::testing {

// gmediarender as a suite starts it, playing into a null sink.
struct GMediaRender {
  std::string name = "Salon GM";
  std::string uuid;
  int port = 0;
  // Its debug log in home()/gm-debug.log, for the tests that read it.
  bool debugLog = false;
};

// One suite's test LAN with what runs on its device side. Whatever it
// started goes with it: the fakes first, then the namespaces (which kills
// gmediarender), then gmediarender's home.
class RendererLAN {
 public:
  // Makes the LAN unless skip() says why not; a suite that cannot run
  // without gmediarender says so, so that it skips before the LAN is made.
  explicit RendererLAN(bool needsGMediaRender = false) {
    if (!testutil::CanMakeNetNs()) {
      skip_ = "needs root and iproute2";
      return;
    }
    if (needsGMediaRender && !testutil::HaveTool("gmediarender")) {
      skip_ = kNoGMediaRender;
      return;
    }
    lan_ = std::make_unique<testutil::TestLAN>();
    if (!lan_->ok()) skip_ = "test LAN: " + lan_->error();
  }
  ~RendererLAN() {
    fakes_.clear();
    lan_.reset();
  }
  RendererLAN(const RendererLAN&) = delete;
  RendererLAN& operator=(const RendererLAN&) = delete;

  // Why the suite skips, "" when the LAN is there.
  const std::string& skip() const { return skip_; }
  const testutil::TestLAN& lan() const { return *lan_; }
  const testutil::NetNs& server() const { return lan_->server(); }
  const testutil::NetNs& devices() const { return lan_->devices(); }
  const testutil::TempDir& home() const { return home_; }

  // A scripted renderer on the device side, answering on the device's
  // address and, when it answers searches, joining the group there.
  FakeRenderer* Fake(FakeRendererOptions o) {
    o.addr = std::string(testutil::TestLAN::kDeviceIP) + ":0";
    o.ssdp_group_interface = testutil::TestLAN::kDeviceIP;
    std::unique_ptr<FakeRenderer> f;
    devices().Run([&] { f = std::make_unique<FakeRenderer>(std::move(o)); });
    fakes_.push_back(std::move(f));
    return fakes_.back().get();
  }

  // Starts gmediarender on the device side and waits until it serves its
  // description; "" or why it is not there.
  std::string StartGMediaRender(const GMediaRender& gm) {
    if (!testutil::HaveTool("gmediarender")) return kNoGMediaRender;
    std::string cmd = devices().Prefix() + "env HOME=" + home_.path() +
                      " gmediarender -I eth1 -f '" + gm.name + "' -u " + gm.uuid + " -p " +
                      std::to_string(gm.port) + " --gstout-audiopipe 'fakesink sync=true'" +
                      (gm.debugLog ? " --logfile " + (home_ / "gm-debug.log") : "") + " >" +
                      (home_ / "gm.log") + " 2>&1 &";
    testutil::RunCommand(cmd);
    for (int i = 0; i < 100; i++) {
      auto r = server().Exec("curl -fs -o /dev/null http://" +
                             std::string(testutil::TestLAN::kDeviceIP) + ":" +
                             std::to_string(gm.port) + "/description.xml");
      if (r.exit_code == 0) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "gmediarender did not start: " + testutil::ReadText(home_ / "gm.log");
  }

 private:
  static constexpr const char* kNoGMediaRender =
      "gmediarender is not installed (scripts/install-deps.sh test)";

  std::string skip_;
  std::unique_ptr<testutil::TestLAN> lan_;
  testutil::TempDir home_;
  std::vector<std::unique_ptr<FakeRenderer>> fakes_;
};

// A suite of Core requests made from the server's namespace of a test LAN.
// Its SetUpTestSuite makes lan_ (and sets skip_ from it); the LAN goes when
// the suite ends.
class RendererLANFixture : public LibraryFixture {
 protected:
  // The ids of the fakes that suites make alike: the plain renderer
  // "Bureau" (udn "uuid:fake-bureau") and the Sonos speaker "Cuisine". They
  // are the fixture's, not the namespace's, since the test files share
  // translation units and others name their own speakers so.
  static constexpr char kBureau[] = "dlna-fake-bureau";
  static constexpr char kCuisine[] = "dlna-RINCON_000E58A0123401400";

  static void TearDownTestSuite() {
    delete lan_;
    lan_ = nullptr;
    skip_.clear();
  }

  // A request made from the server's namespace.
  Answer Send(const std::string& method, const std::string& target, const std::string& body = "") {
    Answer a;
    lan_->server().Run([&] { a = Call(method, target, body); });
    return a;
  }

  static inline std::string skip_;
  static inline RendererLAN* lan_ = nullptr;
};

}  // namespace sumbra::testing
