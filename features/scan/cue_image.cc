// Cue images of a folder and their indexing by the scan.
#include "features/scan/cue_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <unordered_map>

#include "core/base/path.h"
#include "core/base/text.h"
#include "features/scan/scan.h"

namespace sumbra {
namespace {

bool IsRawImageExtension(std::string_view ext) {
  return std::find(cue::rawImageExtensions.begin(), cue::rawImageExtensions.end(), ext) !=
         cue::rawImageExtensions.end();
}

int clampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Frames as milliseconds, fraction dropped; a span too long for 64 bits of
// milliseconds (only a forged sheet has one) saturates.
int64_t FramesToMs(int64_t frames) {
  __int128 ms = static_cast<__int128>(frames) * 1000 / cue::kFramesPerSecond;
  return ms > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ms);
}

// The tracks of the sheet's only file that can be cut out: AUDIO with an
// INDEX 01.
int PlayableTracks(const cue::cueFile& f) {
  return static_cast<int>(std::count_if(f.Tracks.begin(), f.Tracks.end(), [](const auto& t) {
    return t.Type == "AUDIO" && t.Start >= 0;
  }));
}

// The entry that holds the sheet's image: the named file in any case, else
// an audio file with the same stem (the first in listing order; rippers
// often re-encode the image and keep the sheet as it was).
const std::string* FindImage(const cue::cueFile& f, const std::vector<DirEntry>& entries,
                             const std::unordered_map<std::string, std::string>& by_lower) {
  std::string name = f.Name;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto it = by_lower.find(ToLowerASCII(name)); it != by_lower.end()) return &it->second;
  std::string stem = ToLowerASCII(PathStem(name));
  for (const DirEntry& e : entries) {
    if (e.dir) continue;
    if (ToLowerASCII(PathStem(e.name)) == stem && isAudioExtension(fileExtension(e.name))) {
      return &e.name;
    }
  }
  return nullptr;
}

}  // namespace

