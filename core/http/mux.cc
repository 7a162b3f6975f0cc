#include "core/http/mux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace sumbra::http {

namespace {

struct Route {
  std::string method;              // "" for any method
  std::string text;                // the pattern as registered
  std::vector<std::string> names;  // wildcard names, left to right
  bool subtree = false;
  Handler handler;
  std::any note;
};

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wildcard;
  std::vector<const Route*> exact;    // patterns ending at this node
  std::vector<const Route*> subtree;  // patterns ending at this node with "/"
};

[[noreturn]] void BadPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "http: pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
               why);
  std::abort();
}

// The route of `list` that answers `method`: one registered for it, else a
// GET route for HEAD, else one for any method.
const Route* PickMethod(const std::vector<const Route*>& list, std::string_view method) {
  const Route* get = nullptr;
  const Route* any = nullptr;
  for (const Route* r : list) {
    if (r->method == method) return r;
    if (r->method == "GET" && method == "HEAD") get = r;
    if (r->method.empty()) any = r;
  }
  return get ? get : any;
}

// A path segment, decoded; `ok` is false when it can't be matched as it is
// (a bad escape, or a decoded "/", "\" or NUL, which no route segment holds).
// A segment that only decodes to a "/" or "\" may still stand for an `{id}`,
// escaped as it came with every separator in it escaped: never a number, it
// reaches the handler as a malformed id instead of a missing route, and no
// wildcard value ever holds a separator.
struct Segment {
  std::string text;
  std::string raw;
  bool ok = true;
  bool slash = false;
};

// The wildcard that takes a segment holding an encoded separator.
constexpr std::string_view kIDWildcard = "id";

std::vector<Segment> SplitPath(const std::string& escaped) {
  std::vector<Segment> segs;
  size_t pos = 1;  // past the leading "/"
  for (;;) {
    size_t slash = escaped.find('/', pos);
    std::string_view raw = std::string_view(escaped).substr(
        pos, slash == std::string::npos ? std::string::npos : slash - pos);
    Segment s;
    bool decoded = Unescape(raw, s.text);
    s.ok = decoded && s.text.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    s.slash = decoded && !s.ok && s.text.find('\0') == std::string::npos;
    if (s.slash) {
      // A "/" in a segment came escaped; a "\" may have come as it is.
      for (char c : raw) {
        if (c == '\\') {
          s.raw += "%5C";
        } else {
          s.raw += c;
        }
      }
    }
    segs.push_back(std::move(s));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return segs;
}

struct Match {
  const Route* route = nullptr;
  std::vector<std::string> values;  // wildcard values along the way
};

// Whether every value taken from a segment with an encoded separator stands
// for the route's `{id}`.
bool SlashesAreIDs(const Route& r, const std::vector<size_t>& slashes) {
  return std::all_of(slashes.begin(), slashes.end(),
                     [&](size_t k) { return k < r.names.size() && r.names[k] == kIDWildcard; });
}

bool Search(const Node& n, const std::vector<Segment>& segs, size_t i, std::string_view method,
            std::vector<std::string>& values, std::vector<size_t>& slashes, Match& out) {
  if (i == segs.size()) {
    const Route* r = PickMethod(n.exact, method);
    if (r && SlashesAreIDs(*r, slashes)) {
      out.route = r;
      out.values = values;
      return true;
    }
    return false;
  }
  const Segment& s = segs[i];
  if (s.ok) {
    if (auto it = n.literal.find(s.text); it != n.literal.end()) {
      if (Search(*it->second, segs, i + 1, method, values, slashes, out)) return true;
    }
  }
  if (n.wildcard && (s.ok || s.slash) && !s.text.empty()) {
    values.push_back(s.ok ? s.text : s.raw);
    if (s.slash) slashes.push_back(values.size() - 1);
    bool found = Search(*n.wildcard, segs, i + 1, method, values, slashes, out);
    if (s.slash) slashes.pop_back();
    values.pop_back();
    if (found) return true;
  }
  const Route* r = PickMethod(n.subtree, method);
  if (r && SlashesAreIDs(*r, slashes)) {
    out.route = r;
    out.values = values;
    return true;
  }
  return false;
}

// Every method registered for a pattern that matches the path.
void Allowed(const Node& n, const std::vector<Segment>& segs, size_t i,
             std::set<std::string>& methods) {
  auto add = [&](const std::vector<const Route*>& list) {
    for (const Route* r : list) methods.insert(r->method);
  };
  if (i == segs.size()) {
    add(n.exact);
    return;
  }
  const Segment& s = segs[i];
  if (s.ok) {
    if (auto it = n.literal.find(s.text); it != n.literal.end()) {
      Allowed(*it->second, segs, i + 1, methods);
    }
    if (n.wildcard && !s.text.empty()) Allowed(*n.wildcard, segs, i + 1, methods);
  }
  add(n.subtree);
}

// Whether the path with a "/" added would reach a subtree pattern registered
// at exactly that folder ("/api" when "/api/" is registered).
bool SubtreeWantsSlash(const Node& root, const std::vector<Segment>& segs) {
  const Node* n = &root;
  for (const Segment& s : segs) {
    if (!s.ok) return false;
    auto it = n->literal.find(s.text);
    if (it == n->literal.end()) return false;
    n = it->second.get();
  }
  return !n->subtree.empty() && n->exact.empty();
}

}  // namespace

