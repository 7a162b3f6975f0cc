// The frames of a Matroska file: the cluster walk, blocks and their lacing
// (RFC 9559, "Block Lacing"), header stripping and zlib compression.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/base/alloc.h"
#include "core/base/bytes.h"
#include "core/hls/matroska.h"
#include "core/msg/error.h"

namespace sumbra::hls {
namespace {

Error clusterSize() { return msg::New("mkv.clusterSize", "cluster de taille inconnue"); }
Error clusterTooLarge() { return msg::New("mkv.clusterTooLarge", "cluster trop grand"); }
Error fileCut() { return msg::New("mkv.fileCut", "fichier raccourci depuis son ouverture"); }

// Times from the file wrap as 64-bit integers do, without signed overflow.
int64_t addTime(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The bytes of frame `in` with the track's stripped header put back and its
// compression undone; false for a frame that does not inflate.
bool frameData(const Track& t, bytes in, std::vector<uint8_t>& out) {
  std::vector<uint8_t> joined;
  bytes whole = in;
  if (!t.strip.empty()) {
    joined.reserve(t.strip.size() + in.size());
    joined.assign(t.strip.begin(), t.strip.end());
    joined.insert(joined.end(), in.begin(), in.end());
    whole = joined;
  }
  if (t.zlib) {
    auto inflated = inflate(whole, kMaxFrameInflate);
    if (!inflated) return false;
    out = std::move(*inflated);
  } else if (!joined.empty()) {
    out = std::move(joined);
  } else {
    out.assign(in.begin(), in.end());
  }
  return true;
}

// Output of one inflation pass beyond what it keeps is only counted.
enum class inflated { kDone, kTooLarge, kBad };

// What a first pass keeps: nearly every frame fits.
constexpr size_t kInflateKept = size_t(1) << 20;

// Inflates the whole zlib stream b, keeping the first `keep` bytes of output
// in `out` (sized at once when `exact`, else grown as needed) and counting
// all of it in `total`; more than `limit` bytes stops it.
inflated inflatePass(bytes b, size_t limit, size_t keep, bool exact, std::vector<uint8_t>& out,
                     size_t& total) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return inflated::kBad;
  z.next_in = const_cast<Bytef*>(b.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(b.size(), UINT32_MAX));
  out.clear();
  if (exact) out.resize(keep);
  std::vector<uint8_t> scratch;
  total = 0;
  inflated r = inflated::kBad;
  for (;;) {
    uint8_t* dst;
    size_t room;
    if (total < keep) {
      if (out.size() == total) {
        out.resize(std::min(keep, std::max(out.size() * 2, size_t(4) << 10)));
      }
      dst = out.data() + total;
      room = out.size() - total;
    } else {
      scratch.resize(size_t(64) << 10);
      dst = scratch.data();
      room = scratch.size();
    }
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(room);
    int ret = ::inflate(&z, Z_NO_FLUSH);
    total += room - z.avail_out;
    if (total > limit) {
      r = inflated::kTooLarge;
      break;
    }
    if (ret == Z_STREAM_END) {
      r = inflated::kDone;
      break;
    }
    // Otherwise the input ran out before the end, the stream wants a preset
    // dictionary, or its data is damaged.
    if (ret != Z_OK && !(ret == Z_BUF_ERROR && z.avail_out == 0)) break;
  }
  inflateEnd(&z);
  out.resize(std::min(total, out.size()));
  return r;
}

}  // namespace

Status readClusters(io::ReadableFile& h, const File& f, int64_t pos, const FrameFn& onFrame,
                    const ClusterFn& onCluster) {
  // The allocation for a cluster follows what the file holds, not the size
  // its header claims.
  int64_t fileSize = f.Size;
  if (auto s = h.Size()) fileSize = *s;
  // A film's clusters are megabytes: the space is shared among threads.
  alloc::Scratch buf;
  while (pos < f.segEnd) {
    auto e = headerAt(h, pos);
    if (!e) {
      // Bytes that are no header end the walk, as they do at every read.
      // The file ending where it held bytes when it was opened, or a read
      // that failed, ends it for a cause that may pass: an error, so that
      // no cut-short segment is answered or kept as the file's.
      if (Is(e.error(), errInvalidEBML())) return Ok();
      if (Is(e.error(), io::Eof()) || Is(e.error(), io::UnexpectedEOF())) {
        return pos < f.Size ? fileCut() : Ok();
      }
      return e.error();
    }
    if (e->size < 0) return clusterSize();
    const int64_t data = pos + e->length;
    if (e->id == kCluster) {
      if (e->size > kMaxCluster) return clusterTooLarge();
      int64_t n = std::min(e->size, std::max<int64_t>(0, fileSize - data));
      auto room = buf.Room(static_cast<size_t>(n));
      if (!room) return room.error();
      io::ReadResult r = h.ReadAt(*room, data);
      if (r.err && !Is(r.err, io::Eof())) return r.err;
      // A cluster that runs past the end of the file as opened gives what
      // the file held (an unfinished download); less than that, the file
      // was cut since.
      if (static_cast<int64_t>(r.n) < std::min(e->size, f.Size - data)) return fileCut();
      int64_t time = 0;
      if (!parseCluster(
              bytes(room->data(), r.n), f, [&](int64_t t) { time = t; }, onFrame)) {
        return Ok();
      }
      if (!onCluster(time, e->size)) return Ok();
    }
    if (!addOffset(data, e->size, &pos)) return Ok();
  }
  return Ok();
}

bool parseCluster(bytes body, const File& f, const std::function<void(int64_t)>& onTime,
                  const FrameFn& onFrame) {
  int64_t time = 0;
  bool go = true;
  children(body, [&](uint32_t id, bytes v) {
    if (!go) return;
    switch (id) {
      case kTimestamp:
        time = static_cast<int64_t>(readUint(v));
        if (onTime) onTime(time);
        break;
      case kSimpleBlock:
        go = parseBlock(v, f, time, true, -1, false, onFrame);
        break;
      case kBlockGroup: {
        bytes block;
        bool hasBlock = false, hasReference = false;
        int64_t duration = -1;
        children(v, [&](uint32_t gid, bytes x) {
          if (gid == kBlock) {
            block = x;
            hasBlock = true;
          } else if (gid == kBlockDuration) {
            duration = static_cast<int64_t>(readUint(x));
          } else if (gid == kReferenceBlock) {
            hasReference = true;
          }
        });
        if (hasBlock) go = parseBlock(block, f, time, false, duration, !hasReference, onFrame);
        break;
      }
      default:
        break;
    }
  });
  return go;
}

bool parseBlock(bytes block, const File& f, int64_t clusterTime, bool simple, int64_t duration,
                bool key, const FrameFn& onFrame) {
  vintValue number = vint(block);
  if (!number.ok || block.size() < static_cast<size_t>(number.width) + 3) return true;
  const Track* t = f.track(number.value);
  if (t == nullptr) return true;
  const uint8_t* p = block.data() + number.width;
  const auto relative = static_cast<int16_t>(LoadU16be(p));
  const uint8_t flags = p[2];
  if (simple) key = (flags & 0x80) != 0;
  auto frames = unlace(block.subspan(number.width + 3), (flags >> 1) & 3);
  if (!frames) return true;
  const int64_t pts = addTime(clusterTime, relative);
  for (size_t j = 0; j < frames->size(); ++j) {
    Frame fr;
    if (!frameData(*t, (*frames)[j], fr.Data)) continue;
    fr.Track = t->Number;
    fr.PTS = pts;
    fr.Lace = static_cast<int>(j);
    fr.Key = key;
    fr.Duration = duration;
    if (!onFrame(std::move(fr))) return false;
  }
  return true;
}

std::optional<std::vector<bytes>> unlace(bytes data, int lacing) {
  if (lacing == 0) return std::vector<bytes>{data};
  if (data.empty()) return std::nullopt;
  const size_t n = size_t(data[0]) + 1;
  size_t p = 1;
  std::vector<int64_t> sizes;
  sizes.reserve(n);
  switch (lacing) {
    case 1:  // Xiph: each size is a run of 255s ended by a smaller byte
      for (size_t i = 0; i + 1 < n; ++i) {
        int64_t s = 0;
        for (;;) {
          if (p >= data.size()) return std::nullopt;
          uint8_t b = data[p++];
          s += b;
          if (b < 255) break;
        }
        sizes.push_back(s);
      }
      break;
    case 2: {  // fixed: the frames share the rest equally
      size_t rest = data.size() - p;
      if (rest % n != 0) return std::nullopt;
      sizes.assign(n, static_cast<int64_t>(rest / n));
      return split(data.subspan(p), sizes);
    }
    default: {  // EBML: a first size, then signed differences to the previous one
      int64_t s = 0;
      for (size_t i = 0; i + 1 < n; ++i) {
        vintValue v = vint(data.subspan(p));
        if (!v.ok) return std::nullopt;
        p += static_cast<size_t>(v.width);
        if (i == 0) {
          s = static_cast<int64_t>(v.value);
        } else {
          const int64_t bias = (int64_t{1} << (7 * v.width - 1)) - 1;
          s += static_cast<int64_t>(v.value) - bias;
        }
        // Every size fits 56 bits and at most 254 differences are added: no
        // overflow, and a negative one is caught below.
        sizes.push_back(s);
      }
      break;
    }
  }
  const auto rest = static_cast<int64_t>(data.size() - p);
  int64_t sum = 0;
  for (int64_t s : sizes) {
    if (s < 0 || s > rest - sum) return std::nullopt;
    sum += s;
  }
  sizes.push_back(rest - sum);
  return split(data.subspan(p), sizes);
}

std::vector<bytes> split(bytes data, const std::vector<int64_t>& sizes) {
  std::vector<bytes> out;
  out.reserve(sizes.size());
  size_t p = 0;
  for (int64_t s : sizes) {
    auto n = static_cast<size_t>(s);
    if (s < 0 || n > data.size() - p) break;  // callers pass sizes that fit
    out.push_back(data.subspan(p, n));
    p += n;
  }
  return out;
}

Result<std::vector<uint8_t>> inflate(bytes b, size_t limit) {
  std::vector<uint8_t> out;
  size_t total = 0;
  inflated r = inflatePass(b, limit, std::min(limit, kInflateKept), false, out, total);
  if (r == inflated::kDone && total > out.size()) {
    // Larger than what the first pass kept: now that the size is known,
    // inflate again into one buffer of that size rather than growing one,
    // so that memory stays at the frame's size.
    r = inflatePass(b, limit, total, true, out, total);
  }
  if (r == inflated::kTooLarge) return Error::Plain("zlib: données décompressées trop grandes");
  if (r == inflated::kBad) return Error::Plain("zlib: flux invalide");
  return out;
}

Status matroskaReader::readFrom(int64_t pos, const FrameFn& onFrame, const ClusterFn& onCluster) {
  return readClusters(h_, f_, pos, onFrame, onCluster);
}

}  // namespace sumbra::hls
