// Album covers found online: the title rules that tell whether a candidate
// names an album, the search that stores an album's cover in `covers` of the
// data folder and remembers each outcome in `album_covers`, the cover
// candidates of a track, and the albums still without a picture.
#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/filesystem.h"
#include "core/base/log.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/http/mux.h"
#include "core/httpclient/pacer.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/artwork/artwork.h"
#include "features/library/browse.h"
#include "features/library/content.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/library/titles.h"
#include "features/model.h"
#include "features/tasks.h"

namespace sumbra {

namespace {

// A stored cover is read whole; no service sends a larger one.
constexpr size_t kCoverLimit = size_t(32) << 20;

// A title without its remarks in brackets and its disc number, normalised.
std::string titleCore(std::string_view title) {
  // Compiled once, on the first call, and shared by all later ones. The pattern is passed with its
  // length, so it need not end in a zero byte.
  static const RE2 extras{re2::StringPiece(titleExtrasPattern.data(), titleExtrasPattern.size())};
  std::string s(title);
  RE2::GlobalReplace(&s, extras, "");
  // Normalising comes after the cut, so what is left around a removed remark is tidied too: "Album
  // [Remastered]" ends as "album". A title that is nothing but a remark, such as "(Live)", ends
  // empty, and callers must expect that.
  return normalizeTitle(s);
}

bool holdsText(std::string_view s) { return !TrimSpace(s).empty(); }

}  // namespace

// The first 12 bytes of the hash give 24 hex digits, fit for a file name whatever the names
// contain. The same key names the file in `covers` and the row in `album_covers`, so a change here
// loses touch with every cover and outcome already stored.
std::string albumCoverKey(std::string_view artist, std::string_view album) {
  auto sum = Sha256(albumRuleKey(artist, album));
  return HexEncode(std::span<const uint8_t>(sum.data(), 12));
}

bool sameAlbum(std::string_view candidate, std::string_view album, std::string_view artist) {
  std::string c = titleCore(candidate);
  std::string w = titleCore(album);
  // Two titles made only of remarks would both be empty and compare equal, so an album without a
  // core matches nothing.
  if (w.empty()) return false;
  if (c == w) return true;
  // "Artist - Album", as iTunes often titles an album.
  std::string a = normalizeTitle(artist);
  // The space after the name keeps "artistic album" from passing as a title by "artist". For
  // "Artist - Album" the core is "artist album"; cutting the 6 letters of the artist and trimming
  // leaves "album".
  if (a.empty() || !c.starts_with(a + " ")) return false;
  return TrimSpace(std::string_view(c).substr(a.size())) == w;
}

bool sameArtistLoose(std::string_view a, std::string_view b) {
  std::string x = normalizeArtist(a);
  std::string y = normalizeArtist(b);
  // An empty string is found inside any other, so a name that normalises to nothing would match
  // every artist.
  if (x.empty() || y.empty()) return false;
  return x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

// Reads a year from the first four bytes and stops at the first character that is no digit: "12ab"
// gives 12. 0 stands for no year, as for a text shorter than four bytes.
int yearOf(std::string_view text) {
  if (text.size() < 4) return 0;
  std::string_view head = text.substr(0, 4);
  const char* first = head.data();
  const char* last = head.data() + head.size();
  // from_chars takes "-" but not "+".
  if (*first == '+') ++first;
  int year = 0;
  auto [ptr, ec] = std::from_chars(first, last, year);
  if (ec != std::errc() || ptr == first) return 0;
  return year;
}

std::string luceneEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only these two characters can end or alter a quoted phrase, so the result is fit for use
    // between double quotes and not as a bare term.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

void to_json(Json& j, const CoverCandidate& c) {
  j = Json::object();
  j["source"] = c.source;
  j["title"] = c.title;
  j["artist"] = c.artist;
  SetOpt(j, "year", c.year);
  SetOpt(j, "trackId", c.trackId);
  SetOpt(j, "thumb", c.thumb);
  SetOpt(j, "url", c.url);
}

void to_json(Json& j, const MissingCover& m) {
  j = Json::object();
  j["artist"] = m.artist;
  j["album"] = m.album;
  j["trackId"] = m.trackId;
  j["trackCount"] = m.trackCount;
  j["searched"] = m.searched;
}

std::string Artwork::coverFile(const std::string& key) const {
  // The name ends in .jpg without a look at the bytes, which are stored just as they were
  // downloaded.
  return JoinPath(JoinPath(dataDir_, "covers"), key + ".jpg");
}

std::vector<uint8_t> Artwork::cachedAlbumCover(const Ctx&, const Track& t) {
  if (t.album.empty()) return {};
  std::string artist;
  // The key is built from sort_artist and not from the track's own artist. A cover stored under an
  // artist name that gives another key is not seen here; without a row the artist stays empty.
  if (auto row = db_.QueryRow("SELECT sort_artist FROM tracks WHERE id = ?", t.id)) {
    artist = row->Text(0);
  }
  auto bytes = fs_.ReadFile(coverFile(albumCoverKey(artist, t.album)), kCoverLimit);
  if (!bytes) return {};
  return std::move(*bytes);
}

Result<std::vector<MissingCover>> Artwork::MissingCovers(const Ctx& ctx) {
  auto albums = browse_.Albums(ctx, "", "");
  if (!albums) return albums.error();
  std::vector<MissingCover> out;
  const int64_t now = UnixNow();
  for (const Album& a : *albums) {
    if (ctx.Done()) return ctx.Err();
    // Any failure of Picture counts as no picture, so such an album is listed too.
    if (Picture(ctx, a.artworkTrackId)) continue;
    MissingCover m{.artist = a.artist,
                   .album = a.title,
                   .trackId = a.artworkTrackId,
                   .trackCount = a.trackCount};
    auto row = db_.QueryRow("SELECT status, checked FROM album_covers WHERE key = ?",
                            albumCoverKey(a.artist, a.title));
    // True only while a "missing" outcome is recent enough for an unforced search to skip the
    // album. A rejected album or an old outcome gives false.
    m.searched = row && row->Text(0) == "missing" && now - row->Int(1) < kCoverRecheckSeconds;
    out.push_back(std::move(m));
  }
  return out;
}

Result<bool> Artwork::FindAlbumCover(const Ctx& ctx, std::string_view artist,
                                     std::string_view album, int64_t, bool force) {
  const std::string key = albumCoverKey(artist, album);
  const std::string file = coverFile(key);
  // The file decides before the table does: a stored cover answers even a forced search, and an
  // empty file counts as none.
  if (auto bytes = fs_.ReadFile(file, kCoverLimit); bytes && !bytes->empty()) return true;
  if (!force) {
    // An unreadable row counts as none.
    auto row = db_.QueryRow("SELECT status, checked FROM album_covers WHERE key = ?", key);
    if (row) {
      std::string status = row->Text(0);
      // A rejection has no age limit and yields only to force, whereas "missing" expires after
      // kCoverRecheckSeconds.
      if (status == "rejected") return false;
      if (status == "missing" && UnixNow() - row->Int(1) < kCoverRecheckSeconds) return false;
    }
  }

  // Both services are asked, one after the other, even when the first has a match. Their order is
  // also the order of preference, since the loop below takes the first usable candidate.
  auto itunes = itunesCoversErr(ctx, artist, album, "");
  auto musicBrainz = musicBrainzCoversErr(ctx, artist, album);
  std::vector<CoverCandidate> candidates;
  if (itunes) candidates = std::move(*itunes);
  if (musicBrainz) {
    for (CoverCandidate& c : *musicBrainz) candidates.push_back(std::move(c));
  }

  const CoverCandidate* taken = nullptr;
  std::vector<uint8_t> picture;
  for (const CoverCandidate& c : candidates) {
    if (ctx.Done()) break;
    // The names are compared before the download, so pictures of other albums are never fetched.
    if (c.url.empty() || !sameAlbum(c.title, album, artist) || !sameArtistLoose(c.artist, artist))
      continue;
    auto bytes = CoverImage(ctx, c.url);
    if (bytes && isImage(*bytes)) {
      // Points into candidates, which must not grow or be moved from until source and url have
      // been copied below.
      taken = &c;
      picture = std::move(*bytes);
      break;
    }
  }
  // A cancelled download looks like a candidate without a picture. Without this check the album
  // could be recorded as missing though the search never finished.
  if (ctx.Done()) return ctx.Err();

  std::string status = "missing";
  std::string source, url;
  if (taken == nullptr) {
    // A failed service records nothing: a transient failure must not hide
    // the album for a month.
    if (!itunes) return itunes.error();
    // A cover from one service is enough even if the other failed, but "missing" needs an answer
    // from both.
    if (!musicBrainz) return musicBrainz.error();
  } else {
    source = taken->source;
    url = taken->url;
    // Through a temporary and one rename: a file cut by a crash would count
    // as found for good.
    Status st = writeFileIn(fs_, PathDir(file), PathBase(file), picture);
    if (st) {
      status = "found";
    } else {
      log::Default().Warn("pochette non écrite", {{"file", file}, {"err", st.error().Text()}});
    }
  }
  // Not bound to the request: the outcome is kept even when the client has
  // gone meanwhile.
  (void)db_.Exec(
      "INSERT INTO album_covers (key, artist, album, status, source, url, checked) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET status = excluded.status, "
      "source = excluded.source, url = excluded.url, checked = excluded.checked",
      key, std::string(artist), std::string(album), status, source, url, UnixNow());
  return status == "found";
}

Result<std::vector<CoverCandidate>> Artwork::CoverCandidates(const Ctx& ctx, int64_t id,
                                                             std::string_view givenArtist,
                                                             std::string_view givenAlbum) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  // A given name of blanks counts as absent; then the album artist comes before the track's
  // artist.
  std::string artist(holdsText(givenArtist)    ? givenArtist
                     : !t->albumArtist.empty() ? std::string_view(t->albumArtist)
                                               : std::string_view(t->artist));
  std::string album(holdsText(givenAlbum) ? givenAlbum : std::string_view(t->album));

  std::vector<CoverCandidate> out;
  if (!t->hasArtwork) {
    // Its source stays empty until a picture is found, and an empty source keeps it out of the
    // list.
    CoverCandidate local{.title = album, .artist = artist, .trackId = t->id};
    if (!folderArtwork(fs_, t->path).empty()) {
      local.source = "folder";
    } else if (!albumArtwork(ctx, *t).empty()) {
      local.source = "album";
    }
    if (!local.source.empty()) out.push_back(std::move(local));
  }
  if (!holdsText(album) && !holdsText(artist)) return out;

  // A user waits: a paused service fails at once rather than holding the
  // answer for a minute.
  Ctx urgent = ctx.WithValue(httpclient::urgentKey, true);
  std::vector<CoverCandidate> itunes, musicBrainz;
  // Each search's error is dropped: a busy service yields fewer candidates.
  auto guarded = [](const char* what, const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log::Default().Error("recherche de pochettes", {{"service", what}, {"err", e.what()}});
    } catch (...) {
      log::Default().Error("recherche de pochettes", {{"service", what}});
    }
  };
  // Each thread fills its own list and only reads the names they share, so no lock is needed; the
  // lists may be read only after the join.
  std::thread other([&] {
    guarded("iTunes", [&] {
      if (auto r = itunesCoversErr(urgent, artist, album, t->title)) itunes = std::move(*r);
    });
  });
  guarded("MusicBrainz", [&] {
    if (auto r = musicBrainzCoversErr(urgent, artist, album)) musicBrainz = std::move(*r);
  });
  other.join();
  // iTunes comes first whichever service answered sooner, so the order is the same from call to
  // call.
  for (auto* list : {&itunes, &musicBrainz}) {
    for (CoverCandidate& c : *list) out.push_back(std::move(c));
  }
  return out;
}

