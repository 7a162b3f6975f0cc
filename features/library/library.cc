// Libraries, the track record and the track list.
#include "features/library/library.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/library/fs.h"

namespace sumbra {

namespace {

// A track's value into its JSON: a value sent only when set is left out when
// empty or 0.
void sendColumn(Json& j, const char* key, bool always, const std::string& v) {
  if (always) {
    j[key] = v;
  } else {
    SetOpt(j, key, v);
  }
}
void sendColumn(Json& j, const char* key, bool always, int64_t v) {
  if (always) {
    j[key] = v;
  } else {
    SetOpt(j, key, v);
  }
}
void sendColumn(Json& j, const char* key, bool always, int v) {
  sendColumn(j, key, always, static_cast<int64_t>(v));
}
void sendColumn(Json& j, const char* key, bool always, bool v) {
  if (always || v) j[key] = v;
}
void sendColumn(Json& j, const char* key, bool, const std::optional<double>& v) {
  if (v) j[key] = *v;
}
void sendColumn(Json&, const char*, bool, std::monostate) {}

// A column of the current row into its member.
void readColumn(const sqlite::Stmt& row, int c, int64_t& v) { v = row.Int(c); }
void readColumn(const sqlite::Stmt& row, int c, int& v) { v = static_cast<int>(row.Int(c)); }
void readColumn(const sqlite::Stmt& row, int c, bool& v) { v = row.Int(c) != 0; }
void readColumn(const sqlite::Stmt& row, int c, std::string& v) { v = row.Text(c); }
void readColumn(const sqlite::Stmt& row, int c, std::optional<double>& v) { v = row.OptReal(c); }
void readColumn(const sqlite::Stmt&, int, std::monostate) {}

}  // namespace

bool validLibraryKind(std::string_view kind) {
  return std::find(kLibraryKinds.begin(), kLibraryKinds.end(), kind) != kLibraryKinds.end();
}

void to_json(Json& j, const Library& l) {
  j = Json::object();
  j["id"] = l.id;
  j["path"] = l.path;
  j["kind"] = l.kind;
  SetOpt(j, "lastScan", l.lastScan);
  j["trackCount"] = l.trackCount;
}

void to_json(Json& j, const Track& t) {
  j = Json::object();
  for (const trackColumn& c : trackColumnTable) {
    if (c.key == nullptr) continue;
    const bool always = (c.uses & trackColumn::kSentAlways) != 0;
    visitColumn(c, t, [&](const auto& v) { sendColumn(j, c.key, always, v); });
  }
}

void to_json(Json& j, const TrackPage& p) {
  j = Json::object();
  j["items"] = p.items;
  j["total"] = p.total;
}

Track scanTrack(const sqlite::Stmt& row, int first) {
  int c = first;
  Track t;
  for (const trackColumn& col : trackColumnTable) {
    if (!(col.uses & trackColumn::kRead)) continue;
    visitColumn(col, t, [&](auto& v) { readColumn(row, c, v); });
    ++c;
  }
  if (!t.file.empty()) {
    // CD frames are 1/75 s.
    t.startMs = t.startFrame * 1000 / 75;
    t.endMs = t.endFrame * 1000 / 75;
  }
  return t;
}

std::string prefixed(std::string_view prefix, std::string_view columns) {
  std::string out;
  for (const std::string& part : Split(columns, ",")) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += TrimSpace(part);
  }
  return out;
}

