// The steps of remote playback that tests drive one at a time; the classes
// keep them private and let this peer reach them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "features/remote/renderers.h"

namespace sumbra {

// The functions hold no state: each forwards its arguments to the driver, the Sonos part or the
// saved queues of the Renderers it is given, so whatever a step must remember between calls is
// kept by the test.
struct rendererSteps {
  // Both time points are passed on by reference, so a tick can set or clear them; pass the same
  // two variables to successive ticks to carry a wait from one to the next.
  static bool queueTick(Renderers& r, const std::shared_ptr<deviceQueue>& q,
                        std::optional<Clock::TimePoint>& idleSince,
                        std::optional<Clock::TimePoint>& failingSince) {
    return r.driver().queueTick(q, idleSince, failingSince);
  }
  static Status sonosRebuild(Renderers& r, const Ctx& ctx, const std::shared_ptr<deviceQueue>& q,
                             const upnp::Device& device, int64_t i) {
    return r.sonos().sonosRebuild(ctx, q, device, i);
  }
  static Result<bool> sonosFillStep(Renderers& r, const std::shared_ptr<deviceQueue>& q,
                                    const upnp::Device& device, int64_t gen) {
    return r.sonos().sonosFillStep(q, device, gen);
  }
  static std::vector<upnp::Media> sonosMedia(Renderers& r, const Ctx& ctx,
                                             const std::vector<int64_t>& ids) {
    return r.sonos().sonosMedia(ctx, ids);
  }
  static void restoreQueue(Renderers& r, savedQueue entry) {
    r.saved().restoreQueue(std::move(entry));
  }
  static bool restoreQueueOnce(Renderers& r, const Ctx& ctx, bool retry, const savedQueue& entry) {
    return r.saved().restoreQueueOnce(ctx, retry, entry);
  }
  // Replaces the stored callable with no lock taken here, so set it before starting a restore that
  // may call it.
  static void setRestoreDiscovery(Renderers& r,
                                  std::function<Status(const Ctx& ctx, bool forced)> discovery) {
    r.saved().restoreDiscovery_ = std::move(discovery);
  }
};

}  // namespace sumbra
