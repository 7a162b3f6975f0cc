// Matroska/WebM: EBML elements as the Matroska element table names them
// (https://www.matroska.org/technical/elements.html).
#include <bit>
#include <cstring>

#include "core/base/bytes.h"
#include "core/base/text.h"
#include "core/base/vint.h"
#include "core/probe/readers.h"

namespace sumbra::probe {
namespace {

// The IDs keep their length-marker bits, because element() compares the raw bytes joined
// big-endian: 0x1549A966 is four bytes in the file, 0xAE is one. A constant with the marker
// stripped would match nothing.
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kDuration = 0x4489;
constexpr uint32_t kTitle = 0x7BA9;
constexpr uint32_t kTimecodeScale = 0x2AD7B1;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE;
constexpr uint32_t kTrackType = 0x83;
constexpr uint32_t kCodecID = 0x86;
constexpr uint32_t kVideo = 0xE0;
constexpr uint32_t kPixelWidth = 0xB0;
constexpr uint32_t kPixelHeight = 0xBA;

Error notMatroska() { return msg::New("mkv.notMatroska", "pas un fichier Matroska"); }
Error segmentMissing() { return msg::New("mkv.segmentMissing", "segment Matroska absent"); }

// Info stores picture sizes as int while the file can give 64-bit values, so larger numbers are
// pinned to INT32_MAX instead of wrapping to a negative size.
int clampInt(uint64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int>(v); }

// A count of nanoseconds from a double, truncated; NaN gives 0 and values
// beyond the 64-bit range saturate.
int64_t nanos(double v) {
  if (!(v == v)) return 0;
  // The bound sits just under 2^63 (about 9.223e18), since casting a double at or beyond that to
  // int64_t is undefined.
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Children of a track entry may come in any order, so their values are gathered here and judged
// once the whole entry has been walked. Type 0 means that none was read.
struct trackFields {
  uint64_t type = 0;
  std::string codec;
  uint64_t width = 0, height = 0;
};

// Reads one track entry between data and end and copies it to info if it is the first usable track
// of its kind. Type 1 fills the video fields and type 2 the audio codec; other types change
// nothing. A read error is still returned to the caller after the copy.
Status matroskaTrack(const ebmlReader& r, Info& info, int64_t data, int64_t end) {
  trackFields t;
  Status st = r.children(data, end, [&](uint32_t id, int64_t d, int64_t size) -> Result<bool> {
    switch (id) {
      case kTrackType: {
        auto v = r.uinteger(d, size);
        if (!v) return v.error();
        t.type = *v;
        break;
      }
      case kCodecID: {
        auto v = r.text(d, size);
        if (!v) return v.error();
        t.codec = *v;
        break;
      }
      case kVideo: {
        // The Video element's own size is cut to the end of the entry, so a size that is too large
        // cannot pull in values from the following track.
        Status vs = r.children(d, rangeEnd(d, size, end),
                               [&](uint32_t vid, int64_t vd, int64_t vsize) -> Result<bool> {
                                 if (vid == kPixelWidth || vid == kPixelHeight) {
                                   auto v = r.uinteger(vd, vsize);
                                   if (!v) return v.error();
                                   (vid == kPixelWidth ? t.width : t.height) = *v;
                                 }
                                 return false;
                               });
        if (!vs) return vs.error();
        break;
      }
      default:
        break;
    }
    return false;
  });
  // What the entry gave before a failure still counts.
  if (t.type == 1 && info.VideoCodec.empty()) {
    // An empty codec leaves VideoCodec empty, so a later video track still passes the test above
    // and replaces the size as well: a codec-less 1x2 track followed by V_VP8 at 3x4 ends as vp8,
    // 3x4.
    info.VideoCodec = t.codec.empty() ? "" : matroskaCodec(t.codec);
    info.Width = clampInt(t.width);
    info.Height = clampInt(t.height);
  } else if (t.type == 2 && info.AudioCodec.empty()) {
    info.AudioCodec = t.codec.empty() ? "" : matroskaCodec(t.codec);
  }
  return st;
}

}  // namespace

Result<EBMLElement> ebmlReader::element(int64_t off) const {
  // Twelve bytes hold the longest accepted header, a 4-byte ID and an 8-byte size. readHeader
  // zero-fills whatever lies past the end of the file, so a missing size byte is read as 0 and
  // refused below.
  uint8_t h[12];
  if (Status st = readHeader(f_, off, h); !st) return st.error();
  int idLen = VintWidth(h[0]);
  if (idLen == 0 || idLen > 4) return msg::New("mkv.badID", "identifiant EBML invalide").At(off);
  uint32_t id = 0;
  for (int i = 0; i < idLen; ++i) id = (id << 8) | h[i];
  int n = VintWidth(h[idLen]);
  if (n == 0) return msg::New("mkv.badSize", "taille EBML invalide").At(off);
  uint64_t size = VintValue(h + idLen, n);
  uint64_t unknown = VintAllOnes(n);
  EBMLElement e;
  e.id = id;
  // A size with all value bits set means unknown and becomes -1: EC FF gives id 0xEC, size -1,
  // data at offset 2. Callers have to test for a negative size before doing arithmetic with it.
  e.size = size == unknown ? -1 : static_cast<int64_t>(size);
  e.data = off + idLen + n;
  return e;
}

// Visits the sibling elements from start to end without descending; a visitor goes deeper by
// calling children again. It returns true to end the walk early, false to go on, or an error that
// is passed up. A known size reaches the visitor as the file states it, possibly beyond end, so
// visitors clamp it with rangeEnd.
Status ebmlReader::children(int64_t start, int64_t end, const EBMLVisitor& visit) const {
  while (start < end) {
    auto e = element(start);
    if (!e) return e.error();
    // An unknown size reaches to the end of the range.
    int64_t size = e->size < 0 ? std::max<int64_t>(0, end - e->data) : e->size;
    auto stop = visit(e->id, e->data, size);
    if (!stop) return stop.error();
    // Passing INT64_MAX as the limit makes the addition saturate instead of overflow. The data
    // offset already lies past the header, so the walk advances even over empty elements.
    start = rangeEnd(e->data, size, INT64_MAX);
    if (*stop) return Ok();
  }
  return Ok();
}

Result<std::vector<uint8_t>> ebmlReader::bytes(int64_t off, int64_t n) const {
  // The limit is checked before the vector is allocated, so a huge size in a damaged file costs no
  // memory.
  if (n > kMaxEBMLValue) return msg::New("mkv.tooLarge", "élément EBML trop grand").At(off);
  if (n < 0) n = 0;
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (Status st = readRecord(f_, off, out); !st) return st.error();
  return out;
}

Result<uint64_t> ebmlReader::uinteger(int64_t off, int64_t n) const {
  auto b = bytes(off, n);
  if (!b) return b.error();
  // Bytes are joined big-endian: 01 40 gives 320. An empty value gives 0, and with more than eight
  // bytes the leading ones are shifted out.
  uint64_t v = 0;
  for (uint8_t x : *b) v = (v << 8) | x;
  return v;
}

Result<std::string> ebmlReader::text(int64_t off, int64_t n) const {
  auto b = bytes(off, n);
  if (!b) return b.error();
  std::string s(b->begin(), b->end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Looks for HEVC and AVC anywhere in the ID, then falls back to the part before the first slash
// without its V_ or A_ prefix: V_MPEG4/ISO/AVC gives h264, A_PCM/INT/LIT gives pcm.
std::string matroskaCodec(std::string_view id) {
  if (id.find("HEVC") != std::string_view::npos) return "hevc";
  if (id.find("AVC") != std::string_view::npos) return "h264";
  if (id.starts_with("V_")) id.remove_prefix(2);
  if (id.starts_with("A_")) id.remove_prefix(2);
  return ToLowerASCII(id.substr(0, id.find('/')));
}

Result<Info> matroska(io::ReadableFile& f, int64_t size) {
  ebmlReader r(f, size);
  auto head = r.element(0);
  if (!head || head->id != kEBMLHeader) return notMatroska();
  auto seg = r.element(head->data + head->size);
  if (!seg || seg->id != kSegment) return segmentMissing();
  // A Segment of unknown size runs to the end of the file, and a stated size is cut there.
  int64_t segEnd = seg->size < 0 ? size : rangeEnd(seg->data, seg->size, size);

  Info info;
  // Nanoseconds per duration unit when the file gives no scale: one unit is then a millisecond.
  uint64_t scale = 1000000;
  double duration = 0.0;
  bool infoMet = false, tracksMet = false;
  Status st =
      r.children(seg->data, segEnd, [&](uint32_t id, int64_t data, int64_t sz) -> Result<bool> {
        int64_t end = rangeEnd(data, sz, segEnd);
        switch (id) {
          case kInfo: {
            infoMet = true;
            Status is =
                r.children(data, end, [&](uint32_t cid, int64_t d, int64_t n) -> Result<bool> {
                  if (cid == kDuration) {
                    auto b = r.bytes(d, n);
                    if (!b) return b.error();
                    // The length of the value decides its format: four bytes are a float, eight a
                    // double, and other lengths count as no duration.
                    if (b->size() == 4) {
                      duration = std::bit_cast<float>(LoadU32be(b->data()));
                    } else if (b->size() == 8) {
                      duration = std::bit_cast<double>(LoadU64be(b->data()));
                    } else {
                      duration = 0.0;
                    }
                  } else if (cid == kTitle) {
                    auto t = r.text(d, n);
                    if (!t) return t.error();
                    info.Title = *t;
                  } else if (cid == kTimecodeScale) {
                    auto v = r.uinteger(d, n);
                    if (!v) return v.error();
                    scale = *v;
                  }
                  return false;
                });
            if (!is) return is.error();
            return false;
          }
          case kTracks: {
            tracksMet = true;
            Status ts =
                r.children(data, end, [&](uint32_t cid, int64_t d, int64_t n) -> Result<bool> {
                  if (cid == kTrackEntry) {
                    if (Status s = matroskaTrack(r, info, d, rangeEnd(d, n, end)); !s)
                      return s.error();
                  }
                  return false;
                });
            if (!ts) return ts.error();
            return false;
          }
          case kCluster:
            // Media data starts here, so the walk ends even if Tracks has not been met; a Tracks
            // element placed after the first Cluster is not read.
            return true;
          default:
            // Other elements are skipped until both Info and Tracks have been seen; the next one
            // after that ends the walk.
            return infoMet && tracksMet;
        }
      });
  // Once the Info element is known, a damaged later part costs nothing.
  if (!st && !infoMet) return st.error();
  // The multiplication waits until the walk is over because the scale may follow the duration
  // inside Info. A duration of 5400000 at the default scale gives 5.4e12 ns, or 90 minutes.
  info.Duration = nanos(duration * static_cast<double>(scale));
  return info;
}

}  // namespace sumbra::probe
