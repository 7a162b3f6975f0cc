#include "features/library/browse_groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

#include "core/base/json.h"
#include "core/sqlite/sqlite.h"
#include "features/library/collate.h"

namespace sumbra {
namespace {

// The music tracks as the listings read them. The unary "+" keeps the
// planner off the media and content indexes, which select nearly every row
// of a music library: every track is read in the table's order, and one
// group's through tracks_album.
constexpr const char* kMusicRows =
    "SELECT id, sort_artist, album, year, genre, duration_ms, has_artwork FROM tracks "
    "WHERE +media_type = 'audio' AND +content = 'music'";
constexpr const char* kGroupRows =
    "SELECT id, sort_artist, album, year, genre, duration_ms, has_artwork FROM tracks "
    "WHERE +media_type = 'audio' AND +content = 'music' "
    "AND sort_artist = ? COLLATE UNICASE AND album = ? COLLATE UNICASE";

// Past this many groups named by the log, summing up every track costs
// less than reading each group apart.
constexpr size_t kMostChangedGroups = 4096;

bool sameNames(std::string_view artist, std::string_view album, std::string_view artist2,
               std::string_view album2) {
  return CompareUnicase(artist, artist2) == 0 && CompareUnicase(album, album2) == 0;
}

}  // namespace

bool BrowseGroups::KeyLess::operator()(const Key& a, const Key& b) const {
  if (int c = CompareUnicase(a.artist, b.artist); c != 0) return c < 0;
  if (int c = CompareUnicase(a.album, b.album); c != 0) return c < 0;
  // The groups of an album that is no album, then those of one album,
  // each next to the other.
  if (a.album.empty() != b.album.empty()) return a.album.empty();
  return a.artist.empty() && !b.artist.empty();
}

namespace {

// Adds one row of kMusicRows to its group; `last` is the group of the row
// before, most often the same one.
template <typename Groups>
void addRow(Groups& groups, typename Groups::iterator& last, const sqlite::Stmt& row) {
  const int64_t id = row.Int(0);
  const std::string_view artist = row.TextView(1), album = row.TextView(2);
  if (last == groups.end() || !sameNames(last->first.artist, last->first.album, artist, album) ||
      last->first.artist.empty() != artist.empty() || last->first.album.empty() != album.empty()) {
    last = groups.try_emplace({std::string(artist), std::string(album)}).first;
  }
  auto& g = last->second;
  const int64_t year = row.Int(3);
  const std::string_view genre = row.TextView(4);
  if (g.tracks == 0 || id < g.firstId) {
    g.firstId = id;
    g.artist = artist;
    g.album = album;
  }
  if (g.tracks == 0 || year > g.year) g.year = year;
  if (g.tracks == 0 || genre > g.genre) g.genre = genre;
  if (row.Int(6) != 0 && (g.artworkId == 0 || id < g.artworkId)) g.artworkId = id;
  g.tracks++;
  g.durationMs += row.Int(5);
}

}  // namespace

Status BrowseGroups::Refresh(sqlite::DB& db) {
  auto tx = db.Begin();
  if (!tx) return tx.error();
  // Every read below sees the one state of the transaction: the log's last
  // entry and the rows it speaks of.
  auto span = tx->QueryRow(
      "SELECT (SELECT MIN(id) FROM browse_changes), (SELECT MAX(id) FROM browse_changes)");
  if (!span) return span.error();
  const int64_t first = span->Int(0), last = span->Int(1);
  span = sqlite::Stmt();
  Status st = Ok();
  // A log that lost entries not yet read, or that ends before what was
  // read (another database file put in place): every group again.
  bool whole = !built_ || last < seen_ || first > seen_ + 1;
  built_ = false;
  if (!whole && last > seen_) st = update(*tx, seen_, whole);
  if (st && whole) st = rebuild(*tx);
  if (!st) return st;
  seen_ = last;
  built_ = true;
  return Ok();
}

Status BrowseGroups::rebuild(sqlite::Tx& tx) {
  groups_.clear();
  auto rows = tx.Query(kMusicRows);
  if (!rows) return rows.error();
  auto last = groups_.end();
  for (;;) {
    auto has = rows->Next();
    if (!has) return has.error();
    if (!*has) return Ok();
    addRow(groups_, last, *rows);
  }
}

Status BrowseGroups::update(sqlite::Tx& tx, int64_t after, bool& whole) {
  // The groups named, each once: the names of an entry stand for every
  // group that UNICASE takes them to, the empty texts' apart included.
  auto pairLess = [](const Key& a, const Key& b) {
    if (int c = CompareUnicase(a.artist, b.artist); c != 0) return c < 0;
    return CompareUnicase(a.album, b.album) < 0;
  };
  std::set<Key, decltype(pairLess)> named(pairLess);
  {
    auto log = tx.Query("SELECT artist, album FROM browse_changes WHERE id > ? ORDER BY id", after);
    if (!log) return log.error();
    for (;;) {
      auto has = log->Next();
      if (!has) return has.error();
      if (!*has) break;
      named.insert({log->Text(0), log->Text(1)});
      if (named.size() > kMostChangedGroups) {
        whole = true;
        return Ok();
      }
    }
  }
  for (const Key& k : named) {
    auto it = groups_.lower_bound(k);
    while (it != groups_.begin() && !pairLess(std::prev(it)->first, k)) --it;
    while (it != groups_.end() && !pairLess(k, it->first)) it = groups_.erase(it);
    auto rows = tx.Query(kGroupRows, k.artist, k.album);
    if (!rows) return rows.error();
    auto last = groups_.end();
    for (;;) {
      auto has = rows->Next();
      if (!has) return has.error();
      if (!*has) break;
      addRow(groups_, last, *rows);
    }
  }
  return Ok();
}

// One album of the listing: its groups summed up, named by the one of the
// smallest id.
struct BrowseGroups::AlbumSum {
  const Group* named;
  int64_t year, firstId, artworkId, tracks, durationMs;
  const std::string* genre;
  size_t artistRun;  // the rank of its artist (under UNICASE) among the groups'
};

std::vector<BrowseGroups::AlbumSum> BrowseGroups::albumSums() const {
  std::vector<AlbumSum> sums;
  const Key* prev = nullptr;   // the group before
  const Key* album = nullptr;  // the group that began the last album
  size_t run = 0;
  for (const auto& [k, g] : groups_) {
    if (prev != nullptr && CompareUnicase(prev->artist, k.artist) != 0) ++run;
    prev = &k;
    if (k.album.empty()) continue;
    // Groups that differ only in an artist that is the empty text and one
    // that folds to it make one album.
    if (album != nullptr && sameNames(album->artist, album->album, k.artist, k.album)) {
      AlbumSum& s = sums.back();
      if (g.firstId < s.firstId) {
        s.firstId = g.firstId;
        s.named = &g;
      }
      if (g.artworkId != 0 && (s.artworkId == 0 || g.artworkId < s.artworkId)) {
        s.artworkId = g.artworkId;
      }
      s.year = std::max(s.year, g.year);
      if (g.genre > *s.genre) s.genre = &g.genre;
      s.tracks += g.tracks;
      s.durationMs += g.durationMs;
      continue;
    }
    sums.push_back({&g, g.year, g.firstId, g.artworkId, g.tracks, g.durationMs, &g.genre, run});
    album = &k;
  }
  // Albums without an artist last, then by artist, year and title: the
  // groups came by artist and title, which a stable sort keeps for albums
  // of one artist and one year.
  std::stable_sort(sums.begin(), sums.end(), [](const AlbumSum& a, const AlbumSum& b) {
    const bool a_last = a.named->artist.empty(), b_last = b.named->artist.empty();
    if (a_last != b_last) return b_last;
    if (a.artistRun != b.artistRun) return a.artistRun < b.artistRun;
    return a.year < b.year;
  });
  return sums;
}

std::vector<Album> BrowseGroups::Albums() const {
  std::vector<Album> out;
  for (const AlbumSum& s : albumSums()) {
    out.push_back(Album{s.named->album, s.named->artist, static_cast<int>(s.year), *s.genre,
                        s.tracks, s.durationMs, s.artworkId != 0 ? s.artworkId : s.firstId});
  }
  return out;
}

std::string BrowseGroups::AlbumsJSON() const {
  // The keys and values of to_json(Album), as DumpJSON writes them.
  std::string out = "[";
  for (const AlbumSum& s : albumSums()) {
    if (out.size() > 1) out += ',';
    out += "{\"title\":";
    AppendJSONString(out, s.named->album);
    out += ",\"artist\":";
    AppendJSONString(out, s.named->artist);
    if (const int year = static_cast<int>(s.year); year != 0) {
      out += fmt::format(",\"year\":{}", year);
    }
    if (!s.genre->empty()) {
      out += ",\"genre\":";
      AppendJSONString(out, *s.genre);
    }
    out += fmt::format(",\"trackCount\":{},\"durationMs\":{},\"artworkTrackId\":{}}}", s.tracks,
                       s.durationMs, s.artworkId != 0 ? s.artworkId : s.firstId);
  }
  out += ']';
  return out;
}

std::vector<Artist> BrowseGroups::Artists() const {
  std::vector<Artist> out;
  int64_t firstId = 0, artworkId = 0;
  const Key* artist = nullptr;  // the group that began the artist
  const Key* album = nullptr;   // the artist's last album counted
  auto finish = [&] {
    if (artist != nullptr) out.back().artworkTrackId = artworkId != 0 ? artworkId : firstId;
  };
  // The groups come by artist, then album, under UNICASE: an artist's
  // groups follow each other, and so do the groups of one of its albums.
  for (const auto& [k, g] : groups_) {
    if (k.artist.empty()) continue;
    if (artist == nullptr || CompareUnicase(artist->artist, k.artist) != 0) {
      finish();
      out.push_back(Artist{g.artist, 0, 0, 0});
      artist = &k;
      album = nullptr;
      firstId = g.firstId;
      artworkId = 0;
    } else if (g.firstId < firstId) {
      firstId = g.firstId;
      out.back().name = g.artist;
    }
    if (g.artworkId != 0 && (artworkId == 0 || g.artworkId < artworkId)) artworkId = g.artworkId;
    out.back().trackCount += g.tracks;
    if (!k.album.empty() && (album == nullptr || CompareUnicase(album->album, k.album) != 0)) {
      out.back().albumCount++;
      album = &k;
    }
  }
  finish();
  return out;
}

std::string BrowseGroups::ArtistsJSON() const {
  // The keys and values of to_json(Artist), as DumpJSON writes them.
  std::string out = "[";
  for (const Artist& a : Artists()) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    AppendJSONString(out, a.name);
    out += fmt::format(",\"albumCount\":{},\"trackCount\":{},\"artworkTrackId\":{}}}", a.albumCount,
                       a.trackCount, a.artworkTrackId);
  }
  out += ']';
  return out;
}

}  // namespace sumbra
