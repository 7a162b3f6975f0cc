// MP4/QuickTime: boxes of the ISO base media file format (ISO/IEC 14496-12).
#include <cmath>

#include "core/base/bytes.h"
#include "core/base/text.h"
#include "core/probe/readers.h"

namespace sumbra::probe {
namespace {

// Sample tables sit three levels below "trak"; anything much deeper is a
// crafted file that would otherwise recurse once per 8 bytes.
constexpr int kMaxTrackDepth = 8;

Error badBox(int64_t off) { return msg::New("mp4.badBox", "boîte MP4 invalide").At(off); }

int64_t mp4Nanos(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(v);
}

// What the boxes nested in one track give, collected across the recursion of walkTrack. A format
// that stays empty means no sample description was met.
struct mp4TrackFields {
  uint32_t width = 0, height = 0;
  std::string format;
};

// Walks the boxes of one track, calling itself for the three container types that lead to the
// sample description. The contents of trak are depth 0, mdia 1, minf 2 and stbl 3, so ordinary
// files stay far below the limit.
Status walkTrack(io::ReadableFile& f, int64_t start, int64_t end, int depth, mp4TrackFields& t) {
  if (depth > kMaxTrackDepth) return badBox(start);
  return boxes(f, start, end,
               [&](std::string_view type, int64_t data, int64_t size) -> Result<bool> {
                 if (type == "mdia" || type == "minf" || type == "stbl") {
                   if (Status st = walkTrack(f, data, data + size, depth + 1, t); !st)
                     return st.error();
                 } else if (type == "tkhd") {
                   uint8_t b[96];
                   if (Status st = readRecord(f, data, b); !st) return st.error();
                   // The first byte is the version. Version 1 has wider time fields, which move
                   // the width from offset 76 to 88; with the height after it, that layout ends at
                   // 96, the size of the buffer.
                   int at = b[0] == 1 ? 88 : 76;
                   // Sizes are 16.16 fixed-point numbers, and the shift keeps the whole pixels:
                   // 0x01400000 gives 320.
                   t.width = LoadU32be(b + at) >> 16;
                   t.height = LoadU32be(b + at + 4) >> 16;
                 } else if (type == "stsd") {
                   uint8_t b[16];
                   if (Status st = readRecord(f, data, b); !st) return st.error();
                   // Version and flags, the entry count and the first entry's size take four bytes
                   // each, so the format code of the first entry starts at 12.
                   t.format.assign(reinterpret_cast<const char*>(b + 12), 4);
                 }
                 return false;
               });
}

// Sorts one track into the video or audio fields of info, where the first track with a codec wins.
// Info is written after the walk has succeeded, so a track that fails leaves it unchanged.
Status mp4Track(io::ReadableFile& f, Info& info, int64_t data, int64_t end) {
  mp4TrackFields t;
  if (Status st = walkTrack(f, data, end, 0, t); !st) return st;
  if (t.width >= 1 && t.height >= 1) {
    if (info.VideoCodec.empty()) {
      // Without a format the codec stays empty, and the next track with a picture size overwrites
      // all three fields.
      info.VideoCodec = t.format.empty() ? "" : fourCC(t.format);
      info.Width = static_cast<int>(t.width);
      info.Height = static_cast<int>(t.height);
    }
  } else if (info.AudioCodec.empty() && !t.format.empty()) {
    // The handler type is not consulted: any track without a picture size
    // counts as audio.
    info.AudioCodec = fourCC(t.format);
  }
  return Ok();
}

}  // namespace

// Visits the boxes between start and end in file order; the visitor returns true to stop, false to
// go on, or an error. Fewer than 8 bytes left at the end cannot hold a box header and are ignored.
Status boxes(io::ReadableFile& f, int64_t start, int64_t end, const BoxVisitor& visit) {
  while (start <= end - 8) {
    uint8_t h[16];
    if (Status st = readHeader(f, start, h); !st) return st;
    uint64_t size = LoadU32be(h);
    int64_t header = 8;
    // Size 0 means that the box reaches the end of its range, and size 1 that the real size is the
    // 64-bit number after the type, which makes the header 16 bytes long.
    if (size == 0) {
      size = static_cast<uint64_t>(end - start);
    } else if (size == 1) {
      size = LoadU64be(h + 8);
      header = 16;
    }
    // A size smaller than its own header is refused, since a box has to cover at least that. The
    // upper bound keeps the casts to int64_t below from turning negative.
    if (size < static_cast<uint64_t>(header) || size > static_cast<uint64_t>(INT64_MAX)) {
      return badBox(start);
    }
    std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
    // A box never reaches past its parent: the visitor sees the size clamped
    // to the range, and the walk ends after it.
    int64_t avail = end - start;
    int64_t len = static_cast<int64_t>(size) > avail ? avail : static_cast<int64_t>(size);
    // The clamped length can be shorter than a 16-byte header near the end of the range, hence the
    // floor of zero.
    auto stop = visit(type, start + header, std::max<int64_t>(0, len - header));
    if (!stop) return stop.error();
    if (*stop) return Ok();
    start += len;
  }
  return Ok();
}

// Known codes are matched exactly, before lower-casing; others are lower-cased and trimmed,
// because short codes are padded with blanks: "mp3 " gives mp3. A code of blanks alone gives an
// empty name, which counts as no codec.
std::string fourCC(std::string_view type) {
  if (type == "hev1" || type == "hvc1") return "hevc";
  if (type == "mp4a") return "aac";
  if (type == "avc1" || type == "avc3") return "h264";
  std::string s = ToLowerASCII(type);
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Finds the first moov box, reads the movie header and the tracks from it, and stops there. Unlike
// the Matroska reader, it returns no partial Info: an error inside moov fails the whole probe.
Result<Info> mp4(io::ReadableFile& f, int64_t size) {
  Info info;
  bool moov = false;
  Status st =
      boxes(f, 0, size, [&](std::string_view type, int64_t data, int64_t sz) -> Result<bool> {
        if (type != "moov") return false;
        moov = true;
        Status cs = boxes(
            f, data, data + sz, [&](std::string_view t, int64_t d, int64_t n) -> Result<bool> {
              if (t == "mvhd") {
                uint8_t b[32];
                if (Status rs = readRecord(f, d, b); !rs) return rs.error();
                uint64_t scale, duration;
                // Version 1 stores 64-bit times, so the scale moves from offset 12 to 20 and the
                // duration from 16 to 24, ending at byte 32.
                if (b[0] == 1) {
                  scale = LoadU32be(b + 20);
                  duration = LoadU64be(b + 24);
                } else {
                  scale = LoadU32be(b + 12);
                  duration = LoadU32be(b + 16);
                }
                // A zero scale leaves Duration at 0 instead of dividing by it. Otherwise 2500
                // units at 1000 per second give 2.5e9 ns.
                if (scale != 0) {
                  info.Duration =
                      mp4Nanos(static_cast<double>(duration) / static_cast<double>(scale) * 1e9);
                }
              } else if (t == "trak") {
                if (Status ts = mp4Track(f, info, d, d + n); !ts) return ts.error();
              }
              return false;
            });
        if (!cs) return cs.error();
        return true;
      });
  if (!st) return st.error();
  if (!moov) return msg::New("mp4.noMoov", "boîte moov absente");
  return info;
}

}  // namespace sumbra::probe
