#include "core/hls/stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <list>
#include <system_error>
#include <thread>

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

// A read kept for the next requests.
struct keptRead {
  const Stream* owner = nullptr;
  std::shared_ptr<gathered> read;
  size_t bytes = 0;
  uint64_t order = 0;      // of completion, among all reads
  Clock::TimePoint asked;  // its last request
};

// The reads kept by all presentations, least recently asked first. Kept
// apart from the presentations so that a read can leave for another's sake,
// and a thread can let idle ones go without a request. Nodes move between
// lists by splicing: nothing is allocated under the lock, and what leaves
// is let go after it.
struct keptReads {
  std::mutex mu;  // taken after a presentation's mu_, never before
  std::list<keptRead> list;
  size_t bytes = 0;
  uint64_t completed = 0;
  ReadLimits limits;
  Clock* clock = &Clock::Real();
  Wakeup sweep;        // the sweeping thread looks again
  bool swept = false;  // a thread lets idle reads go

  void take(std::list<keptRead>::iterator it, std::list<keptRead>& out) {
    bytes -= it->bytes;
    out.splice(out.end(), list, it);
  }

  // Takes out what no request asked for in `idle`.
  void takeIdle(Clock::TimePoint now, std::list<keptRead>& out) {
    while (!list.empty() && list.front().asked + limits.idle <= now) take(list.begin(), out);
  }

  std::list<keptRead>::iterator find(const Stream* owner, size_t index) {
    return std::find_if(list.begin(), list.end(), [&](const keptRead& k) {
      return k.owner == owner && k.read->index == index;
    });
  }

  // Adds the one read of `in` as the newest, and takes out what goes for
  // it: its presentation's oldest beyond 6, then the least recently asked
  // of all beyond the budget, never the new one.
  void add(std::list<keptRead>& in, std::list<keptRead>& out) {
    in.front().order = ++completed;
    const Stream* owner = in.front().owner;
    bytes += in.front().bytes;
    list.splice(list.end(), in);
    size_t mine = 0;
    auto oldest = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->owner != owner) continue;
      ++mine;
      if (oldest == list.end() || it->order < oldest->order) oldest = it;
    }
    if (mine > kCachedReads) take(oldest, out);
    while (bytes > limits.bytes && list.size() > 1) take(list.begin(), out);
  }
};

keptReads& reads() {
  static keptReads* k = new keptReads;
  return *k;
}

// The thread that lets the reads go that no request asks for any longer,
// when no request comes to do it.
void sweepIdleReads() {
  keptReads& k = reads();
  for (;;) {
    try {
      std::list<keptRead> gone;
      Clock* clock;
      Clock::TimePoint until;
      {
        std::lock_guard lock(k.mu);
        clock = k.clock;
        const Clock::TimePoint now = clock->Now();
        k.takeIdle(now, gone);
        // With nothing kept, the next read added wakes the thread.
        until = k.list.empty() ? now + std::chrono::hours(1) : k.list.front().asked + k.limits.idle;
      }
      gone.clear();
      (void)clock->WaitUntil(Ctx(), until, &k.sweep);
    } catch (const std::exception&) {
      // Out of memory for the wait: the reads wait for the next request.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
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

Stream::~Stream() {
  keptReads& k = reads();
  std::list<keptRead> gone;
  std::lock_guard lock(k.mu);
  for (auto it = k.list.begin(); it != k.list.end();) {
    auto next = std::next(it);
    if (it->owner == this) k.take(it, gone);
    it = next;
  }
}

Result<SharedFrames> Stream::gather(size_t i) {
  keptReads& k = reads();
  // Declared first, so let go after the locks.
  std::list<keptRead> gone;
  std::shared_ptr<gathered> g;
  {
    std::unique_lock lock(mu_);
    {
      std::lock_guard kept(k.mu);
      const Clock::TimePoint now = k.clock->Now();
      k.takeIdle(now, gone);
      if (auto it = k.find(this, i); it != k.list.end()) {
        it->asked = now;
        k.list.splice(k.list.end(), k.list, it);
        if (it->read->err) return it->read->err;
        return it->read->frames;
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
  std::list<keptRead> entry;
  if (!g->err || lasting(g->err)) {
    try {
      entry.push_back({this, g, g->frames ? g->frames->bytes : 0});
    } catch (const std::bad_alloc&) {
      // Not kept: the next request reads again.
    }
  }
  {
    std::lock_guard lock(mu_);
    pending_.erase(i);
    if (!entry.empty()) {
      std::lock_guard kept(k.mu);
      const Clock::TimePoint now = k.clock->Now();
      entry.front().asked = now;
      k.takeIdle(now, gone);
      const bool wasEmpty = k.list.empty();
      k.add(entry, gone);
      if (!k.swept) {
        try {
          std::thread(sweepIdleReads).detach();
          k.swept = true;
        } catch (const std::system_error&) {
          // Without the thread, idle reads go at the next request.
        }
      } else if (wasEmpty) {
        k.sweep.Wake();
      }
    }
  }
  g->raise.set_value();
  if (g->err) return g->err;
  return g->frames;
}

std::vector<size_t> Stream::cachedReads() {
  keptReads& k = reads();
  std::vector<std::pair<uint64_t, size_t>> mine;
  {
    std::lock_guard lock(k.mu);
    for (const keptRead& r : k.list) {
      if (r.owner == this) mine.emplace_back(r.order, r.read->index);
    }
  }
  std::sort(mine.begin(), mine.end());
  std::vector<size_t> out;
  for (const auto& [order, index] : mine) out.push_back(index);
  return out;
}

void setReadLimitsForTests(ReadLimits limits, Clock& clock) {
  keptReads& k = reads();
  std::list<keptRead> gone;
  {
    std::lock_guard lock(k.mu);
    k.limits = limits;
    k.clock = &clock;
    while (!k.list.empty()) k.take(k.list.begin(), gone);
  }
  k.sweep.Wake();
}

size_t keptReadBytes() {
  keptReads& k = reads();
  std::lock_guard lock(k.mu);
  return k.bytes;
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
    frames.bytes += data->size();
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
  for (const auto& [number, list] : frames.tracks) {
    frames.bytes += list.capacity() * sizeof(FrameView);
  }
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
