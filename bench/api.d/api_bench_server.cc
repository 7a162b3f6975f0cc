// The JSON API over a generated library, for bench/api: opens a Core in
// server mode in DATA, fills the tracks table with TRACKS generated tracks
// (about 12 per album, 4 albums per artist) when it is empty, and serves the
// API on ADDR. Requests carry the local token given as TOKEN. A FILE, when
// given, is added as one more track (its real size), for the stream route.
//
//   api-bench-server ADDR DATA TRACKS TOKEN [FILE]
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "bench/common/serve_core.h"
#include "core/base/alloc.h"
#include "core/sqlite/sqlite.h"
#include "features/accounts/auth.h"
#include "features/core.h"
#include "features/library/library.h"

using namespace sumbra;

namespace {

constexpr int kTracksPerAlbum = 12;
constexpr int kAlbumsPerArtist = 4;

const char* const kGenres[] = {"Rock", "Jazz", "Pop", "Classique", "Électro", "Folk"};

// Names with the case and accents that real tags have: the same album is
// spelt two ways on some tracks.
std::string ArtistName(int a) {
  return (a % 7 == 0 ? "Él" : "Ar") + std::string("tiste ") + std::to_string(a);
}
std::string AlbumName(int album, int track) {
  std::string name = "Album " + std::to_string(album);
  return track % 5 == 0 ? "ALBUM " + std::to_string(album) : name;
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
      "album, genre, year, track_number, disc_number, duration_ms, bitrate, sample_rate, "
      "channels, has_artwork) VALUES (?, ?, ?, 0, 'flac', ?, ?, '', ?, ?, ?, ?, 1, ?, 900, "
      "44100, 2, ?)");
  if (!ins) return ins.error();
  for (int i = 0; i < tracks; ++i) {
    int album = i / kTracksPerAlbum;
    int artist = album / kAlbumsPerArtist;
    int number = i % kTracksPerAlbum + 1;
    std::string path = folder + "/" + ArtistName(artist) + "/Album " + std::to_string(album) + "/" +
                       std::to_string(number) + " Titre " + std::to_string(i) + ".flac";
    if (Status st = ins->Reset(); !st) return st;
    if (Status st = ins->BindAll(lib->library.id, path, int64_t(30'000'000) + i,
                                 "Titre " + std::to_string(i), ArtistName(artist),
                                 AlbumName(album, i), kGenres[album % 6], 1960 + album % 60, number,
                                 int64_t(180000) + i % 120000, number == 1);
        !st) {
      return st;
    }
    if (Status st = ins->Run(); !st) return st;
  }
  ins = sqlite::Stmt();
  return tx->Commit();
}

// The file as a track of the bench library, in its own folder's library.
Status AddFile(Core& core, const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return Error::Sys("stat", file, errno);
  std::string folder = file.substr(0, file.rfind('/'));
  auto lib = core.libraries().AddLibrary(Ctx(), folder, "music");
  if (!lib) return lib.error();
  auto r = core.Database().Exec(
      "INSERT OR IGNORE INTO tracks (library_id, path, size, mtime, format, title, media_type) "
      "VALUES (?, ?, ?, ?, 'flac', 'large', 'audio')",
      lib->library.id, file, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec));
  if (!r) return r.error();
  return Ok();
}

}  // namespace

int main(int argc, char** argv) {
  // As the server does, so the figures are the server's.
  sumbra::alloc::KeepFreedMemory();
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: api-bench-server ADDR DATA TRACKS TOKEN [FILE]\n");
    return 2;
  }
  std::string data = argv[2];
  int tracks = 0;
  std::string_view count = argv[3];
  std::from_chars(count.data(), count.data() + count.size(), tracks);
  auto core = Core::Open(data, kModeServer, "bench", argv[4]);
  if (!core) return bench::Fail("api-bench-server", core.error());
  // A server in use has its first account; the health answer of one still
  // waiting for it is not what clients mostly see.
  if (auto any = (*core)->accounts().hasUsers(Ctx()); any && !*any) {
    auto user = (*core)->accounts().setupFirstUser(Ctx(), "bench", "bench-password-1");
    if (!user) return bench::Fail("api-bench-server", user.error());
  }
  if (Status st = Fill(**core, data, tracks); !st) {
    return bench::Fail("api-bench-server", st.error());
  }
  if (argc == 6) {
    if (Status st = AddFile(**core, argv[5]); !st)
      return bench::Fail("api-bench-server", st.error());
  }
  return bench::ServeCore("api-bench-server", **core, argv[1]);
}
