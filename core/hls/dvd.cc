// A DVD title opened as a presentation: its tracks, its cells placed in one
// sector space, cue points sampled from navigation packs, and the first frame
// of every track from a bounded opening read.
#include "core/hls/dvd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "core/hls/codec.h"
#include "core/hls/matroska.h"
#include "core/msg/error.h"

namespace sumbra::hls {
namespace {

Error titleMissing(int number) {
  return msg::New("dvd.titleMissing", "titre %lld absent du disque", int64_t{number});
}
Error badNavPack() { return msg::New("dvd.navPack", "paquet de navigation illisible"); }
Error dvdNoKeyframe() { return msg::New("dvd.noKeyframe", "titre sans point d'accès"); }
Error noMPEG2() { return msg::New("dvd.noMPEG2", "vidéo MPEG-2 introuvable dans le titre"); }

// Round half away from zero, saturating: IFO times of a damaged disc give
// wrong values, never undefined behaviour.
int64_t roundTime(double v) {
  v = std::round(v);
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return int64_t(9200000000000000000);
  if (v <= -9.2e18) return -int64_t(9200000000000000000);
  return static_cast<int64_t>(v);
}

std::string codecID(const std::string& codec) {
  if (codec == "ac3") return "A_AC3";
  if (codec == "dts") return "A_DTS";
  if (codec == "lpcm") return "A_PCM/INT/BIG";
  return "A_MPEG/L2";
}

// Full-bandwidth channels of each AC-3 audio coding mode (ATSC A/52).
constexpr int kAcmodChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

int64_t sectors(const dvd::Cell& c) { return std::max<int64_t>(0, c.Last - c.First + 1); }

}  // namespace

std::array<uint8_t, 3> yCrCbToRGB(int y, int cr, int cb) {
  const double l = 1.164 * (y - 16);
  const double v[3] = {l + 1.596 * (cr - 128), l - 0.813 * (cr - 128) - 0.391 * (cb - 128),
                       l + 2.018 * (cb - 128)};
  std::array<uint8_t, 3> out{};
  for (int i = 0; i < 3; ++i)
    out[i] = static_cast<uint8_t>(std::clamp(std::round(v[i]), 0.0, 255.0));
  return out;
}

std::string paletteText(const dvd::Title& t) {
  std::string out =
      "size: " + std::to_string(t.Width) + "x" + std::to_string(t.Height) + "\npalette: ";
  for (size_t i = 0; i < t.Palette.size(); ++i) {
    const uint32_t e = t.Palette[i];
    auto rgb = yCrCbToRGB(int(e >> 16 & 0xFF), int(e >> 8 & 0xFF), int(e & 0xFF));
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    if (i > 0) out += ", ";
    out += buf;
  }
  return out + "\n";
}

void dvdTracks(File& f, dvdTitle& src) {
  const dvd::Title& title = src.title;
  Track video;
  video.Number = 1;
  video.Type = 1;
  video.CodecID = "V_MPEG2";
  video.Width = title.Width;
  video.Height = title.Height;
  f.Tracks.push_back(video);
  for (size_t n = 0; n < title.Audio.size(); ++n) {
    const dvd::AudioStream& a = title.Audio[n];
    Track t;
    t.Number = 10 + n;
    t.Type = 2;
    t.CodecID = codecID(a.Codec);
    t.Language = a.Language;
    t.Channels = a.Channels;
    t.SampleRate = 48000;
    t.Default = n == 0;
    if (a.Extra == 3 || a.Extra == 4) t.Name = "Commentaire";
    src.audio[a.ID] = t.Number;
    f.Tracks.push_back(std::move(t));
  }
  const std::string palette = paletteText(title);
  for (size_t n = 0; n < title.Subtitles.size(); ++n) {
    const dvd::SubtitleStream& s = title.Subtitles[n];
    // Logical streams naming one physical stream share its track.
    if (src.subs.contains(s.ID)) continue;
    Track t;
    t.Number = 40 + n;
    t.Type = 17;
    t.CodecID = "S_VOBSUB";
    t.Language = s.Language;
    t.Forced = s.Extra == 9;
    t.Private.assign(palette.begin(), palette.end());
    src.subs[s.ID] = t.Number;
    f.Tracks.push_back(std::move(t));
  }
}

Result<File> openDVD(const DiscOpener& open, int number) {
  auto disc = open();
  if (!disc) return disc.error();
  auto titles = disc->Titles();
  if (!titles) return titles.error();
  const dvd::Title* found = nullptr;
  for (const dvd::Title& t : *titles) {
    if (t.Number == number) found = &t;
  }
  if (!found) return titleMissing(number);
  auto vobs = disc->VOBs(found->TitleSet);
  if (!vobs) return vobs.error();
  auto vobus = disc->VOBUs(found->TitleSet);
  if (!vobus) return vobus.error();

  auto src = std::make_shared<dvdTitle>();
  src->open = open;
  src->title = *found;
  const dvd::Title& title = src->title;
  File f;
  f.scale = 1000;
  f.source = src;

  dvdTracks(f, *src);

  std::vector<int64_t> starts = std::move(*vobus);
  std::sort(starts.begin(), starts.end());
  std::vector<uint8_t> sector(dvd::kSectorSize);
  int64_t p = 0;
  for (const dvd::Cell& c : title.Cells) {
    io::ReadResult r = vobs->ReadAt(sector, c.First * dvd::kSectorSize);
    if (r.err) return r.err;
    auto nav = navTimes(sector);
    if (!nav) return badNavPack();
    dvdCell cell{c, p, nav->start};
    src->cells.push_back(cell);
    const int64_t start = roundTime(c.Start * 1e6);
    f.cues.push_back({start, p});

    auto lo = std::lower_bound(starts.begin(), starts.end(), c.First);
    auto hi = std::upper_bound(starts.begin(), starts.end(), c.Last);
    const int64_t n = hi > lo ? hi - lo : 0;
    if (n > 1 && c.Duration > 0) {
      // About one navigation pack every 3 seconds.
      const double perStep = 3.0 * static_cast<double>(n) / c.Duration;
      const int64_t step = perStep >= double(n) ? n : std::max<int64_t>(1, int64_t(perStep));
      for (int64_t k = step; k < n; k += step) {
        const int64_t at = lo[k];
        io::ReadResult sr = vobs->ReadAt(sector, at * dvd::kSectorSize);
        if (sr.err) break;
        auto times = navTimes(sector);
        if (!times || times->start < cell.ptsBase) continue;
        const double t = c.Start + double(times->start - cell.ptsBase) / 90000;
        if (t >= c.Start + c.Duration) break;
        // The time as the frames get it, so that a key frame opening this
        // VOBU falls in the segment that starts here.
        f.cues.push_back({start + (times->start - cell.ptsBase) * 100 / 9, p + at - c.First});
      }
    }
    p += sectors(c);
  }
  f.Size = p * dvd::kSectorSize;
  f.clusters = 0;
  f.segEnd = p;
  f.duration = static_cast<double>(roundTime(title.Duration * 1e6));
  sortCues(f.cues);
  if (f.cues.empty()) return dvdNoKeyframe();
  (void)disc->Close();

  // The opening pass: the first frame of every track, within a bounded read.
  std::map<uint64_t, size_t> index;
  for (size_t i = 0; i < f.Tracks.size(); ++i) index.try_emplace(f.Tracks[i].Number, i);
  std::vector<bool> seen(f.Tracks.size(), false);
  size_t waiting = f.Tracks.size();
  bool videoSeen = false;
  auto onFrame = [&](Frame fr) {
    auto it = index.find(fr.Track);
    if (it != index.end() && !seen[it->second]) {
      Track& t = f.Tracks[it->second];
      seen[it->second] = true;
      --waiting;
      t.firstPTS = fr.PTS;
      t.firstFrame = fr.Data;
      if (t.CodecID == "A_AC3") {
        bool ok = false;
        dolbyHeader h = parseDolby(t.firstFrame, &ok);
        if (ok) t.Channels = h.lfeon + kAcmodChannels[h.acmod & 7];
      }
      if (t.Type == 1 && !videoSeen) {
        videoSeen = true;
        if (auto seq = sequenceHeader(t.firstFrame)) {
          t.Private = seq->config;
          t.Width = seq->width;
          t.Height = seq->height;
          t.DefaultDuration = static_cast<uint64_t>(seq->frameDuration * 1e9);
          const bool wide = seq->aspect == 3 || (seq->aspect != 2 && title.Wide);
          const int64_t dw = wide ? 16 : 4;
          const int64_t dh = wide ? 9 : 3;
          const int64_t h = dw * seq->height;
          const int64_t v = dh * seq->width;
          if (const int64_t g = std::gcd(h, v); g > 0) {
            t.pixelAspect[0] = static_cast<int>(h / g);
            t.pixelAspect[1] = static_cast<int>(v / g);
          }
        }
      }
    }
    return waiting > 0;
  };
  int64_t read = 0;
  auto onCluster = [&](int64_t, int64_t size) {
    read += size;
    return read < kFirstPassBytes && waiting > 0;
  };
  (void)src->readFrom(0, onFrame, onCluster);
  if (f.Tracks.front().Private.empty()) return noMPEG2();
  return f;
}

Result<std::shared_ptr<Stream>> LoadDVD(const std::string& path, int title) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return Error::Sys("stat", path, errno);
  const int64_t mtime =
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  const std::string key = path + "#" + std::to_string(title);
  if (auto s =
          findPresentation([&](const File& f) { return f.Path == key && f.ModTime == mtime; })) {
    return s;
  }
  // Opened without the cache's lock: two misses at once both open the title,
  // and a later lookup finds the older entry.
  auto f = openDVD([path] { return dvd::Open(path); }, title);
  if (!f) return f.error();
  f->Path = key;
  f->ModTime = mtime;
  std::shared_ptr<Stream> s = newStream(std::move(*f));
  remember(s);
  return s;
}

}  // namespace sumbra::hls
