// The test LAN that the renderer suites share: a server namespace and a
// device namespace, the scripted renderers and gmediarender on the device
// side, and why a suite skips when this machine cannot make them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "features/api_testutil.h"
#include "tests/fakes/upnp_renderer.h"
#include "tests/support/gmediarender.h"
#include "tests/support/netns.h"
#include "tests/support/peer_crash.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::testing {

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

  // Starts gmediarender on the device side (on the device's address) and
  // waits until it answers control actions; "" or why it is not there.
  std::string StartGMediaRender(testutil::GMediaRenderOptions o) {
    o.interface = "eth1";
    o.ip = testutil::TestLAN::kDeviceIP;
    gm_ = std::make_unique<testutil::GMediaRender>(home_, std::move(o));
    return gm_->Start(devices(), server());
  }

  // How a test runs past gmediarender's own known crash (see peer_crash.h).
  testutil::PeerCrash GMediaRenderCrash() const {
    return {.known = [this] { return gm_ ? gm_->KnownAbort() : ""; },
            .gone = [this] { return gm_ && gm_->Gone(); },
            .restart = [this] { return gm_ ? gm_->Restart() : "gmediarender was never started"; }};
  }

  // What a failing test prints of the real programs it ran: how
  // gmediarender ended and its last log lines; "" when none was started.
  std::string Diagnosis() const { return gm_ ? gm_->Diagnosis() : ""; }

 private:
  static constexpr const char* kNoGMediaRender =
      "gmediarender is not installed (scripts/install-deps.sh test)";

  std::string skip_;
  std::unique_ptr<testutil::TestLAN> lan_;
  testutil::TempDir home_;
  std::vector<std::unique_ptr<FakeRenderer>> fakes_;
  std::unique_ptr<testutil::GMediaRender> gm_;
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

  void TearDown() override {
    if (HasFailure() && lan_ != nullptr) {
      std::string d = lan_->Diagnosis();
      if (!d.empty()) std::cout << d;
    }
    LibraryFixture::TearDown();
  }

  static void TearDownTestSuite() {
    delete lan_;
    lan_ = nullptr;
    skip_.clear();
    fail_.clear();
  }

  // A request made from the server's namespace.
  Answer Send(const std::string& method, const std::string& target, const std::string& body = "") {
    Answer a;
    lan_->server().Run([&] { a = Call(method, target, body); });
    return a;
  }

  static inline std::string skip_;
  // Why a real program the suite needs did not start although it is
  // installed: its tests fail with that rather than skip.
  static inline std::string fail_;
  static inline RendererLAN* lan_ = nullptr;
};

}  // namespace sumbra::testing