TrackFilter::Clause TrackFilter::where() const {
  Clause c;
  std::vector<std::string> conds;
  if (std::string text(TrimSpace(q)); !text.empty()) {
    // Not escaped: "%" and "_" typed by the user stay wildcards. UNILIKE
    // ignores case for every letter, where LIKE does for ASCII alone.
    std::string like = "%" + text + "%";
    conds.push_back(
        "(UNILIKE(?, title) OR UNILIKE(?, artist) OR UNILIKE(?, album_artist) OR "
        "UNILIKE(?, album))");
    for (int i = 0; i < 4; ++i) c.args.emplace_back(like);
  }
  auto equal = [&](const std::string& value, const char* cond) {
    if (value.empty()) return;
    conds.push_back(cond);
    c.args.emplace_back(value);
  };
  equal(media, "media_type = ?");
  equal(album, "album = ? COLLATE UNICASE");
  equal(albumArtist, "sort_artist = ? COLLATE UNICASE");
  equal(artist, "artist = ? COLLATE UNICASE");
  equal(genre, "genre = ? COLLATE UNICASE");
  if (libraryId != 0) {
    conds.push_back("library_id = ?");
    c.args.emplace_back(libraryId);
  }
  if (noAlbum) conds.push_back("album = ''");
  for (size_t i = 0; i < conds.size(); ++i) {
    c.sql += i == 0 ? "WHERE " : " AND ";
    c.sql += conds[i];
  }
  return c;
}

// ---- Libraries

namespace {

// The count is the column that the tracks' changes keep (schema version 23).
constexpr const char* kLibrarySelect =
    "SELECT id, path, kind, last_scan, track_count FROM libraries ";

Library ReadLibrary(const sqlite::Stmt& row) {
  return Library{row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4)};
}

// A path (or a kind) as a refusal names it: whole up to a line's length,
// else its beginning and its end around "…", cut between characters, so that
// a path of megabytes makes an error a person can read (and an answer of
// bytes, not megabytes).
std::string readablePath(std::string_view path) {
  constexpr size_t kKeep = 96;
  if (path.size() <= 2 * kKeep) return std::string(path);
  auto starts = [&](size_t i) { return (static_cast<uint8_t>(path[i]) & 0xC0) != 0x80; };
  size_t head = kKeep;
  while (head > 0 && !starts(head)) --head;
  size_t tail = path.size() - kKeep;
  while (tail < path.size() && !starts(tail)) ++tail;
  return std::string(path.substr(0, head)) + "…" + std::string(path.substr(tail));
}

// The library folder must exist, be a folder and be readable.
Status CheckLibraryFolder(io::FileSystem& fs, const std::string& path) {
  const std::string named = readablePath(path);
  auto failure = [&](int e) -> Error {
    if (e == EACCES || e == EPERM) return accessDenied(named);
    return msg::New("folder.unreachable", "dossier inaccessible : %@", Error::Sys("stat", named, e))
        .As(ErrorCategory::kInvalid);
  };
  auto info = fs.Stat(path);
  if (!info) return failure(info.error().Errno());
  if (!info->IsDir()) {
    return msg::New("folder.notFolder", "ce n'est pas un dossier : « %@ »", named)
        .As(ErrorCategory::kInvalid);
  }
  // Readable: the folder can be listed.
  if (auto listing = fs.List(path); !listing) return failure(listing.error().Errno());
  return Ok();
}

}  // namespace

Libraries::Libraries(sqlite::DB& db, io::FileSystem& fs) : db_(db), fs_(fs) {}

Result<AddedLibrary> Libraries::AddLibrary(const Ctx& ctx, std::string_view path,
                                           std::string_view kind) {
  std::string k(kind.empty() ? kDefaultLibraryKind : kind);
  if (!validLibraryKind(k)) {
    return msg::New("library.unknownKind", "type de bibliothèque inconnu : « %@ »", readablePath(k))
        .As(ErrorCategory::kInvalid);
  }
  if (path.empty() || path.front() != '/') {
    return msg::New("path.notAbsolute", "le chemin doit être absolu : « %@ »", readablePath(path))
        .As(ErrorCategory::kInvalid);
  }
  std::string clean = CleanPath(path);
  if (Status st = CheckLibraryFolder(fs_, clean); !st) return st.error();
  auto inserted = db_.QueryRow(
      "INSERT INTO libraries (path, kind) VALUES (?, ?) ON CONFLICT(path) DO NOTHING RETURNING id",
      clean, k);
  bool created = true;
  int64_t id = 0;
  if (inserted) {
    id = inserted->Int(0);
    inserted = sqlite::Stmt();  // the connection goes back before the next query
  } else if (Is(inserted.error(), sqlite::NoRows())) {
    created = false;
    auto row = db_.QueryRow("SELECT id FROM libraries WHERE path = ?", clean);
    if (!row) return row.error();
    id = row->Int(0);
  } else {
    return inserted.error();
  }
  auto lib = Get(ctx, id);
  if (!lib) return lib.error();
  return AddedLibrary{std::move(*lib), created};
}

