// Ctx: a request or task context, after Go's context package. It carries a
// cancellation (with its cause), an optional deadline and values; copies are
// cheap and share state. A context made WithoutCancel keeps the values but is
// never cancelled, for work that must finish once started.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/result.h"

namespace sumbra {

// A typed key for context values; keys are compared by address.
template <typename T>
struct CtxKey {
  const char* name;
};

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no values.
  Ctx() = default;
  static Ctx Background() { return Ctx(); }

  // "context canceled" and "context deadline exceeded", recognised by identity.
  static const Error& Canceled();
  static const Error& DeadlineExceeded();

  // Whether the context is cancelled or its deadline has passed.
  bool Done() const;
  // Nil while running, else Canceled() or DeadlineExceeded().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  template <typename T>
  const T* Value(const CtxKey<T>& key) const {
    const std::any* a = Find(&key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  template <typename T>
  Ctx WithValue(const CtxKey<T>& key, T value) const {
    return WithAny(&key, std::any(std::move(value)));
  }
  // The same values, never cancelled and without a deadline.
  Ctx WithoutCancel() const;
  // The same values, cancelled only by the stop they carry (WithStop): for
  // work that goes on when its client goes but must end when the process
  // stops. Without a stop it is WithoutCancel.
  Ctx UntilStop() const;
  // The same context carrying `stop`, which UntilStop heeds.
  Ctx WithStop(const Ctx& stop) const;

  // Waits for d; false when the context was done first (or already).
  bool Sleep(std::chrono::nanoseconds d) const;

  // Calls f once when the context is cancelled (at once when it already is).
  // Destroying the handle unregisters f; f never runs after that returns.
  class Hook;
  [[nodiscard]] std::unique_ptr<Hook> OnDone(std::function<void()> f) const;

  struct State;

 private:
  friend class Canceler;
  friend std::pair<Ctx, class Canceler> WithCancel(const Ctx& parent);
  friend std::pair<Ctx, class Canceler> WithDeadline(const Ctx& parent, Clock::time_point when);
  struct ValueNode;
  const std::any* Find(const void* key) const;
  Ctx WithAny(const void* key, std::any v) const;

  std::shared_ptr<const ValueNode> values_;
  std::shared_ptr<State> state_;
};

class Ctx::Hook {
 public:
  Hook(std::shared_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  ~Hook();
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

 private:
  std::shared_ptr<State> state_;
  uint64_t id_;
};

// The cancel function of a derived context; destroying it cancels too, which
// releases the context's registration with its parent.
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& o) noexcept;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  ~Canceler() { Cancel(); }

  void Cancel();

 private:
  friend std::pair<Ctx, Canceler> WithCancel(const Ctx& parent);
  friend std::pair<Ctx, Canceler> WithDeadline(const Ctx& parent, Ctx::Clock::time_point when);
  std::shared_ptr<Ctx::State> state_;
};

std::pair<Ctx, Canceler> WithCancel(const Ctx& parent);
std::pair<Ctx, Canceler> WithDeadline(const Ctx& parent, Ctx::Clock::time_point when);
inline std::pair<Ctx, Canceler> WithTimeout(const Ctx& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, Ctx::Clock::now() + d);
}

}  // namespace sumbra
