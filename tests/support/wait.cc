/*
 * Polls conditions on the steady clock, so changes to the system time do not stretch or cut a
 * bound. One process-wide condition, guarded by a mutex, can end the waits for a state early.
 */
#include "tests/support/wait.h"

#include <mutex>
#include <thread>

namespace sumbra::testutil {
namespace {

std::mutex over_mu;
std::function<bool()> over_fn;

// Runs over_fn under the lock, so once ~WaitsEndWhen returns no call is still using what it
// captured. The condition must not itself create or destroy a WaitsEndWhen, which would deadlock.
bool Over() {
  std::lock_guard lock(over_mu);
  return over_fn && over_fn();
}

}  // namespace

WaitsEndWhen::WaitsEndWhen(std::function<bool()> over) {
  std::lock_guard lock(over_mu);
  over_fn = std::move(over);
}

WaitsEndWhen::~WaitsEndWhen() {
  std::lock_guard lock(over_mu);
  over_fn = nullptr;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The last look catches a state reached since the loop's check.
    if (std::chrono::steady_clock::now() >= end || Over()) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

bool WaitWhileAdvancing(const std::function<bool()>& done, const std::function<int64_t()>& progress,
                        std::chrono::milliseconds stall, std::chrono::milliseconds every) {
  int64_t last = progress();
  auto moved = std::chrono::steady_clock::now();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    // Any change counts, a decrease too, and restarts the stall time; there is no bound on the
    // total.
    if (int64_t p = progress(); p != last) {
      last = p;
      moved = now;
    } else if (now - moved >= stall || Over()) {
      return done();
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

bool WaitForQuiet(const std::function<int64_t()>& progress, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto start = std::chrono::steady_clock::now();
  int64_t last = progress();
  auto moved = start;
  for (;;) {
    std::this_thread::sleep_for(every);
    const auto now = std::chrono::steady_clock::now();
    if (int64_t p = progress(); p != last) {
      last = p;
      moved = now;
    } else if (now - moved >= quiet) {
      return true;
    }
    if (now - start >= limit) return false;
  }
}

}  // namespace sumbra::testutil
