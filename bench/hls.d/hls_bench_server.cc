// The HLS route over given films, for bench/hls: opens a Core in embedded
// mode in DATA, adds the folder of the first film as a library with one
// video track per film (ids 1, 2, … in the order given), and serves the API
// on ADDR, printing the bound address. A film written DISC#N is title N of
// the DVD at DISC.
//
//   hls-bench-server ADDR DATA FILM...
#include <cstdio>
#include <string>

#include "core/base/alloc.h"
#include "core/core.h"
#include "core/http/mux.h"
#include "core/http/server.h"
#include "core/library.h"
#include "core/sqlite/sqlite.h"

using namespace sumbra;

int main(int argc, char** argv) {
  // As the server does, so the figures are the server's.
  sumbra::alloc::KeepFreedMemory();
  if (argc < 4) {
    std::fprintf(stderr, "usage: hls-bench-server ADDR DATA FILM...\n");
    return 2;
  }
  auto core = Core::Open(argv[2], kModeEmbedded, "bench", "");
  if (!core) {
    std::fprintf(stderr, "hls-bench-server: %s\n", core.error().Text().c_str());
    return 1;
  }
  std::string first = argv[3];
  auto lib = (*core)->libraries().AddLibrary(Ctx(), first.substr(0, first.find_last_of('/')), "");
  if (!lib) {
    std::fprintf(stderr, "hls-bench-server: %s\n", lib.error().Text().c_str());
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string film = argv[i];
    const size_t hash = film.rfind('#');
    const bool title = hash != std::string::npos;
    auto r = (*core)->Database().QueryRow(
        "INSERT INTO tracks (id, library_id, path, size, mtime, format, title, media_type, "
        "content, file_path, track_number) VALUES (?, ?, ?, 0, 0, ?, ?, 'video', 'film', ?, ?) "
        "RETURNING id",
        i - 2, lib->library.id, film, std::string(title ? "dvd" : "mkv"),
        "film " + std::to_string(i - 2), title ? film.substr(0, hash) : std::string(),
        title ? std::stoi(film.substr(hash + 1)) : 0);
    if (!r) {
      std::fprintf(stderr, "hls-bench-server: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  http::Mux front;
  front.Handle("/api/", (*core)->Handler());
  http::ServerOptions o;
  o.addr = argv[1];
  o.handler = front;
  http::Server srv(std::move(o));
  if (Status st = srv.Listen(); !st) {
    std::fprintf(stderr, "hls-bench-server: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", srv.Addr().c_str());
  std::fflush(stdout);
  Status st = srv.Serve();
  (void)(*core)->Close();
  return st || Is(st.error(), http::Server::ServerClosed()) ? 0 : 1;
}
