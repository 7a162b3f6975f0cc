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

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http.h"

namespace sumbra::http {

class Mux {
 public:
  Mux();

  // Registers a handler. A malformed pattern, or a method-and-pattern pair
  // registered twice, is a programming error and aborts.
  void Handle(std::string_view pattern, Handler h);
  // Registers a handler with what the route declares beside it (how a task
  // replaying it is named, for one), read back by Find.
  void Handle(std::string_view pattern, Handler h, std::any note);

  // The route that a request of this method and path (as the request's
  // decoded path, without its query) reaches: its pattern, its note (empty
  // when it has none) and its path values. None when no route matches or
  // the path would be redirected first (an unclean path, a folder without
  // its "/").
  struct Found {
    std::string pattern;
    const std::any* note = nullptr;
    std::vector<std::pair<std::string, std::string>> values;
  };
  std::optional<Found> Find(std::string_view method, std::string_view path) const;

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

  // The registered patterns, in registration order ("GET /api/v1/health").
  std::vector<std::string> Patterns() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared: copies of a Mux are one table
};

// The cleaned form of a URL's path: one leading "/", no empty, "." or ".."
// segments, a trailing "/" kept (a folder stays a folder). Unlike a file
// path's CleanPath (core/base/path.h), it is always rooted and keeps that
// trailing "/".
std::string CleanURLPath(std::string_view path);

}  // namespace sumbra::http
