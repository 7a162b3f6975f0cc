#include "core/hls/stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "core/base/io.h"
#include "core/hls/codec.h"
#include "core/hls/matroska.h"
#include "core/msg/error.h"

namespace sumbra::hls {
namespace {

constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// Round half away from zero to an integer; values beyond the 64-bit range
// (from absurd file values) saturate rather than leave it.
int64_t roundToInt(double v) {
  v = std::round(v);
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return kMaxTime;
  if (v <= -9.2233720368547758e18) return kMinTime;
  return static_cast<int64_t>(v);
}

// Wrapping arithmetic on times read from files: a damaged file gives wrong
// numbers, never undefined behaviour.
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

struct presentations {
  std::mutex mu;
  std::deque<std::shared_ptr<Stream>> list;  // oldest first
};

presentations& cache() {
  static presentations* p = new presentations;
  return *p;
}

msg::Msg noVideo() { return msg::Make("video.noTrack", "pas de piste vidéo"); }

// Whether a read's failure is the file's own, which the same bytes give
// again, so that it can stand as the segment's answer while the read is
// kept: the file's structure cannot be read (EBML that does not parse, an
// error found at a byte offset, a cluster of unknown or too great a size).
// Any other failure may pass, and is told only to the requests that waited
// for that read: an error of the system, which carries its errno (memory,
// I/O, a file being replaced or gone), a read cut short, anything thrown, a
// disc's file missing. A failure kept wrongly answers for as long as the
// film is kept; one not kept wrongly costs one read a request.
bool lasting(const Error& err) {
  if (err.Errno() != 0) return false;
  return Is(err, errInvalidEBML()) || err.Offset() >= 0 || msg::Is(err, "mkv.clusterSize") ||
         msg::Is(err, "mkv.clusterTooLarge");
}

}  // namespace

Stream::Stream(std::shared_ptr<const File> file) : file_(std::move(file)) {
  const File& f = *file_;
  segments_.push_back({kMinTime, f.clusters});
  if (f.cues.empty()) return;
  const int64_t threshold = f.scale > 0 ? 6000000000 / f.scale : 0;
  int64_t ref = f.cues.front().time;
  for (size_t i = 1; i < f.cues.size(); ++i) {
    if (wrapSub(f.cues[i].time, ref) >= threshold) {
      segments_.push_back({f.cues[i].time, f.cues[i].pos});
      ref = f.cues[i].time;
    }
  }
}

Status Stream::Check() const {
  const File& f = file();
  const Track* v = f.videoTrack();
  if (!v) return Error::FromMsg(noVideo());
  if (codec(*v) == kUnsupported) {
    return msg::New("video.codecUnsupported", "vidéo %@ : pas encore lue par Sumbra",
                    codecName(*v));
  }
  std::string names;
  bool any = false;
  for (const Track& t : f.Tracks) {
    if (t.Type != 2) continue;
    if (codec(t) != kUnsupported) return Ok();
    if (any) names += ", ";
    names += codecName(t);
    any = true;
  }
  if (!any) return Ok();
  return msg::New("audio.codecUnsupported", "son %@ : pas encore lu par Sumbra", names);
}

double Stream::segmentSeconds(size_t i) const {
  const File& f = file();
  double from = i >= 1 ? f.Seconds(segments_[i].start) : 0;
  double to = i + 1 < segments_.size() ? f.Seconds(segments_[i + 1].start) : f.DurationSeconds();
  return std::max(to - from, 0.1);
}

int64_t Stream::end(size_t i) const {
  return i + 1 < segments_.size() ? segments_[i + 1].start : kMaxTime;
}

Result<SharedFrames> Stream::gather(size_t i) {
  std::shared_ptr<gathered> g;
  {
    std::unique_lock lock(mu_);
    for (const auto& c : cache_) {
      if (c->index == i) {
        if (c->err) return c->err;
        return c->frames;
      }
    }
    if (auto it = pending_.find(i); it != pending_.end()) {
      std::shared_ptr<gathered> p = it->second;
      lock.unlock();
      p->done.wait();
      if (p->err) return p->err;
      return p->frames;
    }
    g = std::make_shared<gathered>();
    g->index = i;
    pending_[i] = g;
  }
  // The read runs outside the lock; whatever happens, the waiting requests
  // are released with a result.
  try {
    auto r = read(i);
    if (r) {
      g->frames = std::make_shared<const SegmentFrames>(std::move(*r));
    } else {
      g->err = r.error();
    }
  } catch (const std::exception& e) {
    g->err = Error::Plain(std::string("hls: ") + e.what());
  }
  {
    std::lock_guard lock(mu_);
    pending_.erase(i);
    if (!g->err || lasting(g->err)) {
      cache_.push_back(g);
      if (cache_.size() > kCachedReads) cache_.pop_front();
    }
  }
  g->raise.set_value();
  if (g->err) return g->err;
  return g->frames;
}

std::vector<size_t> Stream::cachedReads() {
  std::lock_guard lock(mu_);
  std::vector<size_t> out;
  for (const auto& c : cache_) out.push_back(c->index);
  return out;
}

std::span<const FrameView> SegmentFrames::of(uint64_t number) const {
  auto it = tracks.find(number);
  if (it == tracks.end()) return {};
  return it->second;
}

Result<SegmentFrames> Stream::read(size_t i) const {
  const File& f = file();
  std::unique_ptr<io::ReadableFile> h;
  std::shared_ptr<frameSource> source = f.source;
  std::unique_ptr<matroskaReader> mkv;
  if (!source) {
    auto opened = io::Open(f.Path);
    if (!opened) return opened.error();
    h = std::move(*opened);
    mkv = std::make_unique<matroskaReader>(f, *h);
  }
  frameSource& src = source ? *source : *mkv;

  const int64_t start = segments_[i].start;
  const int64_t stop = end(i);
  const int64_t margin = f.scale > 0 ? 3000000000 / f.scale : 0;
  const Track* video = f.videoTrack();
  bool started = false;
  bool videoDone = video == nullptr;
  SegmentFrames frames;
  Status kept;
  auto onFrame = [&](Frame fr) {
    if (video && fr.Track == video->Number) {
      if (videoDone) return true;
      if (!started) {
        if (!fr.Key) return true;
        started = true;
      } else if (fr.Key && fr.Lace == 0 && fr.PTS >= stop) {
        videoDone = true;
        return true;
      }
    } else if (fr.PTS < start || fr.PTS >= stop) {
      return true;
    }
    auto data = frames.pages.Keep(fr.Data);
    if (!data) {
      kept = data.error();
      return false;
    }
    frames.tracks[fr.Track].push_back({fr, *data});
    return true;
  };
  auto onCluster = [&](int64_t time, int64_t) {
    return !videoDone || wrapSub(time, margin) < stop;
  };
  Status st = src.readFrom(segments_[i].pos, onFrame, onCluster);
  if (h) (void)h->Close();
  if (!st) return st.error();
  if (!kept) return kept.error();
  frames.pages.Trim();
  return frames;
}

int64_t Stream::ticks(int64_t t, uint32_t timescale) const {
  const int64_t product = wrapMul(t, file().scale);
  return roundToInt(static_cast<double>(product) * static_cast<double>(timescale) / 1e9);
}

timedSamples Stream::videoSamples(const Track& t, std::span<const FrameView> frames) const {
  timedSamples out;
  if (frames.empty()) return out;
  std::vector<int64_t> p;
  p.reserve(frames.size());
  for (const FrameView& f : frames) p.push_back(ticks(f.PTS, 90000));
  std::vector<int64_t> d = p;
  std::sort(d.begin(), d.end());
  int64_t last = wrapMul(static_cast<int64_t>(t.DefaultDuration), 90000) / 1000000000;
  if (last < 1 && d.size() >= 2) last = wrapSub(d[1], d[0]);
  if (last < 1) last = 3600;
  out.samples.reserve(frames.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    sample s;
    int64_t duration = k + 1 < d.size() ? wrapSub(d[k + 1], d[k]) : last;
    s.duration = static_cast<uint32_t>(duration);
    s.cto = static_cast<int32_t>(static_cast<uint32_t>(wrapSub(p[k], d[k])));
    s.key = frames[k].Key;
    s.data = frames[k].Data;
    out.samples.push_back(std::move(s));
  }
  out.base = static_cast<uint64_t>(std::max<int64_t>(0, d[0]));
  return out;
}

timedSamples Stream::audioSamples(const Track& t, std::span<const FrameView> frames) const {
  timedSamples out;
  const uint32_t rate = t.timescale();
  const int64_t spf = samplesPerFrame(t, t.firstFrame);
  const int64_t first = ticks(t.firstPTS, rate);
  if (frames.empty()) {
    out.base = static_cast<uint64_t>(std::max<int64_t>(0, first));
    return out;
  }
  const int64_t t0 = ticks(frames.front().PTS, rate);
  const int64_t k = roundToInt(static_cast<double>(wrapSub(t0, first)) / static_cast<double>(spf));
  const int64_t base = wrapAdd(std::max<int64_t>(0, first), wrapMul(spf, k));
  out.base = static_cast<uint64_t>(std::max<int64_t>(0, base));
  out.samples.reserve(frames.size());
  for (const FrameView& f : frames) {
    sample s;
    s.duration = static_cast<uint32_t>(samplesPerFrame(t, f.Data));
    s.key = true;
    s.data = f.Data;
    out.samples.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<Stream> newStream(File f) {
  return std::make_shared<Stream>(std::make_shared<const File>(std::move(f)));
}

void remember(const std::shared_ptr<Stream>& s) {
  presentations& c = cache();
  std::lock_guard lock(c.mu);
  c.list.push_back(s);
  if (c.list.size() > kCachedPresentations) c.list.pop_front();
}

std::shared_ptr<Stream> findPresentation(const std::function<bool(const File&)>& match) {
  presentations& c = cache();
  std::lock_guard lock(c.mu);
  for (const auto& s : c.list) {
    if (match(s->file())) return s;
  }
  return nullptr;
}

void forgetPresentations() {
  presentations& c = cache();
  std::lock_guard lock(c.mu);
  c.list.clear();
}

Result<std::shared_ptr<Stream>> Load(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return Error::Sys("stat", path, errno);
  const int64_t size = info.st_size;
  const int64_t mtime =
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  {
    presentations& c = cache();
    std::lock_guard lock(c.mu);
    for (const auto& s : c.list) {
      const File& f = s->file();
      if (f.Path == path && f.Size == size && f.ModTime == mtime) return s;
    }
  }
  // Opened without the lock: two misses at once both open the file, and a
  // later lookup finds the older entry.
  auto f = Open(path);
  if (!f) return f.error();
  std::shared_ptr<Stream> s = newStream(std::move(*f));
  remember(s);
  return s;
}

}  // namespace sumbra::hls
