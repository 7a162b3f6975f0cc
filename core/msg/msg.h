// Messages: every text meant for a person travels as a key, its arguments and
// a French text with placeholders, so clients can show their own translation.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/msg/error_base.h"

namespace sumbra {
namespace msg {

class Msg;

// One argument of a message: a text, a 64-bit integer or a nested message.
class Arg {
 public:
  Arg(std::string text) : v_(std::move(text)) {}
  Arg(int64_t n) : v_(n) {}
  Arg(const Msg& m);

  bool IsText() const { return v_.index() == 0; }
  bool IsInt() const { return v_.index() == 1; }
  bool IsMsg() const { return v_.index() == 2; }
  const std::string& Text() const { return std::get<0>(v_); }
  int64_t Int() const { return std::get<1>(v_); }
  const Msg& Nested() const { return *std::get<2>(v_); }

  bool operator==(const Arg& o) const;

 private:
  std::variant<std::string, int64_t, std::shared_ptr<const Msg>> v_;
};

class Msg {
 public:
  Msg() = default;

  const std::string& Code() const { return code_; }
  const std::vector<Arg>& Args() const { return args_; }

  // The French rendering: placeholders filled, "%%" as "%".
  std::string French() const;
  std::string String() const { return French(); }

  // The wire form {"code":…,"args":[…]} ("args" left out when empty).
  std::string MarshalJSON() const;
  // Reads the wire form; the result has no French text (it renders as its code,
  // or for "text" as its first argument).
  static Msg UnmarshalJSON(std::string_view json, Error* err);

  bool operator==(const Msg& o) const {
    return code_ == o.code_ && args_ == o.args_ && fr_ == o.fr_ && one_ == o.one_;
  }

 private:
  friend Msg MakeV(std::string code, std::string fr, std::vector<Arg> args);
  friend Msg PluralV(std::string code, std::string one, std::string fr, std::vector<Arg> args);
  friend class MsgAccess;

  std::string code_;
  std::vector<Arg> args_;
  std::string fr_;
  std::string one_;
};

// Builders over an already normalised argument list.
Msg MakeV(std::string code, std::string fr, std::vector<Arg> args);
Msg PluralV(std::string code, std::string one, std::string fr, std::vector<Arg> args);

// Argument normalisation. Errors become their message (and are collected
// separately by New so that the error wraps them).
struct Converted {
  std::vector<Arg> args;
  std::vector<Error> errors;
};

namespace detail {
std::string GoFloat(double v);
void ConvertErrorArg(Converted& out, const Error& e);

template <typename T>
void ConvertOne(Converted& out, T&& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Msg>) {
    out.args.emplace_back(value);
  } else if constexpr (std::is_same_v<U, const Msg*> || std::is_same_v<U, Msg*>) {
    if (value == nullptr) {
      out.args.emplace_back(std::string("<nil>"));
    } else {
      out.args.emplace_back(*value);
    }
  } else if constexpr (std::is_same_v<U, Error>) {
    ConvertErrorArg(out, value);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out.args.emplace_back(std::string("<nil>"));
  } else if constexpr (std::is_same_v<U, bool>) {
    out.args.emplace_back(std::string(value ? "true" : "false"));
  } else if constexpr (std::is_same_v<U, char>) {
    out.args.emplace_back(std::string(1, value));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) < 4) {
    // Small signed integers are kept as text, as the wire form always did.
    out.args.emplace_back(std::to_string(value));
  } else if constexpr (std::is_integral_v<U>) {
    out.args.emplace_back(static_cast<int64_t>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    out.args.emplace_back(GoFloat(static_cast<double>(value)));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    out.args.emplace_back(std::string(std::string_view(value)));
  } else {
    static_assert(sizeof(U) == 0, "unsupported message argument");
  }
}
}  // namespace detail

template <typename... A>
Converted Convert(A&&... args) {
  Converted out;
  out.args.reserve(sizeof...(A));
  (detail::ConvertOne(out, std::forward<A>(args)), ...);
  return out;
}

template <typename... A>
Msg Make(std::string code, std::string fr, A&&... args) {
  return MakeV(std::move(code), std::move(fr), Convert(std::forward<A>(args)...).args);
}

template <typename... A>
Msg Plural(std::string code, std::string one, std::string fr, A&&... args) {
  return PluralV(std::move(code), std::move(one), std::move(fr),
                 Convert(std::forward<A>(args)...).args);
}

// A plain text as a message: code "text", French "%@".
Msg Raw(std::string text);

// Joins with code "list" and ", ".
Msg Join(const std::vector<Msg>& list);

// A message whose rendering starts with a capital letter.
Msg Capitalize(const Msg& m);

std::vector<std::string> Texts(const std::vector<Msg>& list);

// Internal: join with a code and separator.
Msg joined(std::string code, std::string_view sep, const std::vector<Msg>& list);

}  // namespace msg
}  // namespace sumbra
