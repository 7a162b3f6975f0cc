// DVD titles as presentations: a title of a DVD-Video disc opened into the
// media model, and the frame source that demultiplexes its MPEG-2 program
// stream (ISO/IEC 13818-1, packs of 2048 bytes) into MPEG-2 pictures, AC-3
// sync frames and subpictures. Times are microseconds of title time; positions
// are sectors of the title's cells laid end to end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/dvd/dvd.h"
#include "core/hls/ebml.h"
#include "core/hls/media.h"
#include "core/hls/stream.h"

namespace sumbra::hls {

// The presentation of title `title` of the disc (folder or image) at `path`:
// from the cache when the disc's modification time matches, else opened and
// cached.
Result<std::shared_ptr<Stream>> LoadDVD(const std::string& path, int title);

// Opens the disc for one use; each read of a title opens its own.
using DiscOpener = std::function<Result<dvd::Disc>()>;

// The File of one title, the disc opened through `open`.
Result<File> openDVD(const DiscOpener& open, int number);

// A cell of the title with its place in the title's sectors and the time of
// its first VOBU (90 kHz).
struct dvdCell {
  dvd::Cell cell;
  int64_t pos = 0;
  int64_t ptsBase = 0;
};

// Limits on what damaged streams can pile up in memory; a real disc stays
// far below both.
inline constexpr size_t kMaxVideoBuffer = size_t(16) << 20;  // without a picture start
inline constexpr size_t kMaxGOPBytes = size_t(64) << 20;
// Sectors per read of the VOB files.
inline constexpr int64_t kReadSectors = 512;
// Sectors read ahead of a read's start for the audio alone: an AC-3 frame
// that begins before the start and is timed after it belongs to the read.
inline constexpr int64_t kAudioLeadSectors = 128;
// What the opening pass reads at most, counted in navigation packs of 2048.
inline constexpr int64_t kFirstPassBytes = int64_t(24) << 20;

class dvdTitle : public frameSource {
 public:
  DiscOpener open;
  dvd::Title title;
  std::vector<dvdCell> cells;
  std::map<int, uint64_t> audio;  // stream id to track number
  std::map<int, uint64_t> subs;

  Status readFrom(int64_t pos, const FrameFn& onFrame, const ClusterFn& onCluster) override;
};

// The tracks of the title of `src` into f, and the stream ids of src's
// audio and subpicture tracks.
void dvdTracks(File& f, dvdTitle& src);

// The VOBU start and end times (90 kHz) of a navigation pack.
struct vobuTimes {
  int64_t start = 0;
  int64_t end = 0;
};
std::optional<vobuTimes> navTimes(bytes sector);

struct mpeg2Sequence {
  int width = 0;
  int height = 0;
  double frameDuration = 0.04;  // seconds
  bool progressive = false;
  int aspect = 0;  // aspect_ratio_information
  std::vector<uint8_t> config;
};
std::optional<mpeg2Sequence> sequenceHeader(bytes b);

struct codingExtension {
  int structure = 3;  // 1 top field, 2 bottom field, 3 frame
  bool repeatFirstField = false;
};
// b begins at a picture start code.
std::optional<codingExtension> pictureCodingExtension(bytes b);

std::array<uint8_t, 3> yCrCbToRGB(int y, int cr, int cb);
// "size: WxH\npalette: rrggbb, …\n" of a title, for the subpicture decoder.
std::string paletteText(const dvd::Title& t);

// The demultiplexer of one read: packs in, frames out through onFrame.
class demuxer {
 public:
  demuxer(const dvdTitle& title, const FrameFn& onFrame) : title_(title), onFrame_(onFrame) {}

  bool stopped = false;
  // Ahead of a read's start: only the audio is taken.
  bool audioOnly = false;

  void setCell(const dvdCell& c) { cell_ = c; }
  // A time of the stream (90 kHz) in title microseconds.
  int64_t timeline(int64_t pts) const;
  // One 2048-byte sector of the program stream.
  void pack(bytes sector);
  // The end of a cell: everything buffered goes out or is dropped. The audio
  // buffers are kept when the next cell continues the stream (its first
  // sector follows this cell's last), so that a frame across the boundary
  // arrives whole.
  void flush(bool audioContinues = false);

  // The pieces, reachable for tests.
  void videoData(bytes payload, int64_t pts);
  void ac3Data(uint64_t track, bytes payload, int pointer, int64_t pts);
  void spuData(uint64_t track, bytes payload, int64_t pts);

 private:
  struct ptsMark {
    size_t at = 0;
    int64_t pts = -1;
  };
  struct pendingPicture {
    std::vector<uint8_t> data;
    int tref = 0;
    int kind = 0;
    int fields = 2;
    int64_t pts = -1;
    bool second = false;
  };
  struct esBuffer {
    std::vector<uint8_t> data;
    size_t ptsAt = 0;
    int64_t ptsVal = -1;
    int64_t nextPTS = -1;
  };
  struct spuBuffer {
    std::vector<uint8_t> data;
    size_t size = 0;
    int64_t pts = -1;
  };

  void splitPictures(bool final);
  void picture(bytes unit, size_t at, int64_t pts);
  void flushGOP();
  void send(Frame f);
  void resetVideo();

  const dvdTitle& title_;
  const FrameFn& onFrame_;
  dvdCell cell_;
  std::vector<uint8_t> es_;
  std::vector<ptsMark> marks_;
  std::vector<pendingPicture> pictures_;
  size_t gopBytes_ = 0;
  size_t scanPos_ = 0;
  int64_t picStart_ = -1;
  int64_t picPTS_ = -1;
  std::optional<mpeg2Sequence> sequence_;
  int64_t nextGOP_ = -1;
  std::map<uint64_t, esBuffer> ac3_;
  std::map<uint64_t, spuBuffer> spu_;
};

}  // namespace sumbra::hls
