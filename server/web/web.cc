/*
 * Answers requests from the table of embedded files, which are looked up by plain name. Serve
 * turns away other methods, then sets the security headers before it looks at the path, so that
 * redirects and errors carry them too. The path is checked for dot-dot segments, redirected if it
 * ends in index.html, then cleaned and looked up; a hit goes to ServeContent, a miss to NotFound.
 */
#include "server/web/web.h"

#include "core/http/content.h"
#include "core/http/mux.h"
#include "server/web/embedded.h"

namespace sumbra::web {

namespace {

constexpr std::string_view kIndex = "index.html";

// The page runs only its own script and styles, talks only to its own
// server, and can't be framed or have its forms sent elsewhere.
constexpr const char* kSecurityHeaders[][2] = {
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
     "form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-cache"},
};

const EmbeddedFile* Find(std::string_view name) {
  for (const auto& f : Files()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The location is relative, so the browser resolves it against the path it asked for. The query is
// kept: /index.html?x=1 gives ./?x=1.
void LocalRedirect(http::ResponseWriter& w, http::Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

// Compares whole segments: /../app.js is caught, /a..b passes. It has to see the path before
// CleanURLPath rewrites it.
bool HasDotDot(std::string_view path) {
  for (size_t i = 0; i <= path.size();) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(i, slash - i) == "..") return true;
    i = slash + 1;
  }
  return false;
}

void Serve(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(405);
    (void)w.WriteString("méthode non permise\n");
    return;
  }
  for (const auto& [name, value] : kSecurityHeaders) w.Header().Set(name, value);

  std::string path = r.path.empty() || r.path[0] != '/' ? "/" + r.path : r.path;
  if (HasDotDot(path)) {
    http::TextError(w, "invalid URL path", 400);
    return;
  }
  if (path.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  std::string clean = http::CleanURLPath(path);
  // Only clean loses the trailing slash; path keeps it, so that /app.js/ finds app.js and is then
  // redirected to ../app.js.
  if (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  const EmbeddedFile* f = nullptr;
  if (clean == "/") {
    // The root folder, whose page is index.html.
    f = Find(kIndex);
  } else {
    f = Find(std::string_view(clean).substr(1));
    if (f != nullptr && path.ends_with('/')) {
      // A file asked as a folder.
      LocalRedirect(w, r, "../" + std::string(f->name));
      return;
    }
  }
  if (f == nullptr) {
    http::NotFound(w, r);
    return;
  }
  auto file = std::make_unique<io::SpanFile>(f->data, std::string(f->name));
  // Embedded files have no modification time.
  http::ServeContent(w, r, f->name, std::nullopt, *file);
}

}  // namespace

http::Handler Handler() { return Serve; }

}  // namespace sumbra::web
