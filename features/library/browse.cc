// Albums and artists: searches grouped by the database with the UNICASE
// collation, the whole listings summed up from the groups kept in memory.
#include "features/library/browse.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/http/mux.h"
#include "core/sqlite/sqlite.h"
#include "features/library/browse_groups.h"
#include "features/model.h"

namespace sumbra {

// BrowseGroups::AlbumsJSON writes these keys by hand, in this order and without a zero year or an
// empty genre. A change here must be made there too, or a search and the whole listing would
// answer in different shapes.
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

// Paired in the same way with BrowseGroups::ArtistsJSON.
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
// tracks_album index in order instead of sorting every track.
constexpr const char* kMusic = "+media_type = 'audio' AND +content = 'music'";

// Builds the statement piece by piece. The order of the selected columns is the order in which the
// row reader at the end takes them, so the two change together.
Result<std::vector<Album>> albumsOn(sqlite::DB& db, std::string_view q, std::string_view artist) {
  std::string sql = std::string(
                        "SELECT album, sort_artist, MAX(year), MAX(genre), COUNT(*), "
                        "SUM(duration_ms), ") +
                    kArtworkTrack + " FROM tracks WHERE " + kMusic + " AND album <> ''";
  // Values are bound by position: each is added along with its "?", the two of the search before
  // the artist's. A search for " ab " adds "%ab%" twice.
  std::vector<sqlite::Value> args;
  if (std::string text(TrimSpace(q)); !text.empty()) {
    // Not escaped: "%" and "_" stay wildcards. UNILIKE, as in the track
    // search, ignores case for every letter and keeps accents.
    sql += " AND (UNILIKE(?, album) OR UNILIKE(?, sort_artist))";
    args.emplace_back("%" + text + "%");
    args.emplace_back("%" + text + "%");
  }
  // Unlike the search text, the artist is neither trimmed nor matched by pattern: it must equal
  // the whole name under UNICASE.
  if (!artist.empty()) {
    sql += " AND sort_artist = ? COLLATE UNICASE";
    args.emplace_back(std::string(artist));
  }
  // The comparison sort_artist = '' yields 0 or 1, so albums without an artist come last.
  sql +=
      " GROUP BY sort_artist COLLATE UNICASE, album COLLATE UNICASE"
      " ORDER BY sort_artist = '', sort_artist COLLATE UNICASE, MAX(year), album COLLATE UNICASE";
  return sqlite::Collect<Album>(db.Query(sql, args), [](const sqlite::Stmt& row) {
    return Album{row.Text(0), row.Text(1), static_cast<int>(row.Int(2)), row.Text(3), row.Int(4),
                 row.Int(5),  row.Int(6)};
  });
}

// NULLIF turns an empty album into NULL, which COUNT(DISTINCT) skips: tracks on "Mar", "MAR" and
// no album make one album and three tracks.
Result<std::vector<Artist>> artistsOn(sqlite::DB& db, std::string_view q) {
  std::string sql = std::string(
                        "SELECT sort_artist, COUNT(DISTINCT NULLIF(album, '') COLLATE UNICASE), "
                        "COUNT(*), ") +
                    kArtworkTrack + " FROM tracks WHERE " + kMusic + " AND sort_artist <> ''";
  std::vector<sqlite::Value> args;
  if (std::string text(TrimSpace(q)); !text.empty()) {
    sql += " AND UNILIKE(?, sort_artist)";
    args.emplace_back("%" + text + "%");
  }
  sql += " GROUP BY sort_artist COLLATE UNICASE ORDER BY sort_artist COLLATE UNICASE";
  return sqlite::Collect<Artist>(db.Query(sql, args), [](const sqlite::Stmt& row) {
    return Artist{row.Text(0), row.Int(1), row.Int(2), row.Int(3)};
  });
}

}  // namespace

Browse::Browse(sqlite::DB& db) : db_(db), groups_(std::make_unique<BrowseGroups>()) {}

