#include "features/worker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/wait.h"

namespace sumbra {
namespace {

using namespace std::chrono_literals;

TEST(WorkerTest, StopCancelsAndWaitsForTheLoop) {
  std::atomic<int> passes{0};
  std::atomic<bool> ended{false};
  Worker w([&](const Ctx& ctx) {
    while (ctx.Sleep(1ms)) ++passes;
    std::this_thread::sleep_for(20ms);  // winding down still counts as running
    ended = true;
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return passes > 0; }));
  w.Stop();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(w.Stopped());
}

TEST(WorkerTest, StopWithinGivesUpOnASlowLoop) {
  std::atomic<bool> release{false};
  Worker w([&](const Ctx&) {
    while (!release) std::this_thread::sleep_for(1ms);  // ignores its context
  });
  EXPECT_FALSE(w.StopWithin(30ms));
  EXPECT_FALSE(w.Stopped());
  release = true;
  EXPECT_TRUE(w.StopWithin(10s));
}

}  // namespace
}  // namespace sumbra
