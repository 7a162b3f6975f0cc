// Routing by method and path pattern.
//
// A pattern is "METHOD /path" or "/path" (any method). Segments are literal
// or a named wildcard "{name}" matching exactly one non-empty segment; a
// pattern ending in "/" matches its whole subtree. Where several patterns
// match, a literal segment beats a wildcard (left to right), an exact pattern
// beats a subtree, and a longer subtree beats a shorter one. A GET pattern also
// answers HEAD. A path matched only under other methods gets 405 with Allow;
// no match at all gets the plain-text 404.
//
// Unclean paths ("//", "." or ".." segments, also when percent-encoded) are
// never routed: they are redirected (301) to their cleaned form, so that
// rights checked on one path are never applied to another.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.h"

namespace sumbra::http {

class Mux {
 public:
  Mux();

  // Registers a handler. A malformed pattern, or a method-and-pattern pair
  // registered twice, is a programming error and aborts.
  void Handle(std::string_view pattern, Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

  // The registered patterns, in registration order ("GET /api/v1/health").
  std::vector<std::string> Patterns() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared: copies of a Mux are one table
};

// The cleaned form of a path: one leading "/", no empty, "." or ".."
// segments, a trailing "/" kept.
std::string CleanPath(std::string_view path);

}  // namespace sumbra::http
