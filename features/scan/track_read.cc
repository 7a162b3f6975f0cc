// One media file into a Track: audio through the tag module, video from its
// name, its folder and a probe of its container.

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/base/io.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/probe/probe.h"
#include "core/tags/format.h"
#include "features/library/loudness.h"
#include "features/library/tagfields.h"
#include "features/library/titles.h"
#include "features/scan/scan.h"
#include "features/scan/track_reader.h"

namespace sumbra {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

// The tag numbers are stored in int columns of the track record: a number
// past that range is kept as the largest one rather than wrapped.
int ClampInt(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT_MAX)); }

}  // namespace

bool isAudioExtension(std::string_view ext) {
  return std::find(audioExtensions.begin(), audioExtensions.end(), ext) != audioExtensions.end();
}

bool isVideoExtension(std::string_view ext) {
  return std::find(videoExtensions.begin(), videoExtensions.end(), ext) != videoExtensions.end();
}

std::string fileExtension(std::string_view name) { return LowerExtName(name, kAnySlash); }

int64_t leadingInt(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return INT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

Result<io::SizedFile> TrackReader::Open(const std::string& path, const FolderEntry& at,
                                        io::FileInfo* found) {
  auto opened = at.dir >= 0 ? io::OpenSizedAt(at.dir, *at.name, path, at.link, found)
                            : io::OpenSizedAt(-1, path, path, true, found);
  if (!opened) {
    return Is(opened.error(), io::NotRegular()) ? tags::ErrUnrecognized() : opened.error();
  }
  return opened;
}

// Through a block cache: the tag module's readers make many small reads
// around the head and the tail of a file, which would each be a system call.
// Its blocks are small: most reads want a few kilobytes at the head and the
// last hundred bytes or so, and a block of 32 KiB copied the whole of the
// file's last partial block for them (with pictures counted, not read, a
// file of a scan cost 27 KiB of copies from the page cache instead of 64).
Result<tags::Loaded> TrackReader::Load(io::SizedFile opened, const std::string& path) {
  std::unique_ptr<io::ReadableFile> f =
      io::ReadAhead(std::move(opened.file), blocks_, 64, opened.size);
  // A track keeps only whether the file has pictures.
  auto loaded = tags::LoadFile(*f, path, tags::PictureRead::kCounted);
  (void)f->Close();
  return loaded;
}

Result<tags::Loaded> TrackReader::Load(const std::string& path, const FolderEntry& at) {
  auto opened = Open(path, at);
  if (!opened) return opened.error();
  return Load(std::move(*opened), path);
}

Result<Track> TrackReader::Read(io::SizedFile opened, const std::string& path,
                                std::string_view ext) {
  // One load gives the tags and the properties that ReadTags and
  // ReadProperties would each load again.
  auto loaded = Load(std::move(opened), path);
  if (!loaded) return loaded.error();
  return trackFromTags(*loaded, path, ext);
}

Result<Track> TrackReader::Read(const std::string& path, std::string_view ext,
                                const FolderEntry& at) {
  auto opened = Open(path, at);
  if (!opened) return opened.error();
  return Read(std::move(*opened), path, ext);
}

Result<tags::Loaded> loadTrackTags(const std::string& path) { return TrackReader().Load(path); }

Result<Track> readTrack(const std::string& path, std::string_view ext) {
  return TrackReader().Read(path, ext);
}

Track trackFromTags(const tags::Loaded& loaded, const std::string& path, std::string_view ext) {
  const tags::TagMap& tags = *loaded.info.tags;
  const tags::Properties& props = loaded.info.props;

  auto first = [&](std::string_view key) -> std::string {
    auto it = tags.find(std::string(key));
    if (it == tags.end() || it->second.empty()) return "";
    return std::string(TrimSpace(it->second.front()));
  };

  Track t;
  t.path = path;
  t.format = std::string(ext);
  t.mediaType = "audio";
  for (const tagField& f : tagFieldTable) {
    if (f.IsNumber()) {
      t.*f.number = ClampInt(leadingInt(first(f.tag)));
    } else {
      t.*f.text = first(f.tag);
    }
  }
  t.durationMs = props.Length.count() / kNanosPerMilli;
  t.bitrate = ClampInt(props.BitRate);
  t.sampleRate = ClampInt(props.SampleRate);
  t.channels = ClampInt(props.Channels);
  t.hasArtwork = props.Images > 0;
  t.gainDb = tagGain(first);
  if (t.title.empty()) t.title = PathStem(path);
  return t;
}

Track readVideo(const std::string& path, std::string_view ext, const std::string& library_dir) {
  Track t;
  NameTitle nt = titleFromFileName(path);
  t.title = std::move(nt.title);
  t.year = nt.year;
  t.mediaType = "video";
  t.path = path;
  t.format = std::string(ext);
  std::string folder = PathDir(path);
  if (folder != CleanPath(library_dir)) t.genre = PathBase(folder);
  // A container that cannot be probed still gives a track: its name is
  // what the library shows, the duration and codecs stay unknown.
  if (auto info = probe::File(path); info) {
    t.durationMs = info->Duration / kNanosPerMilli;
    t.width = info->Width;
    t.height = info->Height;
    t.videoCodec = info->VideoCodec;
    t.audioCodec = info->AudioCodec;
  }
  return t;
}

}  // namespace sumbra
