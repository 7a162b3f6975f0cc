// The track-artwork route over a real library, for bench/artwork: opens a
// Core in server mode in DATA, adds the folder MUSIC as a library and scans
// it, then serves the API on ADDR. Requests carry the local token TOKEN.
//
//   artwork-bench-server ADDR DATA MUSIC TOKEN
#include <cstdio>
#include <string>

#include "core/base/alloc.h"
#include "core/core.h"
#include "core/http/mux.h"
#include "core/http/server.h"
#include "core/library.h"
#include "core/scan.h"

using namespace sumbra;

int main(int argc, char** argv) {
  // As the server does, so the figures are the server's.
  sumbra::alloc::KeepFreedMemory();
  if (argc != 5) {
    std::fprintf(stderr, "usage: artwork-bench-server ADDR DATA MUSIC TOKEN\n");
    return 2;
  }
  auto core = Core::Open(argv[2], kModeServer, "bench", argv[4]);
  if (!core) {
    std::fprintf(stderr, "artwork-bench-server: %s\n", core.error().Text().c_str());
    return 1;
  }
  auto lib = (*core)->libraries().AddLibrary(Ctx(), argv[3], "music");
  if (!lib) {
    std::fprintf(stderr, "artwork-bench-server: %s\n", lib.error().Text().c_str());
    return 1;
  }
  if (auto scanned = (*core)->scanner().Scan(Ctx(), lib->library.id); !scanned) {
    std::fprintf(stderr, "artwork-bench-server: %s\n", scanned.error().Text().c_str());
    return 1;
  }
  http::Mux front;
  front.Handle("/api/", (*core)->Handler());
  http::ServerOptions o;
  o.addr = argv[1];
  o.handler = front;
  http::Server srv(std::move(o));
  if (Status st = srv.Listen(); !st) {
    std::fprintf(stderr, "artwork-bench-server: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", srv.Addr().c_str());
  std::fflush(stdout);
  Status st = srv.Serve();
  (void)(*core)->Close();
  return st || Is(st.error(), http::Server::ServerClosed()) ? 0 : 1;
}
