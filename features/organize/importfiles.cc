#include "features/organize/importfiles.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "core/base/filesystem.h"
#include "core/base/io.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/http/http.h"
#include "core/msg/error.h"
#include "features/library/library.h"
#include "features/model.h"
#include "features/organize/arrange.h"
#include "features/organize/naming.h"
#include "features/organize/placing.h"
#include "features/scan/scan.h"

namespace sumbra {
namespace {

constexpr std::array<std::string_view, 10> kOtherExtensions = {"jpg", "jpeg", "png", "webp", "srt",
                                                               "vtt", "ass",  "ssa", "lrc",  "cue"};

// Body bytes are gathered up to this much before each write: the socket
// hands them over in much smaller pieces.
constexpr size_t kBodyChunk = 1 << 20;

// Random names drawn for a part file before giving up, and free names tried
// for the file when others keep taking them first.
constexpr int kPartDraws = 8;
// What the part file's name adds to the file's: the prefix, 8 digits and "-".
constexpr size_t kPartNameExtra = kPartPrefix.size() + 8 + 1;
constexpr int kUploadNameRaces = 100;

// The process's file mode creation mask, read without changing it: umask(2)
// reads it only by setting it, which would race with every other thread
// creating files. Linux lists it in the process's status; 022 when it does
// not.
mode_t creationMask() {
  auto status = io::ReadFile("/proc/self/status", 1 << 16);
  if (!status) return 022;
  std::string_view text(reinterpret_cast<const char*>(status->data()), status->size());
  size_t at = text.find("\nUmask:");
  if (at == std::string_view::npos) return 022;
  at += 8;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  mode_t mask = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '7' && digits < 4; ++at, ++digits) {
    mask = mask << 3 | static_cast<mode_t>(text[at] - '0');
  }
  return digits > 0 ? mask & 0777 : 022;
}

// The permission bits of an uploaded file: 0666 under the process's mask, as
// any file the user's programs create. The part file is created with exactly
// the bits it asks for, so the mask is applied here.
mode_t uploadMode() { return 0666 & ~creationMask(); }

Error Refused(std::string_view rel) {
  static const Error refused =
      msg::New("import.refused", "fichier refusé").As(ErrorCategory::kInvalid);
  return msg::New("colon", "%1$@ : %2$@", refused, std::string(rel)).As(ErrorCategory::kInvalid);
}

}  // namespace

void to_json(Json& j, const ImportResult& r) {
  j = Json::object();
  j["path"] = r.path;
  SetOpt(j, "trackId", r.trackId);
  j["arranged"] = r.arranged;
  if (!r.missing.empty()) j["missing"] = r.missing;
}

bool importable(std::string_view name) {
  std::string ext = fileExtension(name);
  if (ext.empty()) return false;
  return isAudioExtension(ext) || isVideoExtension(ext) ||
         std::find(kOtherExtensions.begin(), kOtherExtensions.end(), ext) != kOtherExtensions.end();
}

Result<std::string> importTarget(io::FileSystem& fs, std::string_view root, std::string_view rel) {
  std::string path(rel);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  path = std::string(trimmed);
  if (path.empty() || !importable(path)) return Refused(path);

  const std::string top = CleanPath(root);
  std::string target = JoinPath(top, kImportFolder);
  bool any = false;
  const std::vector<std::string> pieces = Split(path, "/");
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = TrimSpace(pieces[i]);
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.starts_with(".")) return Refused(path);
    // A long name is shortened before its extension: without it the file
    // would never be indexed.
    std::string_view ext = i + 1 == pieces.size() ? PathExt(piece) : std::string_view();
    std::string clean = sanitizeFileName(piece.substr(0, piece.size() - ext.size()));
    if (clean.empty() || clean.starts_with(".")) return Refused(path);
    target = JoinPath(target, clean + std::string(ext));
    any = true;
  }
  const std::string prefix = top == "/" ? top : top + "/";
  if (!any || !CleanPath(target).starts_with(prefix)) return Refused(path);
  // A path the system cannot take is refused before any folder is made; the
  // part file beside it has the longest name.
  if (target.size() + kPartNameExtra >= PATH_MAX) return Refused(path);
  return uniquePath(fs, target);
}

namespace {

// The body moved by the kernel from the socket into the file: on a fast
// link, copying every byte through our memory on the way costs more than
// the write itself.
Result<int64_t> spliceBody(const Ctx& ctx, http::Body& body, int fd, int64_t limit) {
  int64_t total = 0;
  for (;;) {
    // A server shutting down stops an upload between pieces.
    if (ctx.Done()) return ctx.Err();
    // One byte past the limit is enough to know the body is too large.
    size_t want = static_cast<size_t>(std::min<int64_t>(kBodyChunk, limit - total + 1));
    io::ReadResult rr = body.SpliceTo(fd, want);
    total += static_cast<int64_t>(rr.n);
    if (total > limit) return http::BodyTooLarge();
    if (rr.err) {
      if (!Is(rr.err, io::Eof())) return rr.err;
      return total;
    }
  }
}

}  // namespace

