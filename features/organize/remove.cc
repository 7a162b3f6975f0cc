// Removal of tracks: a file kept on disk and excluded from later scans, or
// moved to the trash with its companion files; the list and restore of
// excluded files; the undo of both, which brings the tracks back under their
// old ids with their playlist places and resume positions.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/timefmt.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/journal/intents.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/organize/move.h"
#include "features/organize/naming.h"
#include "features/organize/placing.h"
#include "features/scan/scan.h"
#include "features/tasks.h"

namespace sumbra {
namespace {

// How many taken names a move into the trash steps over when files keep
// appearing under the names it picks.
constexpr int kMaxNameRaces = 100;

// The path relative to `root`, when it lies below it.
std::optional<std::string> Below(const std::string& path, const std::string& root) {
  std::string r = CleanPath(root);
  std::string p = CleanPath(path);
  if (r == "/") return p.size() > 1 ? std::optional(p.substr(1)) : std::nullopt;
  if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') {
    return std::nullopt;
  }
  return p.substr(r.size() + 1);
}

}  // namespace

Result<RemoveResult> FileMover::RemoveTracks(const Ctx& ctx, const std::vector<int64_t>& ids,
                                             std::string_view files, bool delete_metadata) {
  if (!files.empty() && files != "keep" && files != "trash") {
    return msg::New("remove.badFiles", "valeur inconnue pour files : « %@ »", std::string(files))
        .As(ErrorCategory::kInvalid);
  }
  bool trash = files == "trash";
  RemoveResult out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ctx.Done()) break;
    TaskProgress(ctx, static_cast<int64_t>(i), static_cast<int64_t>(ids.size()));
    // The sidecars of a trashed track go to the trash with it (removeTrack),
    // so the trash asks for no deletion of its own.
    if (Status st = removeTrack(ctx, ids[i], trash, delete_metadata); !st) {
      out.errors.push_back(editFailure(ids[i], st.error()));
    } else {
      out.removed.push_back(ids[i]);
    }
  }
  return out;
}

Status FileMover::removeTrack(const Ctx& ctx, int64_t id, bool trash, bool delete_metadata) {
  // Once a file has moved, the rest follows: a cancellation never leaves a
  // trashed file without its row deleted and its journal entry.
  Ctx quiet = ctx.WithoutCancel();
  auto track = libraries_.Track(quiet, id);
  if (!track) return track.error();
  bool exists = false;
  if (!track->IsPart()) {
    auto info = files_.Stat(track->path);
    exists = info && !info->IsDir();
  }
  if (trash && exists) return trashTrack(quiet, *track);
  if (delete_metadata || trash) metadata_.removeAllMeta(track->path);
  // No file moves: the row and its entry go in one transaction.
  const bool excluded = !trash && exists;
  return intents_.End(quiet, 0,
                      [&](sqlite::Tx& tx) { return dropRow(tx, *track, excluded, {}, false); });
}

Result<intentEntry> FileMover::dropRow(sqlite::Tx& tx, const Track& track, bool excluded,
                                       const std::vector<trashedFile>& trashed, bool metadata) {
  // Where the track stands in playlists, and its resume positions: the
  // row's deletion takes them, its undo gives them back.
  auto places = sqlite::Collect<trackPlace>(
      tx.Query("SELECT p.playlist_id, (SELECT COUNT(*) FROM playlist_tracks q "
               "WHERE q.playlist_id = p.playlist_id AND q.position < p.position) "
               "FROM playlist_tracks p WHERE p.track_id = ? ORDER BY p.playlist_id, p.position",
               track.id),
      [](const sqlite::Stmt& row) {
        return trackPlace{row.Int(0), row.Int(1)};
      });
  if (!places) return places.error();
  auto resume = sqlite::Collect<trackResume>(
      tx.Query("SELECT user_id, position_ms, updated FROM track_positions WHERE track_id = ? "
               "ORDER BY user_id",
               track.id),
      [](const sqlite::Stmt& row) {
        return trackResume{row.Int(0), row.Int(1), row.Text(2)};
      });
  if (!resume) return resume.error();
  if (excluded) {
    auto ins = tx.Exec(
        "INSERT INTO excluded (path, library_id, title, removed) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(path) DO NOTHING",
        track.path, track.libraryId, track.title, NowText());
    if (!ins) return ins.error();
  }
  if (auto del = tx.Exec("DELETE FROM tracks WHERE id = ?", track.id); !del) return del.error();
  if (excluded) {
    return intentEntry{
        "remove", track.id,
        Json(removeData{track.path, track.libraryId, track.title, *places, *resume})};
  }
  if (!trashed.empty()) {
    return intentEntry{
        "trash", track.id,
        Json(trashData{trashed, track.libraryId, track.title, metadata, *places, *resume})};
  }
  return intentEntry{};
}

