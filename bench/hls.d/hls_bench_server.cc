// The HLS route over given films, for bench/hls: opens a Core in embedded
// mode in DATA, adds the folder that holds every film as a library with one
// video track per film (ids 1, 2, … in the order given), and serves the API
// on ADDR, printing the bound address. A film written DISC#N is title N of
// the DVD at DISC.
//
//   hls-bench-server ADDR DATA FILM...
#include <cstdio>
#include <string>

#include "bench/common/serve_core.h"
#include "core/base/alloc.h"
#include "core/sqlite/sqlite.h"
#include "features/core.h"
#include "features/library/library.h"

using namespace sumbra;

int main(int argc, char** argv) {
  // As the server does, so the figures are the server's.
  sumbra::alloc::KeepFreedMemory();
  if (argc < 4) {
    std::fprintf(stderr, "usage: hls-bench-server ADDR DATA FILM...\n");
    return 2;
  }
  auto core = Core::Open(argv[2], kModeEmbedded, "bench", "");
  if (!core) return bench::Fail("hls-bench-server", core.error());
  // The films of one library: a film out of its library is served only
  // while it is the file its scan read, and these were never scanned.
  auto up = [](std::string& path) {
    const size_t slash = path.find_last_of('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  };
  std::string root = argv[3];
  up(root);
  for (int i = 4; i < argc; ++i) {
    const std::string film = argv[i];
    while (!root.empty() && !film.starts_with(root + "/")) up(root);
  }
  auto lib = (*core)->libraries().AddLibrary(Ctx(), root.empty() ? "/" : root, "");
  if (!lib) return bench::Fail("hls-bench-server", lib.error());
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
    if (!r) return bench::Fail("hls-bench-server", r.error());
  }
  return bench::ServeCore("hls-bench-server", **core, argv[1]);
}
