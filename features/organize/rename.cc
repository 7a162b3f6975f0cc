// Moving a track's media file with its companion files and sidecars (and
// the end of a move that a stopped process left), the renaming assistant
// built on it (proposed names, renames), a track's files
// and the clean-up of folders a move emptied.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/msg/error.h"
#include "core/sqlite/sqlite.h"
#include "features/journal/intents.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/library/metadata.h"
#include "features/library/titles.h"
#include "features/organize/move.h"
#include "features/organize/naming.h"
#include "features/organize/placing.h"
#include "features/scan/scan.h"
#include "features/tasks.h"

namespace sumbra {
namespace {

// Entries are lower case and keep the dot, because sidecarFiles compares them with an extension it
// has lower-cased first: "A.SRT" matches ".srt".
constexpr std::array<std::string_view, 4> kSubtitleExts = {".srt", ".vtt", ".ass", ".ssa"};
constexpr std::array<std::string_view, 4> kPictureExts = {".jpg", ".jpeg", ".png", ".webp"};
// Bounds the retries for one companion in moveTrack, when the free name picked for it is taken
// before the rename gets there.
constexpr int kMaxCompanionNameRaces = 100;

bool OneOf(std::string_view ext, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Where the proposals of a folder may go: the lower-cased names of its
// entries and of the proposals made in it so far.
using NameSet = std::unordered_set<std::string>;

Error FileExists(std::string_view target) {
  return msg::New("file.exists", "« %@ » existe déjà", std::string(baseName(target)))
      .As(ErrorCategory::kConflict);
}

// undoMove gives this both from its own check and when moveTrack finds the old name taken later.
Error OldPlaceTaken(std::string_view from) {
  return msg::New("journal.placeTaken", "%@ : un autre fichier occupe l'ancien emplacement",
                  std::string(baseName(from)));
}

// The NUL between the two parts keeps artist "ab" with album "c" apart from artist "a" with album
// "bc". Both are lower-cased, so spellings that differ only in letter case share a key.
std::string DiscKey(std::string_view artist, std::string_view album) {
  std::string key = ToLowerUnicode(artist);
  key += '\0';
  key += ToLowerUnicode(album);
  return key;
}

}  // namespace

// Matches by file name in the media file's own folder. For "Song.mp4" it takes "Song.srt",
// "Song.fr.srt" and "Song-poster.jpg", but not "Song 2.srt". A folder that can't be listed gives
// an empty list, not an error.
std::vector<std::string> sidecarFiles(io::FileSystem& fs, const std::string& media) {
  std::vector<std::string> out;
  std::string dir = PathDir(media);
  std::string_view base = baseName(media);
  std::string stem(PathStem(media));
  auto entries = fs.List(dir);
  if (!entries) return out;
  for (const io::DirEntry& e : *entries) {
    if (e.type == io::FileType::kDir || e.name == base) continue;
    std::string ext = ToLowerASCII(PathExt(e.name));
    bool subtitle = OneOf(ext, kSubtitleExts);
    bool picture = OneOf(ext, kPictureExts);
    if (!subtitle && !picture) continue;
    // The length test comes first so that the index at stem.size() stays inside the name. The stem
    // is compared with its letter case, unlike the extension.
    bool named =
        e.name.size() > stem.size() + 1 && e.name.starts_with(stem) && e.name[stem.size()] == '.';
    bool poster = picture && PathStem(e.name) == stem + "-poster";
    if (named || poster) out.push_back(JoinPath(dir, e.name));
  }
  return out;
}

// Checks come first, then the intent, the media file, its companions and metadata, and last the
// row. A failure up to the media rename returns an error with the row untouched; a companion that
// can't move doesn't stop the rest. A target equal to the present path returns the track as it is.
Result<Track> FileMover::moveTrack(const Ctx& ctx, const std::string& target, bool retitle,
                                   const Track& track) {
  if (track.IsPart()) return ErrPartRefused(track);
  if (target == track.path) return track;
  auto lib = libraries_.Get(ctx, track.libraryId);
  if (!lib) return lib.error();
  if (Status own = notLinkedOutside(files_, lib->path, track.path); !own) return own.error();
  // Refused before any folder is made: the folders would stay, empty.
  if (target.size() >= PATH_MAX) {
    return msg::New("file.pathTooLong", "chemin trop long : %@", PathBase(target))
        .As(ErrorCategory::kInvalid);
  }
  // A name that is taken is refused, unless it is the file itself under
  // another letter case (a file system that ignores case).
  bool same_file = false;
  if (auto there = files_.Lstat(target)) {
    auto here = files_.Lstat(track.path);
    // When the present file can't be looked up, nothing proves that both names are one file, so
    // the target counts as taken.
    if (!here || !here->SameFile(*there)) return FileExists(target);
    same_file = true;
  }
  if (Status st = files_.MakeDirs(PathDir(target), 0755); !st) {
    return msg::New("file.mkdirFailed", "dossier impossible à créer : %@", st.error());
  }
  // Companions are found through the old name, so the list is made while the media file still has
  // it.
  std::vector<std::string> companions = sidecarFiles(files_, track.path);
  std::string old_stem(PathStem(track.path));
  std::string new_stem(PathStem(target));
  std::string new_dir = PathDir(target);
  std::string title = track.title;
  int year = track.year;
  // A video's title and year are read again from the new name. Any other track changes title only
  // if the title was the old file stem; a title that came from elsewhere stays, and so does the
  // year.
  if (retitle) {
    if (track.mediaType == "video") {
      NameTitle t = titleFromFileName(target);
      title = t.title;
      year = t.year;
    } else if (track.title == old_stem) {
      title = new_stem;
    }
  }
  const bool retitled = title != track.title || year != track.year;
  // The intent is on disk before the file moves: a process stopped between
  // the file and its row leaves what finishMove needs to keep the track.
  Json kept = Json::object();
  // Stays an empty object when nothing changes; finishMove takes the presence of "title" as the
  // sign of a retitle.
  if (retitled) kept = Json{{"title", title}, {"year", year}};
  auto hold = intents_.Begin(ctx, "move", track.id, track.path, target, kept);
  if (!hold) return hold.error();
  // RenameNoReplace covers the time since the check above: a file that appeared there meanwhile
  // gives EEXIST instead of being overwritten. A change of letter case needs plain Rename, since
  // the target name already leads to the file itself.
  Status moved =
      same_file ? files_.Rename(track.path, target) : files_.RenameNoReplace(track.path, target);
  if (!moved) {
    intents_.Drop(hold->ID());
    if (moved.error().Errno() == EEXIST) return FileExists(target);
    return msg::New("file.moveFailed", "déplacement impossible : %@", moved.error());
  }
  // From here on the move is carried through: a cancelled request still
  // gets its row, its journal entry and its clean-up.
  Ctx quiet = ctx.WithoutCancel();
  // Pairs of old and new path, kept so that a failed row update can bring the companions back.
  std::vector<std::pair<std::string, std::string>> companions_moved;
  for (const std::string& from : companions) {
    // Only the stem is swapped and the rest is kept: with "Old" becoming "New", "Old.fr.srt" gives
    // "New.fr.srt" and "Old-poster.jpg" gives "New-poster.jpg".
    std::string name = new_stem + std::string(baseName(from).substr(old_stem.size()));
    for (int race = 0; race < kMaxCompanionNameRaces; ++race) {
      std::string to = uniquePath(files_, JoinPath(new_dir, name));
      Status st = files_.RenameNoReplace(from, to);
      if (st) {
        companions_moved.emplace_back(from, to);
        break;
      }
      // EEXIST means the name was taken after uniquePath chose it, so another is tried. Any other
      // error leaves this companion where it is and the move goes on.
      if (st.error().Errno() != EEXIST) break;
    }
  }
  (void)metadata_.moveMeta(track.path, target);
  // The entry holds the title and year from before the move, which undoMove writes back.
  moveData entry{track.path, target};
  if (retitled) {
    entry.retitled = true;
    entry.title = track.title;
    entry.year = track.year;
  }
  // The row, its journal entry and the end of the intent in one
  // transaction.
  Status updated = intents_.End(quiet, hold->ID(), [&](sqlite::Tx& tx) -> Result<intentEntry> {
    auto r = tx.Exec("UPDATE tracks SET path = ?, title = ?, year = ? WHERE id = ?", target, title,
                     year, track.id);
    if (!r) return r.error();
    return intentEntry{"move", track.id, Json(entry)};
  });
  if (!updated) {
    // The row still names the old path: everything goes back there.
    (void)files_.RenameNoReplace(target, track.path);
    (void)metadata_.moveMeta(target, track.path);
    // Last moved goes back first, so each rename undoes the step just before it.
    for (auto it = companions_moved.rbegin(); it != companions_moved.rend(); ++it) {
      (void)files_.RenameNoReplace(it->second, it->first);
    }
    intents_.Drop(hold->ID());
    return updated.error();
  }
  // After a rename within one folder that folder still holds the media file, so only a change of
  // folder can leave an empty one.
  if (PathDir(track.path) != new_dir) {
    removeEmptyDirs(files_, PathDir(track.path), lib->path);
  }
  // Read again so that the caller gets the stored path, title and year, even if the request was
  // cancelled meanwhile.
  return libraries_.Track(quiet, track.id);
}

// The disk decides whether the move took place: the old name must be gone and the new one present.
// Otherwise the intent is dropped and the row keeps its path.
Status FileMover::finishMove(const Ctx& ctx, const intentRow& i) {
  const bool moved = !files_.Lstat(i.from) && files_.Lstat(i.to);
  if (!moved) {
    intents_.Drop(i.id);
    return Ok();
  }
  auto track = libraries_.Track(ctx, i.trackId);
  // A row gone or moved since has nothing to take along.
  if (!track || track->path != i.from) {
    intents_.Drop(i.id);
    return Ok();
  }
  moveData entry{i.from, i.to};
  std::string title = track->title;
  int64_t year = track->year;
  // moveTrack writes title and year together, and only when one of them changed. Without them the
  // row's own values are written back and the entry isn't marked as retitled.
  if (const Json* t = i.data.contains("title") ? &i.data["title"] : nullptr; t && t->is_string()) {
    title = t->get<std::string>();
    if (i.data.contains("year") && i.data["year"].is_number_integer()) year = i.data["year"];
    entry.retitled = true;
    entry.title = track->title;
    entry.year = track->year;
  }
  // A row already at the new path (indexed there by an older version)
  // fails the update and leaves the intent for a later look.
  Status st = intents_.End(ctx, i.id, [&](sqlite::Tx& tx) -> Result<intentEntry> {
    // The path condition keeps a row that moved after the lookup above from being overwritten.
    auto r = tx.Exec("UPDATE tracks SET path = ?, title = ?, year = ? WHERE id = ? AND path = ?",
                     i.to, title, year, i.trackId, i.from);
    if (!r) return r.error();
    return intentEntry{"move", i.trackId, Json(entry)};
  });
  // Here the metadata follows only once the row is stored, so a failed update has nothing to bring
  // back.
  if (!st) return st;
  (void)metadata_.moveMeta(i.from, i.to);
  return Ok();
}

// The name comes without extension and the file keeps its own: a cleaned name "Live" for
// "/m/a.flac" leads to "/m/Live.flac". The folder never changes, and the title may follow the new
// name.
Result<Track> FileMover::renameTrack(const Ctx& ctx, int64_t id, std::string_view name) {
  auto track = libraries_.Track(ctx, id);
  if (!track) return track.error();
  std::string clean = sanitizeFileName(name);
  // The empty test must come first, as front() on an empty string is undefined. A leading dot
  // would make a hidden file.
  if (clean.empty() || clean.front() == '.') {
    return msg::New("rename.invalidName", "nom vide ou invalide").As(ErrorCategory::kInvalid);
  }
  std::string target = JoinPath(PathDir(track->path), clean + std::string(PathExt(track->path)));
  return moveTrack(ctx, target, true, *track);
}

// Each item is a move of its own: a failure is noted under its id and the next item still runs.
// Cancelling is looked at between items and returns what was done so far, not an error.
Result<EditResult> FileMover::RenameTracks(const Ctx& ctx, const std::vector<RenameItem>& items) {
  EditResult out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (ctx.Done()) break;
    TaskProgress(ctx, static_cast<int64_t>(i), static_cast<int64_t>(items.size()));
    auto t = renameTrack(ctx, items[i].id, items[i].name);
    if (!t) {
      out.errors.push_back(editFailure(items[i].id, t.error()));
    } else {
      out.tracks.push_back(std::move(*t));
    }
  }
  return out;
}

// Gives the highest disc number per artist and album, under the keys RenameSuggestions looks up.
// MIN picks one spelling from each group; DiscKey lower-cases it, so which one doesn't matter.
Result<std::map<std::string, int>> FileMover::albumDiscCounts(const Ctx&) {
  auto st = db_.Query(
      "SELECT MIN(sort_artist), MIN(album), MAX(disc_number) FROM tracks "
      "WHERE media_type = 'audio' AND album <> '' "
      "GROUP BY sort_artist COLLATE UNICASE, album COLLATE UNICASE");
  if (!st) return st.error();
  std::map<std::string, int> out;
  for (;;) {
    auto has = st->Next();
    if (!has) return has.error();
    if (!*has) break;
    int& n = out[DiscKey(st->Text(0), st->Text(1))];
    // Two groups may end in the same key; the higher number wins, so 1 and 2 give 2. A new key
    // starts at 0.
    n = std::max(n, static_cast<int>(st->Int(2)));
  }
  return out;
}

namespace {

// The proposal itself when free in the folder; for a video its quality label
// after it; else the first free "name (n)".
std::string uniqueName(const NameSet& taken, const std::string& name, std::string_view ext,
                       const Track& track) {
  // The set holds whole lower-cased names, so the extension counts: "Song.flac" doesn't block
  // "Song" for an mp3.
  auto is_free = [&](const std::string& n) {
    return !taken.contains(ToLowerUnicode(n + std::string(ext)));
  };
  if (is_free(name)) return name;
  if (track.mediaType == "video") {
    // The longer side is used so that upright videos get the same label: 1080x1920 and 1920x1080
    // both give "1080p". With no known size there is no label.
    int side = std::max(track.width, track.height);
    const char* label = side == 0      ? nullptr
                        : side >= 3000 ? "4K"
                        : side >= 1800 ? "1080p"
                        : side >= 1200 ? "720p"
                                       : "SD";
    if (label != nullptr) {
      std::string labelled = name + " - " + label;
      if (is_free(labelled)) return labelled;
    }
  }
  // Counting starts at 2 because the plain name stands for the first. With "Song" and "Song (2)"
  // taken the result is "Song (3)". The set is finite, so the loop ends.
  for (int n = 2;; ++n) {
    std::string numbered = name + " (" + std::to_string(n) + ")";
    if (is_free(numbered)) return numbered;
  }
}

}  // namespace

// Only proposes; no file or row changes. One id that can't be read fails the whole call, while an
// empty list of ids asks for tracks without a filter. With messy set, only tracks that have a
// reason and a different proposed name are returned.
Result<std::vector<RenameSuggestion>> FileMover::RenameSuggestions(const Ctx& ctx,
                                                                   const std::vector<int64_t>& ids,
                                                                   bool messy) {
  std::vector<Track> tracks;
  if (!ids.empty()) {
    for (int64_t id : ids) {
      auto t = libraries_.Track(ctx, id);
      if (!t) return t.error();
      tracks.push_back(std::move(*t));
    }
  } else {
    auto page = libraries_.Tracks(ctx, 100000, 0, TrackFilter{});
    if (!page) return page.error();
    tracks = std::move(page->items);
  }
  auto discs = albumDiscCounts(ctx);
  if (!discs) return discs.error();
  // One set per folder, shared by its tracks, so a folder is listed once and proposals are checked
  // against each other too.
  std::unordered_map<std::string, NameSet> folders;
  std::vector<RenameSuggestion> out;
  for (const Track& t : tracks) {
    // moveTrack would refuse these, so no name is proposed.
    if (t.IsPart()) continue;
    RenameSuggestion s;
    s.id = t.id;
    s.path = t.path;
    s.mediaType = t.mediaType;
    s.current = std::string(PathStem(t.path));
    s.extension = std::string(PathExt(t.path));
    s.reasonsMsg = messyReasons(s.current, t);
    for (const msg::Msg& m : s.reasonsMsg) s.reasons.push_back(m.French());
    int count = 0;
    // An album artist, when there is one, goes before the artist. No match leaves the count at 0.
    if (auto it = discs->find(DiscKey(t.albumArtist.empty() ? t.artist : t.albumArtist, t.album));
        it != discs->end()) {
      count = it->second;
    }
    s.proposed = proposeName(count, t);
    if (s.proposed.empty()) s.proposed = s.current;
    std::string dir = PathDir(t.path);
    // Only the first track of a folder gets fresh as true. If the listing fails the set starts
    // empty, and only the proposals keep apart.
    auto [names, fresh] = folders.try_emplace(dir);
    if (fresh) {
      if (auto entries = files_.List(dir)) {
        for (const io::DirEntry& e : *entries) names->second.insert(ToLowerUnicode(e.name));
      }
    }
    // The file's own name is in the set, so a proposal such as "Song" for "song" would find itself
    // taken and become "Song (2)". Names that differ only in case therefore skip the search.
    if (!EqualFoldUnicode(s.proposed, s.current)) {
      s.proposed = uniqueName(names->second, s.proposed, s.extension, t);
    }
    // Recorded before the messy filter, so a track left out of the result still holds its name.
    // Two mp3 files both proposed as "A - B" become "A - B" and "A - B (2)".
    names->second.insert(ToLowerUnicode(s.proposed + s.extension));
    if (messy && (s.reasons.empty() || s.proposed == s.current)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

Result<sumbra::TrackFiles> FileMover::TrackFiles(const Ctx& ctx, int64_t id) {
  auto t = libraries_.Track(ctx, id);
  if (!t) return t.error();
  // Inside the method the bare name means the method itself, so the type needs its namespace.
  sumbra::TrackFiles out;
  out.media = t->path;
  out.sidecars = sidecarFiles(files_, t->path);
  for (const std::string& suffix : metadata_.metaSuffixes(t->path)) {
    std::string p = metadata_.metaPath(t->path, suffix);
    if (!p.empty()) out.metadata.push_back(std::move(p));
  }
  return out;
}

// ---- Undo

Status FileMover::undoMove(const Ctx& ctx, int64_t track_id, const moveData& d) {
  // The undo applies only while the row is still where the recorded move put it; a track moved
  // since is left alone.
  auto track = libraries_.Track(ctx, track_id);
  if (!track) return msg::Colon(baseName(d.to), track.error());
  if (track->path != d.to) {
    return msg::New("journal.movedSince", "%@ a été déplacé depuis, laissé tel quel",
                    std::string(baseName(d.to)));
  }
  if (auto there = files_.Stat(d.from)) {
    // The old name may be the file itself under another letter case.
    auto here = files_.Stat(d.to);
    if (!here || !here->SameFile(*there)) return OldPlaceTaken(d.from);
  }
  // Passes false so that the title isn't derived from the old file name; the recorded one is
  // restored below.
  auto moved = moveTrack(ctx, d.from, false, *track);
  if (!moved) {
    // The old name can be taken between the check above and the rename; the caller then gets the
    // same message as from that check.
    if (msg::Is(moved.error(), "file.exists")) return OldPlaceTaken(d.from);
    return moved.error();
  }
  // Without a recorded retitle, the row keeps the title and year it has now.
  if (d.retitled) {
    auto up =
        db_.Exec("UPDATE tracks SET title = ?, year = ? WHERE id = ?", d.title, d.year, track_id);
    if (!up) return up.error();
  }
  return Ok();
}

}  // namespace sumbra
