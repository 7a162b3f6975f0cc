#include "features/playback/stream.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/base/io.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/decoders/decoders.h"
#include "core/http/content.h"
#include "features/model.h"
#include "features/scan/scan.h"

namespace sumbra {
bool needsDecoding(std::string_view path) {
  return decode::Supported(LowerExtName(path, kAnySlash));
}

std::string streamMIME(const Track& t) {
  if (t.mediaType == "audio" && (!t.file.empty() || needsDecoding(t.path))) return "audio/wav";
  return mediaMIME(t.path);
}

namespace {

PinnedFile pinOf(const std::string& folder, const Track& t, const Libraries::StoredFile& stored) {
  return PinnedFile{folder, t.size, stored.mtime, t.IsCuePart() ? t.cue : std::string(),
                    stored.identity};
}

}  // namespace

Result<PinnedFile> filePin(const Ctx& ctx, Libraries& libraries, const sumbra::Track& t) {
  auto lib = libraries.Get(ctx, t.libraryId);
  if (!lib) return lib.error();
  auto stored = libraries.StoredFileOf(ctx, t.id);
  if (!stored) return stored.error();
  return pinOf(lib->path, t, *stored);
}

PinnedFile filePin(const Libraries::ServedTrack& served) {
  return pinOf(served.folder, served.track, served.stored);
}

bool PinnedFile::InRoot(std::string_view real) const {
  if (root.empty()) return false;
  // A resolved path has no link left in it: one that lies under the folder
  // as written passes through real folders alone, so the folder resolves to
  // itself and need not be resolved again, as it must when the file's path
  // does not start with it.
  if (pathWithin(real, root)) return true;
  const std::string resolved = realPath(root);
  return !resolved.empty() && pathWithin(real, resolved);
}

namespace {

// Whether the open file may be served under its pin: it lies in the
// library, or the scan reached it through a link and it is still that very
// file (same device and inode) with the size and time the scan stored (for
// a CUE part, the later of the image's and the sheet's times). Size and time
// alone prove nothing: anyone may give a file those of another. Where the
// descriptor leads is asked of the descriptor itself, so a link swapped
// after any earlier look changes nothing.
bool MatchesPin(int fd, const struct stat& st, const PinnedFile& pin) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf &&
      pin.InRoot(std::string_view(buf, static_cast<size_t>(n)))) {
    return true;
  }
  // A row read from a plain file never serves what a link put in its place.
  if (!pin.identity.link ||
      !pin.identity.SameFile(static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino))) {
    return false;
  }
  int64_t mtime = st.st_mtim.tv_sec;
  if (!pin.sheet.empty()) {
    struct stat sheet;
    if (::stat(pin.sheet.c_str(), &sheet) != 0) return false;
    mtime = std::max<int64_t>(mtime, sheet.st_mtim.tv_sec);
  }
  return st.st_size == pin.size && mtime == pin.mtime;
}

}  // namespace

Result<ServedFile> openServed(const std::string& path, const std::optional<PinnedFile>& pin) {
  // The stat of the open serves the checks below and the answer's size and
  // time: one look at the file per request.
  struct stat st;
  auto f = io::OpenStat(path, st);
  if (!f) return f.error();
  // A file reached through a link that leaves the library is served only
  // while it is the file that the scan read: a link swapped since then could
  // lead anywhere. The check is made on the open file itself.
  if (!S_ISREG(st.st_mode) || (pin && !MatchesPin((*f)->Fd(), st, *pin))) {
    (void)(*f)->Close();
    return ErrFileMissing();
  }
  SysTime modtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return ServedFile{std::move(*f), modtime};
}

void serveMediaFile(http::ResponseWriter& w, http::Request& r, const std::string& path,
                    const std::optional<PinnedFile>& pin) {
  auto f = openServed(path, pin);
  if (!f) return replyError(w, ErrFileMissing());
  serveOpened(w, r, path, std::move(*f));
}

void serveOpened(http::ResponseWriter& w, http::Request& r, const std::string& path, ServedFile f) {
  if (std::string mime = mediaMIME(path); mime != "application/octet-stream") {
    w.Header().Set("Content-Type", mime);
  }
  // The file itself, not a read-only wrapper: its descriptor lets the
  // content server send the ranges with sendfile, without copying them
  // through this process.
  http::ServeContent(w, r, PathBase(path), f.modtime, *f.file);
  (void)f.file->Close();
}

// The type a whole file is handed out with, and what renderers are told
// they fetch. Decoded formats are absent on purpose: they go out as WAV.
std::string mediaMIME(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mp3", "audio/mpeg"},     {".flac", "audio/flac"},     {".m4a", "audio/mp4"},
      {".m4b", "audio/mp4"},      {".aac", "audio/aac"},       {".alac", "audio/mp4"},
      {".wav", "audio/wav"},      {".aif", "audio/aiff"},      {".aiff", "audio/aiff"},
      {".ogg", "audio/ogg"},      {".oga", "audio/ogg"},       {".opus", "audio/ogg"},
      {".wma", "audio/x-ms-wma"}, {".caf", "audio/x-caf"},     {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},      {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},    {".avi", "video/x-msvideo"}, {".ts", "video/mp2t"},
      {".m2ts", "video/mp2t"},    {".wmv", "video/x-ms-wmv"},  {".mpg", "video/mpeg"},
      {".mpeg", "video/mpeg"},
  };
  // Paths of either platform: both separators end the search.
  size_t i = path.size();
  while (i > 0) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "application/octet-stream";
    if (c == '.') break;
    --i;
  }
  if (i == 0) return "application/octet-stream";
  std::string ext = ToLowerUnicode(path.substr(i - 1));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace sumbra