Result<int64_t> copyBody(const Ctx& ctx, http::Body& body, io::WritableFile& out, int64_t limit) {
  if (int fd = out.Fd(); fd >= 0 && body.CanSplice()) return spliceBody(ctx, body, fd, limit);
  std::vector<uint8_t> buf(kBodyChunk);
  int64_t total = 0;
  for (bool end = false; !end;) {
    // A server shutting down stops an upload between pieces.
    if (ctx.Done()) return ctx.Err();
    size_t filled = 0;
    while (filled < buf.size()) {
      io::ReadResult rr = body.Read(std::span(buf).subspan(filled));
      filled += rr.n;
      total += static_cast<int64_t>(rr.n);
      if (total > limit) return http::BodyTooLarge();
      if (rr.err) {
        if (!Is(rr.err, io::Eof())) return rr.err;
        end = true;
        break;
      }
    }
    if (filled > 0) {
      if (Status st = out.Write(std::span<const uint8_t>(buf.data(), filled)); !st) {
        return st.error();
      }
    }
  }
  return total;
}

Importer::Importer(sqlite::DB& db, io::FileSystem& files, Libraries& libraries,
                   ContentClasses& content, Scanner& scanner, Journal& journal, TagEditor& editor,
                   FileMover& mover)
    : db_(db),
      files_(files),
      libraries_(libraries),
      content_(content),
      scanner_(scanner),
      journal_(journal),
      editor_(editor),
      mover_(mover) {}

Result<std::string> Importer::ImportFile(const Ctx& ctx, int64_t library_id, std::string_view rel,
                                         http::Body& body, int64_t length) {
  auto lib = libraries_.Get(ctx, library_id);
  if (!lib) return lib.error();
  auto target = importTarget(files_, lib->path, rel);
  if (!target) return target.error();
  // Refused before a byte is read or a folder made.
  if (length > kMaxUploadBytes) return http::BodyTooLarge();
  const std::string dir = PathDir(*target);
  if (Status st = files_.MakeDirs(dir, 0755); !st) return st.error();

  // Each upload has a part file of its own, created exclusively: two
  // uploads of one path at once never write into the same file.
  std::unique_ptr<io::WritableFile> file;
  std::string part;
  for (int draw = 0;; ++draw) {
    part = JoinPath(dir, std::string(kPartPrefix) + io::RandomHex(8) + "-" + PathBase(*target));
    auto created = files_.CreateExclusive(part, uploadMode());
    if (created) {
      file = std::move(*created);
      break;
    }
    if (created.error().Errno() != EEXIST || draw + 1 == kPartDraws) return created.error();
  }
  auto copied = copyBody(ctx, body, *file, kMaxUploadBytes);
  Status closed = file->Close();
  if (!copied || !closed) {
    (void)files_.Remove(part);
    return !copied ? copied.error() : closed.error();
  }

  // The free name was chosen before the body came: another upload may have
  // taken it meanwhile, and then the next free one is taken, never a file
  // replaced.
  std::string to = *target;
  for (int race = 0;; ++race) {
    Status moved = files_.RenameNoReplace(part, to);
    if (moved) return to;
    if (moved.error().Errno() != EEXIST || race + 1 == kUploadNameRaces) {
      (void)files_.Remove(part);
      return moved.error();
    }
    to = uniquePath(files_, to);
  }
}

namespace {

// The upload route's statuses: a refused path, pattern or tag 400, a missing
// library 404, a body past the limit 413 (announced, before a byte is read);
// every other failure (a failed write, tag write or move) is the server's,
// 500.
Error uploadFailure(const Error& err) {
  if (msg::Is(err, "import.refused") || msg::Is(err, "pattern.empty") ||
      msg::Is(err, "pattern.skipReadOnly") || err.Category() == ErrorCategory::kInvalid) {
    return err.As(ErrorCategory::kInvalid);
  }
  if (Is(err, http::BodyTooLarge())) return err;
  return failedAs(err, ErrorCategory::kInternal);
}

}  // namespace

void putImport(Importer& importer, http::ResponseWriter& w, http::Request& r) {
  auto id = parseInt64(r.PathValue("id"));
  if (!id) return replyError(w, id.error());
  const http::Query& query = r.URLQuery();
  ImportTags tags = importTagsFromQuery(query);
  bool arrange = query.Get("arrange") == "1";
  std::shared_ptr<http::Body> body = r.body ? r.body : http::BytesBody("");
  auto res = importer.ImportAndArrange(r.ctx, *id, query.Get("path"), *body, r.content_length,
                                       arrange, tags, query.Get("pattern"));
  if (!res) return replyError(w, uploadFailure(res.error()));
  writeJSON(w, 201, *res);
}

}  // namespace sumbra
