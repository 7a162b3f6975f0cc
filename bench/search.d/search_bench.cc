// The track search and the album and artist listings over a generated
// library, in process, for bench/search: opens a Core in DATA, fills the
// tracks table with TRACKS tracks when it is empty (titles, artists and
// albums with capital and accented letters, as real tags have them), then:
//   - runs each query of the table ROUNDS times (after one warm-up) as the
//     track route does (the count and the first page of 500), and beside it
//     the same count and page with SQLite's LIKE, the search before it
//     ignored case beyond ASCII, the two in turns whose order alternates;
//   - ROUNDS times, changes one track through a connection of its own (as a
//     scan or an edit does) and times the first artist listing after it,
//     then the same for the album listing: what a client waits for once the
//     kept listings went stale; beside each, the same listing grouped by
//     the database from every track, in turns whose order alternates, and
//     whether the two answers are the same bytes;
//   - runs each album and artist list query ROUNDS times as their routes
//     make them for a `q`.
// Each time is given as the median and the spread (fastest to slowest) in
// milliseconds.
//
//   search-bench DATA TRACKS ROUNDS
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/common/serve_core.h"
#include "core/base/json.h"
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
const char* const kGenres[] = {"Rock", "Jazz", "Pop", "Classique", "Électro", "Folk"};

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
      "album, genre, year, track_number, disc_number, duration_ms, has_artwork) "
      "VALUES (?, ?, 1000, 0, 'flac', ?, ?, '', ?, ?, ?, ?, 1, 180000, ?)");
  if (!ins) return ins.error();
  for (int i = 0; i < tracks; ++i) {
    int album = i / kTracksPerAlbum;
    int artist = album / kAlbumsPerArtist;
    int number = i % kTracksPerAlbum + 1;
    std::string path = folder + "/" + std::to_string(artist) + "/" + std::to_string(album) + "/" +
                       std::to_string(i) + ".flac";
    if (Status st = ins->Reset(); !st) return st;
    if (Status st =
            ins->BindAll(lib->library.id, path, TitleOf(i), ArtistOf(artist), AlbumOf(album, i),
                         kGenres[album % 6], 1960 + album % 60, number, number == 1);
        !st) {
      return st;
    }
    if (Status st = ins->Run(); !st) return st;
  }
  ins = sqlite::Stmt();
  return tx->Commit();
}

