#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace sumbra {
namespace {

using namespace std::chrono_literals;

// One step of a script run against a ManualClock: waits start on threads of
// their own, numbered in the order they start, and the script synchronises
// with them through the clock's count of blocked waits.
struct Step {
  enum Kind { kStart, kAdvance, kCancel, kWake, kBlocked, kDone } kind;
  std::chrono::seconds d{};              // kStart: how long; kAdvance: by how much
  bool wakeup = false;                   // kStart: the wait is given the wakeup
  std::vector<std::chrono::seconds> at;  // kBlocked: the blocked waits, from the start
  size_t wait = 0;                       // kDone: which wait
  Waited want{};                         // kDone: how it ended
};

Step Start(std::chrono::seconds d, bool wakeup = false) {
  return {.kind = Step::kStart, .d = d, .wakeup = wakeup};
}
Step Advance(std::chrono::seconds d) { return {.kind = Step::kAdvance, .d = d}; }
Step Cancel() { return {.kind = Step::kCancel}; }
Step Wake() { return {.kind = Step::kWake}; }
Step Blocked(std::vector<std::chrono::seconds> at) { return {.kind = Step::kBlocked, .at = at}; }
Step Done(size_t wait, Waited want) { return {.kind = Step::kDone, .wait = wait, .want = want}; }

TEST(ManualClockTest, WaitOutcomes) {
  constexpr Waited kReached = Waited::kReached, kCancelled = Waited::kCancelled,
                   kWoken = Waited::kWoken;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a time already come is reached at once",
       {Start(0s), Done(0, kReached), Start(-5s), Done(1, kReached), Blocked({})}},
      {"reached when advanced to it, not before",
       {Start(10s), Blocked({10s}), Advance(9s), Blocked({10s}), Advance(1s), Done(0, kReached),
        Blocked({})}},
      {"cancelled before: wins over a pending wake-up and a time come",
       {Cancel(), Wake(), Start(0s, true), Done(0, kCancelled), Start(10s), Done(1, kCancelled)}},
      {"cancelled while waiting",
       {Start(10s), Start(20s, true), Blocked({10s, 20s}), Cancel(), Done(0, kCancelled),
        Done(1, kCancelled), Blocked({})}},
      {"advance past several waiters in order",
       {Start(30s), Start(10s), Start(20s), Blocked({10s, 20s, 30s}), Advance(15s),
        Done(1, kReached), Blocked({20s, 30s}), Advance(20s), Done(2, kReached), Done(0, kReached),
        Blocked({})}},
      {"advancing wakes the waits whose time has come, from when each started",
       {Start(10s), Blocked({10s}), Advance(5s), Start(10s), Blocked({10s, 15s}), Advance(5s),
        Done(0, kReached), Blocked({15s}), Advance(5s), Done(1, kReached)}},
      {"woken while waiting",
       {Start(10s, true), Blocked({10s}), Wake(), Done(0, kWoken), Blocked({})}},
      {"two wake-ups are one, taken by the wait",
       {Wake(), Wake(), Start(10s, true), Done(0, kWoken), Start(10s, true), Blocked({10s}),
        Advance(10s), Done(1, kReached)}},
      {"a pending wake-up wins over a time come", {Wake(), Start(0s, true), Done(0, kWoken)}},
      {"a wait not given the wakeup leaves it pending",
       {Start(10s), Blocked({10s}), Wake(), Blocked({10s}), Start(0s), Done(1, kReached),
        Advance(10s), Done(0, kReached), Start(10s, true), Done(2, kWoken)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const Clock::TimePoint start = clock.Now();
    auto [ctx, cancel] = WithCancel(Ctx());
    Wakeup wakeup;
    std::vector<std::future<Waited>> waits;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kStart:
          waits.push_back(std::async(std::launch::async, [&, d = s.d, w = s.wakeup] {
            return clock.WaitFor(ctx, d, w ? &wakeup : nullptr);
          }));
          break;
        case Step::kAdvance:
          clock.Advance(s.d);
          break;
        case Step::kCancel:
          cancel.Cancel();
          break;
        case Step::kWake:
          wakeup.Wake();
          break;
        case Step::kBlocked: {
          clock.AwaitWaiters(s.at.size());
          std::vector<Clock::TimePoint> want;
          for (auto d : s.at) want.push_back(start + d);
          EXPECT_EQ(clock.Waiters(), want);
          break;
        }
        case Step::kDone:
          ASSERT_LT(s.wait, waits.size());
          EXPECT_EQ(waits[s.wait].get(), s.want) << "wait " << s.wait;
          break;
      }
    }
    // Waits the script left blocked end with the context.
    cancel.Cancel();
    waits.clear();
  }
}

TEST(ManualClockTest, TimeMovesOnlyWhenAdvanced) {
  ManualClock clock;
  EXPECT_EQ(clock.Now(), ManualClock::kStart);
  EXPECT_NE(clock.Now(), Clock::TimePoint());
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), ManualClock::kStart + 90s);
}

// The real clock, on outcomes that take no time or end by another thread.
TEST(RealClockTest, WaitOutcomes) {
  Clock& clock = Clock::Real();
  EXPECT_EQ(clock.WaitFor(Ctx(), 0s), Waited::kReached);
  EXPECT_EQ(clock.WaitUntil(Ctx(), clock.Now() - 1s), Waited::kReached);
  {
    auto [ctx, cancel] = WithCancel(Ctx());
    cancel.Cancel();
    EXPECT_EQ(clock.WaitFor(ctx, 1h), Waited::kCancelled);
  }
  {
    auto [ctx, cancel] = WithCancel(Ctx());
    auto w = std::async(std::launch::async, [&, c = ctx] { return clock.WaitFor(c, 1h); });
    cancel.Cancel();
    EXPECT_EQ(w.get(), Waited::kCancelled);
  }
  {
    Wakeup wakeup;
    auto w = std::async(std::launch::async, [&] { return clock.WaitFor(Ctx(), 1h, &wakeup); });
    wakeup.Wake();
    EXPECT_EQ(w.get(), Waited::kWoken);
  }
  // A deadline is noticed by nobody but the wait, which ends by it.
  {
    auto [ctx, cancel] = WithDeadline(Ctx(), clock.Now() - 1s);
    EXPECT_EQ(clock.WaitFor(ctx, 1h), Waited::kCancelled);
  }
  {
    auto [ctx, cancel] = WithTimeout(Ctx(), 1ms);
    EXPECT_EQ(clock.WaitFor(ctx, 1h), Waited::kCancelled);
    EXPECT_TRUE(Is(ctx.Err(), Ctx::DeadlineExceeded()));
  }
}

}  // namespace
}  // namespace sumbra
