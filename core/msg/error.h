// Builders of message errors (New, Wrap, …) and the inspection of errors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/msg/error_base.h"
#include "core/msg/msg.h"

namespace sumbra {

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
