// The media model of a presentation: one in-memory picture of a Matroska/WebM
// file or a DVD title that everything downstream (segments, playlists, track
// lists, fragmented MP4, subtitles) works on. Every time of the model is in
// ticks of its file's `scale` (nanoseconds per tick).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace sumbra::hls {

// An access point: where a reader can start (`pos`) for the frames from `time`.
struct cuePoint {
  int64_t time = 0;
  int64_t pos = 0;
  bool operator==(const cuePoint&) const = default;
};

// One HLS segment. Segment 0 starts at the most negative time: from the
// beginning, whatever the first frame's time.
struct segment {
  int64_t start = 0;
  int64_t pos = 0;
};

struct Track {
  uint64_t Number = 0;  // what the frames of the track carry
  int Type = 0;         // 1 video, 2 audio, 17 subtitle
  std::string CodecID;
  std::vector<uint8_t> Private;
  uint64_t DefaultDuration = 0;  // nanoseconds per frame, 0 when not given
  std::string Language = "eng";
  std::string Name;
  bool Default = true;
  bool Forced = false;
  int Width = 0;
  int Height = 0;
  double SampleRate = 0;
  int Channels = 0;
  std::vector<uint8_t> strip;  // put back in front of every frame
  bool zlib = false;           // every frame is inflated when read
  bool compressed = false;     // another compression: the track is unsupported
  int64_t firstPTS = 0;
  std::vector<uint8_t> firstFrame;
  int pixelAspect[2] = {0, 0};  // horizontal, vertical; set by DVD titles only

  // The media time scale of the track in fragmented MP4.
  uint32_t timescale() const;
  // Its codec kind is PGS or VobSub.
  bool isBitmap() const;
};

// One access unit for the fragmented-MP4 writer, in the track's `timescale`.
struct sample {
  uint32_t duration = 0;
  int32_t cto = 0;  // composition minus decode time
  bool key = false;
  // The bytes of its frame, which outlive the sample: a segment's answer
  // copies them once, into its mdat, and not once more on the way there.
  std::span<const uint8_t> data;
};

// What a frame is besides its bytes.
struct FrameHead {
  uint64_t Track = 0;  // the track's Number
  int64_t PTS = 0;
  int Lace = 0;  // index in its block's lacing
  bool Key = false;
  int64_t Duration = -1;  // -1 when not given
};

// One demultiplexed frame; it owns its bytes.
struct Frame : FrameHead {
  std::vector<uint8_t> Data;
};

// A frame whose bytes are kept by something else: the segment read that it
// is part of (stream.h).
struct FrameView : FrameHead {
  std::span<const uint8_t> Data;
};

// Either callback returning false ends a read without error.
using FrameFn = std::function<bool(Frame)>;
// After each unit of reading: its time in ticks and its size in bytes.
using ClusterFn = std::function<bool(int64_t time, int64_t size)>;

class frameSource {
 public:
  virtual ~frameSource() = default;
  // Reads from `pos` in stream order to the end; the error reports only a
  // failure of the source itself.
  virtual Status readFrom(int64_t pos, const FrameFn& onFrame, const ClusterFn& onCluster) = 0;
};

struct File {
  std::string Path;
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix nanoseconds
  // Fixed once the file is opened, so pointers into it stay valid.
  std::vector<Track> Tracks;
  int64_t scale = 1000000;
  double duration = 0;  // ticks; 0 when the file gives none
  int64_t segStart = 0;
  int64_t segEnd = 0;
  int64_t clusters = 0;  // position of the first cluster
  // Not empty, strictly increasing times, no two neighbours at one `pos`.
  std::vector<cuePoint> cues;
  // Absent for Matroska, whose reader is made for each read.
  std::shared_ptr<frameSource> source;

  // The first video track, or null; "the video track" of the whole module.
  const Track* videoTrack() const;
  // The first track with that number, or null.
  const Track* track(uint64_t number) const;
  double Seconds(int64_t ticks) const;
  double DurationSeconds() const;
};

// "mkv.ebml" and "hls.noResource", made once and recognised by identity.
const Error& errInvalidEBML();
const Error& errNoResource();

}  // namespace sumbra::hls