Status Libraries::RemoveLibrary(const Ctx&, int64_t id) {
  auto r = db_.Exec("DELETE FROM libraries WHERE id = ?", id);
  if (!r) return r.error();
  if (r->changes == 0) return msg::NotFound();
  ++removals_;
  return Ok();
}

Result<std::vector<Library>> Libraries::List(const Ctx&) {
  return sqlite::Collect<Library>(db_.Query(std::string(kLibrarySelect) + "ORDER BY path"),
                                  ReadLibrary);
}

Result<std::shared_ptr<const std::string>> Libraries::ListJSON(const Ctx& ctx) {
  // Kept only when the database counts changes of both tables.
  const bool keep = db_.Watches("libraries") && db_.Watches("tracks");
  int64_t g = db_.Changes();  // before the rows: see TextCache
  if (keep) {
    if (auto text = list_.Get("", g)) return text;
  }
  auto list = List(ctx);
  if (!list) return list.error();
  auto text = std::make_shared<const std::string>(DumpJSON(Json(*list)));
  if (keep) list_.Put("", g, text);
  return text;
}

Result<Library> Libraries::Get(const Ctx&, int64_t id) {
  auto row = db_.QueryRow(std::string(kLibrarySelect) + "WHERE id = ?", id);
  if (!row) {
    if (Is(row.error(), sqlite::NoRows())) return msg::NotFound();
    return row.error();
  }
  return ReadLibrary(*row);
}

Result<TrackPage> Libraries::Tracks(const Ctx&, int64_t limit, int64_t offset,
                                    const TrackFilter& filter) {
  TrackFilter::Clause w = filter.where();
  TrackPage page;
  {
    auto count = db_.QueryRow("SELECT COUNT(*) FROM tracks " + w.sql, w.args);
    if (!count) return count.error();
    page.total = count->Int(0);
  }
  auto items = sqlite::Collect<sumbra::Track>(
      db_.Query(std::string("SELECT ") + kTrackColumns + " FROM tracks " + w.sql +
                    " ORDER BY sort_artist COLLATE UNICASE, album COLLATE UNICASE, "
                    "disc_number, track_number, title COLLATE UNICASE LIMIT ? OFFSET ?",
                w.args, limit, offset),
      [](const sqlite::Stmt& row) { return scanTrack(row); });
  if (!items) return items.error();
  page.items = std::move(*items);
  return page;
}

Result<std::shared_ptr<const std::string>> Libraries::TracksJSON(const Ctx& ctx, int64_t limit,
                                                                 int64_t offset,
                                                                 const TrackFilter& filter) {
  // Each text with its length first, so that no value can pass for two.
  std::string key;
  for (const std::string* v : {&filter.q, &filter.media, &filter.album, &filter.albumArtist,
                               &filter.artist, &filter.genre}) {
    key += std::to_string(v->size()) + ':' + *v;
  }
  key += fmt::format("{}:{}:{}:{}", filter.libraryId, filter.noAlbum, limit, offset);
  int64_t g = db_.Changes();  // before the rows: see TextCache
  if (auto text = pages_.Get(key, g)) return text;
  auto page = Tracks(ctx, limit, offset, filter);
  if (!page) return page.error();
  auto text = std::make_shared<const std::string>(DumpJSON(Json(*page)));
  pages_.Put(key, g, text);
  return text;
}

