// Albums and artists, grouped by the database with the UNICASE collation.
#include "features/library/browse.h"

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/sqlite/sqlite.h"
#include "features/model.h"

namespace sumbra {

void to_json(Json& j, const Album& a) {
  j = Json::object();
  j["title"] = a.title;
  j["artist"] = a.artist;
  SetOpt(j, "year", a.year);
  SetOpt(j, "genre", a.genre);
  j["trackCount"] = a.trackCount;
  j["durationMs"] = a.durationMs;
  j["artworkTrackId"] = a.artworkTrackId;
}

void to_json(Json& j, const Artist& a) {
  j = Json::object();
  j["name"] = a.name;
  j["albumCount"] = a.albumCount;
  j["trackCount"] = a.trackCount;
  j["artworkTrackId"] = a.artworkTrackId;
}

namespace {

// The smallest id among the group's tracks with artwork, else its smallest.
constexpr const char* kArtworkTrack =
    "COALESCE(MIN(CASE WHEN has_artwork <> 0 THEN id END), MIN(id))";
// The unary "+" keeps the planner off the media and content indexes, which
// select nearly every row of a music library: grouping then walks the
// index in order instead of sorting every track.
constexpr const char* kMusic = "+media_type = 'audio' AND +content = 'music'";
// The whole listings group sort_artist as the expression it is made of:
// the index tracks_browse holds it and every column they read, so that they
// read that index alone (SQLite reads the whole row for any generated
// column). A search or an artist keeps the column and tracks_album.
const char* artistKey(std::string_view q, std::string_view artist) {
  if (TrimSpace(q).empty() && artist.empty()) {
    return "(CASE WHEN album_artist <> '' THEN album_artist ELSE artist END)";
  }
  return "sort_artist";
}

Result<std::vector<Album>> albumsOn(sqlite::DB& db, std::string_view q, std::string_view artist) {
  const char* key = artistKey(q, artist);
  std::string sql = fmt::format(
      "SELECT album, {0}, MAX(year), MAX(genre), COUNT(*), SUM(duration_ms), {1} FROM tracks "
      "WHERE {2} AND album <> ''",
      key, kArtworkTrack, kMusic);
  std::vector<sqlite::Value> args;
  if (std::string text(TrimSpace(q)); !text.empty()) {
    // Not escaped: "%" and "_" stay wildcards.
    sql += " AND (album LIKE ? OR sort_artist LIKE ?)";
    args.emplace_back("%" + text + "%");
    args.emplace_back("%" + text + "%");
  }
  if (!artist.empty()) {
    sql += " AND sort_artist = ? COLLATE UNICASE";
    args.emplace_back(std::string(artist));
  }
  sql += fmt::format(
      " GROUP BY {0} COLLATE UNICASE, album COLLATE UNICASE"
      " ORDER BY {0} = '', {0} COLLATE UNICASE, MAX(year), album COLLATE UNICASE",
      key);
  return sqlite::Collect<Album>(db.Query(sql, args), [](const sqlite::Stmt& row) {
    return Album{row.Text(0), row.Text(1), static_cast<int>(row.Int(2)), row.Text(3), row.Int(4),
                 row.Int(5),  row.Int(6)};
  });
}

Result<std::vector<Artist>> artistsOn(sqlite::DB& db, std::string_view q) {
  const char* key = artistKey(q, "");
  std::string sql = fmt::format(
      "SELECT {0}, COUNT(DISTINCT NULLIF(album, '') COLLATE UNICASE), COUNT(*), {1} FROM tracks "
      "WHERE {2} AND {0} <> ''",
      key, kArtworkTrack, kMusic);
  std::vector<sqlite::Value> args;
  if (std::string text(TrimSpace(q)); !text.empty()) {
    sql += " AND sort_artist LIKE ?";
    args.emplace_back("%" + text + "%");
  }
  sql += fmt::format(" GROUP BY {0} COLLATE UNICASE ORDER BY {0} COLLATE UNICASE", key);
  return sqlite::Collect<Artist>(db.Query(sql, args), [](const sqlite::Stmt& row) {
    return Artist{row.Text(0), row.Int(1), row.Int(2), row.Int(3)};
  });
}

}  // namespace

Browse::Browse(sqlite::DB& db) : db_(db) {}

Result<std::vector<Album>> Browse::Albums(const Ctx&, std::string_view q, std::string_view artist) {
  return albumsOn(db_, q, artist);
}

Result<std::vector<Artist>> Browse::Artists(const Ctx&, std::string_view q) {
  return artistsOn(db_, q);
}

template <typename Make>
Result<std::shared_ptr<const std::string>> Browse::cached(std::string_view key, Make make) {
  int64_t g = db_.Changes();  // before the rows: see TextCache
  if (auto text = listings_.Get(key, g)) return text;
  auto rows = make();
  if (!rows) return rows.error();
  auto json = std::make_shared<const std::string>(DumpJSON(Json(*rows)));
  listings_.Put(key, g, json);
  return json;
}

Result<std::shared_ptr<const std::string>> Browse::AlbumsJSON(const Ctx&) {
  return cached("albums", [this] { return albumsOn(db_, "", ""); });
}

Result<std::shared_ptr<const std::string>> Browse::ArtistsJSON(const Ctx&) {
  return cached("artists", [this] { return artistsOn(db_, ""); });
}

void RegisterBrowseRoutes(http::Mux& m, Browse& browse) {
  auto whole = [](http::ResponseWriter& w, const Result<std::shared_ptr<const std::string>>& text) {
    if (!text) return replyError(w, text.error());
    writeJSONText(w, 200, **text);
  };
  m.Handle("GET /api/v1/albums", [&browse, whole](http::ResponseWriter& w, http::Request& r) {
    if (!searchFits(w, r.QueryValue("q"))) return;
    if (TrimSpace(r.QueryValue("q")).empty() && r.QueryValue("artist").empty()) {
      return whole(w, browse.AlbumsJSON(r.ctx));
    }
    Reply(w, browse.Albums(r.ctx, r.QueryValue("q"), r.QueryValue("artist")));
  });
  m.Handle("GET /api/v1/artists", [&browse, whole](http::ResponseWriter& w, http::Request& r) {
    if (!searchFits(w, r.QueryValue("q"))) return;
    if (TrimSpace(r.QueryValue("q")).empty()) return whole(w, browse.ArtistsJSON(r.ctx));
    Reply(w, browse.Artists(r.ctx, r.QueryValue("q")));
  });
}

}  // namespace sumbra
