/*
 * Builds errors as const nodes held by shared pointers, and answers questions about them. Each
 * builder fills a fresh Node that is not changed once an Error holds it, so copies of an error
 * share a node and the node's address is its identity. Offsets are copied upward when a wrapping
 * error is built, while errno and category are searched for through the wrapped errors on request.
 * The msg functions at the end turn errors into messages and look for them by code.
 */
#include "core/msg/error.h"

#include <cstring>

namespace sumbra {

struct Error::Node {
  std::string text;
  std::unique_ptr<msg::Msg> message;  // message errors
  std::unique_ptr<msg::Msg> offered;  // plain errors that offer a message
  std::vector<Error> wrapped;
  int sys_errno = 0;
  int64_t offset = -1;
  // Kept beside category because kInternal may be set on purpose, and must then end the search of
  // the wrapped errors.
  bool categorized = false;
  ErrorCategory category = ErrorCategory::kInternal;
};

namespace {
const std::string kEmpty;
}

Error Error::Plain(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrapping(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  if (cause) {
    // Read before the move, which leaves cause nil.
    n->offset = cause.Offset();
    n->wrapped.push_back(std::move(cause));
  }
  return Error(std::move(n));
}

Error Error::Offering(std::string text, msg::Msg m) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->offered = std::make_unique<msg::Msg>(std::move(m));
  return Error(std::move(n));
}

Error Error::FromMsg(msg::Msg m, std::vector<Error> wrapped) {
  auto n = std::make_shared<Node>();
  // Rendered first, since m is moved from just after.
  n->text = m.French();
  n->message = std::make_unique<msg::Msg>(std::move(m));
  n->wrapped = std::move(wrapped);
  // The first known offset wins: wrapped offsets -1, 12 and 30 give 12.
  for (const Error& w : n->wrapped) {
    if (w.Offset() >= 0) {
      n->offset = w.Offset();
      break;
    }
  }
  return Error(std::move(n));
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  auto n = std::make_shared<Node>();
  std::string reason = std::strerror(err);
  // Lower-case the first letter, as system error texts are usually shown in a sentence.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = char(reason[0] - 'A' + 'a');
  n->text.reserve(op.size() + path.size() + reason.size() + 3);
  n->text.append(op);
  if (!path.empty()) {
    n->text += ' ';
    n->text.append(path);
  }
  n->text += ": ";
  n->text += reason;
  n->sys_errno = err;
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

const msg::Msg* Error::Message() const { return node_ ? node_->message.get() : nullptr; }

const msg::Msg* Error::Offered() const { return node_ ? node_->offered.get() : nullptr; }

std::span<const Error> Error::Wrapped() const {
  if (!node_) return {};
  return node_->wrapped;
}

int Error::Errno() const {
  if (!node_) return 0;
  if (node_->sys_errno != 0) return node_->sys_errno;
  for (const Error& w : node_->wrapped) {
    if (int e = w.Errno()) return e;
  }
  return 0;
}

int64_t Error::Offset() const { return node_ ? node_->offset : -1; }

Error Error::At(int64_t offset) const {
  if (!node_) return *this;
  auto n = std::make_shared<Node>();
  n->text = node_->text;
  if (node_->message) n->message = std::make_unique<msg::Msg>(*node_->message);
  if (node_->offered) n->offered = std::make_unique<msg::Msg>(*node_->offered);
  n->offset = offset;
  // Wrapping the original keeps it reachable for Is, Errno and Category, so only its text and
  // messages are copied.
  n->wrapped.push_back(*this);
  return Error(std::move(n));
}

bool Error::FindCategory(ErrorCategory& out) const {
  if (!node_) return false;
  if (node_->categorized) {
    out = node_->category;
    return true;
  }
  for (const Error& w : node_->wrapped) {
    if (w.FindCategory(out)) return true;
  }
  return false;
}

ErrorCategory Error::Category() const {
  ErrorCategory c = ErrorCategory::kInternal;
  (void)FindCategory(c);
  return c;
}

Error Error::As(ErrorCategory c) const {
  if (!node_) return *this;
  // Unlike At, the copy does not wrap this error, so Is(copy, original) is false; Is still finds
  // what the original wrapped.
  auto n = std::make_shared<Node>();
  n->text = node_->text;
  if (node_->message) n->message = std::make_unique<msg::Msg>(*node_->message);
  if (node_->offered) n->offered = std::make_unique<msg::Msg>(*node_->offered);
  n->wrapped = node_->wrapped;
  n->sys_errno = node_->sys_errno;
  n->offset = node_->offset;
  n->categorized = true;
  n->category = c;
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err.SameAs(target)) return true;
  for (const Error& w : err.Wrapped()) {
    if (Is(w, target)) return true;
  }
  return false;
}

namespace msg {

Error NewList(const std::vector<Msg>& list) {
  // The items become nested arguments, not wrapped errors, so msg::Is does not look at their
  // codes.
  return Error::FromMsg(joined("errors", " ; ", list));
}

Msg Of(const Error& err) {
  if (!err) return Raw("");
  if (const Msg* m = err.Message()) return *m;
  if (const Msg* m = err.Offered()) return *m;
  return Raw(err.Text());
}

std::unique_ptr<Msg> OfPtr(const Error& err) {
  if (!err) return nullptr;
  return std::make_unique<Msg>(Of(err));
}

bool Is(const Error& err, std::string_view code) {
  if (!err) return false;
  // An offered message is not compared, only a message error's own.
  if (const Msg* m = err.Message(); m != nullptr && m->Code() == code) return true;
  for (const Error& w : err.Wrapped()) {
    if (Is(w, code)) return true;
  }
  return false;
}

Error Colon(std::string_view name, const Error& cause) {
  // Passing cause as an argument both shows its message and wraps it; a nil cause is shown but not
  // wrapped.
  return New("colon", "%1$@ : %2$@", std::string(name), cause);
}

const Error& NotFound() {
  // Built once, category included, because As makes a new identity and Is compares identities.
  static const Error e = New("notFound", "introuvable").As(ErrorCategory::kNotFound);
  return e;
}

}  // namespace msg
}  // namespace sumbra
