// The undo of a journal batch: its entries are walked newest first and each
// is reversed as far as the world still looks the way the entry left it.
#include <algorithm>
#include <set>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/timefmt.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/library/playlists.h"
#include "features/organize/journal.h"
#include "features/organize/organize.h"
#include "features/organize/pathfromtags.h"
#include "features/radio/radio.h"
#include "features/scan/scan.h"

namespace sumbra {

void to_json(Json& j, const UndoResult& r) {
  j = Json::object();
  j["undone"] = r.undone;
  msg::PutTexts(j, "errors", r.errors, r.errorsMsg);
}

const Error& ErrAlreadyUndone() {
  static const Error e = msg::New("journal.alreadyUndone", "cette modification a déjà été annulée")
                             .As(ErrorCategory::kConflict);
  return e;
}

void removeEmptyDirs(io::FileSystem& fs, const std::string& folder, const std::string& root) {
  const std::string top = CleanPath(root);
  // The root "/" is followed by no separator of its own.
  const std::string prefix = top == "/" ? top : top + "/";
  for (std::string dir = CleanPath(folder); dir != top && dir.starts_with(prefix);
       dir = PathDir(dir)) {
    auto entries = fs.List(dir, {.follow = false});
    if (!entries) return;
    bool ds_store = false;
    for (const io::DirEntry& e : *entries) {
      if (e.name != ".DS_Store") return;
      ds_store = true;
    }
    if (ds_store) (void)fs.Remove(JoinPath(dir, ".DS_Store"));
    if (!fs.RemoveDir(dir)) return;
  }
}

Status Organizer::undoTags(const Ctx& ctx, int64_t track_id, std::string_view payload) {
  tagsData d;
  if (!readPayload(payload, d)) {
    return Error::Plain("entrée de l'historique illisible");
  }
  auto track = libraries_.Track(ctx, track_id);
  if (!track)
    return msg::New("journal.trackError", "morceau %1$lld : %2$@", track_id, track.error());
  fieldTable now = trackFields(*track);
  fieldTable restore;
  std::vector<msg::Msg> changed;
  for (const auto& [key, after] : d.after) {
    if (now[key] == after) {
      auto before = d.before.find(key);
      restore[key] = before == d.before.end() ? std::string() : before->second;
      continue;
    }
    auto row = std::find_if(tagFieldTable.begin(), tagFieldTable.end(),
                            [&](const tagField& f) { return key == f.key; });
    changed.push_back(row == tagFieldTable.end() ? msg::Raw(key) : fieldLabel(*row));
  }
  if (!restore.empty()) {
    auto edited = editTrack(ctx, track_id, changesFromFields(restore).tags(), std::nullopt);
    if (!edited) return msg::Colon(track->title, edited.error());
  }
  if (changed.empty()) return Ok();
  std::sort(changed.begin(), changed.end(),
            [](const msg::Msg& a, const msg::Msg& b) { return a.French() < b.French(); });
  return msg::New("journal.changedSince", "%1$@ : %2$@ modifié depuis, laissé tel quel",
                  track->title, msg::Join(changed));
}

Result<UndoResult> Organizer::UndoBatch(const Ctx& ctx, int64_t id) {
  // Two undos of one batch must not both walk it: the second waits here and
  // then finds the batch undone.
  std::lock_guard lock(undo_mu_);
  auto rows = journal_.journalRows(ctx, id);
  if (!rows) return rows.error();
  if (!rows->first.undone.empty()) return ErrAlreadyUndone();
  // Nothing the undo changes is journaled.
  Ctx quiet = withoutBatch(ctx);
  UndoResult out;
  auto fail = [&out](const Error& err) {
    msg::Msg m = msg::Of(err);
    out.errors.push_back(m.French());
    out.errorsMsg.push_back(std::move(m));
  };
  // The tracks that come back to the library, in the order of the walk.
  struct comeback {
    bool removed = false;  // a "remove" entry, counted once its row is back
    int64_t id = 0;
    int64_t libraryId = 0;
    std::string path;
    std::string title;
    std::vector<trackPlace> places;
    std::vector<trackResume> resume;
  };
  std::vector<comeback> back;
  std::vector<std::string> restore;
  std::set<int64_t> rescan;
  const std::vector<journalRow>& entries = rows->second;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    Status st;
    if (it->kind == "tags") {
      st = undoTags(quiet, it->trackId, it->data);
    } else if (it->kind == "file") {
      st = undoFileMove(files_, it->data);
    } else if (it->kind == "move") {
      st = undoMove(quiet, it->trackId, it->data);
    } else if (it->kind == "trash") {
      trashData d;
      if (!readPayload(it->data, d) || d.files.empty()) {
        st = Error::Plain("entrée de l'historique illisible");
      } else {
        st = untrash(d.files);
        if (st) {
          const trashedFile& media = d.files.front();
          if (d.metadata) (void)metadata_.moveMeta(media.to, media.from);
          reserveTrack(it->trackId, d.libraryId, media.from, d.title, out);
          rescan.insert(d.libraryId);
          back.push_back({false, it->trackId, d.libraryId, media.from, d.title, std::move(d.places),
                          std::move(d.resume)});
        }
      }
    } else if (it->kind == "remove") {
      removeData d;
      if (!readPayload(it->data, d)) {
        st = Error::Plain("entrée de l'historique illisible");
      } else {
        restore.push_back(d.path);
        back.push_back({true, it->trackId, d.libraryId, d.path, d.title, std::move(d.places),
                        std::move(d.resume)});
        // Counted once its track is back (below).
        continue;
      }
    } else if (it->kind == "playlist") {
      playlistData d;
      if (!readPayload(it->data, d)) {
        st = Error::Plain("entrée de l'historique illisible");
      } else {
        // A playlist deleted by hand since is as good as undone.
        st = playlists_.DeletePlaylist(quiet, d.id);
        if (!st && Is(st.error(), msg::NotFound())) st = Ok();
      }
    } else if (it->kind == "radio_add") {
      radioData d;
      if (!readPayload(it->data, d)) {
        st = Error::Plain("entrée de l'historique illisible");
      } else {
        int64_t station = 0;
        if (auto j = ParseJSON(d.station); j && j->is_object()) (void)GetInt(*j, "id", station);
        st = radio_.RemoveFavoriteStation(quiet, d.user, station);
        if (!st && Is(st.error(), msg::NotFound())) st = Ok();
      }
    } else if (it->kind == "radio_remove") {
      radioData d;
      if (!readPayload(it->data, d)) {
        st = Error::Plain("entrée de l'historique illisible");
      } else {
        // The station comes back as a new favourite, at the end of the list.
        Json station = ParseJSON(d.station).value_or(Json::object());
        if (station.is_object()) station["id"] = 0;
        st = radio_.AddFavoriteStation(quiet, d.user, DumpJSON(station));
      }
    }
    // Any other kind has nothing to reverse and counts as undone.
    if (st) {
      ++out.undone;
    } else {
      fail(st.error());
    }
  }
  // The removed files come back under their old ids: their rows are put in
  // place before the scan that reads them again.
  std::set<int64_t> scanned;
  if (!restore.empty()) {
    for (const comeback& c : back) {
      if (c.removed && files_.Stat(c.path)) reserveTrack(c.id, c.libraryId, c.path, c.title, out);
    }
    std::set<int64_t> libraries = unexclude(restore);
    for (const comeback& c : back) {
      if (c.removed) libraries.insert(c.libraryId);
    }
    for (int64_t lib : libraries) {
      scanned.insert(lib);
      if (auto r = scanner_.Scan(ctx, lib); !r) {
        fail(msg::New("journal.restoreRemoved", "retour des morceaux retirés : %@", r.error()));
        break;
      }
    }
  }
  for (int64_t lib : rescan) {
    if (scanned.contains(lib)) continue;
    if (auto r = scanner_.Scan(ctx, lib); !r) {
      fail(msg::New("journal.restoreTrashed", "retour des fichiers de la corbeille : %@",
                    r.error()));
    }
  }
  for (const comeback& c : back) {
    bool indexed = static_cast<bool>(
        journal_.Database().QueryRow("SELECT 1 FROM tracks WHERE path = ?", c.path));
    if (indexed) restorePlaces(c.path, c.places, c.resume);
    if (!c.removed) continue;
    if (indexed) {
      ++out.undone;
    } else {
      fail(msg::New("journal.notBack", "%@ n'est pas revenu dans la bibliothèque",
                    std::string(PathBase(c.path))));
    }
  }
  // The mark is the request's own work: a request cancelled by now leaves
  // the batch not undone.
  if (ctx.Done()) return ctx.Err();
  auto marked = journal_.Database().Exec(
      "UPDATE journal_batches SET undone = ? WHERE id = ? AND undone IS NULL", NowText(), id);
  if (!marked) return marked.error();
  if (marked->changes == 0) return ErrAlreadyUndone();
  return out;
}

}  // namespace sumbra