namespace cue {

int64_t audioImageFrames(int64_t duration_ms) {
  return (duration_ms * kFramesPerSecond + 999) / 1000 + 1;
}

std::vector<Track> cueImage::tracks(int64_t length_frames) const {
  std::vector<const cueTrack*> kept;
  if (!Sheet.Files.empty()) {
    for (const cueTrack& t : Sheet.Files[0].Tracks) {
      if (t.Type == "AUDIO" && t.Start >= 0) kept.push_back(&t);
    }
  }
  std::vector<Track> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    const cueTrack& c = *kept[i];
    int64_t end = i + 1 < kept.size() ? kept[i + 1]->Start : length_frames;
    if (c.Start >= end) continue;
    Track t;
    t.path = Image + "#" + std::to_string(c.Number);
    t.mediaType = "audio";
    t.title = c.Title.empty() ? "Piste " + std::to_string(c.Number) : c.Title;
    t.artist = c.Performer.empty() ? Sheet.Performer : c.Performer;
    t.albumArtist = Sheet.Performer == t.artist ? "" : Sheet.Performer;
    t.album = Sheet.Title;
    t.genre = Sheet.Genre;
    t.composer = c.Songwriter;
    t.year = clampToInt(leadingInt(Sheet.Date));
    t.trackNumber = clampToInt(c.Number);
    t.discNumber = clampToInt(Sheet.Disc);
    t.durationMs = FramesToMs(end - c.Start);
    t.file = Image;
    t.cue = Sheet.Path;
    t.startFrame = c.Start;
    t.endFrame = end;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace cue

std::vector<FoundCue> imageCues(const std::string& dir, const std::vector<DirEntry>& entries) {
  auto is_sheet = [](const DirEntry& e) {
    return !e.dir && !e.name.starts_with('.') && fileExtension(e.name) == "cue";
  };
  // Called for every folder the scan walks, and few hold a sheet: the table
  // of names is built only for those that do.
  if (std::none_of(entries.begin(), entries.end(), is_sheet)) return {};

  std::unordered_map<std::string, std::string> by_lower;
  int audio_files = 0;
  for (const DirEntry& e : entries) {
    if (e.dir) continue;
    by_lower.emplace(ToLowerASCII(e.name), e.name);
    if (isAudioExtension(fileExtension(e.name))) ++audio_files;
  }

  std::vector<FoundCue> out;
  for (const DirEntry& e : entries) {
    if (!is_sheet(e)) continue;
    std::string sheet_path = JoinPath(dir, e.name);
    auto sheet = cue::readCue(sheet_path);
    if (!sheet || sheet->Files.size() != 1) continue;
    const cue::cueFile& file = sheet->Files[0];
    int tracks = PlayableTracks(file);
    if (tracks < 2) continue;
    const std::string* image = FindImage(file, entries, by_lower);
    if (!image) continue;

    std::string ext = fileExtension(*image);
    bool raw = false;
    if (isAudioExtension(ext)) {
      // As many other audio files as tracks: the album is already split.
      if (audio_files - 1 >= tracks) continue;
    } else if (IsRawImageExtension(ext) && file.Type == "BINARY") {
      raw = true;
    } else {
      continue;
    }
    auto found = std::make_shared<cue::cueImage>();
    found->Sheet = std::move(*sheet);
    found->Image = JoinPath(dir, *image);
    found->Raw = raw;
    out.push_back(FoundCue{sheet_path, found->Image, std::move(found)});
  }
  return out;
}

BranchResult Scanner::scanCueImage(const Ctx&, ScanState& st, const cue::cueImage& img) {
  BranchResult res;
  struct stat image_info {
  }, sheet_info{};
  if (::stat(img.Image.c_str(), &image_info) != 0) {
    res.err = Error::Sys("stat", img.Image, errno);
    return res;
  }
  if (::stat(img.Sheet.Path.c_str(), &sheet_info) != 0) {
    res.err = Error::Sys("stat", img.Sheet.Path, errno);
    return res;
  }
  // A change of either file rewrites every track.
  const int64_t mtime = std::max<int64_t>(image_info.st_mtim.tv_sec, sheet_info.st_mtim.tv_sec);
  const int64_t size = image_info.st_size;
  struct stat image_entry {};
  const FileIdentity identity{
      static_cast<int64_t>(image_info.st_dev), static_cast<int64_t>(image_info.st_ino),
      ::lstat(img.Image.c_str(), &image_entry) == 0 && S_ISLNK(image_entry.st_mode)};

  sumbra::Track desc;
  int64_t length = 0;
  if (img.Raw) {
    desc.format = "bin";
    desc.sampleRate = 44100;
    desc.channels = 2;
    desc.bitrate = 1411;
    length = size / cue::kRawFrameBytes;
  } else {
    auto read = readTrack(img.Image, fileExtension(img.Image));
    if (!read) {
      res.err = read.error();
      return res;
    }
    desc = std::move(*read);
    length = cue::audioImageFrames(desc.durationMs);
  }

  std::vector<sumbra::Track> tracks = img.tracks(length);
  bool unchanged =
      !tracks.empty() && std::all_of(tracks.begin(), tracks.end(), [&](const sumbra::Track& t) {
        const ScanState::Known* k = st.Find(t.path);
        return k && k->size == size && k->mtime == mtime && k->identity == identity;
      });

  for (sumbra::Track& t : tracks) {
    if (st.TakeExcluded(t.path)) continue;
    const ScanState::Known* known = st.MarkSeen(t.path);
    if (unchanged) continue;
    if (t.album.empty()) t.album = desc.album;
    if (t.artist.empty() && t.albumArtist.empty()) {
      t.artist = desc.artist;
      t.albumArtist = desc.albumArtist;
    }
    if (t.genre.empty()) t.genre = desc.genre;
    if (t.year == 0) t.year = desc.year;
    if (t.discNumber == 0) t.discNumber = desc.discNumber;
    t.format = desc.format;
    t.bitrate = desc.bitrate;
    t.sampleRate = desc.sampleRate;
    t.channels = desc.channels;
    t.hasArtwork = desc.hasArtwork;
    t.libraryId = st.library.id;
    t.size = size;
    t.identity = identity;
    if (Status w = st.writer.Upsert(mtime, t); !w) {
      res.err = w.error();
      return res;
    }
    ++(known != nullptr ? res.updated : res.added);
  }
  return res;
}

}  // namespace sumbra
