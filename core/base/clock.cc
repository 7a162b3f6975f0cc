#include "core/base/clock.h"

#include <algorithm>
#include <utility>

namespace sumbra {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

 protected:
  void Block(Waiter& w, const Ctx& ctx) override {
    // A context's deadline is only noticed when someone asks, so the wait
    // ends by it as well and the waiter then finds the context done.
    TimePoint until = w.when;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    std::unique_lock lock(*w.mu);
    w.cv.wait_until(lock, until, [&] { return w.poked; });
    w.poked = false;
  }
};

}  // namespace

Clock& Clock::Real() {
  // Never destroyed: a detached thread may still read it or wait on it while
  // the process exits.
  static RealClock* clock = new RealClock;
  return *clock;
}

void Clock::Waiter::Poke() {
  std::lock_guard lock(*mu);
  poked = true;
  cv.notify_all();
}

Waited Clock::WaitUntil(const Ctx& ctx, TimePoint when, Wakeup* wakeup) {
  Waiter w;
  w.when = when;
  Enter(w);
  if (wakeup) {
    std::lock_guard lock(wakeup->mu_);
    wakeup->waiter_ = &w;
  }
  Waited out;
  {
    // Made and dropped while this thread holds none of the waiter's locks:
    // the hook runs at once on a context already done, and dropping it waits
    // for a run in progress on the cancelling thread.
    auto hook = ctx.OnDone([&w] { w.Poke(); });
    for (;;) {
      if (ctx.Done()) {
        out = Waited::kCancelled;
        break;
      }
      if (wakeup && wakeup->Take()) {
        out = Waited::kWoken;
        break;
      }
      if (Now() >= when) {
        out = Waited::kReached;
        break;
      }
      Block(w, ctx);
    }
  }
  if (wakeup) {
    std::lock_guard lock(wakeup->mu_);
    wakeup->waiter_ = nullptr;
  }
  Leave(w);
  return out;
}

void Wakeup::Wake() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (waiter_) waiter_->Poke();
}

bool Wakeup::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  for (Waiter* w : waiters_) {
    if (w->when <= now_) {
      w->poked = true;
      w->cv.notify_all();
    }
  }
  changed_.notify_all();
}

size_t ManualClock::BlockedLocked() const {
  return std::count_if(waiters_.begin(), waiters_.end(),
                       [&](const Waiter* w) { return w->blocked && !w->poked && w->when > now_; });
}

void ManualClock::AwaitWaiters(size_t n) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return BlockedLocked() == n; });
}

std::vector<Clock::TimePoint> ManualClock::Waiters() {
  std::lock_guard lock(mu_);
  std::vector<TimePoint> out;
  for (const Waiter* w : waiters_) {
    if (w->blocked && !w->poked && w->when > now_) out.push_back(w->when);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ManualClock::Enter(Waiter& w) {
  std::lock_guard lock(mu_);
  // Sharing the clock's lock lets Advance poke while it holds it.
  w.mu = &mu_;
  waiters_.push_back(&w);
}

void ManualClock::Leave(Waiter& w) {
  std::lock_guard lock(mu_);
  waiters_.remove(&w);
  changed_.notify_all();
}

void ManualClock::Block(Waiter& w, const Ctx&) {
  std::unique_lock lock(mu_);
  if (!w.poked && now_ < w.when) {
    w.blocked = true;
    changed_.notify_all();
    w.cv.wait(lock, [&] { return w.poked; });
    w.blocked = false;
    changed_.notify_all();
  }
  w.poked = false;
}

}  // namespace sumbra
