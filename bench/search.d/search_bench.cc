// The track search of the library over a generated library, in process, for
// bench/search: opens a Core in DATA, fills the tracks table with TRACKS
// tracks when it is empty (titles, artists and albums with capital and
// accented letters, as real tags have them), then runs each query of the
// table ROUNDS times (after one warm-up) as the track route does (the count
// and the first page of 500) and prints the median and the slowest time in
// milliseconds with the number of matches; beside them, the same count and
// page with SQLite's LIKE, the search before it ignored case beyond ASCII.
// Then the album and artist lists, whole and searched, timed the same way.
//
//   search-bench DATA TRACKS ROUNDS
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/serve_core.h"
#include "core/sqlite/sqlite.h"
#include "features/core.h"
#include "features/library/browse.h"
#include "features/library/library.h"

using namespace sumbra;

namespace {

constexpr int kTracksPerAlbum = 12;
constexpr int kAlbumsPerArtist = 4;

// One title in 10 and one artist in 7 begin with an accented capital.
std::string TitleOf(int i) {
  if (i % 10 == 3) return "Été indien " + std::to_string(i);
  if (i % 10 == 7) return "Les Rivières " + std::to_string(i);
  return "Titre " + std::to_string(i);
}
std::string ArtistOf(int a) {
  if (a % 7 == 0) return "Élodie Brume " + std::to_string(a);
  return "Artiste " + std::to_string(a);
}
std::string AlbumOf(int album, int track) {
  return (track % 5 == 0 ? "ALBUM " : "Album ") + std::to_string(album);
}

Status Fill(Core& core, const std::string& folder, int tracks) {
  auto n = core.Database().QueryRow("SELECT COUNT(*) FROM tracks");
  if (!n) return n.error();
  if (n->Int(0) > 0) return Ok();
  n = sqlite::Stmt();
  auto lib = core.libraries().AddLibrary(Ctx(), folder, "music");
  if (!lib) return lib.error();
  auto tx = core.Database().BeginImmediate();
  if (!tx) return tx.error();
  auto ins = tx->Connection().Prepare(
      "INSERT INTO tracks (library_id, path, size, mtime, format, title, artist, album_artist, "
      "album, track_number, disc_number, duration_ms) "
      "VALUES (?, ?, 1000, 0, 'flac', ?, ?, '', ?, ?, 1, 180000)");
  if (!ins) return ins.error();
  for (int i = 0; i < tracks; ++i) {
    int album = i / kTracksPerAlbum;
    int artist = album / kAlbumsPerArtist;
    int number = i % kTracksPerAlbum + 1;
    std::string path = folder + "/" + std::to_string(artist) + "/" + std::to_string(album) + "/" +
                       std::to_string(i) + ".flac";
    if (Status st = ins->Reset(); !st) return st;
    if (Status st = ins->BindAll(lib->library.id, path, TitleOf(i), ArtistOf(artist),
                                 AlbumOf(album, i), number);
        !st) {
      return st;
    }
    if (Status st = ins->Run(); !st) return st;
  }
  ins = sqlite::Stmt();
  return tx->Commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: search-bench DATA TRACKS ROUNDS\n");
    return 2;
  }
  std::string data = argv[1];
  int tracks = 0, rounds = 0;
  std::string_view t = argv[2], r = argv[3];
  std::from_chars(t.data(), t.data() + t.size(), tracks);
  std::from_chars(r.data(), r.data() + r.size(), rounds);
  rounds = std::max(rounds, 1);
  auto core = Core::Open(data, kModeServer, "bench", "search-bench");
  if (!core) return bench::Fail("search-bench", core.error());
  if (Status st = Fill(**core, data, tracks); !st) return bench::Fail("search-bench", st.error());

  const char* const queries[] = {"Titre 4242", "album 7", "brume",         "été",
                                 "RIVIÈRES",   "ete",     "nothing at all"};
  // The search as the track route makes it, and beside it the same count and
  // page with SQLite's own LIKE (case-blind for ASCII alone), the search as
  // it was before UNILIKE, on the same database at the same moment.
  auto& db = (*core)->Database();
  auto likeSearch = [&](const std::string& q) -> Result<int64_t> {
    const std::string like = "%" + q + "%";
    const char* where =
        " FROM tracks WHERE (title LIKE ?1 OR artist LIKE ?1 OR album_artist LIKE ?1 OR album "
        "LIKE ?1)";
    auto count = db.QueryRow(std::string("SELECT COUNT(*)") + where, like);
    if (!count) return count.error();
    const int64_t n = count->Int(0);
    auto rows = sqlite::Collect<int64_t>(
        db.Query(std::string("SELECT *") + where +
                     " ORDER BY sort_artist COLLATE UNICASE, album COLLATE UNICASE, disc_number, "
                     "track_number, title COLLATE UNICASE LIMIT 500",
                 like),
        [](const sqlite::Stmt& row) { return row.Int(0); });
    if (!rows) return rows.error();
    return n;
  };
  auto median = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  };
  std::printf("%-16s %12s %9s %8s %12s %8s\n", "q", "search ms", "max ms", "matches", "LIKE ms",
              "matches");
  for (const char* q : queries) {
    TrackFilter filter;
    filter.q = q;
    std::vector<double> ours, like;
    int64_t total = 0, likeTotal = 0;
    for (int i = 0; i <= rounds; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto page = (*core)->libraries().Tracks(Ctx(), 500, 0, filter);
      auto mid = std::chrono::steady_clock::now();
      auto n = likeSearch(q);
      auto end = std::chrono::steady_clock::now();
      if (!page) return bench::Fail("search-bench", page.error());
      if (!n) return bench::Fail("search-bench", n.error());
      total = page->total;
      likeTotal = *n;
      // The first round warms the caches.
      if (i == 0) continue;
      ours.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
      like.push_back(std::chrono::duration<double, std::milli>(end - mid).count());
    }
    std::printf("%-16s %12.1f %9.1f %8lld %12.1f %8lld\n", q, median(ours),
                *std::max_element(ours.begin(), ours.end()), static_cast<long long>(total),
                median(like), static_cast<long long>(likeTotal));
  }

  // The album and artist lists as their routes make them for a `q`; the
  // empty query is the whole list, made afresh (the routes keep that one).
  const char* const listQueries[] = {"", "album 7", "brume", "élodie", "ÉLODIE", "elodie"};
  std::printf("\n%-16s %12s %9s %8s %12s %9s %8s\n", "list q", "albums ms", "max ms", "albums",
              "artists ms", "max ms", "artists");
  for (const char* q : listQueries) {
    std::vector<double> albumMs, artistMs;
    size_t albums = 0, artists = 0;
    for (int i = 0; i <= rounds; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto al = (*core)->browse().Albums(Ctx(), q, "");
      auto mid = std::chrono::steady_clock::now();
      auto ar = (*core)->browse().Artists(Ctx(), q);
      auto end = std::chrono::steady_clock::now();
      if (!al) return bench::Fail("search-bench", al.error());
      if (!ar) return bench::Fail("search-bench", ar.error());
      albums = al->size();
      artists = ar->size();
      if (i == 0) continue;
      albumMs.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
      artistMs.push_back(std::chrono::duration<double, std::milli>(end - mid).count());
    }
    std::printf("%-16s %12.1f %9.1f %8zu %12.1f %9.1f %8zu\n", *q ? q : "(all)", median(albumMs),
                *std::max_element(albumMs.begin(), albumMs.end()), albums, median(artistMs),
                *std::max_element(artistMs.begin(), artistMs.end()), artists);
  }
  (void)(*core)->Close();
  return 0;
}