namespace {

struct findCoverRequest {
  std::string artist;
  std::string album;
  int64_t trackId = 0;
  bool force = false;
};

bool decodeJSON(const Json& j, findCoverRequest& r) {
  // A field left out keeps its default, so a body with only artist and album asks for an unforced
  // search.
  return JSONFields(j)
      .Get("artist", r.artist)
      .Get("album", r.album)
      .Get("trackId", r.trackId)
      .Get("force", r.force)
      .ok();
}

}  // namespace

void RegisterAlbumCoverRoutes(http::Mux& m, Artwork& artwork) {
  m.Handle("GET /api/v1/albums/missing-covers",
           [&artwork](http::ResponseWriter& w, http::Request& r) {
             auto list = artwork.MissingCovers(r.ctx);
             if (!list)
               return replyError(w, everyFailureAs(list.error(), ErrorCategory::kInternal));
             writeJSON(w, 200, *list);
           });
  HandleQueueable(
      m, "POST /api/v1/albums/cover/find", {"cover", "task.cover", "Recherche d'une pochette"},
      [&artwork](http::ResponseWriter& w, http::Request& r) {
        findCoverRequest req;
        // On a bad body the answer has already been written, a 400 for broken JSON, so the handler
        // just returns.
        if (!readJSON(w, r, req)) return;
        auto found = artwork.FindAlbumCover(r.ctx, req.artist, req.album, req.trackId, req.force);
        // Every failure of the search is the online sources', the database's included.
        if (!found) return replyError(w, everyFailureAs(found.error(), ErrorCategory::kUpstream));
        // Finding nothing is a normal outcome: it is answered with 200 and false.
        writeJSON(w, 200, Json{{"found", *found}});
      });
}

}  // namespace sumbra
