#include "core/base/ctx.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace sumbra {

struct Ctx::ValueNode {
  const void* key;
  std::any value;
  std::shared_ptr<const ValueNode> parent;
};

struct Ctx::State : std::enable_shared_from_this<Ctx::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t next_id = 1;
  // While a hook runs, Hook destruction waits for it (so f never runs after).
  std::condition_variable hooks_idle;
  bool running_hooks = false;
  std::thread::id hooks_thread;

  std::shared_ptr<State> parent;
  uint64_t parent_hook = 0;

  ~State() {
    if (parent) parent->Remove(parent_hook);
  }

  // Marks the state done with err; runs the hooks outside the lock.
  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      run.swap(hooks);
      running_hooks = true;
      hooks_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, f] : run) f();
    {
      std::lock_guard lock(mu);
      running_hooks = false;
    }
    hooks_idle.notify_all();
  }

  // Lazily notices a passed deadline.
  bool CheckDone() {
    {
      std::lock_guard lock(mu);
      if (done) return true;
      if (!deadline || Clock::now() < *deadline) return false;
    }
    Cancel(DeadlineExceeded());
    return true;
  }

  // Adds f; false when already done (f is not stored).
  bool Add(std::function<void()> f, uint64_t* id) {
    std::lock_guard lock(mu);
    if (done) return false;
    *id = next_id++;
    hooks.emplace(*id, std::move(f));
    return true;
  }

  void Remove(uint64_t id) {
    std::unique_lock lock(mu);
    if (hooks.erase(id) == 0 && running_hooks && hooks_thread != std::this_thread::get_id()) {
      hooks_idle.wait(lock, [&] { return !running_hooks; });
    }
  }
};

const Error& Ctx::Canceled() {
  static const Error e = Error::Plain("context canceled");
  return e;
}

const Error& Ctx::DeadlineExceeded() {
  static const Error e = Error::Plain("context deadline exceeded");
  return e;
}

bool Ctx::Done() const { return state_ && state_->CheckDone(); }

Error Ctx::Err() const {
  if (!state_ || !state_->CheckDone()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Ctx::Clock::time_point> Ctx::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

const std::any* Ctx::Find(const void* key) const {
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Ctx Ctx::WithAny(const void* key, std::any v) const {
  Ctx c = *this;
  c.values_ = std::make_shared<const ValueNode>(ValueNode{key, std::move(v), values_});
  return c;
}

Ctx Ctx::WithoutCancel() const {
  Ctx c;
  c.values_ = values_;
  return c;
}

namespace {
const CtxKey<Ctx> kStopKey{"stop"};
}  // namespace

// The stop's own state is shared, not a child made of it: a child would stay
// registered with the stop for as long as the work runs, and every request
// of a server carries the one stop.
Ctx Ctx::UntilStop() const {
  Ctx c = WithoutCancel();
  if (const Ctx* stop = Value(kStopKey)) c.state_ = stop->state_;
  return c;
}

Ctx Ctx::WithStop(const Ctx& stop) const { return WithValue(kStopKey, stop); }

bool Ctx::Sleep(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->done) return false;
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    if (Clock::now() >= wake) break;
    state_->cv.wait_until(lock, wake);
  }
  lock.unlock();
  return !state_->CheckDone();
}

std::unique_ptr<Ctx::Hook> Ctx::OnDone(std::function<void()> f) const {
  if (!state_) return nullptr;
  state_->CheckDone();
  uint64_t id = 0;
  if (!state_->Add(f, &id)) {
    f();
    return nullptr;
  }
  return std::make_unique<Hook>(state_, id);
}

Ctx::Hook::~Hook() { state_->Remove(id_); }

namespace {

std::shared_ptr<Ctx::State> NewChild(const std::shared_ptr<Ctx::State>& parent,
                                     std::optional<Ctx::Clock::time_point> deadline) {
  auto s = std::make_shared<Ctx::State>();
  s->deadline = deadline;
  if (parent) {
    if (parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) {
      s->deadline = parent->deadline;
    }
    std::weak_ptr<Ctx::State> weak = s;
    std::weak_ptr<Ctx::State> weak_parent = parent;
    uint64_t id = 0;
    bool added = parent->Add(
        [weak, weak_parent] {
          auto child = weak.lock();
          auto p = weak_parent.lock();
          if (child && p) child->Cancel(p->err);
        },
        &id);
    if (added) {
      s->parent = parent;
      s->parent_hook = id;
    } else {
      std::lock_guard lock(parent->mu);
      s->done = true;
      s->err = parent->err;
    }
  }
  return s;
}

}  // namespace

Canceler& Canceler::operator=(Canceler&& o) noexcept {
  if (this != &o) {
    Cancel();
    state_ = std::move(o.state_);
  }
  return *this;
}

void Canceler::Cancel() {
  if (state_) state_->Cancel(Ctx::Canceled());
}

std::pair<Ctx, Canceler> WithCancel(const Ctx& parent) {
  Ctx c = parent;
  c.state_ = NewChild(parent.state_, std::nullopt);
  Canceler k;
  k.state_ = c.state_;
  return {std::move(c), std::move(k)};
}

std::pair<Ctx, Canceler> WithDeadline(const Ctx& parent, Ctx::Clock::time_point when) {
  Ctx c = parent;
  c.state_ = NewChild(parent.state_, when);
  Canceler k;
  k.state_ = c.state_;
  return {std::move(c), std::move(k)};
}

}  // namespace sumbra
