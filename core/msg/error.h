// The one error type of the system. An error is nil (no error), a plain error
// (a text, optionally wrapping a cause as "%w" does), or a message error that
// carries a msg::Msg and the errors it wraps. Errors made once and compared by
// identity serve as sentinels (end of file, not found, …).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/msg/msg.h"

namespace sumbra {

class Error {
 public:
  Error() = default;  // nil

  // errors.New: a plain error with a text.
  static Error Plain(std::string text);
  // A plain error whose text already contains the cause's text and that wraps it.
  static Error Wrapping(std::string text, Error cause);
  // A plain error that offers a message of its own (as a device fault does).
  static Error Offering(std::string text, msg::Msg m);
  // A message error.
  static Error FromMsg(msg::Msg m, std::vector<Error> wrapped = {});
  // An operating-system error: "op path: reason", remembering errno.
  static Error Sys(std::string_view op, std::string_view path, int err);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The error's text; for a message error, its French rendering. Empty when nil.
  const std::string& Text() const;
  // The message of a message error, else null.
  const msg::Msg* Message() const;
  // The message a plain error offers, else null.
  const msg::Msg* Offered() const;
  std::span<const Error> Wrapped() const;
  // errno of an operating-system error (0 otherwise), searched through wrapping.
  int Errno() const;
  // Byte offset of a parser error, or -1. Carried along wrapping.
  int64_t Offset() const;
  // The same error (same text and identity through Is) at a byte offset.
  Error At(int64_t offset) const;

  // Identity: both are the very same error value.
  bool SameAs(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// errors.Is: err or any error it wraps (depth first) is target by identity.
bool Is(const Error& err, const Error& target);

namespace msg {

// An Error whose message is Make(code, fr, args…) and which wraps every
// argument that is an error.
template <typename... A>
Error New(std::string code, std::string fr, A&&... args) {
  Converted c = Convert(std::forward<A>(args)...);
  return Error::FromMsg(MakeV(std::move(code), std::move(fr), std::move(c.args)),
                        std::move(c.errors));
}

template <typename... A>
Error NewPlural(std::string code, std::string one, std::string fr, A&&... args) {
  Converted c = Convert(std::forward<A>(args)...);
  return Error::FromMsg(PluralV(std::move(code), std::move(one), std::move(fr), std::move(c.args)),
                        std::move(c.errors));
}

// As New, with err appended last to the wrapped list (not an argument).
template <typename... A>
Error Wrap(const Error& err, std::string code, std::string fr, A&&... args) {
  Converted c = Convert(std::forward<A>(args)...);
  if (err) c.errors.push_back(err);
  return Error::FromMsg(MakeV(std::move(code), std::move(fr), std::move(c.args)),
                        std::move(c.errors));
}

Error NewList(const std::vector<Msg>& list);

// The message of an error: a message error's own; an offered one; else Raw(text).
Msg Of(const Error& err);
// Null when there is no error.
std::unique_ptr<Msg> OfPtr(const Error& err);

// The error or any error it wraps is a message error with exactly this code.
bool Is(const Error& err, std::string_view code);

// "%1$@ : %2$@": a cause prefixed with a path, device or service name.
Error Colon(std::string_view name, const Error& cause);

// The not-found error ("notFound" "introuvable"), a sentinel.
const Error& NotFound();

}  // namespace msg
}  // namespace sumbra
