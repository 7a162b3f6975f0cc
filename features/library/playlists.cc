// Playlists and their entries.
#include "features/library/playlists.h"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"

namespace sumbra {

void to_json(Json& j, const Playlist& p) {
  j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["trackCount"] = p.trackCount;
  j["durationMs"] = p.durationMs;
  SetOpt(j, "artworkTrackId", p.artworkTrackId);
  j["updated"] = p.updated;
}

void to_json(Json& j, const PlaylistDetail& d) {
  to_json(j, d.playlist);
  j["tracks"] = d.tracks;
}

std::string playlistDetailJSON(const PlaylistDetail& d) {
  // The summary's fields, then "tracks", written track by track so that a
  // long playlist never stands as one JSON tree.
  std::string out = DumpJSON(Json(d.playlist));
  out.pop_back();  // the closing brace
  out += ",\"tracks\":[";
  for (size_t i = 0; i < d.tracks.size(); ++i) {
    if (i > 0) out += ',';
    out += DumpJSON(Json(d.tracks[i]));
  }
  out += "]}";
  return out;
}

void membersToJSON(Json& j, const PlaylistMembersMap& m) {
  j = Json::object();
  for (const auto& [id, tracks] : m) j[std::to_string(id)] = tracks;
}

namespace {

constexpr const char* kSummary =
    "SELECT p.id, p.name, "
    "(SELECT COUNT(*) FROM playlist_tracks e WHERE e.playlist_id = p.id), "
    "(SELECT COALESCE(SUM(t.duration_ms), 0) FROM playlist_tracks e "
    "  JOIN tracks t ON t.id = e.track_id WHERE e.playlist_id = p.id), "
    "(SELECT e.track_id FROM playlist_tracks e JOIN tracks t ON t.id = e.track_id "
    "  WHERE e.playlist_id = p.id ORDER BY t.has_artwork DESC, e.position LIMIT 1), "
    "p.updated FROM playlists p ";

Playlist ReadSummary(const sqlite::Stmt& row) {
  return Playlist{row.Int(0), row.Text(1), row.Int(2), row.Int(3), row.Int(4), row.Text(5)};
}

}  // namespace

const Error& ErrPlaylistTooLong() {
  static const Error e =
      msg::New("playlist.tooLong", "une liste de lecture compte au plus 100 000 morceaux")
          .As(ErrorCategory::kInvalid);
  return e;
}

namespace {

const Error& ErrEmptyName() {
  static const Error e =
      msg::New("playlist.emptyName", "nom de playlist vide").As(ErrorCategory::kInvalid);
  return e;
}

// Makes the list of the playlist exactly `ids` (tracks that do not exist
// dropped, no gaps), inside the caller's transaction. The entries go in by
// one statement, their ids handed over as a JSON array: a statement per
// entry would cost a hundred thousand of them for the longest list.
Status StoreList(sqlite::Tx& tx, int64_t id, const std::vector<int64_t>& ids) {
  if (ids.size() > kMaxPlaylistEntries) return ErrPlaylistTooLong();
  auto up = tx.Exec("UPDATE playlists SET updated = ? WHERE id = ?", NowText(), id);
  if (!up) return up.error();
  if (up->changes == 0) return msg::NotFound();
  if (auto del = tx.Exec("DELETE FROM playlist_tracks WHERE playlist_id = ?", id); !del) {
    return del.error();
  }
  if (ids.empty()) return Ok();
  std::string list = "[";
  for (int64_t track : ids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(track);
  }
  list += ']';
  auto ins = tx.Exec(
      "INSERT INTO playlist_tracks (playlist_id, position, track_id) "
      "SELECT ?, row_number() OVER (ORDER BY e.key) - 1, t.id "
      "FROM json_each(?) AS e JOIN tracks AS t ON t.id = e.value",
      id, list);
  if (!ins) return ins.error();
  return Ok();
}

// The track ids of the entries in order.
Result<std::vector<int64_t>> EntryIDs(sqlite::Tx& tx, int64_t id) {
  return sqlite::Collect<int64_t>(
      tx.Query("SELECT track_id FROM playlist_tracks WHERE playlist_id = ? ORDER BY position", id),
      [](const sqlite::Stmt& row) { return row.Int(0); });
}

}  // namespace

Playlists::Playlists(sqlite::DB& db) : db_(db) {}

Result<std::vector<sumbra::Playlist>> Playlists::List(const Ctx&) {
  return sqlite::Collect<sumbra::Playlist>(
      db_.Query(std::string(kSummary) + "ORDER BY p.name COLLATE UNICASE, p.id"), ReadSummary);
}

Result<PlaylistDetail> Playlists::Get(const Ctx&, int64_t id) {
  PlaylistDetail d;
  {
    auto row = db_.QueryRow(std::string(kSummary) + "WHERE p.id = ?", id);
    if (!row) {
      if (Is(row.error(), sqlite::NoRows())) return msg::NotFound();
      return row.error();
    }
    d.playlist = ReadSummary(*row);
  }
  auto tracks = sqlite::Collect<sumbra::Track>(
      db_.Query("SELECT " + prefixed("t.", kTrackColumns) +
                    " FROM playlist_tracks e JOIN tracks t ON t.id = e.track_id"
                    " WHERE e.playlist_id = ? ORDER BY e.position",
                id),
      [](const sqlite::Stmt& row) { return scanTrack(row); });
  if (!tracks) return tracks.error();
  d.tracks = std::move(*tracks);
  return d;
}

namespace {

// Tracks of a playlist's detail read by id at once.
constexpr size_t kDetailPage = 500;

// The query of one page of a detail. Its ids are bound, never written into
// the text: every page then runs the one prepared statement. With the ids in
// the text, each page was a statement of its own (about 85 KB with 500 ids)
// that the connection's statement cache kept, so a long read left some 11 MB
// on every pooled connection it had used, and 32 readers at once 400 MB.
const std::string& DetailPageQuery() {
  static const std::string q = [] {
    std::string sql = "SELECT " + prefixed("t.", kTrackColumns) + " FROM tracks t WHERE t.id IN (";
    for (size_t i = 0; i < kDetailPage; ++i) sql += i == 0 ? "?" : ",?";
    return sql + ")";
  }();
  return q;
}

}  // namespace

Status Playlists::WriteDetail(const Ctx&, int64_t id,
                              const std::function<Status(std::string_view)>& write) {
  // Tracks are read by id a page at a time, each page on a connection of its
  // own that goes back to the pool before the page is written.
  Playlist summary;
  {
    auto row = db_.QueryRow(std::string(kSummary) + "WHERE p.id = ?", id);
    if (!row) {
      if (Is(row.error(), sqlite::NoRows())) return msg::NotFound();
      return row.error();
    }
    summary = ReadSummary(*row);
  }
  auto ids = sqlite::Collect<int64_t>(
      db_.Query("SELECT e.track_id FROM playlist_tracks e JOIN tracks t ON t.id = e.track_id"
                " WHERE e.playlist_id = ? ORDER BY e.position",
                id),
      [](const sqlite::Stmt& row) { return row.Int(0); });
  if (!ids) return ids.error();

  std::string out = DumpJSON(Json(summary));
  out.pop_back();  // the closing brace
  out += ",\"tracks\":[";
  bool first = true;
  for (size_t at = 0; at < ids->size(); at += kDetailPage) {
    std::span<const int64_t> page(ids->data() + at, std::min(kDetailPage, ids->size() - at));
    // A short last page repeats its last id: IN matches an id once.
    std::vector<sqlite::Value> in(page.begin(), page.end());
    in.resize(kDetailPage, page.back());
    std::unordered_map<int64_t, std::string> texts;
    auto rows = db_.Query(DetailPageQuery(), in);
    if (!rows) return rows.error();
    for (;;) {
      auto more = rows->Next();
      if (!more) return more.error();
      if (!*more) break;
      sumbra::Track t = scanTrack(*rows);
      texts[t.id] = DumpJSON(Json(t));
    }
    *rows = sqlite::Stmt();  // the connection goes back before the page is written
    // A track removed since the list was read is left out.
    for (int64_t track : page) {
      auto it = texts.find(track);
      if (it == texts.end()) continue;
      if (!first) out += ',';
      first = false;
      out += it->second;
    }
    if (Status st = write(out); !st) return st;
    out.clear();
  }
  out += "]}";
  return write(out);
}

Result<PlaylistDetail> Playlists::CreatePlaylist(const Ctx& ctx, std::string_view name,
                                                 const std::vector<int64_t>& track_ids) {
  std::string n(TrimSpace(name));
  if (n.empty()) return ErrEmptyName();
  // Refused before the playlist exists, so that nothing is left of it.
  if (track_ids.size() > kMaxPlaylistEntries) return ErrPlaylistTooLong();
  std::string now = NowText();
  auto ins =
      db_.Exec("INSERT INTO playlists (name, created, updated) VALUES (?, ?, ?)", n, now, now);
  if (!ins) return ins.error();
  int64_t id = ins->last_id;
  if (!track_ids.empty()) {
    // A failure here leaves the new playlist, empty.
    auto done = SetPlaylistTracks(ctx, id, track_ids);
    if (!done) return done.error();
    return done;
  }
  return Get(ctx, id);
}

Result<PlaylistDetail> Playlists::RenamePlaylist(const Ctx& ctx, int64_t id,
                                                 std::string_view name) {
  std::string n(TrimSpace(name));
  if (n.empty()) return ErrEmptyName();
  auto up = db_.Exec("UPDATE playlists SET name = ?, updated = ? WHERE id = ?", n, NowText(), id);
  if (!up) return up.error();
  if (up->changes == 0) return msg::NotFound();
  return Get(ctx, id);
}

Status Playlists::DeletePlaylist(const Ctx&, int64_t id) {
  auto del = db_.Exec("DELETE FROM playlists WHERE id = ?", id);
  if (!del) return del.error();
  if (del->changes == 0) return msg::NotFound();
  return Ok();
}

Result<PlaylistDetail> Playlists::SetPlaylistTracks(const Ctx& ctx, int64_t id,
                                                    const std::vector<int64_t>& track_ids) {
  if (track_ids.size() > kMaxPlaylistEntries) return ErrPlaylistTooLong();
  {
    auto tx = db_.BeginImmediate();
    if (!tx) return tx.error();
    if (Status st = StoreList(*tx, id, track_ids); !st) return st.error();
    if (Status st = tx->Commit(); !st) return st.error();
  }
  return Get(ctx, id);
}

Result<PlaylistDetail> Playlists::AppendPlaylistTracks(const Ctx& ctx, int64_t id,
                                                       const std::vector<int64_t>& track_ids) {
  if (track_ids.size() > kMaxPlaylistEntries) return ErrPlaylistTooLong();
  {
    // The read and the rewrite in one write transaction: two appends to the
    // same playlist both land.
    auto tx = db_.BeginImmediate();
    if (!tx) return tx.error();
    auto exists = tx->QueryRow("SELECT 1 FROM playlists WHERE id = ?", id);
    if (!exists) return Is(exists.error(), sqlite::NoRows()) ? msg::NotFound() : exists.error();
    exists = sqlite::Stmt();
    auto ids = EntryIDs(*tx, id);
    if (!ids) return ids.error();
    ids->insert(ids->end(), track_ids.begin(), track_ids.end());
    if (Status st = StoreList(*tx, id, *ids); !st) return st.error();
    if (Status st = tx->Commit(); !st) return st.error();
  }
  return Get(ctx, id);
}

Result<PlaylistMembersMap> Playlists::PlaylistMembers(const Ctx&) {
  auto st =
      db_.Query("SELECT DISTINCT playlist_id, track_id FROM playlist_tracks ORDER BY playlist_id");
  if (!st) return st.error();
  PlaylistMembersMap out;
  for (;;) {
    auto has = st->Next();
    if (!has) return has.error();
    if (!*has) break;
    out[st->Int(0)].push_back(st->Int(1));
  }
  return out;
}

}  // namespace sumbra
