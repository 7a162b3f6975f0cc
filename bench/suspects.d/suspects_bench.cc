// The album suspects over a library of 100,000 audio tracks (10,000 albums
// of 2,000 artists, one of them with 1,000 albums, a few hundred albums with
// a remastered or misspelt variant), beside one SQL aggregate of the same
// rows by artist and album in the same run.
//
//   suspects-bench DATA RUNS
//
// Prints "tracks T suspects S list L s aggregate A s ratio R" with the best
// of RUNS timings of each. DATA is a fresh data folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench/common/serve_core.h"
#include "core/base/alloc.h"
#include "core/sqlite/sqlite.h"
#include "features/autotag/albumsuspects.h"
#include "features/autotag/autotag.h"
#include "features/core.h"
#include "features/library/library.h"

using namespace sumbra;

namespace {

constexpr const char* kProgram = "suspects-bench";
constexpr int kArtists = 2000;
constexpr int kAlbums = 10000;
constexpr int kBigArtistAlbums = 1000;
constexpr int kTracksPerAlbum = 10;

constexpr const char* kWords[] = {
    "amber",   "river",  "night",   "golden",  "silent", "harbour", "winter",  "stone",
    "echo",    "garden", "morning", "velvet",  "shadow", "ocean",   "paper",   "crystal",
    "distant", "fire",   "glass",   "hollow",  "island", "journey", "kingdom", "lantern",
    "meadow",  "north",  "orchid",  "public",  "quiet",  "rain",    "summer",  "thunder",
    "urban",   "valley", "wild",    "yellow",  "autumn", "bridge",  "cloud",   "desert",
    "empire",  "forest", "gentle",  "horizon", "ivory",  "jungle",  "kite",    "lonely",
    "mirror",  "neon",   "open",    "perfect", "quartz", "radio",   "secret",  "tender",
    "under",   "violet", "water",   "silver",  "young",  "zephyr",  "blue",    "city"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb93fe53d4e1aULL;
  return x ^ (x >> 33);
}

std::string title(uint64_t seed, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    seed = mix(seed + 0x9e3779b97f4a7c15ULL);
    std::string w = kWords[seed % kWordCount];
    if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    if (i > 0) out += ' ';
    out += w;
  }
  return out;
}

// The same title with two letters of its last word swapped.
std::string misspelt(std::string t) {
  size_t at = t.size() - 3;
  std::swap(t[at], t[at + 1]);
  return t;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

Status fill(Core& core, int64_t library, const std::string& root) {
  auto tx = core.Database().Begin();
  if (!tx) return tx.error();
  std::vector<std::set<std::string>> taken(kArtists);
  for (int album = 0; album < kAlbums; ++album) {
    const int artist =
        album < kBigArtistAlbums ? 0 : 1 + (album - kBigArtistAlbums) % (kArtists - 1);
    const std::string artistName = "The " + title(static_cast<uint64_t>(artist) * 7919, 2);
    std::string albumTitle;
    for (uint64_t seed = static_cast<uint64_t>(album) * 104729;; ++seed) {
      albumTitle = title(seed, 3);
      if (taken[artist].insert(albumTitle).second) break;
    }
    const std::string folder = root + "/" + artistName + "/" + albumTitle;
    for (int n = 1; n <= kTracksPerAlbum; ++n) {
      std::string album_tag = albumTitle;
      std::string dir = folder;
      // A few hundred albums have one track tagged otherwise: a remaster in
      // the same folder, or a typo in a folder of its own.
      if (n == kTracksPerAlbum && album % 33 == 0) {
        if (album % 2 == 0) {
          album_tag += " (Remastered)";
        } else {
          album_tag = misspelt(albumTitle);
          dir += " (bonus)";
        }
      }
      const std::string path = dir + "/" + std::to_string(n) + " Track.mp3";
      auto r = tx->Exec(
          "INSERT INTO tracks (library_id, path, size, mtime, format, title, artist, "
          "album_artist, album, track_number, media_type, content) "
          "VALUES (?, ?, 1000, 0, 'mp3', ?, ?, '', ?, ?, 'audio', 'music')",
          library, path, "Song " + std::to_string(n), artistName, album_tag, n);
      if (!r) return r.error();
    }
  }
  return tx->Commit();
}

Result<int64_t> aggregate(Core& core) {
  auto q = core.Database().Query(
      "SELECT sort_artist, album, COUNT(*) FROM tracks WHERE media_type = 'audio' AND content = "
      "'music' AND album <> '' GROUP BY sort_artist COLLATE UNICASE, album COLLATE UNICASE");
  if (!q) return q.error();
  int64_t groups = 0;
  for (;;) {
    auto has = q->Next();
    if (!has) return has.error();
    if (!*has) return groups;
    groups += q->Int(2) > 0 ? 1 : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  sumbra::alloc::KeepFreedMemory();
  if (argc != 3) {
    std::fprintf(stderr, "usage: suspects-bench DATA RUNS\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[2]));
  const std::string music = std::string(argv[1]) + "/music";
  std::filesystem::create_directories(music);
  auto core = Core::Open(argv[1], kModeEmbedded, "bench", "");
  if (!core) return bench::Fail(kProgram, core.error());
  auto lib = (*core)->libraries().AddLibrary(Ctx(), music, "music");
  if (!lib) return bench::Fail(kProgram, lib.error());
  if (Status filled = fill(**core, lib->library.id, music); !filled) {
    return bench::Fail(kProgram, filled.error());
  }

  double list = 0, agg = 0;
  size_t suspects = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = (*core)->autoTagger().suspects().AlbumSuspects(Ctx(), false);
    auto t1 = std::chrono::steady_clock::now();
    if (!got) return bench::Fail(kProgram, got.error());
    suspects = got->size();
    auto groups = aggregate(**core);
    auto t2 = std::chrono::steady_clock::now();
    if (!groups) return bench::Fail(kProgram, groups.error());
    if (i == 0 || seconds(t1 - t0) < list) list = seconds(t1 - t0);
    if (i == 0 || seconds(t2 - t1) < agg) agg = seconds(t2 - t1);
  }
  std::printf("tracks %d suspects %zu list %.4f s aggregate %.4f s ratio %.2f\n",
              kAlbums * kTracksPerAlbum, suspects, list, agg, list / agg);
  if (auto closed = (*core)->Close(); !closed) return bench::Fail(kProgram, closed.error());
  return 0;
}
