// MissingCovers over a scanned library, for bench/covers, beside a reference
// pass that does what the chain must at least do per album: read its artwork
// track's row, list its folder once and read its embedded picture when it
// has one. Both start from the same album listing.
//
//   covers-bench DATA MUSIC RUNS
//
// Prints "albums A missing M chain S s reference R s" with the best of RUNS
// timings of each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/common/serve_core.h"
#include "core/base/alloc.h"
#include "core/tags/tags.h"
#include "features/artwork/artwork.h"
#include "features/core.h"
#include "features/library/browse.h"
#include "features/library/library.h"
#include "features/scan/scan.h"

using namespace sumbra;

namespace {

constexpr const char* kProgram = "covers-bench";

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The reference pass; the number of pictures it read, so that nothing is
// optimised away.
Result<size_t> reference(Core& core) {
  const Ctx ctx;
  auto albums = core.browse().Albums(ctx, "", "");
  if (!albums) return albums.error();
  size_t pictures = 0;
  for (const Album& a : *albums) {
    auto t = core.libraries().Track(ctx, a.artworkTrackId);
    if (!t) return t.error();
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(t->FilePath()).parent_path();
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "cover.jpg") ++pictures;
    }
    if (t->hasArtwork) {
      if (auto bytes = tags::ReadImage(t->FilePath()); bytes && !bytes->empty()) ++pictures;
    }
  }
  return pictures;
}

}  // namespace

int main(int argc, char** argv) {
  sumbra::alloc::KeepFreedMemory();
  if (argc != 4) {
    std::fprintf(stderr, "usage: covers-bench DATA MUSIC RUNS\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[3]));
  auto core = Core::Open(argv[1], kModeEmbedded, "bench", "");
  if (!core) return bench::Fail(kProgram, core.error());
  auto lib = (*core)->libraries().AddLibrary(Ctx(), argv[2], "music");
  if (!lib) return bench::Fail(kProgram, lib.error());
  if (auto scanned = (*core)->scanner().Scan(Ctx(), lib->library.id); !scanned) {
    return bench::Fail(kProgram, scanned.error());
  }
  auto albums = (*core)->browse().Albums(Ctx(), "", "");
  if (!albums) return bench::Fail(kProgram, albums.error());

  double chain = 0, ref = 0;
  size_t missing = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto list = (*core)->artwork().MissingCovers(Ctx());
    auto t1 = std::chrono::steady_clock::now();
    if (!list) return bench::Fail(kProgram, list.error());
    missing = list->size();
    auto pictures = reference(**core);
    auto t2 = std::chrono::steady_clock::now();
    if (!pictures) return bench::Fail(kProgram, pictures.error());
    if (i == 0 || seconds(t1 - t0) < chain) chain = seconds(t1 - t0);
    if (i == 0 || seconds(t2 - t1) < ref) ref = seconds(t2 - t1);
  }
  std::printf("albums %zu missing %zu chain %.4f s reference %.4f s\n", albums->size(), missing,
              chain, ref);
  if (auto closed = (*core)->Close(); !closed) return bench::Fail(kProgram, closed.error());
  return 0;
}
