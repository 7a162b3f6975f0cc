// The scan's DVD branch: a VIDEO_TS folder or an .iso image becomes one video
// track per main title, at the virtual path "<disc>#<title number>".
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/base/path.h"
#include "core/dvd/dvd.h"
#include "features/library/titles.h"
#include "features/scan/scan.h"

namespace sumbra {
BranchResult Scanner::scanDisc(const Ctx&, ScanState& st, const std::string& disc) {
  BranchResult out;
  struct stat info;
  if (::stat(disc.c_str(), &info) != 0) {
    out.err = Error::Sys("stat", disc, errno);
    return out;
  }
  bool folder = S_ISDIR(info.st_mode);
  // A folder's own time changes with any file added next to the disc's; the
  // disc's table of contents says when the disc itself changed.
  if (folder) {
    struct stat ifo;
    if (::stat(JoinPath(disc, "VIDEO_TS.IFO").c_str(), &ifo) == 0) info = ifo;
  }
  const int64_t size = info.st_size;
  const int64_t mtime = info.st_mtim.tv_sec;
  // An image file is served as a file, and may be reached through a link.
  FileIdentity identity;
  if (struct stat entry{}; !folder && ::lstat(disc.c_str(), &entry) == 0) {
    identity = FileIdentity{static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino),
                            S_ISLNK(entry.st_mode)};
  }

  // A disc is compared as a whole: when every title row has the disc's size
  // and time, the disc is not opened.
  const std::string prefix = disc + "#";
  std::vector<std::string> rows;
  bool fresh = true;
  st.known.ForEachUnder(prefix, [&](std::string_view path, const ScanState::Known& k) {
    rows.emplace_back(path);
    if (k.size != size || k.mtime != mtime || k.identity != identity) fresh = false;
  });
  if (fresh && !rows.empty()) {
    for (const std::string& path : rows) {
      if (!st.TakeExcluded(path)) st.MarkSeen(path);
    }
    // The titles taken out of the library stay out.
    for (auto& [path, met] : st.excluded) {
      if (path.starts_with(prefix)) met = true;
    }
    return out;
  }

  auto opened = dvd::Open(disc);
  if (!opened) {
    out.err = opened.error();
    return out;
  }
  auto titles = opened->Titles();
  (void)opened->Close();
  if (!titles) {
    out.err = titles.error();
    return out;
  }
  std::vector<dvd::Title> main = dvd::MainTitles(*titles).main;

  // The name of a disc folder is that of the folder holding VIDEO_TS.
  const std::string parent = PathDir(disc);
  const std::string name = folder ? PathBase(parent) + ".dvd" : PathBase(disc);
  NameTitle nt = discTitleFromFileName(JoinPath(parent, name));
  const std::string top = folder ? PathDir(parent) : parent;
  const std::string library = CleanPath(st.library.path);
  std::string genre;
  if (top != library && parent != library) genre = PathBase(top);

  for (size_t i = 0; i < main.size(); ++i) {
    const dvd::Title& title = main[i];
    sumbra::Track t;
    t.path = prefix + std::to_string(title.Number);
    if (st.TakeExcluded(t.path)) continue;
    t.libraryId = st.library.id;
    t.mediaType = "video";
    t.videoCodec = "mpeg2video";
    t.format = folder ? "video_ts" : "iso";
    t.file = disc;
    t.title = main.size() > 1 ? fmt::format("{} — épisode {}", nt.title, i + 1) : nt.title;
    t.year = nt.year;
    t.genre = genre;
    t.trackNumber = title.Number;
    t.durationMs = static_cast<int64_t>(title.Duration * 1000);
    t.width = title.Width;
    t.height = title.Height;
    if (!title.Audio.empty()) t.audioCodec = title.Audio[0].Codec;
    t.size = size;
    t.identity = identity;
    const ScanState::Known* known = st.MarkSeen(t.path);
    if (Status s = st.writer.Upsert(mtime, t); !s) {
      out.err = s.error();
      return out;
    }
    ++(known != nullptr ? out.updated : out.added);
  }
  return out;
}

}  // namespace sumbra