struct Mux::Impl {
  std::vector<std::unique_ptr<Route>> routes;
  Node root;
};

Mux::Mux() : impl_(std::make_shared<Impl>()) {}

void Mux::Handle(std::string_view pattern, Handler h) { Handle(pattern, std::move(h), {}); }

void Mux::Handle(std::string_view pattern, Handler h, std::any note) {
  auto route = std::make_unique<Route>();
  route->text = std::string(pattern);
  route->handler = std::move(h);
  route->note = std::move(note);
  std::string_view path = pattern;
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    route->method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    if (route->method.empty() || !std::all_of(route->method.begin(), route->method.end(),
                                              [](char c) { return c >= 'A' && c <= 'Z'; })) {
      BadPattern(pattern, "bad method");
    }
  }
  if (path.empty() || path[0] != '/') BadPattern(pattern, "path must start with /");
  if (!route->handler) BadPattern(pattern, "nil handler");

  Node* n = &impl_->root;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) BadPattern(pattern, "empty segment");
    if (seg.front() == '{') {
      if (seg.size() < 3 || seg.back() != '}') BadPattern(pattern, "bad wildcard");
      std::string name(seg.substr(1, seg.size() - 2));
      if (std::find(route->names.begin(), route->names.end(), name) != route->names.end()) {
        BadPattern(pattern, "duplicate wildcard name");
      }
      route->names.push_back(std::move(name));
      if (!n->wildcard) n->wildcard = std::make_unique<Node>();
      n = n->wildcard.get();
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) BadPattern(pattern, "bad literal");
      auto it = n->literal.find(seg);
      if (it == n->literal.end()) {
        it = n->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      n = it->second.get();
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
    if (rest.empty()) route->subtree = true;
  }
  if (path == "/") route->subtree = true;

  auto& list = route->subtree ? n->subtree : n->exact;
  for (const Route* r : list) {
    if (r->method == route->method) BadPattern(pattern, "registered twice");
  }
  list.push_back(route.get());
  impl_->routes.push_back(std::move(route));
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& r : impl_->routes) out.push_back(r->text);
  return out;
}

namespace {

// Whether CleanURLPath leaves the path as it is (most requests' paths),
// without building the cleaned copy.
bool IsCleanURLPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  for (size_t i = 1;;) {
    size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? slash : slash - i);
    // An empty segment is only the end of a folder's "/".
    if (seg.empty()) return slash == std::string_view::npos;
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

}  // namespace

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.path.empty() || r.path[0] != '/') r.path = "/" + r.path;
  if (!IsCleanURLPath(r.path)) {
    if (std::string clean = CleanURLPath(r.path); clean != r.path) {
      std::string url = EscapePath(clean);
      if (!r.raw_query.empty()) url += "?" + r.raw_query;
      Redirect(w, r, url, 301);
      return;
    }
  }
  std::vector<Segment> segs = SplitPath(r.EscapedPath());
  std::vector<std::string> values;
  std::vector<size_t> slashes;
  Match m;
  bool found = Search(impl_->root, segs, 0, r.method, values, slashes, m);
  // "/api" when "/api/" is registered: the folder's own address, not a
  // broader subtree, is what the client meant.
  if ((!found || m.route->subtree) && r.path.back() != '/' &&
      SubtreeWantsSlash(impl_->root, segs)) {
    std::string url = EscapePath(r.path + "/");
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    Redirect(w, r, url, 301);
    return;
  }
  if (found) {
    for (size_t i = 0; i < m.route->names.size() && i < m.values.size(); ++i) {
      r.SetPathValue(m.route->names[i], m.values[i]);
    }
    m.route->handler(w, r);
    return;
  }
  std::set<std::string> methods;
  Allowed(impl_->root, segs, 0, methods);
  if (!methods.empty()) {
    if (methods.count("GET")) methods.insert("HEAD");
    std::string allow;
    for (const auto& mth : methods) {
      if (!allow.empty()) allow += ", ";
      allow += mth;
    }
    w.Header().Set("Allow", allow);
    TextError(w, "Method Not Allowed", 405);
    return;
  }
  NotFound(w, r);
}

std::optional<Mux::Found> Mux::Find(std::string_view method, std::string_view path) const {
  if (path.empty() || path[0] != '/' || CleanURLPath(path) != path) return std::nullopt;
  std::vector<Segment> segs = SplitPath(EscapePath(path));
  std::vector<std::string> values;
  std::vector<size_t> slashes;
  Match m;
  if (!Search(impl_->root, segs, 0, method, values, slashes, m)) return std::nullopt;
  if (m.route->subtree && path.back() != '/' && SubtreeWantsSlash(impl_->root, segs)) {
    return std::nullopt;
  }
  Found out;
  out.pattern = m.route->text;
  if (m.route->note.has_value()) out.note = &m.route->note;
  for (size_t i = 0; i < m.route->names.size() && i < m.values.size(); ++i) {
    out.values.emplace_back(m.route->names[i], m.values[i]);
  }
  return out;
}

std::string CleanURLPath(std::string_view path) {
  // Lexical cleaning: "." segments and empty segments go, ".." removes the
  // segment before it (never above the root).
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = slash + 1;
  }
  std::string clean = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) clean += '/';
    clean += out[k];
  }
  // A trailing "/" is kept: a folder stays a folder.
  if (!path.empty() && path.back() == '/' && clean.size() > 1) clean += '/';
  return clean;
}

}  // namespace sumbra::http
