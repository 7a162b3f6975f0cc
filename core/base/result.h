// Result<T>: a value or an Error, with std::expected's member names. Unlike
// std::expected it converts implicitly from an Error, so failures propagate
// with a plain `if (!r) return r.error();`. It is our own type rather than
// std::expected because clang (used for the coverage-guided fuzz builds)
// does not offer std::expected with this standard library.
#pragma once

#include <cassert>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "core/msg/error.h"

namespace sumbra {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> is ambiguous");
  static_assert(!std::is_reference_v<T>, "Result of a reference");

 public:
  using value_type = T;
  using error_type = Error;

  Result() requires std::is_default_constructible_v<T> : has_(true) { new (&val_) T(); }
  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error>) Result(U&& v)
      : has_(true) {  // NOLINT: implicit by design
    new (&val_) T(std::forward<U>(v));
  }
  Result(Error e) : has_(false) {                 // NOLINT: implicit by design
    if (!e) e = Error::Plain("erreur inconnue");  // a Result never holds a nil error
    new (&err_) Error(std::move(e));
  }
  Result(const Result& o) : has_(o.has_) {
    if (has_) {
      new (&val_) T(o.val_);
    } else {
      new (&err_) Error(o.err_);
    }
  }
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : has_(o.has_) {
    if (has_) {
      new (&val_) T(std::move(o.val_));
    } else {
      new (&err_) Error(std::move(o.err_));
    }
  }
  Result& operator=(const Result& o) {
    if (this != &o) {
      Destroy();
      has_ = o.has_;
      if (has_) {
        new (&val_) T(o.val_);
      } else {
        new (&err_) Error(o.err_);
      }
    }
    return *this;
  }
  Result& operator=(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      Destroy();
      has_ = o.has_;
      if (has_) {
        new (&val_) T(std::move(o.val_));
      } else {
        new (&err_) Error(std::move(o.err_));
      }
    }
    return *this;
  }
  ~Result() { Destroy(); }

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }

  T& value() & {
    Check();
    return val_;
  }
  const T& value() const& {
    Check();
    return val_;
  }
  T&& value() && {
    Check();
    return std::move(val_);
  }
  T& operator*() & {
    Check();
    return val_;
  }
  const T& operator*() const& {
    Check();
    return val_;
  }
  T&& operator*() && {
    Check();
    return std::move(val_);
  }
  T* operator->() {
    Check();
    return &val_;
  }
  const T* operator->() const {
    Check();
    return &val_;
  }

  template <typename U>
  T value_or(U&& alt) const& {
    return has_ ? val_ : static_cast<T>(std::forward<U>(alt));
  }
  template <typename U>
  T value_or(U&& alt) && {
    return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(alt));
  }

  const Error& error() const {
    if (has_) std::abort();
    return err_;
  }

 private:
  void Check() const {
    if (!has_) std::abort();  // reading the value of a failed Result is a bug
  }
  void Destroy() {
    if (has_) {
      val_.~T();
    } else {
      err_.~Error();
    }
  }

  bool has_;
  union {
    T val_;
    Error err_;
  };
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  using error_type = Error;

  Result() = default;
  Result(Error e) : err_(std::move(e)) {}  // NOLINT: implicit by design; nil means success

  bool has_value() const { return !err_; }
  explicit operator bool() const { return !err_; }
  void value() const {
    if (err_) std::abort();
  }
  const Error& error() const {
    if (!err_) std::abort();
    return err_;
  }

 private:
  Error err_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace sumbra
