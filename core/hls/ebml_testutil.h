// A small EBML writer for the tests: Matroska files with what no muxer here
// writes (unknown-size clusters, each lacing, header stripping, damaged zlib
// frames, odd track entries). Elements are byte vectors put together by hand;
// a `clusterWriter` keeps the list of frames it wrote, which is what the
// reader must give back.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "core/hls/matroska.h"

namespace sumbra::hls::testing {

using Buf = std::vector<uint8_t>;

inline Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Buf text(std::string_view s) { return Buf(s.begin(), s.end()); }

inline Buf idBytes(uint32_t id) {
  Buf out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty() || (id >> shift) != 0) out.push_back(uint8_t(id >> shift));
  }
  return out;
}

// The shortest vint holding v (never the all-ones value of its width).
inline Buf vintBytes(uint64_t v, int minWidth = 1) {
  int w = minWidth;
  while (w < 8 && v >= (uint64_t{1} << (7 * w)) - 1) ++w;
  Buf out(w);
  for (int i = w - 1; i >= 0; --i) {
    out[i] = uint8_t(v);
    v >>= 8;
  }
  out[0] |= uint8_t(0x80 >> (w - 1));
  return out;
}

inline Buf el(uint32_t id, const Buf& body) {
  return cat({idBytes(id), vintBytes(body.size()), body});
}
// An element whose size is not given (all ones on one byte).
inline Buf elUnknown(uint32_t id, const Buf& body) { return cat({idBytes(id), {0xFF}, body}); }
// An element whose header declares `size` whatever follows.
inline Buf elDeclared(uint32_t id, uint64_t size, const Buf& body) {
  return cat({idBytes(id), vintBytes(size), body});
}
inline Buf uintEl(uint32_t id, uint64_t v) {
  Buf b;
  for (int shift = 56; shift >= 0; shift -= 8) {
    if (!b.empty() || (v >> shift) != 0 || shift == 0) b.push_back(uint8_t(v >> shift));
  }
  return el(id, b);
}
inline Buf strEl(uint32_t id, std::string_view s) { return el(id, text(s)); }
inline Buf floatEl(uint32_t id, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  Buf b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(bits >> (56 - 8 * i));
  return el(id, b);
}

inline Buf ebmlHeader(std::string_view docType = "matroska") {
  return el(kEBMLHeader,
            cat({uintEl(0x4286, 1), uintEl(0x42F7, 1), uintEl(0x42F2, 4), uintEl(0x42F3, 8),
                 strEl(kDocType, docType), uintEl(0x4287, 4), uintEl(0x4285, 2)}));
}

inline Buf zlibBytes(const Buf& in) {
  uLongf n = compressBound(in.size());
  Buf out(n);
  compress2(out.data(), &n, in.data(), in.size(), 6);
  out.resize(n);
  return out;
}

