#include "features/organize/journal.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/base/timefmt.h"
#include "core/http/mux.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/organize/organize.h"

namespace sumbra {

// ---- Batches

Ctx withBatch(const Ctx& ctx, Journal& journal, msg::Msg title, std::string source) {
  auto b = std::make_shared<batch>();
  b->journal = &journal;
  b->title = std::move(title);
  b->source = std::move(source);
  return ctx.WithValue(batchKey, std::move(b));
}

Ctx withoutBatch(const Ctx& ctx) { return ctx.WithValue(batchKey, std::make_shared<batch>()); }

msg::Msg countTitle(const msg::Msg& title, int64_t count) {
  if (count <= 1) return title;
  return msg::Make("journal.countTitle", "%1$@ (%2$lld)", title, count);
}

void batch::record(const Ctx&, std::string_view kind, int64_t track_id, const Json& payload) {
  if (journal == nullptr) return;
  std::string data = DumpJSON(payload);
  // The database calls take no context: nothing cancels them, so a change
  // already made is journaled even when its request has gone.
  std::lock_guard lock(mu);
  sqlite::DB& db = journal->Database();
  if (id == 0) {
    std::string title_msg = title.Code() == "text" ? std::string() : title.MarshalJSON();
    auto row = db.QueryRow(
        "INSERT INTO journal_batches (created, title, source, title_msg) VALUES (?, ?, ?, ?) "
        "RETURNING id",
        NowText(), title.French(), source, title_msg);
    if (!row) return;
    id = row->Int(0);
  }
  ++seq;
  std::optional<int64_t> track;
  if (track_id > 0) track = track_id;
  (void)db.Exec(
      "INSERT INTO journal_entries (batch_id, seq, kind, track_id, data) VALUES (?, ?, ?, ?, ?)",
      id, seq, kind, track, data);
}

int64_t batch::ID() {
  std::lock_guard lock(mu);
  return id;
}

void recordEntry(const Ctx& ctx, std::string_view kind, int64_t track_id, const Json& payload) {
  const auto* b = ctx.Value(batchKey);
  if (b == nullptr || !*b) return;
  (*b)->record(ctx, kind, track_id, payload);
}

// ---- Payloads

namespace {

void setOpt(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

bool readObject(std::string_view text, Json& out) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return false;
  out = std::move(*j);
  return true;
}

bool readTexts(const Json* j, std::map<std::string, std::string>& out) {
  if (j == nullptr || j->is_null()) return true;
  if (!j->is_object()) return false;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_string()) return false;
    out[it.key()] = it.value().get<std::string>();
  }
  return true;
}

}  // namespace

void to_json(Json& j, const tagsData& d) { j = Json{{"before", d.before}, {"after", d.after}}; }

void to_json(Json& j, const moveData& d) {
  j = Json{{"from", d.from}, {"to", d.to}};
  if (d.retitled) j["retitled"] = true;
  setOpt(j, "title", d.title);
  if (d.year != 0) j["year"] = d.year;
}

void to_json(Json& j, const fileMoveData& d) { j = Json{{"from", d.from}, {"to", d.to}}; }

void to_json(Json& j, const trashedFile& d) { j = Json{{"from", d.from}, {"to", d.to}}; }

