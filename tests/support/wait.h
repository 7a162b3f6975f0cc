// Tests wait for a state, not for a duration: what a test expects to happen
// is polled until it holds, within a bound generous enough for a machine that
// runs the whole suite at once while it builds. A test that passes returns
// as soon as the state holds, so the bound costs nothing then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace sumbra::testutil {

// The bound of a wait for something that takes a moment on a quiet machine.
inline constexpr std::chrono::milliseconds kWaitLimit{60'000};

// Polls done every `every` until it holds (true) or `limit` has passed
// without it (false, after one last look).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit,
               std::chrono::milliseconds every = std::chrono::milliseconds(20));

// For long work that advances step by step (a queue copied 16 entries at a
// time, a file growing): polls done until it holds, and gives up only when
// progress() has not changed for `stall`. A loaded machine that is still
// getting there gets the time it needs; work that stopped fails at once
// after the stall.
bool WaitWhileAdvancing(const std::function<bool()>& done, const std::function<int64_t()>& progress,
                        std::chrono::milliseconds stall = kWaitLimit,
                        std::chrono::milliseconds every = std::chrono::milliseconds(50));

// For something that must stop (a driver that gives up, a retry loop that
// ends): polls until progress() has not changed for `quiet` (true), or
// gives up after `limit` of it still changing (false).
bool WaitForQuiet(const std::function<int64_t()>& progress, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds limit = kWaitLimit,
                  std::chrono::milliseconds every = std::chrono::milliseconds(50));

// While one lives, every wait (on any thread) that has not seen its state
// yet gives up as soon as `over` holds: a test whose peer has died need not
// sit out each bound before it can say so.
class WaitsEndWhen {
 public:
  explicit WaitsEndWhen(std::function<bool()> over);
  ~WaitsEndWhen();
  WaitsEndWhen(const WaitsEndWhen&) = delete;
  WaitsEndWhen& operator=(const WaitsEndWhen&) = delete;
};

}  // namespace sumbra::testutil
