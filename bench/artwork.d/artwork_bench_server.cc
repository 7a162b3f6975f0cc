// The track-artwork route over a real library, for bench/artwork: opens a
// Core in server mode in DATA, adds the folder MUSIC as a library and scans
// it, then serves the API on ADDR. Requests carry the local token TOKEN.
//
//   artwork-bench-server ADDR DATA MUSIC TOKEN
#include <cstdio>
#include <string>

#include "bench/common/serve_core.h"
#include "core/base/alloc.h"
#include "features/core.h"
#include "features/library/library.h"
#include "features/scan/scan.h"

using namespace sumbra;

int main(int argc, char** argv) {
  // As the server does, so the figures are the server's.
  sumbra::alloc::KeepFreedMemory();
  if (argc != 5) {
    std::fprintf(stderr, "usage: artwork-bench-server ADDR DATA MUSIC TOKEN\n");
    return 2;
  }
  auto core = Core::Open(argv[2], kModeServer, "bench", argv[4]);
  if (!core) return bench::Fail("artwork-bench-server", core.error());
  auto lib = (*core)->libraries().AddLibrary(Ctx(), argv[3], "music");
  if (!lib) return bench::Fail("artwork-bench-server", lib.error());
  if (auto scanned = (*core)->scanner().Scan(Ctx(), lib->library.id); !scanned) {
    return bench::Fail("artwork-bench-server", scanned.error());
  }
  return bench::ServeCore("artwork-bench-server", **core, argv[1]);
}
