// A fixture of queues on two scripted UPnP renderers, for the tests of the
// queue model's operations, the driver and the queue routes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "features/api_testutil.h"
#include "features/remote/renderers.h"
#include "features/remote/renderers_steps_testutil.h"
#include "tests/fakes/upnp_renderer.h"

namespace sumbra::testing {

// Queues on two scripted renderers, "Bureau" and "Salon", with a manual clock
// so that no driver ticks unless a test moves the time.
class QueueFixture : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    bureau_ =
        std::make_unique<FakeRenderer>(FakeRendererOptions{.name = "Bureau", .udn = "uuid:bureau"});
    salon_ =
        std::make_unique<FakeRenderer>(FakeRendererOptions{.name = "Salon", .udn = "uuid:salon"});
    found_.dlna = {{"dlna-bureau", Describe(*bureau_)}, {"dlna-salon", Describe(*salon_)}};
    other_ = Describe(*bureau_);

    RendererSeams seams;
    seams.clock = &clock_;
    seams.findInterface = [] {
      return std::optional(netif::Interface{.IP = {10, 77, 0, 1}, .Index = 1, .Name = "eth0"});
    };
    seams.discover = [this](const Ctx&, const netif::Interface&,
                            std::shared_ptr<httpclient::Client>) { return found_; };
    seams.queueIdle = std::chrono::seconds(60);
    renderers_ = std::make_unique<Renderers>(
        core_->libraries(), core_->playback(), rendererData_,
        [this](std::function<void()> fn) {
          std::lock_guard lock(mu_);
          background_.emplace_back(std::move(fn));
        },
        [] { return Result<std::string>("http://10.77.0.1:4000/tok"); }, Renderers::TuningFn(),
        &core_->Guard(), std::move(seams));
    ASSERT_TRUE(renderers_->registry().List(Ctx(), false));
    a_ = Insert({.title = "A", .durationMs = 4000});
    b_ = Insert({.title = "B", .durationMs = 4000});
    c_ = Insert({.title = "C", .durationMs = 4000});
    video_ = Insert({.title = "V", .mediaType = "video", .format = "mkv", .durationMs = 4000});
  }
  void TearDown() override {
    if (renderers_) renderers_->Close();
    JoinBackground();
    renderers_.reset();
    LibraryFixture::TearDown();
  }

  upnp::Device Describe(const FakeRenderer& f) {
    auto d = upnp::Describe(Ctx(), nullptr, f.Location());
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    return d ? *d : upnp::Device{};
  }
  void JoinBackground() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(background_);
    }
    for (std::thread& t : ts) t.join();
  }
  static std::string URL(int64_t id) {
    return "http://10.77.0.1:4000/tok/api/v1/stream/" + std::to_string(id);
  }

  Status Start(std::vector<int64_t> items, std::string repeat = "off", int64_t index = 0,
               std::string rid = "dlna-bureau") {
    QueueRequest req{.items = std::move(items), .index = index, .repeat = std::move(repeat)};
    return renderers_->queues().StartQueue(Ctx(), rid, req);
  }
  std::shared_ptr<deviceQueue> Queue(const std::string& rid = "dlna-bureau") {
    auto q = renderers_->queues().rendererQueue(rid);
    EXPECT_TRUE(q) << q.error().Text();
    return q ? *q : nullptr;
  }
  // One tick of the queue's driver, as the driver runs it.
  bool Tick(const std::string& rid = "dlna-bureau") {
    auto q = Queue(rid);
    if (!q) return false;
    std::lock_guard op(q->op);
    return rendererSteps::queueTick(*renderers_, q, idle_, failing_);
  }
  // The item plays to its end: the renderer is seen near the end, then moves
  // on to its next stream, or stops without one.
  void PlayOut(FakeRenderer& f) {
    upnp::Device d = Describe(f);
    ASSERT_TRUE(d.Seek(Ctx(), std::chrono::seconds(178)));
    EXPECT_TRUE(Tick());
    f.EndTrack();
  }
  std::vector<std::string> Sent(const FakeRenderer& f, const std::string& action,
                                const std::string& arg) {
    std::vector<std::string> out;
    for (const auto& a : f.Actions()) {
      if (a.action == action) out.push_back(a.Arg(arg));
    }
    return out;
  }
  size_t Count(const FakeRenderer& f, const std::string& action) {
    auto names = f.ActionNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), action));
  }

  ManualClock clock_;
  // The data folder of the Renderers; none unless a test saves queues, so
  // that no save timer waits on the clock beside the drivers.
  std::string rendererData_;
  DiscoveryPass found_;
  std::unique_ptr<FakeRenderer> bureau_, salon_;
  upnp::Device other_;  // another controller's handle on Bureau
  std::mutex mu_;
  std::vector<std::thread> background_;
  std::unique_ptr<Renderers> renderers_;
  std::optional<Clock::TimePoint> idle_, failing_;
  int64_t a_ = 0, b_ = 0, c_ = 0, video_ = 0;
};

}  // namespace sumbra::testing
