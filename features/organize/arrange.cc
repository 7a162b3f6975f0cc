/*
 * Puts tracks and uploaded files where a path pattern places them according to their tags.
 * ImportAndArrange handles one upload and Arrange a list of known tracks; both check the pattern
 * and the numbers before touching a file, open a journal batch and hand each track to
 * arrangeTrack. That method writes the tags first and renders the path from the result, so the
 * order of the two matters. Decoding, encoding, the upload query and the folder for companion
 * files all walk the same table of tag fields.
 */
#include "features/organize/arrange.h"

#include <cerrno>
#include <map>

#include "core/base/filesystem.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/http.h"
#include "core/msg/error.h"
#include "core/msg/msg_json.h"
#include "core/sqlite/sqlite.h"
#include "features/library/content.h"
#include "features/library/library.h"
#include "features/library/titles.h"
#include "features/model.h"
#include "features/organize/edit.h"
#include "features/organize/importfiles.h"
#include "features/organize/move.h"
#include "features/organize/naming.h"
#include "features/organize/pathfromtags.h"
#include "features/organize/pathpattern.h"
#include "features/organize/placing.h"
#include "features/organize/plan.h"
#include "features/scan/scan.h"
#include "features/tasks.h"

namespace sumbra {
namespace {

// Free names tried for a file when others keep taking them first.
constexpr int kNameRaces = 100;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The tag fields that ImportTags carries.
using importSlot = fieldSlot<ImportTags, int64_t>;
// Each entry ties a Track member to its ImportTags member, and the loops below tell text from
// number by which pointer is set. Title and track number are not here: they differ from track to
// track, and completeFromName supplies them.
constexpr importSlot kImportSlots[] = {
    {&Track::artist, &ImportTags::artist}, {&Track::albumArtist, &ImportTags::albumArtist},
    {&Track::album, &ImportTags::album},   {&Track::genre, &ImportTags::genre},
    {&Track::year, &ImportTags::year},     {&Track::discNumber, &ImportTags::discNumber}};

}  // namespace

// Looks at the values as sent: a text of blanks or a negative number counts as given here,
// although fields() leaves it out.
bool ImportTags::empty() const {
  bool none = true;
  eachFieldIn(kImportSlots, [&](const tagField&, const importSlot& s) {
    none = none && (s.text ? (this->*s.text).empty() : this->*s.number == 0);
  });
  return none;
}

// The values to write, as text under their tag keys; whatever is absent from the table leaves the
// file's own tag alone. With artist " X ", no album artist and year 0, it holds X for both artist
// and album artist, and no year.
fieldTable ImportTags::fields() const {
  fieldTable out;
  eachFieldIn(kImportSlots, [&](const tagField& f, const importSlot& s) {
    if (s.number) {
      if (this->*s.number > 0) out[f.key] = std::to_string(this->*s.number);
      return;
    }
    std::string value = Trimmed(this->*s.text);
    // A blank album artist takes the artist.
    if (value.empty() && s.text == &ImportTags::albumArtist) value = Trimmed(artist);
    if (!value.empty()) out[f.key] = std::move(value);
  });
  return out;
}

bool decodeJSON(const Json& j, ImportTags& out) {
  JSONFields fields(j);
  eachFieldIn(kImportSlots, [&](const tagField& f, const importSlot& s) {
    if (s.text) {
      fields.Get(f.key, out.*s.text);
    } else {
      fields.Get(f.key, out.*s.number);
    }
  });
  return fields.ok();
}

void to_json(Json& j, const ImportTags& t) {
  j = Json::object();
  eachFieldIn(kImportSlots, [&](const tagField& f, const importSlot& s) {
    if (s.text) {
      SetOpt(j, f.key, t.*s.text);
    } else {
      SetOpt(j, f.key, t.*s.number);
    }
  });
}

// A year of "199x" becomes 0 and so counts as not sent; the upload is not refused for it.
ImportTags importTagsFromQuery(const http::Query& query) {
  ImportTags t;
  eachFieldIn(kImportSlots, [&](const tagField& f, const importSlot& s) {
    // An upload's query names the disc "disc", the others by their key.
    const char* name = s.number == &ImportTags::discNumber ? "disc" : f.key;
    if (s.text) {
      t.*s.text = query.Get(name);
    } else {
      // 0 when absent or no decimal number.
      t.*s.number = parseDecimal(query.Get(name)).value_or(0);
    }
  });
  return t;
}

// A blank pattern means the default one. A pattern with a skip parses but is refused, because here
// it has to be rendered into a path and not read from one.
Result<pathPattern> arrangePattern(std::string_view text) {
  if (TrimSpace(text).empty()) text = defaultArrangePattern;
  auto pattern = parsePathPattern(text);
  if (!pattern) return pattern.error();
  if (hasSkip(*pattern)) return ErrSkipReadOnly();
  return pattern;
}

// Adds what the file name tells to the fields about to be written, just where the track lacks it.
// If fileTitle reads title "Song" and track 3 from "03 Song.mp3", a track titled "03 Song" without
// a number gets both.
void completeFromName(fieldTable& fields, const Track& t) {
  const std::string base(PathStem(t.path));
  auto artist = fields.find("artist");
  // An artist about to be written goes before the one the track has now, so the name is read
  // against the coming tags.
  FileTitle named = fileTitle(
      t.path, artist != fields.end() && !artist->second.empty() ? artist->second : t.artist);
  // A title equal to the bare file name counts as no title.
  if ((t.title.empty() || t.title == base) && !named.title.empty() && named.title != base) {
    fields["title"] = named.title;
  }
  // No sent value can clash here, as ImportTags has no track number. A sent disc number does exist
  // and wins over the name, hence the extra test below.
  if (t.trackNumber == 0 && named.track > 0) fields["trackNumber"] = std::to_string(named.track);
  if (t.discNumber == 0 && !fields.contains("discNumber") && named.disc > 0) {
    fields["discNumber"] = std::to_string(named.disc);
  }
}

std::optional<std::string> companionTarget(std::string_view root, const pathPattern& pattern,
                                           const ImportTags& tags) {
  // A track of those tags as they were sent: the folder is the one that a
  // track uploaded with them would get.
  Track probe;
  // Title and number are placeholders, so a pattern that uses them does not report them missing.
  // They matter for the file name, which is dropped at the end: with folders for artist and album,
  // artist A and album B lead to A/B under the root.
  probe.mediaType = "audio";
  probe.title = "x";
  probe.trackNumber = 1;
  eachFieldIn(kImportSlots, [&](const tagField& f, const importSlot& s) {
    if (s.text) {
      probe.*f.text = tags.*s.text;
    } else {
      probe.*f.number = static_cast<int>(tags.*s.number);
    }
  });
  renderedPath r = render(pattern, probe);
  // A tag that the pattern needs was not sent; the caller then leaves the file where it is.
  if (!r.missing.empty()) return std::nullopt;
  auto target = planTarget(root, "x.mp3", r.path + ".mp3");
  if (!target) return std::nullopt;
  return PathDir(*target);
}

// Tags may be left out, which leaves them empty. An empty id list also decodes; Arrange is what
// refuses it.
bool decodeJSON(const Json& j, ArrangeRequest& out) {
  JSONFields f(j);
  f.Get("ids", out.ids).Get("pattern", out.pattern);
  if (!f.ok()) return false;
  if (const Json* t = f.Find("tags"); t != nullptr) return decodeJSON(*t, out.tags);
  return true;
}

void to_json(Json& j, const ArrangeResult& r) {
  j = Json::object();
  j["items"] = Json::array();
  for (const ArrangeItem& i : r.items) {
    Json item{{"id", i.id}, {"path", i.path}};
    // Written just when there is something to tell, so their absence means that the track had no
    // such trouble.
    if (!i.missing.empty()) item["missing"] = i.missing;
    if (!i.error.empty()) msg::PutText(item, "error", i.error, i.errorMsg);
    j["items"].push_back(std::move(item));
  }
  j["batchId"] = r.batchId;
}

// ---- Operations

Result<Track> Importer::indexFile(const Ctx& ctx, int64_t library_id, const std::string& path) {
  // Brings one file into the library without a scan: its tags are read, its row is written, and
  // the row is returned as a Track. The extension decides the reader, and a file that is neither
  // audio nor video ends as not found.
  auto lib = libraries_.Get(ctx, library_id);
  if (!lib) return lib.error();
  auto info = files_.Stat(path);
  if (!info) return info.error();
  const std::string ext = fileExtension(path);
  Track t;
  if (isAudioExtension(ext)) {
    auto read = readTrack(path, ext);
    if (!read) return read.error();
    t = std::move(*read);
  } else if (isVideoExtension(ext)) {
    t = readVideo(path, ext, lib->path);
  } else {
    return msg::NotFound();
  }
  auto identity = fileIdentity(files_, path);
  if (!identity) return identity.error();
  t.libraryId = library_id;
  t.size = info->size;
  t.identity = *identity;
  // A file sent again after its removal belongs to the library again.
  (void)unexclude(db_, {path});
  if (Status st = scanner_.upsertTrack(ctx, info->mtime.tv_sec, t); !st) return st.error();
  // The id is read back by path, so this has to follow the upsert.
  auto row = db_.QueryRow("SELECT id FROM tracks WHERE path = ?", path);
  if (!row) return row.error();
  const int64_t id = row->Int(0);
  (void)content_.applyContentRulesCount(ctx);
  // Loaded after the content rules have run, so the caller sees the row as they left it.
  return libraries_.Track(ctx, id);
}

// Three outcomes: an error, a track with a list of missing tags, or a track in its place. With
// missing tags the file is not moved, but the tags written before that point stay written. The
// returned track is the up-to-date one, and callers must use its path instead of the old one.
Result<Importer::arrangedTrack> Importer::arrangeTrack(const Ctx& request,
                                                       const pathPattern& pattern,
                                                       const std::string& root, const Track& track,
                                                       const ImportTags& tags) {
  // Once begun, a track's arrangement is finished and journaled whatever
  // happens to the request.
  Ctx ctx = request.WithoutCancel();
  // Anything but a whole audio track comes back untouched and without error.
  if (track.mediaType != "audio" || track.IsPart()) return arrangedTrack{track, {}};

  fieldTable fields = tags.fields();
  completeFromName(fields, track);
  const fieldTable current = trackFields(track);
  // Drops the values the track already has. Sending genre Rock for a track of genre Rock leaves
  // nothing to write, and the file is not rewritten.
  std::erase_if(fields, [&](const auto& kv) {
    auto it = current.find(kv.first);
    return it != current.end() && it->second == kv.second;
  });
  Track t = track;
  if (!fields.empty()) {
    auto edited = editor_.editTrack(ctx, track.id, changesFromFields(fields).tags(), std::nullopt);
    if (!edited) return edited.error();
    t = std::move(*edited);
  }

  renderedPath rendered = render(pattern, t);
  if (!rendered.missing.empty()) return arrangedTrack{t, std::move(rendered.missing)};
  auto target = planTarget(root, t.path, rendered.path + std::string(PathExt(t.path)));
  if (!target) return target.error();
  // Tested before the search for a free name: the track's own file occupies this place, so it
  // would otherwise be moved to a second-choice name.
  if (*target == t.path) return arrangedTrack{t, {}};

  // An arrangement never reports a conflict: a taken place gives the next
  // free name, even when another move takes it first.
  Result<Track> moved = msg::NotFound();
  // Finding a free name and moving to it are two steps, and another move can take the name in
  // between. Just that conflict is tried again; another error ends the loop, and after 100 lost
  // races the last conflict is returned.
  for (int race = 0; race < kNameRaces; ++race) {
    moved = mover_.moveTrack(ctx, uniquePath(files_, *target), false, t);
    if (moved || !msg::Is(moved.error(), "file.exists")) break;
  }
  if (!moved) return moved.error();
  const std::string from = PathDir(t.path);
  const std::string to = PathDir(moved->path);
  // Files that belong to the folder follow when the folder changes; a mere rename within it leaves
  // them alone.
  if (from != to) followFolderFiles(ctx, files_, from, to, root);
  return arrangedTrack{std::move(*moved), {}};
}

// Once ImportFile has succeeded the file is on disk, and the later steps do not take it back. An
// error from the arrangement therefore does not mean that nothing was stored.
Result<ImportResult> Importer::ImportAndArrange(const Ctx& ctx, int64_t library_id,
                                                std::string_view rel, http::Body& body,
                                                int64_t length, bool arrange,
                                                const ImportTags& tags,
                                                std::string_view pattern_text) {
  // A bad pattern, or tags that no file can take, store nothing.
  auto pattern = arrangePattern(pattern_text);
  if (!pattern) return pattern.error();
  if (Status st = checkNumbers(changesFromFields(tags.fields()).tags()); !st) return st.error();
  auto stored = ImportFile(ctx, library_id, rel, body, length);
  if (!stored) return stored.error();
  ImportResult out;
  out.path = *stored;
  // Tags are enough to go on even when arrange is false; the upload simply stays where it landed
  // when neither was asked for.
  if (!arrange && tags.empty()) return out;

  auto lib = libraries_.Get(ctx, library_id);
  if (!lib) return lib.error();
  const std::string ext = fileExtension(*stored);
  if (!isAudioExtension(ext) && !isVideoExtension(ext)) {
    // A picture, subtitle, lyrics or sheet goes to the folder of the tracks
    // of its tags; where that fails it stays, without error and unjournaled.
    auto folder = companionTarget(lib->path, *pattern, tags);
    if (!folder) return out;
    if (!files_.MakeDirs(*folder, 0755)) return out;
    const std::string name = PathBase(*stored);
    for (int race = 0; race < kNameRaces; ++race) {
      std::string target = uniquePath(files_, JoinPath(*folder, name));
      // Refuses to overwrite, so a name taken since uniquePath looked shows up as EEXIST and the
      // next free one is tried. Other failures give up and leave the file in place.
      Status moved = files_.RenameNoReplace(*stored, target);
      if (moved) {
        // The upload may have created folders for itself; those left empty are cleared up to the
        // library's root.
        removeEmptyDirs(files_, PathDir(*stored), lib->path);
        out.path = target;
        out.arranged = true;
        break;
      }
      if (moved.error().Errno() != EEXIST) break;
    }
    return out;
  }

  // A media file that cannot be read stays where it landed, for the scan.
  auto track = indexFile(ctx, library_id, *stored);
  if (!track) return out;
  std::string sent(rel);
  // A client may send backslashes: "a\b.mp3" must be shown as "b.mp3" in the journal. The title
  // uses the name as sent, which can differ from the stored one.
  std::replace(sent.begin(), sent.end(), '\\', '/');
  msg::Msg title = msg::Make("journal.imported", "Envoi rangé : %@", PathBase(sent));
  Ctx batched = withBatch(ctx, journal_, std::move(title), "import");
  auto placed = arrangeTrack(batched, *pattern, lib->path, *track, tags);
  if (!placed) return placed.error();
  out.trackId = placed->track.id;
  out.path = placed->track.path;
  out.missing = std::move(placed->missing);
  // arrangeTrack also succeeds for a video it did not touch, so success alone does not mean
  // arranged.
  out.arranged = out.missing.empty() && placed->track.mediaType == "audio";
  return out;
}

// The call fails as a whole for a bad pattern, bad numbers or no ids. After that, trouble with a
// track is noted in its item and the others go on. Items follow the order of ids.
Result<ArrangeResult> Importer::Arrange(const Ctx& request, const std::vector<int64_t>& ids,
                                        const ImportTags& tags, std::string_view pattern_text) {
  auto pattern = arrangePattern(pattern_text);
  if (!pattern) return pattern.error();
  if (Status st = checkNumbers(changesFromFields(tags.fields()).tags()); !st) return st.error();
  if (ids.empty()) {
    return msg::New("plan.noTrack", "aucun morceau désigné").As(ErrorCategory::kInvalid);
  }
  const auto total = static_cast<int64_t>(ids.size());
  Ctx ctx =
      withBatch(request, journal_,
                countTitle(msg::Make("journal.arranged", "Fichiers rangés"), total), "manual");
  ArrangeResult out;
  // Library roots by library id, so a long list from one library looks its root up once.
  std::map<int64_t, std::string> roots;
  for (int64_t i = 0; i < total; ++i) {
    // Stops between tracks only.
    if (ctx.Done()) break;
    TaskProgress(ctx, i, total);
    ArrangeItem item;
    item.id = ids[static_cast<size_t>(i)];
    // Writes into item by reference, so it has to be called before item is moved into the result.
    auto fail = [&](const Error& err) {
      item.error = err.Text();
      item.errorMsg = msg::Of(err);
    };
    auto track = libraries_.Track(ctx, item.id);
    if (!track) {
      fail(track.error());
      out.items.push_back(std::move(item));
      continue;
    }
    auto root = roots.find(track->libraryId);
    if (root == roots.end()) {
      auto lib = libraries_.Get(ctx, track->libraryId);
      if (!lib) {
        fail(lib.error());
        out.items.push_back(std::move(item));
        continue;
      }
      root = roots.emplace(track->libraryId, lib->path).first;
    }
    auto placed = arrangeTrack(ctx, *pattern, root->second, *track, tags);
    if (placed) {
      item.path = relativeTo(root->second, placed->track.path);
      item.missing = std::move(placed->missing);
    } else {
      // The track stays where it was.
      item.path = relativeTo(root->second, track->path);
      fail(placed.error());
    }
    out.items.push_back(std::move(item));
  }
  // The batch is there because ctx came from withBatch above; with the plain request context this
  // lookup would have nothing to rely on.
  out.batchId = (*ctx.Value(batchKey))->ID();
  return out;
}

void postArrange(Importer& importer, http::ResponseWriter& w, http::Request& r) {
  ArrangeRequest req;
  if (!readJSON(w, r, req)) return;
  auto res = importer.Arrange(r.ctx, req.ids, req.tags, req.pattern);
  if (!res) {
    // Concerns the call as a whole. An unknown track among the ids does not end here: it is
    // reported in its item, under status 200.
    const bool missing = Is(res.error(), msg::NotFound());
    return replyError(w, everyFailureAs(res.error(), missing ? ErrorCategory::kNotFound
                                                             : ErrorCategory::kInvalid));
  }
  writeJSON(w, 200, *res);
}

}  // namespace sumbra
