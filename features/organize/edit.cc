// Safe tag editing: a track's file is never rewritten in place. The file is
// copied to a work copy in its own folder, the copy is synced, rewritten by
// the tag module and read back, and only a copy that reads back well replaces
// the file, by one rename in that folder. The track's row is then refreshed
// from what the copy read back as (from the file itself when the copy was a
// link's target, or after a stop) and each changed field is journaled as a
// "tags" entry, which the editor describes and undoes.
#include "features/organize/edit.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

// After <cstdio>: the header uses FILE without including it.
#include <jpeglib.h>

#include "core/base/filesystem.h"
#include "core/base/json.h"
#include "core/base/safe_write.h"
#include "core/msg/error.h"
#include "core/tags/format.h"
#include "features/journal/intents.h"
#include "features/journal/journal.h"
#include "features/library/library.h"
#include "features/library/tagfields.h"
#include "features/model.h"
#include "features/scan/scan.h"
#include "features/tasks.h"

namespace sumbra {
namespace {

constexpr size_t kWorkCopyChunk = 256 * 1024;

// Streams the whole of `source` into `out`.
Status copyContent(io::ReadableFile& source,
                   const std::function<Status(std::span<const uint8_t>)>& out) {
  std::vector<uint8_t> chunk(kWorkCopyChunk);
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

// ---- Pictures: the decoders of the image libraries say whether the bytes
// are the picture their signature claims. Only the decoders' verdict counts;
// nothing is kept of the pixels.

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Decodes the whole of a JPEG at an eighth of its size (every coefficient
// is still read) and answers whether the library met no error.
bool DecodesAsJpeg(std::span<const uint8_t> bytes) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  err.mgr.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&info);
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.scale_num = 1;
  info.scale_denom = 8;
  jpeg_start_decompress(&info);
  JSAMPARRAY row = (*info.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
      info.output_width * static_cast<JDIMENSION>(info.output_components), 1);
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
  // A file cut short decodes with made-up rows and a warning.
  const bool whole = err.mgr.num_warnings == 0;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return whole;
}

struct PngSource {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

// Reads a PNG row by row to its end: no buffer of the whole image, whatever
// size its header claims.
bool DecodesAsPng(std::span<const uint8_t> bytes) {
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
      [](png_structp, png_const_charp) {});
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  PngSource src{bytes};
  png_bytep volatile row = nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, [](png_structp p, png_bytep out, size_t n) {
    auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
    if (s->bytes.size() - s->at < n) png_error(p, "truncated");
    std::memcpy(out, s->bytes.data() + s->at, n);
    s->at += n;
  });
  png_read_info(png, info);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  const png_uint_32 height = png_get_image_height(png, info);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  }
  png_read_end(png, nullptr);
  png_free(png, row);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Error workCopyError(const Error& cause) {
  return msg::New("edit.workCopy", "copie de travail impossible : %@", cause);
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

Status checkArtwork(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Ok();
  // The type that the tag writers will give the picture.
  const std::string mime = tags::ImageMIME(bytes);
  bool ok = true;
  std::string kind;
  if (mime == "image/jpeg") {
    kind = "JPEG";
    ok = DecodesAsJpeg(bytes);
  } else if (mime == "image/png") {
    kind = "PNG";
    ok = DecodesAsPng(bytes);
  }
  if (ok) return Ok();
  return msg::New("edit.badArtwork", "la pochette n'est pas une image %@ lisible", kind)
      .As(ErrorCategory::kInvalid);
}

// ---- The journal kind "tags"

void to_json(Json& j, const tagsData& d) { j = Json{{"before", d.before}, {"after", d.after}}; }

bool readPayload(std::string_view text, tagsData& out) {
  Json j;
  if (!payloadObject(text, j)) return false;
  JSONFields f(j);
  return readTexts(f.Find("before"), out.before) && readTexts(f.Find("after"), out.after);
}

namespace {

// The keys of the fields a tag map writes.
std::vector<std::string> writtenKeys(const tags::TagMap& written) {
  std::vector<std::string> out;
  for (const tagField& f : tagFieldTable) {
    if (written.contains(f.tag)) out.push_back(f.key);
  }
  return out;
}

// The written fields whose values changed.
tagsData tagsChange(const std::vector<std::string>& written, fieldTable was, fieldTable now) {
  tagsData d;
  for (const std::string& key : written) {
    if (was[key] == now[key]) continue;
    d.before[key] = was[key];
    d.after[key] = now[key];
  }
  return d;
}

}  // namespace

void recordTags(const Ctx& ctx, const tags::TagMap& written, const Track& before,
                const Track& after) {
  const auto* b = ctx.Value(batchKey);
  if (b == nullptr || !*b) return;
  tagsData d = tagsChange(writtenKeys(written), trackFields(before), trackFields(after));
  if (d.after.empty()) return;
  (*b)->record(ctx, "tags", after.id, Json(d));
}

TagEditor::TagEditor(io::FileSystem& files, Libraries& libraries, Scanner& scanner,
                     Journal& journal, Intents& intents)
    : files_(files), libraries_(libraries), scanner_(scanner), intents_(intents) {
  intents.Register(intentKind{
      "tags", [this](const Ctx& ctx, const intentRow& i) { return finishEdit(ctx, i); }});
  journal.Register(entryKind<tagsData>{
      "tags",
      readPayload,
      [this](const Ctx& ctx, int64_t track_id, const tagsData& d) {
        return describeTags(ctx, track_id, d);
      },
      [this](undoWalk& walk, int64_t track_id, tagsData& d) -> Result<undoCount> {
        if (Status st = undoTags(walk.Quiet(), track_id, d); !st) return st.error();
        return undoCount::kNow;
      },
  });
}

msg::Msg TagEditor::describeTags(const Ctx& ctx, int64_t track_id, const tagsData& d) {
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

Status TagEditor::undoTags(const Ctx& ctx, int64_t track_id, const tagsData& d) {
  auto track = libraries_.Track(ctx, track_id);
  if (!track)
    return msg::New("journal.trackError", "morceau %1$lld : %2$@", track_id, track.error());
  // What the file holds now, not what the row says: another program may
  // have changed a tag, or put another recording there, since the last scan.
  // A file that cannot be read is compared by its row; its rewrite then
  // says why it fails.
  fieldTable now = trackFields(*track);
  if (!track->IsPart()) {
    if (auto current = readTrack(track->path, track->format)) now = trackFields(*current);
  }
  fieldTable restore;
  std::vector<msg::Msg> changed;
  for (const auto& [key, after] : d.after) {
    if (now[key] == after) {
      auto before = d.before.find(key);
      restore[key] = before == d.before.end() ? std::string() : before->second;
      continue;
    }
    const tagField* row = fieldByKey(key);
    changed.push_back(row == nullptr ? msg::Raw(key) : fieldLabel(*row));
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

// ---- Editing

namespace {

// Edits go in groups: the intents of a group are committed together before
// its copies replace their files, and its rows and journal entries together
// after, so that a bulk edit costs two commits a group rather than three a
// track. A group's work copies are on disk at once (a stop leaves them
// beside their files until the scan removes them): a group holds at most so
// many tracks and so many bytes.
constexpr size_t kGroupTracks = 64;
constexpr int64_t kGroupBytes = int64_t{256} << 20;

// Streams the whole of the file at `path` into `out`.
Status copyInto(io::FileSystem& fs, const std::string& path, io::FileWriter& out) {
  auto src = fs.Open(path);
  if (!src) return src.error();
  Status copy = copyContent(**src, [&](std::span<const uint8_t> b) { return out.Write(b); });
  if (Status closed = (*src)->Close(); copy && !closed) copy = closed;
  return copy;
}

// The work copy of `path` with its new tags or picture (and the permission
// bits `mode`; unset: the file's, looked at now), synced and closed,
// not renamed: the tag module writes the file's new content straight into
// it, so that the file is read and written once. A picture beside new tags
// is written into the copy afterwards. What the tag module refuses before
// writing anything is its own error; a failure while the copy is made is
// "edit.workCopy".
Result<io::PendingFile> writeWorkCopy(io::FileSystem& fs, const std::string& path,
                                      std::optional<mode_t> mode, const tags::TagMap& tag_map,
                                      const std::optional<std::vector<uint8_t>>& artwork) {
  Status refused;
  io::SafeWriteOptions opts;
  opts.temp = io::TempName::WorkCopy();
  opts.mode = mode;
  auto work = io::WriteAside(fs, path, opts, [&](io::FileWriter& out) -> Status {
    bool wrote = false;
    auto into = [&](mode_t, const tags::RewriteBody& body) {
      wrote = true;
      return body(out);
    };
    Status st = Ok();
    if (!tag_map.empty()) {
      st = tags::WriteTagsTo(path, tag_map, false, into);
    } else if (artwork) {
      st = tags::WriteImageTo(path, *artwork, into);
    }
    if (!st && !wrote) refused = st;
    if (!st || wrote) return st;
    // The file already holds what the tags make of it (or nothing was
    // asked): the copy is the file.
    return copyInto(fs, path, out);
  });
  if (!work) {
    if (refused) return workCopyError(work.error());
    if (tag_map.empty()) {
      return msg::New("edit.writeArtwork", "écriture de la pochette : %@", refused.error());
    }
    return msg::New("edit.writeTags", "écriture des tags : %@", refused.error());
  }
  if (!tag_map.empty() && artwork) {
    if (Status w = tags::WriteImage(work->Temp(), *artwork); !w) {
      return msg::New("edit.writeArtwork", "écriture de la pochette : %@", w.error());
    }
  }
  return work;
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
  Status st = io::SafeWrite(fs, path, opts,
                            [&](io::FileWriter& w) -> Status { return copyInto(fs, path, w); });
  if (st) return st;
  if (!copied) return workCopyError(st.error());
  return st;  // the edit's error as it came, or the rename's
}

// One track of an edit, from its checks to its end.
struct TagEditor::editItem {
  int64_t id = 0;
  // The track's row when it was read with those of the tracks ahead, and
  // then the folder of its library when a track before it was of the same;
  // unset: startEdit reads them (and sets the folder).
  std::optional<Track> row;
  std::optional<std::string> root;
  // Set once the track's edit is over, or has failed.
  std::optional<Result<Track>> result;
  Track before;
  std::string rewritten;                // the file written: the track's, or its link's target
  std::optional<io::PendingFile> work;  // the verified copy, until it replaces the file
  std::optional<mode_t> mode;           // the file's permission bits, when looked at already
  uint64_t dev = 0, ino = 0;            // the copy's
  int64_t size = 0;
  int64_t mtime = 0;  // the copy's, in seconds: a rename leaves it as it is
  // The row that the copy read back as, for the track's own name; unset for
  // a link's target, whose row is read from the link once it was replaced.
  std::optional<Track> after;
  fieldTable was;
  std::vector<std::string> written;
  int64_t intent = 0;
};

Status TagEditor::startEdit(const Ctx& ctx, editItem& item, const tags::TagMap& tag_map,
                            const std::optional<std::vector<uint8_t>>& artwork) {
  Result<Track> before =
      item.row ? Result<Track>(std::move(*item.row)) : libraries_.Track(ctx, item.id);
  item.row.reset();
  if (!before) return before.error();
  if (before->mediaType != "audio") {
    return msg::New("edit.videoTags", "l'édition des tags vidéo n'est pas encore possible")
        .As(ErrorCategory::kInvalid);
  }
  // A link that leads out of the library is the user's business, not the
  // library's: the safe rewrite would leave a copy of its target in its
  // place.
  if (!item.root) {
    auto lib = libraries_.Get(ctx, before->libraryId);
    if (!lib) return lib.error();
    item.root = lib->path;
  }
  // One look at the track's file serves the check of its link, the choice
  // of the file to rewrite and the permission bits of its copy.
  const Result<io::FileInfo> entry = files_.Lstat(before->FilePath());
  if (Status own = notLinkedOutside(files_, *item.root, before->FilePath(), entry); !own) {
    return own.error();
  }
  if (!before->cue.empty()) {
    if (Status own = notLinkedOutside(files_, *item.root, before->cue); !own) return own.error();
  }
  if (Status st = checkNumbers(tag_map); !st) return st.error();
  if (artwork) {
    if (Status st = checkArtwork(*artwork); !st) return st.error();
  }
  item.before = std::move(*before);
  if (item.before.IsCuePart()) return Ok();
  // A link within the library keeps being a link: its target is rewritten
  // (the check above put it inside the library), not replaced by a copy.
  item.rewritten = item.before.path;
  if (entry && entry->IsLink()) {
    auto real = files_.RealPath(item.before.path);
    if (!real) return real.error();
    item.rewritten = *real;
  } else if (entry) {
    item.mode = entry->mode & 0777;
  }
  return Ok();
}

Status TagEditor::writeCopy(editItem& item, const tags::TagMap& tag_map,
                            const std::optional<std::vector<uint8_t>>& artwork) {
  item.written = writtenKeys(tag_map);
  item.was = trackFields(item.before);
  auto work = writeWorkCopy(files_, item.rewritten, item.mode, tag_map, artwork);
  if (!work) return work.error();
  auto loaded = loadTrackTags(work->Temp());
  if (!loaded) {
    return msg::New("edit.unreadableAfter", "fichier illisible après écriture : %@",
                    loaded.error());
  }
  if (item.before.durationMs > 0 && loaded->info.props.Length.count() <= 0) {
    return msg::New("edit.damagedAfter", "fichier altéré après écriture (durée nulle)");
  }
  auto copy = files_.Lstat(work->Temp());
  if (!copy) return copy.error();
  item.dev = copy->dev;
  item.ino = copy->ino;
  item.size = copy->size;
  item.mtime = copy->mtime.tv_sec;
  // The copy is the file from its rename on, byte for byte: what it read
  // back as is what reading the file again would give.
  if (item.rewritten == item.before.path) {
    item.after = trackFromTags(*loaded, item.before.path, item.before.format);
  }
  item.work.emplace(std::move(*work));
  return Ok();
}

bool TagEditor::finishGroup(const Ctx& ctx, const Ctx* request, std::vector<editItem>& group,
                            std::vector<Result<Track>>& out) {
  std::vector<editItem*> copies;
  std::vector<intentStart> starts;
  for (editItem& item : group) {
    if (!item.work) continue;
    copies.push_back(&item);
    Json fields = Json::object();
    for (const auto& [key, value] : item.was) fields[key] = value;
    starts.push_back(intentStart{"tags", item.before.id, item.before.path, item.before.path,
                                 Json{{"dev", item.dev},
                                      {"ino", item.ino},
                                      {"written", item.written},
                                      {"before", std::move(fields)}}});
  }
  // The intents are on disk before any copy replaces its file: the file
  // that is its copy after a stop was rewritten, and is journaled.
  std::optional<intentHold> hold;
  if (!starts.empty()) {
    auto h = intents_.BeginAll(ctx, starts);
    if (!h) {
      for (editItem* item : copies) {
        item->result = h.error();
        item->work.reset();
      }
    } else {
      hold.emplace(std::move(*h));
      for (size_t k = 0; k < copies.size(); ++k) copies[k]->intent = hold->IDs()[k];
    }
  }
  // The renames, the last step: a failure leaves the file as it was.
  size_t kept = group.size();
  std::vector<editItem*> renamed;
  for (size_t k = 0; k < group.size(); ++k) {
    editItem& item = group[k];
    if (!item.work) continue;
    if (request != nullptr && request->Done()) {
      kept = k;
      break;
    }
    Status st = item.work->Replace();
    item.work.reset();
    if (!st) {
      intents_.Drop(item.intent);
      item.result = st.error();
      continue;
    }
    renamed.push_back(&item);
  }
  // A request stopped between two tracks: the copies not renamed go, and
  // their tracks were never edited.
  for (size_t k = kept; k < group.size(); ++k) {
    if (group[k].work) intents_.Drop(group[k].intent);
  }
  endEdits(ctx, renamed);
  for (size_t k = 0; k < kept; ++k) out.push_back(std::move(*group[k].result));
  const bool whole = kept == group.size();
  group.clear();
  return whole;
}

void TagEditor::endEdits(const Ctx& ctx, const std::vector<editItem*>& items) {
  // Each row is the copy's that replaced the file, as it read back before
  // the rename, or else read again from the file; a track whose file cannot
  // be read again keeps its row, and its intent goes.
  struct fresh {
    editItem* item;
    Track after;
    int64_t mtime;
  };
  std::vector<fresh> ready;
  std::vector<int64_t> intents;
  for (editItem* item : items) {
    const Track& before = item->before;
    auto read = [&]() -> Result<fresh> {
      if (item->after) {
        Track t = std::move(*item->after);
        item->after.reset();
        t.id = before.id;
        t.libraryId = before.libraryId;
        t.size = item->size;
        t.identity =
            FileIdentity{static_cast<int64_t>(item->dev), static_cast<int64_t>(item->ino), false};
        return fresh{item, std::move(t), item->mtime};
      }
      auto t = readTrack(before.path, before.format);
      if (!t) return t.error();
      auto info = files_.Stat(before.path);
      if (!info) return info.error();
      auto identity = fileIdentity(files_, before.path);
      if (!identity) return identity.error();
      t->id = before.id;
      t->libraryId = before.libraryId;
      t->size = info->size;
      t->identity = *identity;
      return fresh{item, std::move(*t), info->mtime.tv_sec};
    }();
    if (!read) {
      intents_.Drop(item->intent);
      item->result = read.error();
      continue;
    }
    intents.push_back(item->intent);
    ready.push_back(std::move(*read));
  }
  if (ready.empty()) return;
  // The rows, the journal entries of the written fields that changed and the
  // ends of the intents, in one transaction.
  Status ended =
      intents_.EndAll(ctx, intents, [&](sqlite::Tx& tx, size_t i) -> Result<intentEntry> {
        fresh& f = ready[i];
        if (Status st = Scanner::upsertTrackIn(tx, f.mtime, f.after); !st) return st.error();
        auto now = Libraries::TrackIn(tx, f.after.id);
        if (!now) return now.error();
        tagsData d = tagsChange(f.item->written, f.item->was, trackFields(*now));
        f.item->result = std::move(*now);
        if (d.after.empty()) return intentEntry{};
        return intentEntry{"tags", f.after.id, Json(d)};
      });
  if (!ended) {
    for (fresh& f : ready) f.item->result = ended.error();
  }
}

Status TagEditor::finishEdit(const Ctx& ctx, const intentRow& i) {
  // Rewritten when the file there (a link's target) is the work copy that
  // the intent names.
  auto now = files_.Stat(i.from);
  const bool replaced = now && i.data.value("dev", Json()).is_number_integer() &&
                        i.data.value("ino", Json()).is_number_integer() &&
                        now->dev == i.data["dev"].get<uint64_t>() &&
                        now->ino == i.data["ino"].get<uint64_t>();
  auto before = libraries_.Track(ctx, i.trackId);
  if (!replaced || !before || before->path != i.from) {
    intents_.Drop(i.id);
    return Ok();
  }
  editItem item;
  item.id = i.trackId;
  item.before = std::move(*before);
  item.intent = i.id;
  if (auto b = i.data.find("before"); b != i.data.end() && b->is_object()) {
    for (auto it = b->begin(); it != b->end(); ++it) {
      if (it.value().is_string()) item.was[it.key()] = it.value().get<std::string>();
    }
  }
  if (auto w = i.data.find("written"); w != i.data.end() && w->is_array()) {
    for (const Json& key : *w) {
      if (key.is_string() && fieldByKey(key.get<std::string>()) != nullptr) {
        item.written.push_back(key.get<std::string>());
      }
    }
  }
  endEdits(ctx, {&item});
  if (!*item.result) return item.result->error();
  return Ok();
}

std::vector<Result<Track>> TagEditor::EditMany(const Ctx& request, const std::vector<int64_t>& ids,
                                               const tags::TagMap& tag_map,
                                               const std::optional<std::vector<uint8_t>>& artwork,
                                               const std::function<bool(size_t i)>& take) {
  // An edit once started is finished and journaled, whatever happens to the
  // request meanwhile.
  Ctx ctx = request.WithoutCancel();
  const Ctx* stoppable = take ? &request : nullptr;
  std::vector<Result<Track>> out;
  std::vector<editItem> group;
  int64_t bytes = 0;
  bool stopped = false;
  // The rows of the tracks ahead, a group's worth in one statement rather
  // than one each, and the folders of the libraries met, read once. Rows
  // change only as a group ends or a CUE part is edited; what was read since
  // then is what reading it for each track would give.
  std::unordered_map<int64_t, Track> ahead;
  size_t ahead_end = 0;  // the ids before this index were read ahead
  std::unordered_map<int64_t, std::string> roots;
  auto rowAhead = [&](size_t i) -> std::optional<Track> {
    if (i >= ahead_end) {
      ahead.clear();
      const size_t n = std::min(kGroupTracks, ids.size() - i);
      const std::vector<int64_t> next(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                      ids.begin() + static_cast<std::ptrdiff_t>(i + n));
      // A failure or a missing row: the track's own read says why.
      if (auto rows = libraries_.TracksByID(ctx, next)) ahead = std::move(*rows);
      ahead_end = i + n;
    }
    auto node = ahead.extract(ids[i]);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  };
  auto finish = [&] {
    if (!group.empty() && !finishGroup(ctx, stoppable, group, out)) stopped = true;
    bytes = 0;
    ahead.clear();
    ahead_end = 0;
    roots.clear();
  };
  for (size_t i = 0; i < ids.size() && !stopped; ++i) {
    if (take && !take(i)) break;
    // A track met again is edited from its row as the group before left it.
    if (std::any_of(group.begin(), group.end(),
                    [&](const editItem& g) { return g.id == ids[i]; })) {
      finish();
      if (stopped) break;
    }
    editItem item;
    item.id = ids[i];
    item.row = rowAhead(i);
    if (item.row) {
      if (auto r = roots.find(item.row->libraryId); r != roots.end()) item.root = r->second;
    }
    if (Status st = startEdit(ctx, item, tag_map, artwork); !st) {
      item.result = st.error();
      group.push_back(std::move(item));
      continue;
    }
    roots.try_emplace(item.before.libraryId, *item.root);
    if (item.before.IsCuePart()) {
      finish();
      if (stopped) break;
      out.push_back(editCueTrack(ctx, item.before, tag_map, artwork));
      ahead.clear();
      ahead_end = 0;
      roots.clear();
      continue;
    }
    // One copy of a file at a time: a file that two tracks lead to (a link
    // and its target) is copied again after the first copy replaced it.
    if (std::any_of(group.begin(), group.end(),
                    [&](const editItem& g) { return g.work && g.rewritten == item.rewritten; })) {
      finish();
      if (stopped) break;
    }
    if (Status st = writeCopy(item, tag_map, artwork); !st) {
      item.result = st.error();
    } else {
      bytes += item.size;
    }
    group.push_back(std::move(item));
    if (group.size() >= kGroupTracks || bytes >= kGroupBytes) finish();
  }
  finish();
  return out;
}

Result<Track> TagEditor::editTrack(const Ctx& request, int64_t id, const tags::TagMap& tag_map,
                                   const std::optional<std::vector<uint8_t>>& artwork) {
  return std::move(EditMany(request, {id}, tag_map, artwork, nullptr).front());
}

Result<EditResult> TagEditor::EditTracks(const Ctx& ctx, const std::vector<int64_t>& ids,
                                         const TrackChanges& changes) {
  tags::TagMap tag_map = changes.tags();
  if (tag_map.empty() && !changes.artwork)
    return msg::New("edit.nothing", "aucune modification demandée").As(ErrorCategory::kInvalid);
  // What no track could take is refused before any file is touched.
  if (Status st = checkNumbers(tag_map); !st) return st.error();
  if (changes.artwork) {
    if (Status st = checkArtwork(*changes.artwork); !st) return st.error();
  }
  const auto total = static_cast<int64_t>(ids.size());
  auto results = EditMany(ctx, ids, tag_map, changes.artwork, [&](size_t i) {
    // Stops between tracks only: the answer lists what was done before.
    if (ctx.Done()) return false;
    TaskProgress(ctx, static_cast<int64_t>(i), total);
    return true;
  });
  EditResult out;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      out.tracks.push_back(std::move(*results[i]));
    } else {
      out.errors.push_back(editFailure(ids[i], results[i].error()));
    }
  }
  return out;
}

}  // namespace sumbra