namespace {

// One track by its id from the pool or inside a transaction.
template <typename Source>
Result<Track> trackByID(Source& source, int64_t id) {
  auto row =
      source.QueryRow(std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE id = ?", id);
  if (!row) {
    if (Is(row.error(), sqlite::NoRows())) return msg::NotFound();
    return row.error();
  }
  return scanTrack(*row);
}

}  // namespace

Result<sumbra::Track> Libraries::Track(const Ctx&, int64_t id) { return trackByID(db_, id); }

Result<sumbra::Track> Libraries::TrackIn(sqlite::Tx& tx, int64_t id) { return trackByID(tx, id); }

Result<std::unordered_map<int64_t, sumbra::Track>> Libraries::TracksByID(
    const Ctx&, const std::vector<int64_t>& ids) {
  // Well below SQLite's limit on bound parameters.
  constexpr size_t kChunk = 500;
  std::unordered_map<int64_t, sumbra::Track> out;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    const size_t n = std::min(kChunk, ids.size() - at);
    std::string sql = std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE id IN (?";
    for (size_t i = 1; i < n; ++i) sql += ",?";
    sql += ")";
    std::vector<sqlite::Value> args(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                    ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto rows = db_.Query(sql, args);
    if (!rows) return rows.error();
    while (true) {
      auto more = rows->Next();
      if (!more) return more.error();
      if (!*more) break;
      sumbra::Track t = scanTrack(*rows);
      const int64_t id = t.id;
      out.insert_or_assign(id, std::move(t));
    }
  }
  return out;
}

Result<int64_t> Libraries::StoredMtime(const Ctx&, int64_t id) {
  auto row = db_.QueryRow("SELECT mtime FROM tracks WHERE id = ?", id);
  if (!row) {
    if (Is(row.error(), sqlite::NoRows())) return msg::NotFound();
    return row.error();
  }
  return row->Int(0);
}

Result<Libraries::StoredFile> Libraries::StoredFileOf(const Ctx&, int64_t id) {
  auto row =
      db_.QueryRow("SELECT mtime, file_dev, file_ino, file_link FROM tracks WHERE id = ?", id);
  if (!row) {
    if (Is(row.error(), sqlite::NoRows())) return msg::NotFound();
    return row.error();
  }
  return StoredFile{row->Int(0), FileIdentity{row->Int(1), row->Int(2), row->Int(3) != 0}};
}

Result<std::shared_ptr<const Libraries::ServedTrack>> Libraries::TrackToServe(const Ctx&,
                                                                              int64_t id) {
  // Kept only when the database counts changes of both tables.
  const bool keep = db_.Watches("libraries") && db_.Watches("tracks");
  const int64_t g = db_.Changes();  // before the row: see TextCache
  if (keep) {
    if (auto row = served_.Get(id, g)) return row;
  }
  if (served_read_hook_) served_read_hook_();
  static const std::string sql =
      std::string("SELECT ") + kTrackColumns +
      ", (SELECT l.path FROM libraries l WHERE l.id = tracks.library_id), mtime, file_dev, "
      "file_ino, file_link FROM tracks WHERE id = ?";
  auto row = db_.QueryRow(sql, id);
  if (!row) {
    if (Is(row.error(), sqlite::NoRows())) return msg::NotFound();
    return row.error();
  }
  constexpr int c = kTrackColumnCount;
  if (row->IsNull(c)) return msg::NotFound();  // the library is gone
  auto served = std::make_shared<const ServedTrack>(ServedTrack{
      scanTrack(*row), row->Text(c),
      StoredFile{row->Int(c + 1),
                 FileIdentity{row->Int(c + 2), row->Int(c + 3), row->Int(c + 4) != 0}}});
  if (keep) served_.Put(id, g, served);
  return served;
}

std::shared_ptr<const Libraries::ServedTrack> Libraries::ServedRows::Get(int64_t id,
                                                                         int64_t generation) {
  std::lock_guard lock(mu_);
  for (const Slot& s : slots_) {
    if (s.id == id && s.generation == generation) return s.row;
  }
  return nullptr;
}

void Libraries::ServedRows::Put(int64_t id, int64_t generation,
                                std::shared_ptr<const ServedTrack> row) {
  std::lock_guard lock(mu_);
  for (Slot& s : slots_) {
    if (s.id == id) {
      // A slower reader of an older count leaves the newer row in place.
      if (s.generation <= generation) s = Slot{id, generation, std::move(row)};
      return;
    }
  }
  slots_[next_] = Slot{id, generation, std::move(row)};
  next_ = (next_ + 1) % slots_.size();
}

}  // namespace sumbra
