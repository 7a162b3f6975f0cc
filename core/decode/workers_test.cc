#include "core/decode/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace sumbra::decode {
namespace {

TEST(WorkerBatchTest, WaitsForEveryWorker) {
  std::atomic<int> done{0};
  WorkerBatch b;
  for (int i = 0; i < 4; ++i) {
    b.Start([&done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    });
  }
  b.Wait();
  EXPECT_EQ(done.load(), 4);
}

// Sets its flag when it is destroyed: a worker's task lets go of what it holds
// once its fault is kept.
struct SetOnExit {
  std::atomic<bool>& flag;
  ~SetOnExit() { flag = true; }
};

TEST(WorkerBatchTest, FaultIsRaisedAgainOnTheCallingThread) {
  WorkerBatch b;
  std::atomic<bool> other_ran{false};
  std::atomic<bool> first_kept{false};
  auto mark = std::make_shared<SetOnExit>(first_kept);
  b.Start([mark = std::move(mark)] { RaiseFault("premier"); });
  b.Start([&other_ran, &first_kept] {
    // However late the first worker starts, its fault is kept first.
    while (!first_kept) std::this_thread::yield();
    other_ran = true;
    RaiseFault("second");
  });
  std::optional<std::string> f = CatchFault([&] { b.Wait(); });
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, "premier");       // the first fault wins
  EXPECT_TRUE(other_ran.load());  // both ended before the fault came back

  // The batch is clean again.
  b.Start([] {});
  EXPECT_FALSE(CatchFault([&] { b.Wait(); }).has_value());
}

TEST(WorkerBatchTest, LeavingByAFaultStillWaits) {
  std::atomic<bool> ended{false};
  std::optional<std::string> f = CatchFault([&] {
    WorkerBatch b;
    b.Start([&ended] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ended = true;
    });
    RaiseFault("appelant");
  });
  EXPECT_EQ(f.value_or(""), "appelant");
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace sumbra::decode