// zlib of n zero bytes, made without holding them.
inline Buf zlibZeros(size_t n) {
  z_stream z{};
  deflateInit(&z, 9);
  Buf zeros(size_t(1) << 16), out, chunk(size_t(1) << 16);
  for (bool last = false; !last;) {
    size_t take = std::min(n, zeros.size());
    n -= take;
    last = n == 0;
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// The block bytes of `frames` under a lacing (0 none, 1 Xiph, 2 fixed, 3 EBML).
inline Buf blockBytes(uint64_t track, int16_t rel, uint8_t flags, int lacing,
                      const std::vector<Buf>& frames) {
  Buf out = vintBytes(track);
  out.push_back(uint8_t(uint16_t(rel) >> 8));
  out.push_back(uint8_t(rel));
  out.push_back(uint8_t(flags | (lacing << 1)));
  if (lacing != 0) out.push_back(uint8_t(frames.size() - 1));
  if (lacing == 1) {
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      size_t n = frames[i].size();
      for (; n >= 255; n -= 255) out.push_back(255);
      out.push_back(uint8_t(n));
    }
  } else if (lacing == 3 && frames.size() > 1) {
    Buf first = vintBytes(frames[0].size());
    out.insert(out.end(), first.begin(), first.end());
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
      int64_t d = int64_t(frames[i].size()) - int64_t(frames[i - 1].size());
      int w = 1;
      while (w < 8 &&
             (d < -((int64_t{1} << (7 * w - 1)) - 1) || d > (int64_t{1} << (7 * w - 1)) - 1))
        ++w;
      Buf v = vintBytes(uint64_t(d + (int64_t{1} << (7 * w - 1)) - 1), w);
      out.insert(out.end(), v.begin(), v.end());
    }
  }
  for (const Buf& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// A frame as the writer expects the reader to give it back.
struct wantFrame {
  uint64_t track = 0;
  int64_t pts = 0;
  int lace = 0;
  bool key = false;
  int64_t duration = -1;
  Buf data;
  bool operator==(const wantFrame&) const = default;
};

inline wantFrame fromFrame(const Frame& f) {
  return {f.Track, f.PTS, f.Lace, f.Key, f.Duration, f.Data};
}

// Builds one cluster; `frames` collects what the reader must return.
struct clusterWriter {
  int64_t time = 0;
  Buf body;
  std::vector<wantFrame>* frames;

  clusterWriter(int64_t t, std::vector<wantFrame>* out) : time(t), frames(out) {
    body = uintEl(kTimestamp, uint64_t(t));
  }
  // `want` is the data the reader gives for each frame (empty: as written).
  void simple(uint64_t track, int16_t rel, bool key, int lacing, const std::vector<Buf>& data,
              const std::vector<Buf>& want = {}) {
    body = cat({body, el(kSimpleBlock, blockBytes(track, rel, key ? 0x80 : 0, lacing, data))});
    expect(track, rel, key, -1, want.empty() ? data : want);
  }
  void group(uint64_t track, int16_t rel, bool reference, int64_t duration, const Buf& data) {
    Buf g = el(kBlock, blockBytes(track, rel, 0, 0, {data}));
    if (duration >= 0) g = cat({g, uintEl(kBlockDuration, uint64_t(duration))});
    if (reference) g = cat({g, el(kReferenceBlock, {0xFF})});
    body = cat({body, el(kBlockGroup, g)});
    expect(track, rel, !reference, duration, {data});
  }
  // A block the reader must skip whole.
  void skipped(const Buf& block) { body = cat({body, el(kSimpleBlock, block)}); }
  void expect(uint64_t track, int16_t rel, bool key, int64_t duration, const std::vector<Buf>& d) {
    for (size_t j = 0; j < d.size(); ++j) {
      frames->push_back({track, time + rel, int(j), key, duration, d[j]});
    }
  }
  Buf bytes() const { return el(kCluster, body); }
  Buf unknownSize() const { return elUnknown(kCluster, body); }
};

inline Buf trackEntry(uint64_t number, int type, std::string_view codec,
                      std::initializer_list<Buf> more = {}) {
  Buf body = cat(
      {uintEl(kTrackNumber, number), uintEl(kTrackType, uint64_t(type)), strEl(kCodecID, codec)});
  for (const Buf& m : more) body = cat({body, m});
  return el(kTrackEntry, body);
}

inline Buf cuePointEl(uint64_t time, uint64_t track, uint64_t pos) {
  return el(kCuePoint, cat({uintEl(kCueTime, time),
                            el(kCueTrackPositions, cat({uintEl(kCueTrack, track),
                                                        uintEl(kCueClusterPosition, pos)}))}));
}

// A whole file: EBML header, then a Segment of the given children.
inline Buf matroskaFile(const Buf& segmentBody, bool unknownSegment = false) {
  return cat({ebmlHeader(),
              unknownSegment ? elUnknown(kSegment, segmentBody) : el(kSegment, segmentBody)});
}

// parse over bytes in memory, as Open does over a file.
inline Result<File> parseBytes(std::span<const uint8_t> b) {
  io::SpanFile h(b);
  File f;
  f.Path = "mem";
  f.Size = static_cast<int64_t>(b.size());
  if (Status st = parse(h, f); !st) return st.error();
  return f;
}

// Every frame from the first cluster, and the walk's error.
inline Status walkBytes(std::span<const uint8_t> b, const File& f, std::vector<wantFrame>& out) {
  io::SpanFile h(b);
  matroskaReader r(f, h);
  return r.readFrom(
      f.clusters,
      [&](Frame fr) {
        out.push_back(fromFrame(fr));
        return true;
      },
      [](int64_t, int64_t) { return true; });
}

}  // namespace sumbra::hls::testing
