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

// What kind of failure an error is. The API answers each kind with one status
// (errorStatus of features/model.h), so a handler need not know the errors of the
// operations it calls.
enum class ErrorCategory : int8_t {
  kInternal,      // anything not said otherwise: a database or file-system fault
  kNotFound,      // the thing asked for does not exist
  kInvalid,       // the request or a value in it is refused
  kConflict,      // the request clashes with the state it meets
  kForbidden,     // the caller may not do this
  kUnauthorized,  // the caller is not known
  kNotBuilt,      // the feature is not offered by this build or in this mode
  kUnavailable,   // a shared resource (the database) stays busy: try again later
  kUpstream,      // an online service, host or device the request needed failed
  kTooLarge,      // the request's body is larger than the server takes
};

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

  // The category given to this error, else the first one found among the
  // errors it wraps (depth first), else kInternal: wrapping keeps it.
  ErrorCategory Category() const;
  // The same error as a new value of that category. Message errors that have
  // a category of their own get it where they are made.
  Error As(ErrorCategory c) const;

  // Identity: both are the very same error value.
  bool SameAs(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  // The category set on this error or found below it; false when none is.
  bool FindCategory(ErrorCategory& out) const;
  std::shared_ptr<const Node> node_;
};

// errors.Is: err or any error it wraps (depth first) is target by identity.
bool Is(const Error& err, const Error& target);

}  // namespace sumbra
