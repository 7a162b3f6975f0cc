// Safe tag editing: a track's file is never rewritten in place. The file is
// copied to a work copy in its own folder, the copy is synced, rewritten by
// the tag module and read back, and only a copy that reads back well replaces
// the file, by one rename in that folder. The track's row is then refreshed
// from the file and each changed field is journaled.
#include <cerrno>
#include <vector>

#include "core/base/filesystem.h"
#include "core/base/safe_write.h"
#include "core/msg/error.h"
#include "core/tags/format.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/organize/journal.h"
#include "features/organize/organize.h"
#include "features/scan/scan.h"
#include "features/tasks.h"

namespace sumbra {
namespace {

constexpr size_t kCopyChunk = 256 * 1024;

// Streams the whole of `source` into `out`.
Status copyContent(io::File& source, const std::function<Status(std::span<const uint8_t>)>& out) {
  std::vector<uint8_t> chunk(kCopyChunk);
  for (int64_t off = 0;;) {
    io::ReadResult rr = source.ReadAt(chunk, off);
    if (rr.n > 0) {
      if (Status st = out(std::span<const uint8_t>(chunk.data(), rr.n)); !st) return st;
      off += static_cast<int64_t>(rr.n);
    }
    if (rr.err) return Is(rr.err, io::Eof()) ? Ok() : rr.err;
    if (rr.n == 0) return Ok();
  }
}

Error workCopyError(const Error& cause) {
  return msg::New("edit.workCopy", "copie de travail impossible : %@", cause);
}

}  // namespace

Status copyFile(io::FileSystem& fs, const std::string& source, const std::string& destination) {
  auto src = fs.Open(source);
  if (!src) return src.error();
  auto info = fs.Stat(source);
  if (!info) {
    (void)(*src)->Close();
    return info.error();
  }
  auto dst = fs.CreateExclusive(destination, info->mode & 0777);
  if (!dst) {
    (void)(*src)->Close();
    return dst.error();
  }
  Status st = copyContent(**src, [&](std::span<const uint8_t> b) { return (*dst)->Write(b); });
  // A copy that stands in for the original must be on disk before anyone
  // relies on it.
  if (st) st = (*dst)->Sync();
  if (Status closed = (*dst)->Close(); st && !closed) st = closed;
  if (Status closed = (*src)->Close(); st && !closed) st = closed;
  if (!st) (void)fs.Remove(destination);
  return st;
}

Status safeRewrite(io::FileSystem& fs, const std::string& path,
                   const std::function<Status(const std::string& work)>& edit) {
  // The safe writer makes the copy (created exclusively with the file's own
  // permission bits, synced and closed), then runs the edit on it and renames
  // it over the file; it removes the copy on every failure. Which stage
  // failed decides the message.
  bool copied = false;
  Status edited = Ok();
  io::SafeWriteOptions opts;
  opts.temp = io::TempName::WorkCopy();
  opts.before_rename = [&](const std::string& work) -> Status {
    copied = true;
    edited = edit(work);
    return edited;
  };
  Status st = io::SafeWrite(fs, path, opts, [&](io::FileWriter& w) -> Status {
    auto src = fs.Open(path);
    if (!src) return src.error();
    Status copy = copyContent(**src, [&](std::span<const uint8_t> b) { return w.Write(b); });
    if (Status closed = (*src)->Close(); copy && !closed) copy = closed;
    return copy;
  });
  if (st) return st;
  if (!copied) return workCopyError(st.error());
  return st;  // the edit's error as it came, or the rename's
}

Result<Track> Organizer::editTrack(const Ctx& request, int64_t id, const tags::TagMap& tag_map,
                                   const std::optional<std::vector<uint8_t>>& artwork) {
  // An edit once started is finished and journaled, whatever happens to the
  // request meanwhile.
  Ctx ctx = request.WithoutCancel();
  auto before = libraries_.Track(ctx, id);
  if (!before) return before.error();
  if (before->mediaType != "audio") {
    return msg::New("edit.videoTags", "l'édition des tags vidéo n'est pas encore possible")
        .As(ErrorCategory::kInvalid);
  }
  if (before->IsCuePart()) return editCueTrack(ctx, *before, tag_map, artwork);

  const std::string& path = before->path;
  const int64_t stored_duration = before->durationMs;
  Status st = safeRewrite(files_, path, [&](const std::string& work) -> Status {
    if (!tag_map.empty()) {
      if (Status w = tags::WriteTags(work, tag_map, false); !w) {
        return msg::New("edit.writeTags", "écriture des tags : %@", w.error());
      }
    }
    if (artwork) {
      if (Status w = tags::WriteImage(work, *artwork); !w) {
        return msg::New("edit.writeArtwork", "écriture de la pochette : %@", w.error());
      }
    }
    auto loaded = tags::Load(work);
    if (!loaded) {
      return msg::New("edit.unreadableAfter", "fichier illisible après écriture : %@",
                      loaded.error());
    }
    if (stored_duration > 0 && loaded->info.props.Length.count() <= 0) {
      return msg::New("edit.damagedAfter", "fichier altéré après écriture (durée nulle)");
    }
    return Ok();
  });
  if (!st) return st.error();

  // From here the new file is in place; a failure leaves the row as it was
  // and journals nothing.
  auto read = readTrack(path, before->format);
  if (!read) return read.error();
  auto info = files_.Stat(path);
  if (!info) return info.error();
  Track after = std::move(*read);
  after.id = before->id;
  after.libraryId = before->libraryId;
  after.size = info->size;
  if (Status stored = scanner_.upsertTrack(ctx, info->mtime.tv_sec, after); !stored) {
    return stored.error();
  }
  auto reread = libraries_.Track(ctx, id);
  if (!reread) return reread.error();
  recordTags(ctx, tag_map, *before, *reread);
  return reread;
}

Result<EditResult> Organizer::EditTracks(const Ctx& ctx, const std::vector<int64_t>& ids,
                                         const TrackChanges& changes) {
  tags::TagMap tag_map = changes.tags();
  if (tag_map.empty() && !changes.artwork)
    return msg::New("edit.nothing", "aucune modification demandée").As(ErrorCategory::kInvalid);
  EditResult out;
  const auto total = static_cast<int64_t>(ids.size());
  for (int64_t i = 0; i < total; ++i) {
    // Stops between tracks only: the answer lists what was done before.
    if (ctx.Done()) break;
    TaskProgress(ctx, i, total);
    int64_t id = ids[static_cast<size_t>(i)];
    auto t = editTrack(ctx, id, tag_map, changes.artwork);
    if (t) {
      out.tracks.push_back(std::move(*t));
    } else {
      out.errors.push_back(editFailure(id, t.error()));
    }
  }
  return out;
}

}  // namespace sumbra
