// A presentation: the HLS view of one video file (its parsed File, its
// segments cut at cue points, and the frames of its recently read segments),
// the process-wide cache of presentations and the limits of the reads they
// keep, and the timing that turns frames into fragmented-MP4 samples.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/alloc.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/hls/media.h"

namespace sumbra::hls {

// A segment's frames: track number to that track's frames in stream order,
// their bytes in pages apart from the allocator (alloc::PageStore). The
// reads that films keep are most of their memory, and whichever request
// thread drops a read last lets it go: in the allocator, that memory would
// stay with the arena of the thread that read it, for the threads of that
// arena alone, while others read the next films into arenas of their own.
struct SegmentFrames {
  std::map<uint64_t, std::vector<FrameView>> tracks;
  alloc::PageStore pages;
  // What keeping the read costs: its frames' bytes and their views.
  size_t bytes = 0;

  // The frames of track `number`, none when it has none here.
  std::span<const FrameView> of(uint64_t number) const;
};
using SharedFrames = std::shared_ptr<const SegmentFrames>;

// One segment read, finished or under way.
struct gathered {
  size_t index = 0;
  std::promise<void> raise;
  std::shared_future<void> done = raise.get_future().share();
  SharedFrames frames;
  Error err;
};

// Base decode time and samples of one track's frames of a segment; the
// samples point into those frames.
struct timedSamples {
  uint64_t base = 0;
  std::vector<sample> samples;
};

class Stream {
 public:
  // Segment 0 from the first cluster; a new segment at each cue point 6 s or
  // more after the previous boundary.
  explicit Stream(std::shared_ptr<const File> file);
  // Lets the reads it keeps go.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const File& file() const { return *file_; }
  const std::vector<segment>& segments() const { return segments_; }

  // The message error that makes the presentation unplayable, if any.
  Status Check() const;
  // The length of segment i in seconds, at least 0.1.
  double segmentSeconds(size_t i) const;
  // The start of segment i + 1, or the largest time for the last segment.
  int64_t end(size_t i) const;

  // The frames of segment i. One read per segment at a time: a request for a
  // segment being read waits for that read. The last 6 reads are kept, within
  // the limits of all presentations' reads together (ReadLimits), and a
  // failed one only when the file itself is at fault: the requests that
  // waited for a read that failed otherwise get its error, the next one
  // reads again.
  Result<SharedFrames> gather(size_t i);
  // The read behind gather.
  Result<SegmentFrames> read(size_t i) const;

  // A time in file ticks in a track time scale, rounded half away from zero.
  int64_t ticks(int64_t t, uint32_t timescale) const;
  timedSamples videoSamples(const Track& t, std::span<const FrameView> frames) const;
  timedSamples audioSamples(const Track& t, std::span<const FrameView> frames) const;

  // The segment indexes of the reads kept, oldest first.
  std::vector<size_t> cachedReads();

 private:
  std::shared_ptr<const File> file_;
  std::vector<segment> segments_;
  // Guards pending_, and makes a lookup of the kept reads and of pending_
  // one step; the kept reads themselves are the process's (stream.cc).
  std::mutex mu_;
  std::map<size_t, std::shared_ptr<gathered>> pending_;
};

inline constexpr size_t kCachedPresentations = 8;
inline constexpr size_t kCachedReads = 6;

// What the reads kept by all presentations may hold together (the least
// recently asked go first, though the newest stays even alone beyond it),
// and how long a read that no request asks for is kept.
struct ReadLimits {
  // Eight players of films at 40 Mbit/s (6 s segments of about 30 MB) each
  // keep the segment they are on, so that its video, audio and subtitles,
  // asked together or one after the other, are one read; at the rates of
  // most films (3 to 8 MB a segment) each keeps several. Reads that leave
  // go to the kept mappings of alloc, where the next read takes them.
  size_t bytes = size_t(256) << 20;
  // A player asks a segment's tracks within seconds and moves on; once it
  // stops, its reads go after this, and alloc hands their memory back to
  // the system 30 s later: all of it within a minute.
  Clock::Duration idle = std::chrono::seconds(30);
};
// For tests: other limits, and the clock that times the reads (which must
// outlive every later call). The reads kept so far are let go.
void setReadLimitsForTests(ReadLimits limits, Clock& clock = Clock::Real());
// The bytes of the reads kept by all presentations.
size_t keptReadBytes();

// The presentation of a Matroska/WebM file: from the cache when its path,
// size and modification time match, else newly opened and cached.
Result<std::shared_ptr<Stream>> Load(const std::string& path);
std::shared_ptr<Stream> newStream(File f);
// The oldest cached presentation whose File matches, or null; the cache's
// lock is held only for the lookup.
std::shared_ptr<Stream> findPresentation(const std::function<bool(const File&)>& match);
// Appends a presentation to the process-wide cache (the oldest beyond 8
// leaves it).
void remember(const std::shared_ptr<Stream>& s);
// Empties the process-wide cache.
void forgetPresentations();

}  // namespace sumbra::hls