namespace {

// What a trash intent keeps: the companions listed before the media file
// moved, the files in the trash so far (media first) and whether the
// sidecars followed.
Json trashKept(const std::vector<std::string>& companions, const std::vector<trashedFile>& files,
               bool metadata) {
  Json moved = Json::array();
  for (const trashedFile& f : files) moved.push_back(Json{{"from", f.from}, {"to", f.to}});
  return Json{{"companions", companions}, {"files", std::move(moved)}, {"metadata", metadata}};
}

}  // namespace

Status FileMover::trashTrack(const Ctx& ctx, const Track& track) {
  if (track.IsPart()) return ErrPartRefused(track);
  auto lib = libraries_.Get(ctx, track.libraryId);
  if (!lib) return lib.error();
  // The companions are listed before the media file leaves their folder.
  std::vector<std::string> companions = sidecarFiles(files_, track.path);
  auto place = trashPlace(track.path, lib->path);
  if (!place) return place.error();
  // The intent is on disk before the file moves, under each name tried.
  auto hold =
      intents_.Begin(ctx, "trash", track.id, track.path, *place, trashKept(companions, {}, false));
  if (!hold) return hold.error();
  auto to = trashFile(track.path, *place, [&](const std::string& free) {
    return intents_.Update(hold->ID(), free, trashKept(companions, {}, false));
  });
  if (!to) {
    intents_.Drop(hold->ID());
    return to.error();
  }
  return endTrash(ctx, hold->ID(), track, lib->path, companions, {{track.path, *to}}, false);
}

Status FileMover::endTrash(const Ctx& ctx, int64_t intent, const Track& track,
                           const std::string& root, const std::vector<std::string>& companions,
                           std::vector<trashedFile> files, bool metadata) {
  const std::string media_to = files.front().to;
  for (const std::string& file : companions) {
    bool done = std::any_of(files.begin(), files.end(),
                            [&](const trashedFile& f) { return f.from == file; });
    if (done || !files_.Lstat(file)) continue;
    auto place = trashPlace(file, root);
    if (!place) continue;
    // Each name is kept before the file goes there, as the media file's.
    auto moved = trashFile(file, *place, [&](const std::string& to) {
      std::vector<trashedFile> going = files;
      going.push_back({file, to});
      return intents_.Update(intent, media_to, trashKept(companions, going, metadata));
    });
    if (moved) files.push_back({file, *moved});
  }
  // The sidecars go with the file, so that its undo brings them back.
  if (!metadata && !metadata_.metaSuffixes(track.path).empty()) {
    metadata = true;
    (void)intents_.Update(intent, media_to, trashKept(companions, files, metadata));
    (void)metadata_.moveMeta(track.path, media_to);
  }
  return intents_.End(ctx, intent,
                      [&](sqlite::Tx& tx) { return dropRow(tx, track, false, files, metadata); });
}

