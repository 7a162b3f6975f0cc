// The HTTP platform alone, for bench/http: the front router with the
// administration page, a small JSON route answered through writeJSON, and the
// files of one folder served with ranges (sendfile).
//
//   http-bench-server ADDR FOLDER
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/base/json.h"
#include "core/http/content.h"
#include "core/http/mux.h"
#include "core/http/server.h"
#include "features/model.h"
#include "server/web/web.h"

using namespace sumbra;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http-bench-server ADDR FOLDER\n");
    return 2;
  }
  std::string folder = argv[2];
  http::Mux api;
  api.Handle("GET /api/v1/bench.json", [](http::ResponseWriter& w, http::Request& r) {
    writeJSON(w, 200, Json{{"status", "ok"}, {"version", "1.0"}, {"mode", "server"}});
  });
  http::Mux front;
  front.Handle("/api/", api);
  front.Handle("GET /files/{name}", [&](http::ResponseWriter& w, http::Request& r) {
    std::string name = r.PathValue("name");
    auto f = io::Open(folder + "/" + name);
    if (!f) {
      http::NotFound(w, r);
      return;
    }
    http::ServeContent(w, r, name, std::nullopt, **f);
  });
  front.Handle("/", web::Handler());

  http::ServerOptions o;
  o.addr = argv[1];
  o.handler = front;
  http::Server srv(std::move(o));
  if (Status st = srv.Listen(); !st) {
    std::fprintf(stderr, "http-bench-server: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", srv.Addr().c_str());
  std::fflush(stdout);
  Status st = srv.Serve();
  return st || Is(st.error(), http::Server::ServerClosed()) ? 0 : 1;
}