// Defined here because the header only declares BrowseGroups, and unique_ptr needs the complete
// type to delete it.
Browse::~Browse() = default;

// Takes the listing to make as a pointer to member, so all four share one locked path. The lock
// spans both the refresh, which alters the groups in place, and the listing that walks them; the
// result is returned by value and needs no lock afterwards.
template <typename T>
Result<T> Browse::kept(T (BrowseGroups::*list)() const) {
  std::lock_guard lock(groups_mu_);
  if (Status st = groups_->Refresh(db_); !st) return st.error();
  return ((*groups_).*list)();
}

Result<std::vector<Album>> Browse::Albums(const Ctx&, std::string_view q, std::string_view artist) {
  // An artist without a search text still goes to the database, as the kept groups answer whole
  // listings only.
  if (TrimSpace(q).empty() && artist.empty()) return kept(&BrowseGroups::Albums);
  return albumsOn(db_, q, artist);
}

Result<std::vector<Artist>> Browse::Artists(const Ctx&, std::string_view q) {
  if (TrimSpace(q).empty()) return kept(&BrowseGroups::Artists);
  return artistsOn(db_, q);
}

Result<std::vector<Album>> Browse::GroupedAlbums(const Ctx&) { return albumsOn(db_, "", ""); }

Result<std::vector<Artist>> Browse::GroupedArtists(const Ctx&) { return artistsOn(db_, ""); }

// The change count is read first so that a text can be newer than its number but not older. If a
// commit moves it from 7 to 8 while the rows are read, the text is filed under 7 and made again at
// the next call. Read afterwards, old rows could be filed under 8 and served as current.
template <typename Make>
Result<std::shared_ptr<const std::string>> Browse::cached(std::string_view key, Make make) {
  int64_t g = db_.Changes();  // before the rows: see TextCache
  if (auto text = listings_.Get(key, g)) return text;
  auto made = make();
  // A failure is returned without being stored, so the next call tries again.
  if (!made) return made.error();
  auto json = std::make_shared<const std::string>(std::move(*made));
  listings_.Put(key, g, json);
  return json;
}

Result<std::shared_ptr<const std::string>> Browse::AlbumsJSON(const Ctx&) {
  return cached("albums", [this] { return kept(&BrowseGroups::AlbumsJSON); });
}

Result<std::shared_ptr<const std::string>> Browse::ArtistsJSON(const Ctx&) {
  return cached("artists", [this] { return kept(&BrowseGroups::ArtistsJSON); });
}

// The handlers hold browse by reference, so it must outlive the mux.
void RegisterBrowseRoutes(http::Mux& m, Browse& browse) {
  // The shared pointer keeps the text alive while it is written, even if the cache replaces it
  // meanwhile.
  auto whole = [](http::ResponseWriter& w, const Result<std::shared_ptr<const std::string>>& text) {
    if (!text) return replyError(w, text.error());
    writeJSONText(w, 200, **text);
  };
  m.Handle("GET /api/v1/albums", [&browse, whole](http::ResponseWriter& w, http::Request& r) {
    if (!searchFits(w, r.QueryValue("q"))) return;
    // The same condition as in Albums, tested here to send the kept text instead of building the
    // list and serializing it for each request.
    if (TrimSpace(r.QueryValue("q")).empty() && r.QueryValue("artist").empty()) {
      return whole(w, browse.AlbumsJSON(r.ctx));
    }
    Reply(w, browse.Albums(r.ctx, r.QueryValue("q"), r.QueryValue("artist")));
  });
  m.Handle("GET /api/v1/artists", [&browse, whole](http::ResponseWriter& w, http::Request& r) {
    if (!searchFits(w, r.QueryValue("q"))) return;
    // A search of blanks alone counts as none and gets the kept text too.
    if (TrimSpace(r.QueryValue("q")).empty()) return whole(w, browse.ArtistsJSON(r.ctx));
    Reply(w, browse.Artists(r.ctx, r.QueryValue("q")));
  });
}

}  // namespace sumbra
