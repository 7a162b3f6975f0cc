// Clock: the time that background work reads and waits on. Loops and pacers
// take a Clock& instead of reading steady_clock themselves, so that tests can
// drive them with a ManualClock and synchronise on handshakes, never sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <vector>

#include "core/base/ctx.h"

namespace sumbra {

// How a wait ended.
enum class Waited { kReached, kCancelled, kWoken };

class Wakeup;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // The process-wide steady clock.
  static Clock& Real();

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // Waits until `when` on this clock or the end of ctx, and with a wakeup
  // also until one is pending, which the wait then takes. A context already
  // ended wins over a pending wake-up, which wins over a time already passed.
  Waited WaitUntil(const Ctx& ctx, TimePoint when, Wakeup* wakeup = nullptr);
  Waited WaitFor(const Ctx& ctx, Duration d, Wakeup* wakeup = nullptr) {
    return WaitUntil(ctx, Now() + d, wakeup);
  }

 protected:
  friend class Wakeup;

  // One call of WaitUntil, as the clock blocks it. Every source that can end
  // the wait (the context, a wakeup, the manual clock's advance) pokes it;
  // `poked` stays set until the waiter has looked again, so a poke that comes
  // between the waiter's checks and its blocking is not lost. Each source
  // lets go of the waiter, under the lock it pokes with, before the wait
  // returns.
  struct Waiter {
    TimePoint when;
    std::mutex own_mu;
    std::mutex* mu = &own_mu;  // guards poked and blocked
    std::condition_variable cv;
    bool poked = false;
    bool blocked = false;

    void Poke();
  };

  // Called around a wait, outside any lock of the waiter.
  virtual void Enter(Waiter&) {}
  virtual void Leave(Waiter&) {}
  // Returns when poked (taking the poke), when `when` has come, or earlier.
  virtual void Block(Waiter& w, const Ctx& ctx) = 0;
};

// A wake-up call for a loop that waits on a Clock: Wake leaves one pending (a
// pending one absorbs the next) and ends the wait that was given this wakeup;
// a wait given it takes the pending one, a wait not given it leaves it
// pending. One thread waits on it at a time.
class Wakeup {
 public:
  void Wake();

 private:
  friend class Clock;
  bool Take();

  std::mutex mu_;
  bool pending_ = false;
  Clock::Waiter* waiter_ = nullptr;
};

// A clock for tests: its time moves only when the test advances it, and
// advancing wakes the waiters whose time has come. It starts far from the
// zero time point, which callers use to mean "none".
class ManualClock : public Clock {
 public:
  static constexpr TimePoint kStart{std::chrono::hours(1000)};

  explicit ManualClock(TimePoint start = kStart) : now_(start) {}

  TimePoint Now() override;
  void Advance(Duration d);
  // Blocks until exactly n waits are blocked on a time not yet reached.
  void AwaitWaiters(size_t n);
  // The times the blocked waits wait for, earliest first.
  std::vector<TimePoint> Waiters();

 protected:
  void Enter(Waiter& w) override;
  void Leave(Waiter& w) override;
  void Block(Waiter& w, const Ctx& ctx) override;

 private:
  size_t BlockedLocked() const;

  std::mutex mu_;
  std::condition_variable changed_;  // the number of blocked waits
  TimePoint now_;
  std::list<Waiter*> waiters_;
};

}  // namespace sumbra