namespace {

// The fields that bring a removed track's attachments back, added to the
// payload only when there is something (readers that do not know them pass
// over them).
void setReturn(Json& j, const std::vector<trackPlace>& places,
               const std::vector<trackResume>& resume) {
  if (!places.empty()) {
    Json list = Json::array();
    for (const trackPlace& p : places)
      list.push_back(Json{{"playlist", p.playlist}, {"index", p.index}});
    j["places"] = std::move(list);
  }
  if (!resume.empty()) {
    Json list = Json::array();
    for (const trackResume& r : resume) {
      list.push_back(Json{{"user", r.user}, {"positionMs", r.positionMs}, {"updated", r.updated}});
    }
    j["resume"] = std::move(list);
  }
}

bool readReturn(const JSONFields& f, std::vector<trackPlace>& places,
                std::vector<trackResume>& resume) {
  if (const Json* list = f.Find("places"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return false;
    for (const Json& item : *list) {
      trackPlace p;
      if (!JSONFields(item).Get("playlist", p.playlist).Get("index", p.index).ok()) return false;
      places.push_back(p);
    }
  }
  if (const Json* list = f.Find("resume"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return false;
    for (const Json& item : *list) {
      trackResume r;
      if (!JSONFields(item)
               .Get("user", r.user)
               .Get("positionMs", r.positionMs)
               .Get("updated", r.updated)
               .ok()) {
        return false;
      }
      resume.push_back(std::move(r));
    }
  }
  return true;
}

}  // namespace

void to_json(Json& j, const trashData& d) {
  j = Json{{"files", d.files}, {"libraryId", d.libraryId}, {"title", d.title}};
  if (d.metadata) j["metadata"] = true;
  setReturn(j, d.places, d.resume);
}

void to_json(Json& j, const removeData& d) {
  j = Json{{"path", d.path}, {"libraryId", d.libraryId}, {"title", d.title}};
  setReturn(j, d.places, d.resume);
}

void to_json(Json& j, const playlistData& d) {
  j = Json{{"id", d.id}, {"name", d.name}, {"count", d.count}};
}

void to_json(Json& j, const radioData& d) {
  auto station = ParseJSON(d.station);
  j = Json{{"user", d.user},
           {"station", station && station->is_object() ? *station : Json::object()}};
}

bool readPayload(std::string_view text, tagsData& out) {
  Json j;
  if (!readObject(text, j)) return false;
  JSONFields f(j);
  return readTexts(f.Find("before"), out.before) && readTexts(f.Find("after"), out.after);
}

bool readPayload(std::string_view text, moveData& out) {
  Json j;
  if (!readObject(text, j)) return false;
  return JSONFields(j)
      .Get("from", out.from)
      .Get("to", out.to)
      .Get("retitled", out.retitled)
      .Get("title", out.title)
      .Get("year", out.year)
      .ok();
}

bool readPayload(std::string_view text, fileMoveData& out) {
  Json j;
  if (!readObject(text, j)) return false;
  return JSONFields(j).Get("from", out.from).Get("to", out.to).ok();
}

bool readPayload(std::string_view text, trashData& out) {
  Json j;
  if (!readObject(text, j)) return false;
  JSONFields f(j);
  if (!f.Get("libraryId", out.libraryId)
           .Get("title", out.title)
           .Get("metadata", out.metadata)
           .ok()) {
    return false;
  }
  if (!readReturn(f, out.places, out.resume)) return false;
  const Json* files = f.Find("files");
  if (files == nullptr || files->is_null()) return true;
  if (!files->is_array()) return false;
  for (const Json& file : *files) {
    trashedFile t;
    if (!JSONFields(file).Get("from", t.from).Get("to", t.to).ok()) return false;
    out.files.push_back(std::move(t));
  }
  return true;
}

bool readPayload(std::string_view text, removeData& out) {
  Json j;
  if (!readObject(text, j)) return false;
  JSONFields f(j);
  if (!f.Get("path", out.path).Get("libraryId", out.libraryId).Get("title", out.title).ok()) {
    return false;
  }
  return readReturn(f, out.places, out.resume);
}

bool readPayload(std::string_view text, playlistData& out) {
  Json j;
  if (!readObject(text, j)) return false;
  return JSONFields(j).Get("id", out.id).Get("name", out.name).Get("count", out.count).ok();
}

bool readPayload(std::string_view text, radioData& out) {
  Json j;
  if (!readObject(text, j)) return false;
  JSONFields f(j);
  if (!f.Get("user", out.user).ok()) return false;
  const Json* station = f.Find("station");
  if (station != nullptr && !station->is_null()) {
    if (!station->is_object()) return false;
    out.station = DumpJSON(*station);
  }
  return true;
}

// ---- Tag fields

const std::array<tagField, 10> tagFieldTable = {{
    {"TITLE", "title", "field.title", "Titre"},
    {"ARTIST", "artist", "field.artist", "Artiste"},
    {"ALBUMARTIST", "albumArtist", "field.albumArtist", "Artiste de l'album"},
    {"ALBUM", "album", "field.album", "Album"},
    {"GENRE", "genre", "field.genre", "Genre"},
    {"COMPOSER", "composer", "field.composer", "Compositeur"},
    {"COMMENT", "comment", "field.comment", "Commentaire"},
    {"DATE", "year", "field.year", "Année"},
    {"TRACKNUMBER", "trackNumber", "field.trackNumber", "N°"},
    {"DISCNUMBER", "discNumber", "field.discNumber", "Disque"},
}};

msg::Msg fieldLabel(const tagField& f) { return msg::Make(f.code, f.label); }

fieldTable trackFields(const Track& t) {
  auto number = [](int64_t n) { return n > 0 ? std::to_string(n) : std::string(); };
  return fieldTable{
      {"title", t.title},
      {"artist", t.artist},
      {"albumArtist", t.albumArtist},
      {"album", t.album},
      {"genre", t.genre},
      {"composer", t.composer},
      {"comment", t.comment},
      {"year", number(t.year)},
      {"trackNumber", number(t.trackNumber)},
      {"discNumber", number(t.discNumber)},
  };
}

TrackChanges changesFromFields(const fieldTable& fields) {
  TrackChanges c;
  auto text = [&](const char* key, std::optional<std::string>& out) {
    if (auto it = fields.find(key); it != fields.end()) out = it->second;
  };
  auto number = [&](const char* key, std::optional<int64_t>& out) {
    if (auto it = fields.find(key); it != fields.end()) {
      out = parseDecimal(TrimSpace(it->second)).value_or(0);
    }
  };
  text("title", c.title);
  text("artist", c.artist);
  text("albumArtist", c.albumArtist);
  text("album", c.album);
  text("genre", c.genre);
  text("composer", c.composer);
  text("comment", c.comment);
  number("year", c.year);
  number("trackNumber", c.trackNumber);
  number("discNumber", c.discNumber);
  return c;
}

void recordTags(const Ctx& ctx, const tags::TagMap& written, const Track& before,
                const Track& after) {
  const auto* b = ctx.Value(batchKey);
  if (b == nullptr || !*b) return;
  fieldTable was = trackFields(before);
  fieldTable now = trackFields(after);
  tagsData d;
  for (const tagField& f : tagFieldTable) {
    if (!written.contains(f.tag)) continue;
    if (was[f.key] == now[f.key]) continue;
    d.before[f.key] = was[f.key];
    d.after[f.key] = now[f.key];
  }
  if (d.after.empty()) return;
  (*b)->record(ctx, "tags", after.id, Json(d));
}

std::optional<msg::Msg> storedMsg(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Error err;
  msg::Msg m = msg::Msg::UnmarshalJSON(text, &err);
  if (err) return std::nullopt;
  return m;
}

// ---- Reading

void to_json(Json& j, const JournalBatch& b) {
  j = Json::object();
  j["id"] = b.id;
  j["created"] = b.created;
  msg::PutText(j, "title", b.title, b.titleMsg);
  j["source"] = b.source;
  if (!b.undone.empty()) j["undone"] = b.undone;
  j["counts"] = Json::object();
  for (const auto& [kind, n] : b.counts) j["counts"][kind] = n;
}

void to_json(Json& j, const JournalEntry& e) {
  j = Json::object();
  j["kind"] = e.kind;
  if (e.trackId != 0) j["trackId"] = e.trackId;
  msg::PutText(j, "description", e.description, e.descriptionMsg);
}

void to_json(Json& j, const JournalDetail& d) {
  to_json(j, d.batch);
  j["entries"] = Json::array();
  for (const JournalEntry& e : d.entries) j["entries"].push_back(Json(e));
}

const Error& ErrJournalNotFound() {
  static const Error e =
      msg::Wrap(msg::NotFound(), "journal.notFound", "modification introuvable dans l'historique");
  return e;
}

Result<std::vector<JournalBatch>> Journal::List(const Ctx&, int64_t limit) {
  if (limit <= 0) limit = 200;
  auto rows = db_.Query(
      "SELECT b.id, b.created, b.title, b.source, COALESCE(b.undone, ''), b.title_msg, e.kind, "
      "COUNT(e.seq) FROM (SELECT * FROM journal_batches ORDER BY id DESC LIMIT ?) b "
      "LEFT JOIN journal_entries e ON e.batch_id = b.id "
      "GROUP BY b.id, e.kind ORDER BY b.id DESC",
      limit);
  if (!rows) return rows.error();
  std::vector<JournalBatch> out;
  for (;;) {
    auto next = rows->Next();
    if (!next) return next.error();
    if (!*next) break;
    int64_t id = rows->Int(0);
    if (out.empty() || out.back().id != id) {
      JournalBatch b;
      b.id = id;
      b.created = rows->Text(1);
      b.title = rows->Text(2);
      b.source = rows->Text(3);
      b.undone = rows->Text(4);
      b.titleMsg = storedMsg(rows->Text(5));
      out.push_back(std::move(b));
    }
    if (!rows->IsNull(6)) out.back().counts[rows->Text(6)] = rows->Int(7);
  }
  return out;
}

Result<std::pair<JournalBatch, std::vector<journalRow>>> Journal::journalRows(const Ctx&,
                                                                              int64_t id) {
  JournalBatch b;
  {
    auto row = db_.QueryRow(
        "SELECT id, created, title, source, COALESCE(undone, ''), title_msg "
        "FROM journal_batches WHERE id = ?",
        id);
    if (!row) {
      if (Is(row.error(), sqlite::NoRows())) return ErrJournalNotFound();
      return row.error();
    }
    b.id = row->Int(0);
    b.created = row->Text(1);
    b.title = row->Text(2);
    b.source = row->Text(3);
    b.undone = row->Text(4);
    b.titleMsg = storedMsg(row->Text(5));
  }
  std::vector<journalRow> entries;
  auto rows = db_.Query(
      "SELECT kind, COALESCE(track_id, 0), data FROM journal_entries WHERE batch_id = ? "
      "ORDER BY seq",
      id);
  if (!rows) return rows.error();
  for (;;) {
    auto next = rows->Next();
    if (!next) return next.error();
    if (!*next) break;
    journalRow r{rows->Text(0), rows->Int(1), rows->Text(2)};
    ++b.counts[r.kind];
    entries.push_back(std::move(r));
  }
  return std::make_pair(std::move(b), std::move(entries));
}

Result<JournalDetail> Journal::JournalDetail(const Ctx& ctx, int64_t id) {
  auto rows = journalRows(ctx, id);
  if (!rows) return rows.error();
  sumbra::JournalDetail d;
  d.batch = std::move(rows->first);
  for (const journalRow& r : rows->second) {
    msg::Msg m = describeEntry(ctx, r.kind, r.trackId, r.data);
    d.entries.push_back(JournalEntry{r.kind, r.trackId, m.French(), m});
  }
  return d;
}

msg::Msg Journal::describeEntry(const Ctx& ctx, std::string_view kind, int64_t track_id,
                                std::string_view payload) {
  if (kind == "file") {
    fileMoveData d;
    (void)readPayload(payload, d);
    return msg::Make("journal.folderImageMoved", "Image du dossier déplacée : %1$@ → %2$@", d.from,
                     d.to);
  }
  if (kind == "move") {
    moveData d;
    (void)readPayload(payload, d);
    if (PathDir(d.from) == PathDir(d.to)) {
      return msg::Make("journal.renamed", "Renommé : %1$@ → %2$@", PathBase(d.from),
                       PathBase(d.to));
    }
    return msg::Make("journal.moved", "Déplacé : %1$@ → %2$@", d.from, d.to);
  }
  if (kind == "tags") {
    tagsData d;
    (void)readPayload(payload, d);
    std::vector<msg::Msg> changes;
    for (const tagField& f : tagFieldTable) {
      auto after = d.after.find(f.key);
      if (after == d.after.end()) continue;
      auto before = d.before.find(f.key);
      changes.push_back(msg::Make("journal.tagChange", "%1$@ : « %2$@ » → « %3$@ »", fieldLabel(f),
                                  before == d.before.end() ? std::string() : before->second,
                                  after->second));
    }
    msg::Msg track;
    if (auto t = libraries_.Track(ctx, track_id); t) {
      track = msg::Raw(t->title);
    } else {
      track = msg::Make("journal.trackNumber", "morceau %lld", track_id);
    }
    return msg::Make("journal.tagsEntry", "%1$@ — %2$@", track, msg::Join(changes));
  }
  if (kind == "trash") {
    trashData d;
    (void)readPayload(payload, d);
    return msg::Make("journal.trashed", "Mis à la corbeille : %@",
                     d.files.empty() ? d.title : d.files.front().from);
  }
  if (kind == "remove") {
    removeData d;
    (void)readPayload(payload, d);
    return msg::Make("journal.removed", "Retiré de la bibliothèque : %@", d.path);
  }
  if (kind == "playlist") {
    playlistData d;
    (void)readPayload(payload, d);
    return msg::Plural("journal.playlistCreated", "Playlist « %1$@ » créée (%2$lld morceau)",
                       "Playlist « %1$@ » créée (%2$lld morceaux)", d.name, d.count);
  }
  if (kind == "radio_add" || kind == "radio_remove") {
    radioData d;
    (void)readPayload(payload, d);
    std::string name;
    if (auto station = ParseJSON(d.station); station && station->is_object()) {
      (void)GetString(*station, "name", name);
    }
    if (kind == "radio_add") {
      return msg::Make("journal.radioAdded", "Radio ajoutée aux favoris : %@", name);
    }
    return msg::Make("journal.radioRemoved", "Radio retirée des favoris : %@", name);
  }
  return msg::Raw(std::string(kind));
}

// ---- Routes

void RegisterJournalRoutes(http::Mux& m, Journal& journal, Organizer& organizer) {
  m.Handle("GET /api/v1/journal", [&journal](http::ResponseWriter& w, http::Request& r) {
    Reply(w, journal.List(r.ctx, queryInt(r, "limit", 0, INT64_MIN, INT64_MAX)));
  });
  m.Handle("GET /api/v1/journal/{id}", [&journal](http::ResponseWriter& w, http::Request& r) {
    auto id = pathID(r);
    if (!id) return replyError(w, id.error());
    Reply(w, journal.JournalDetail(r.ctx, *id));
  });
  m.Handle("POST /api/v1/journal/{id}/undo",
           [&organizer](http::ResponseWriter& w, http::Request& r) {
             auto id = pathID(r);
             if (!id) return replyError(w, id.error());
             auto result = organizer.UndoBatch(r.ctx, *id);
             // A batch that is not there is 404; every other failure of the
             // undo (already undone, the database) is 409.
             if (!result) return writeError(w, errorStatus(result.error(), 409), result.error());
             writeJSON(w, 200, *result);
           });
}

}  // namespace sumbra