// Milliseconds since `start`.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The first listing after a change of the tracks, and beside it the same
// listing grouped by the database from every track (as it was made before
// the groups were kept), in turns whose order alternates: before each, one
// track's year changed through a connection held apart (as a scan or an edit
// holds its own), so that the listing runs on another connection of the
// pool, which sees the change as a reader does, and the kept listing is
// stale.
using Listing = std::function<Result<std::string>()>;
Result<std::pair<std::vector<double>, std::vector<double>>> AfterChanges(Core& core, int rounds,
                                                                         const Listing& kept,
                                                                         const Listing& grouped) {
  std::vector<double> ours, theirs;
  int change = 0;
  for (int i = 0; i <= rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      auto writer = core.Database().Acquire();
      if (!writer) return writer.error();
      auto changed =
          (*writer)->Exec("UPDATE tracks SET year = ? WHERE id = 1", 1960 + ++change % 2);
      if (!changed) return changed.error();
      const bool first = (side + i) % 2 == 0;
      auto start = std::chrono::steady_clock::now();
      auto text = first ? kept() : grouped();
      const double took = Since(start);
      if (!text) return text.error();
      if (i > 0) (first ? ours : theirs).push_back(took);  // the first round warms the caches
    }
  }
  return std::make_pair(ours, theirs);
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
  std::printf("%-16s %22s %8s %22s %8s\n", "q", "search ms", "matches", "LIKE ms", "matches");
  for (const char* q : queries) {
    TrackFilter filter;
    filter.q = q;
    std::vector<double> ours, like;
    int64_t total = 0, likeTotal = 0;
    for (int i = 0; i <= rounds; ++i) {
      // Each side goes first in every other round.
      for (int side = 0; side < 2; ++side) {
        auto start = std::chrono::steady_clock::now();
        if ((side + i) % 2 == 0) {
          auto page = (*core)->libraries().Tracks(Ctx(), 500, 0, filter);
          if (!page) return bench::Fail("search-bench", page.error());
          total = page->total;
          if (i > 0) ours.push_back(Since(start));  // the first round warms the caches
        } else {
          auto n = likeSearch(q);
          if (!n) return bench::Fail("search-bench", n.error());
          likeTotal = *n;
          if (i > 0) like.push_back(Since(start));
        }
      }
    }
    std::printf("%-16s %22s %8lld %22s %8lld\n", q, bench::Spread(ours, 1).c_str(),
                static_cast<long long>(total), bench::Spread(like, 1).c_str(),
                static_cast<long long>(likeTotal));
  }

  std::printf("\n%-30s %22s %22s %10s %10s\n", "first listing after a change", "kept ms",
              "grouped ms", "bytes", "same");
  Browse& browse = (*core)->browse();
  auto text = [](const auto& list) -> Result<std::string> {
    if (!list) return list.error();
    return DumpJSON(Json(*list));
  };
  const std::tuple<const char*, Listing, Listing> listings[] = {
      {"artists",
       [&]() -> Result<std::string> {
         auto t = browse.ArtistsJSON(Ctx());
         if (!t) return t.error();
         return **t;
       },
       [&] { return text(browse.GroupedArtists(Ctx())); }},
      {"albums",
       [&]() -> Result<std::string> {
         auto t = browse.AlbumsJSON(Ctx());
         if (!t) return t.error();
         return **t;
       },
       [&] { return text(browse.GroupedAlbums(Ctx())); }}};
  for (const auto& [name, kept, grouped] : listings) {
    auto ms = AfterChanges(**core, rounds, kept, grouped);
    if (!ms) return bench::Fail("search-bench", ms.error());
    // Every byte of the two answers, after the last change.
    auto ours = kept();
    auto theirs = grouped();
    if (!ours || !theirs) return bench::Fail("search-bench", (ours ? theirs : ours).error());
    std::printf("%-30s %22s %22s %10zu %10s\n", name, bench::Spread(ms->first, 1).c_str(),
                bench::Spread(ms->second, 1).c_str(), ours->size(),
                *ours == *theirs ? "yes" : "NO");
  }

  // The album and artist lists as their routes make them for a `q`; the
  // empty query is the whole list, from the groups kept in memory.
  const char* const listQueries[] = {"", "album 7", "brume", "élodie", "ÉLODIE", "elodie"};
  std::printf("\n%-16s %22s %8s %22s %8s\n", "list q", "albums ms", "albums", "artists ms",
              "artists");
  for (const char* q : listQueries) {
    std::vector<double> albumMs, artistMs;
    size_t albums = 0, artists = 0;
    for (int i = 0; i <= rounds; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto al = browse.Albums(Ctx(), q, "");
      const double albumTook = Since(start);
      start = std::chrono::steady_clock::now();
      auto ar = browse.Artists(Ctx(), q);
      const double artistTook = Since(start);
      if (!al) return bench::Fail("search-bench", al.error());
      if (!ar) return bench::Fail("search-bench", ar.error());
      albums = al->size();
      artists = ar->size();
      if (i == 0) continue;  // the first round warms the caches
      albumMs.push_back(albumTook);
      artistMs.push_back(artistTook);
    }
    std::printf("%-16s %22s %8zu %22s %8zu\n", *q ? q : "(all)", bench::Spread(albumMs, 1).c_str(),
                albums, bench::Spread(artistMs, 1).c_str(), artists);
  }
  (void)(*core)->Close();
  return 0;
}
