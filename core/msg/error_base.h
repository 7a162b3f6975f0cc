// The one error type of the system. An error is nil (no error), a plain error
// (a text, optionally wrapping a cause as "%w" does), or a message error that
// carries a msg::Msg and the errors it wraps. Errors made once and compared by
// identity serve as sentinels (end of file, not found, …).
//
// The class is declared apart from the message builders (error.h) so that the
// message header can hold errors by value.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sumbra {
namespace msg {
class Msg;
}
}  // namespace sumbra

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

}  // namespace sumbra
