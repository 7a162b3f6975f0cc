// Internal faults of the decoders. Corrupt files can drive a decoder into
// states its parsers did not foresee; instead of undefined behaviour (an
// index out of range, a division by zero) the checked helpers below raise a
// Fault, which the decoder's Read or SeekSample catches with CatchFault and
// turns into its own error. A Fault never leaves the decoder that raised it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace sumbra::decode {

class Fault final : public std::exception {
 public:
  explicit Fault(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void RaiseFault(std::string text);
[[noreturn]] void RaiseIndexFault(int64_t index, size_t length);

// Raises a fault with the text when the condition does not hold.
inline void Check(bool ok, std::string_view what) {
  if (!ok) [[unlikely]]
    RaiseFault(std::string(what));
}

// c[i], after checking that i is an index of c (any signed or unsigned type).
template <typename C, std::integral I>
decltype(auto) At(C&& c, I i) {
  size_t len = std::size(c);
  if constexpr (std::is_signed_v<I>) {
    if (i < 0 || static_cast<uint64_t>(i) >= len) [[unlikely]]
      RaiseIndexFault(static_cast<int64_t>(i), len);
  } else {
    if (static_cast<uint64_t>(i) >= len) [[unlikely]]
      RaiseIndexFault(static_cast<int64_t>(i), len);
  }
  return std::forward<C>(c)[static_cast<size_t>(i)];
}

// The n elements of s from off, after checking that they lie inside s.
template <typename T, size_t E>
std::span<T> Slice(std::span<T, E> s, size_t off, size_t n) {
  if (off > s.size() || n > s.size() - off) [[unlikely]]
    RaiseFault("tranche [" + std::to_string(off) + ":" + std::to_string(off + n) +
               "] hors limites pour une longueur de " + std::to_string(s.size()));
  return std::span<T>(s.data() + off, n);
}

// Integer division and remainder that fault on a zero divisor and on the one
// quotient that does not fit (the minimum divided by -1).
template <std::integral T>
T Div(T a, T b) {
  if (b == 0) [[unlikely]]
    RaiseFault("division entière par zéro");
  if constexpr (std::is_signed_v<T>) {
    if (b == -1 && a == std::numeric_limits<T>::min()) [[unlikely]]
      RaiseFault("débordement de division entière");
  }
  return a / b;
}
template <std::integral T>
T Mod(T a, T b) {
  if (b == 0) [[unlikely]]
    RaiseFault("division entière par zéro");
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return 0;
  }
  return a % b;
}

// The text of an exception caught by a containment: a Fault's own text, or
// the text of what the standard library threw (allocation failure, .at()).
std::string FaultText(const std::exception_ptr& e);

// Runs fn and returns the text of a fault it raised, or nothing when it
// completed.
template <typename F>
std::optional<std::string> CatchFault(F&& fn) {
  try {
    std::forward<F>(fn)();
    return std::nullopt;
  } catch (...) {
    return FaultText(std::current_exception());
  }
}

// The fault cell of a batch of worker tasks: each worker runs its work
// through Run, which records the first fault raised; once every worker has
// ended, the calling thread calls Rethrow to raise that fault on its own
// thread, where its containment catches it.
class FaultCell {
 public:
  template <typename F>
  void Run(F&& fn) noexcept {
    try {
      std::forward<F>(fn)();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!fault_) fault_ = std::current_exception();
    }
  }
  void Rethrow() {
    std::exception_ptr f;
    {
      std::lock_guard lock(mu_);
      f = fault_;
      fault_ = nullptr;
    }
    if (f) std::rethrow_exception(f);
  }

 private:
  std::mutex mu_;
  std::exception_ptr fault_;
};

}  // namespace sumbra::decode
