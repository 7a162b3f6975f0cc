#include "tests/support/wait.h"

#include <thread>

namespace sumbra::testutil {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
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
    if (int64_t p = progress(); p != last) {
      last = p;
      moved = now;
    } else if (now - moved >= stall) {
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
