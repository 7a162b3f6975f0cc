// A request target through the router: whatever the escapes, a handler only
// ever sees a clean path and wildcard values that hold no separator, and
// redirects point at clean paths.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/http/memory_response.h"
#include "core/http/mux.h"

namespace {

using namespace sumbra::http;

void Check(Request& r) {
  if (CleanURLPath(r.path) != r.path) std::abort();
  for (const char* k : {"id", "sid", "name", "rid"}) {
    std::string v = r.PathValue(k);
    if (v.find('/') != std::string::npos || v.find('\\') != std::string::npos ||
        v.find('\0') != std::string::npos || v == "." || v == "..") {
      std::abort();
    }
  }
}

const Mux& Routes() {
  static const Mux m = [] {
    Mux m;
    Handler h = [](ResponseWriter& w, Request& r) { Check(r); };
    m.Handle("GET /api/v1/health", h);
    m.Handle("GET /api/v1/settings", h);
    m.Handle("GET /api/v1/tracks/{id}", h);
    m.Handle("GET /api/v1/tracks/{id}/subtitles/search", h);
    m.Handle("GET /api/v1/tracks/{id}/subtitles/{sid}", h);
    m.Handle("DELETE /api/v1/tracks/{id}/subtitles/{sid}", h);
    m.Handle("GET /api/v1/hls/{id}/{name}", h);
    m.Handle("POST /api/v1/renderers/{rid}/queue/jump", h);
    m.Handle("/static/", h);
    return m;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  Request r;
  r.method = nl == std::string::npos ? "GET" : in.substr(0, nl);
  std::string target = nl == std::string::npos ? in : in.substr(nl + 1);
  if (size_t q = target.find('?'); q != std::string::npos) {
    r.raw_query = target.substr(q + 1);
    target.resize(q);
  }
  if (!Unescape(target, r.path)) return 0;
  if (EscapePath(r.path) != target) r.raw_path = target;
  memoryResponse w;
  Routes().ServeHTTP(w, r);
  if (w.status == 301) {
    std::string loc(w.header.Get("Location"));
    std::string path = loc.substr(0, loc.find('?'));
    std::string decoded;
    if (!Unescape(path, decoded) || CleanURLPath(decoded) != decoded) std::abort();
  }
  return 0;
}