Status FileMover::finishTrash(const Ctx& ctx, const intentRow& i) {
  const bool moved = !files_.Lstat(i.from) && files_.Lstat(i.to);
  auto track = libraries_.Track(ctx, i.trackId);
  // A row gone or moved since has nothing to take out.
  if (!moved || !track || track->path != i.from) {
    intents_.Drop(i.id);
    return Ok();
  }
  auto lib = libraries_.Get(ctx, track->libraryId);
  if (!lib) return lib.error();
  std::vector<std::string> companions;
  std::vector<trashedFile> files{{i.from, i.to}};
  bool metadata = false;
  if (auto c = i.data.find("companions"); c != i.data.end() && c->is_array()) {
    for (const Json& p : *c) {
      if (p.is_string()) companions.push_back(p.get<std::string>());
    }
  }
  if (auto f = i.data.find("files"); f != i.data.end() && f->is_array()) {
    for (const Json& e : *f) {
      if (!e.is_object() || !e.value("from", Json()).is_string() ||
          !e.value("to", Json()).is_string()) {
        continue;
      }
      trashedFile t{e["from"].get<std::string>(), e["to"].get<std::string>()};
      // A companion counts once it is in the trash and gone from its place.
      if (t.from != i.from && !files_.Lstat(t.from) && files_.Lstat(t.to)) {
        files.push_back(std::move(t));
      }
    }
  }
  if (auto m = i.data.find("metadata"); m != i.data.end() && m->is_boolean()) metadata = *m;
  if (metadata) (void)metadata_.moveMeta(i.from, i.to);
  return endTrash(ctx, i.id, *track, lib->path, companions, std::move(files), metadata);
}

