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

// Through a block cache: the tag module's readers make many small reads
// around the head and the tail of a file, which would each be a system call.
Result<tags::Loaded> loadTrackTags(const std::string& path) {
  auto opened = io::OpenSized(path);
  if (!opened) {
    return Is(opened.error(), io::NotRegular()) ? tags::ErrUnrecognized() : opened.error();
  }
  std::unique_ptr<io::ReadableFile> f =
      io::ReadAhead(std::move(opened->file), size_t(32) << 10, 16, opened->size);
  auto loaded = tags::LoadFile(*f, path);
  (void)f->Close();
  return loaded;
}

Result<Track> readTrack(const std::string& path, std::string_view ext) {
  // One load gives the tags and the properties that ReadTags and
  // ReadProperties would each load again.
  auto loaded = loadTrackTags(path);
  if (!loaded) return loaded.error();
  return trackFromTags(*loaded, path, ext);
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