Result<std::string> FileMover::trashPlace(const std::string& path, const std::string& root) {
  for (std::string dir = PathDir(path);;) {
    if (files_.IsDir(JoinPath(dir, "#recycle"))) {
      if (auto rel = Below(path, dir)) return JoinPath(JoinPath(dir, "#recycle"), *rel);
      break;
    }
    std::string parent = PathDir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  auto rel = Below(path, root);
  if (!rel || rel->starts_with("../")) {
    return msg::New("remove.outside", "fichier hors de sa bibliothèque")
        .As(ErrorCategory::kInvalid);
  }
  return JoinPath(JoinPath(metadata_.metaDir(CleanPath(root)), "Corbeille"), *rel);
}

Result<std::string> FileMover::trashFile(const std::string& path, const std::string& place,
                                         const std::function<Status(const std::string&)>& before) {
  // A name taken between the look and the move is never replaced: the move
  // refuses it and the next free name is taken.
  for (int race = 0;; ++race) {
    std::string free = uniquePath(files_, place);
    if (Status st = files_.MakeDirs(PathDir(free), 0755); !st) {
      return msg::New("remove.trashUnreachable", "corbeille inaccessible : %@", st.error());
    }
    if (before) {
      if (Status st = before(free); !st) return st.error();
    }
    Status st = files_.RenameNoReplace(path, free);
    if (st) return free;
    if (st.error().Errno() != EEXIST || race >= kMaxNameRaces) {
      return msg::New("remove.trashFailed", "mise à la corbeille impossible : %@", st.error());
    }
  }
}

Result<std::vector<ExcludedFile>> FileMover::ExcludedFiles(const Ctx&) {
  return sqlite::Collect<ExcludedFile>(
      db_.Query(
          "SELECT path, library_id, title, removed FROM excluded ORDER BY removed DESC, path"),
      [](const sqlite::Stmt& row) {
        return ExcludedFile{row.Text(0), row.Int(1), row.Text(2), row.Text(3)};
      });
}

Result<int> FileMover::RestoreExcluded(const Ctx& ctx, const std::vector<std::string>& paths) {
  std::set<int64_t> libraries = unexclude(db_, paths);
  for (int64_t lib : libraries) {
    if (auto scanned = scanner_.Scan(ctx, lib); !scanned) return scanned.error();
  }
  return static_cast<int>(libraries.size());
}

// ---- Undo

// The tracks that come back to the library, in the order of the walk.
struct FileMover::comebacks {
  explicit comebacks(FileMover& m) : mover(m) {}
  void Finish(undoWalk& walk) { mover.bringBack(walk, *this); }

  struct comeback {
    bool removed = false;  // a "remove" entry, counted once its row is back
    int64_t id = 0;
    int64_t libraryId = 0;
    std::string path;
    std::string title;
    std::vector<trackPlace> places;
    std::vector<trackResume> resume;
  };
  FileMover& mover;
  std::vector<comeback> back;
  std::vector<std::string> restore;  // the paths of "remove" entries
  std::set<int64_t> rescan;          // the libraries of "trash" entries
};

Result<undoCount> FileMover::undoTrash(undoWalk& walk, int64_t track_id, trashData& d) {
  if (d.files.empty()) return ErrUnreadableEntry();
  if (Status st = untrash(d.files); !st) return st.error();
  const trashedFile& media = d.files.front();
  if (d.metadata) (void)metadata_.moveMeta(media.to, media.from);
  reserveTrack(walk, track_id, d.libraryId, media.from, d.title);
  comebacks& c = walk.Keep<comebacks>(*this);
  c.rescan.insert(d.libraryId);
  c.back.push_back({false, track_id, d.libraryId, media.from, d.title, std::move(d.places),
                    std::move(d.resume)});
  return undoCount::kNow;
}

Result<undoCount> FileMover::undoRemove(undoWalk& walk, int64_t track_id, removeData& d) {
  comebacks& c = walk.Keep<comebacks>(*this);
  c.restore.push_back(d.path);
  c.back.push_back(
      {true, track_id, d.libraryId, d.path, d.title, std::move(d.places), std::move(d.resume)});
  // Counted once its track is back (bringBack).
  return undoCount::kAfterWalk;
}

void FileMover::bringBack(undoWalk& walk, comebacks& c) {
  const Ctx& ctx = walk.Request();
  // The removed files come back under their old ids: their rows are put in
  // place before the scan that reads them again.
  std::set<int64_t> scanned;
  if (!c.restore.empty()) {
    for (const comebacks::comeback& b : c.back) {
      if (b.removed && files_.Stat(b.path)) reserveTrack(walk, b.id, b.libraryId, b.path, b.title);
    }
    std::set<int64_t> libraries = unexclude(db_, c.restore);
    for (const comebacks::comeback& b : c.back) {
      if (b.removed) libraries.insert(b.libraryId);
    }
    for (int64_t lib : libraries) {
      scanned.insert(lib);
      if (auto r = scanner_.Scan(ctx, lib); !r) {
        walk.Fail(
            msg::New("journal.restoreRemoved", "retour des morceaux retirés : %@", r.error()));
        break;
      }
    }
  }
  for (int64_t lib : c.rescan) {
    if (scanned.contains(lib)) continue;
    if (auto r = scanner_.Scan(ctx, lib); !r) {
      walk.Fail(msg::New("journal.restoreTrashed", "retour des fichiers de la corbeille : %@",
                         r.error()));
    }
  }
  for (const comebacks::comeback& b : c.back) {
    bool indexed = static_cast<bool>(db_.QueryRow("SELECT 1 FROM tracks WHERE path = ?", b.path));
    if (indexed) restorePlaces(b.path, b.places, b.resume);
    if (!b.removed) continue;
    if (indexed) {
      walk.CountUndone();
    } else {
      walk.Fail(msg::New("journal.notBack", "%@ n'est pas revenu dans la bibliothèque",
                         std::string(PathBase(b.path))));
    }
  }
}

Status FileMover::untrash(const std::vector<trashedFile>& files) {
  for (size_t i = 0; i < files.size(); ++i) {
    const trashedFile& f = files[i];
    bool media = i == 0;
    if (!files_.Lstat(f.to)) {
      if (!media) continue;
      return msg::New("journal.notInTrash", "%@ n'est plus dans la corbeille",
                      std::string(baseName(f.from)));
    }
    if (files_.Lstat(f.from)) {
      if (!media) continue;
      return msg::New("journal.placeTaken", "%@ : un autre fichier occupe l'ancien emplacement",
                      std::string(baseName(f.from)));
    }
    if (Status st = files_.MakeDirs(PathDir(f.from), 0755); !st) return st;
    if (Status st = files_.RenameNoReplace(f.to, f.from); !st) {
      if (st.error().Errno() == EEXIST) {
        if (!media) continue;
        return msg::New("journal.placeTaken", "%@ : un autre fichier occupe l'ancien emplacement",
                        std::string(baseName(f.from)));
      }
      return msg::Colon(baseName(f.from), st.error());
    }
  }
  return Ok();
}

void FileMover::reserveTrack(undoWalk& walk, int64_t id, int64_t library_id,
                             const std::string& path, const std::string& title) {
  sqlite::DB& db = db_;
  // A row of the path already (scanned again meanwhile) keeps its id.
  if (auto row = db.QueryRow("SELECT 1 FROM tracks WHERE path = ?", path); row) return;
  if (id > 0) {
    if (auto taken = db.QueryRow("SELECT 1 FROM tracks WHERE id = ?", id); !taken) {
      // A placeholder the scan fills from the file: a size no file has makes
      // it read the file again, and the row keeps its id.
      if (db.Exec("INSERT INTO tracks (id, library_id, path, size, mtime, format, title) "
                  "VALUES (?, ?, ?, -1, 0, '', ?)",
                  id, library_id, path, title)) {
        return;
      }
    }
  }
  walk.Fail(msg::Make("journal.newID", "%@ revient sous un nouvel identifiant",
                      std::string(baseName(path))));
}

void FileMover::restorePlaces(const std::string& path, const std::vector<trackPlace>& places,
                              const std::vector<trackResume>& resume) {
  if (places.empty() && resume.empty()) return;
  auto tx = db_.BeginImmediate();
  if (!tx) return;
  auto row = tx->QueryRow("SELECT id FROM tracks WHERE path = ?", path);
  if (!row) return;
  int64_t id = row->Int(0);
  row = sqlite::Stmt();
  for (const trackPlace& p : places) {
    // A playlist deleted since is passed over; a place past the end appends.
    auto ids = sqlite::Collect<int64_t>(
        tx->Query("SELECT track_id FROM playlist_tracks WHERE playlist_id = ? ORDER BY position",
                  p.playlist),
        [](const sqlite::Stmt& r) { return r.Int(0); });
    if (!ids) return;
    if (auto exists = tx->QueryRow("SELECT 1 FROM playlists WHERE id = ?", p.playlist); !exists) {
      continue;
    }
    size_t at = std::min(static_cast<size_t>(std::max<int64_t>(p.index, 0)), ids->size());
    ids->insert(ids->begin() + static_cast<std::ptrdiff_t>(at), id);
    if (!tx->Exec("DELETE FROM playlist_tracks WHERE playlist_id = ?", p.playlist)) return;
    for (size_t i = 0; i < ids->size(); ++i) {
      if (!tx->Exec(
              "INSERT INTO playlist_tracks (playlist_id, position, track_id) VALUES (?, ?, ?)",
              p.playlist, static_cast<int64_t>(i), (*ids)[i])) {
        return;
      }
    }
    if (!tx->Exec("UPDATE playlists SET updated = ? WHERE id = ?", NowText(), p.playlist)) return;
  }
  for (const trackResume& r : resume) {
    if (!tx->Exec("INSERT INTO track_positions (user_id, track_id, position_ms, updated) "
                  "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
                  r.user, id, r.positionMs, r.updated)) {
      return;
    }
  }
  (void)tx->Commit();
}

}  // namespace sumbra
