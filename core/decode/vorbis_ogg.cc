/*
 * Finds checksummed Ogg pages through one file window and turns those of one logical stream into
 * packets. vbFile serves bytes and validates pages; vbLastPage and vbSeekPage walk pages with it,
 * while vbDemux takes them in loadNext and cuts them by their lacing values in nextPacket. Readers
 * of the same vbFile share its window, so a page read without copying is a view that another read
 * may overwrite; the refill counter lets the demultiplexer notice that. Damage sets a loss mark,
 * which is handed out with the next complete packet.
 */
#include "core/decode/vorbis_ogg.h"

#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"
#include "core/base/ogg_crc.h"

namespace sumbra::decode {
namespace {

constexpr size_t kHeader = 27;
// The last-page search's window.
constexpr int64_t kLastWindow = 65536;
// The seek-page search: bisection rounds, pages looked at per probe, the
// span below which the linear scan takes over and its first back-off.
constexpr int kSeekRounds = 64;
constexpr int kProbePages = 1024;
constexpr int64_t kSeekSpan = 262144;

const uint8_t kCapture[4] = {'O', 'g', 'g', 'S'};

// The errors after which loadNext searches for a later page; with any other error it ends the
// stream.
bool IsBadOrShort(const Error& e) { return e.SameAs(errVbBadPage()) || Is(e, io::UnexpectedEOF()); }

}  // namespace

const Error& errVbBadPage() {
  static const Error e = Error::Plain("ogg: page invalide");
  return e;
}

int vbPage::packetEnds() const {
  return int(std::count_if(segs.begin(), segs.end(), [](uint8_t v) { return v < 255; }));
}

// A continued page with lacing values 255, 30, 80 has two ends but one whole packet, since the 30
// closes a packet begun earlier.
int vbPage::startsAndEnds() const {
  const int ends = packetEnds();
  return (flags & kVbContinued) != 0 && ends > 0 ? ends - 1 : ends;
}

// A window larger than the file would never be filled beyond it: a short
// file costs no more than its size.
vbFile::vbFile(io::ReadableFile* r, int64_t size, size_t window)
    : r_(r), size_(size), buf_(size_t(std::clamp<int64_t>(size, 0, int64_t(window)))) {}

Result<std::span<const uint8_t>> vbFile::at(int64_t off, size_t n) {
  if (off < 0 || off >= size_) return io::Eof();
  // The result can be shorter than asked, at the file's end or when n exceeds the window, so
  // callers that need n bytes check the size.
  n = size_t(std::min<int64_t>({int64_t(n), int64_t(buf_.size()), size_ - off}));
  if (off >= bufOff_ && off + int64_t(n) <= bufOff_ + int64_t(bufLen_)) {
    return std::span<const uint8_t>(buf_).subspan(size_t(off - bufOff_), n);
  }
  // Counted before the read, because even a failed one may have overwritten the buffer and so
  // ended the views into it.
  ++refills;
  const size_t want = size_t(std::min<int64_t>(size_ - off, int64_t(buf_.size())));
  io::ReadResult got = r_->ReadAt(std::span(buf_).first(want), off);
  bufOff_ = off;
  bufLen_ = got.n;
  if (got.n > 0) return std::span<const uint8_t>(buf_).first(std::min(n, got.n));
  if (!got.err) return io::UnexpectedEOF();
  return got.err;
}

Status vbFile::pageAt(int64_t off, vbPage& p, bool copy) {
  // The header, then its lacing values, then the whole page: the window is
  // refilled only when the page itself does not fit in what it holds, so that
  // consecutive pages are read once.
  auto got = at(off, kHeader);
  if (!got) return got.error();
  std::span<const uint8_t> b = *got;
  if (b.size() < kHeader) return io::UnexpectedEOF();
  if (std::memcmp(b.data(), kCapture, 4) != 0 || b[4] != 0) return errVbBadPage();
  const size_t nsegs = b[26];
  // Each call to at() may refill the window and move the bytes, so b is taken afresh and nothing
  // is kept from the earlier span.
  got = at(off, kHeader + nsegs);
  if (!got) return got.error();
  b = *got;
  if (b.size() < kHeader + nsegs) return io::UnexpectedEOF();
  size_t bodyLen = 0;
  for (uint8_t v : b.subspan(kHeader, nsegs)) bodyLen += v;
  const size_t total = kHeader + nsegs + bodyLen;
  got = at(off, total);
  if (!got) return got.error();
  b = *got;
  if (b.size() < total) return io::UnexpectedEOF();
  std::span<const uint8_t> segs = b.subspan(kHeader, nsegs);
  if (!OggPageChecksumMatches(b.first(kHeader + nsegs), b.subspan(kHeader + nsegs, bodyLen)))
    return errVbBadPage();

  // p is filled in only after all checks have passed: a failed call leaves the previous page's
  // fields as they were.
  p.off = off;
  p.size = int64_t(total);
  p.flags = b[5];
  p.granule = int64_t(LoadU64le(b.data() + 6));
  p.serial = LoadU32le(b.data() + 14);
  p.seq = LoadU32le(b.data() + 18);
  std::span<const uint8_t> body = b.subspan(kHeader + nsegs, bodyLen);
  if (copy) {
    p.segStore.assign(segs.begin(), segs.end());
    p.bodyStore.assign(body.begin(), body.end());
    p.segs = p.segStore;
    p.body = p.bodyStore;
  } else {
    p.segs = segs;
    p.body = body;
  }
  return Ok();
}

Status vbFile::syncFrom(int64_t from, int64_t limit, vbPage& p, bool copy) {
  const int64_t end = std::min(size_, limit);
  // Walks from page to page start here, without a search through the window.
  if (from < end && pageAt(from, p, copy)) return Ok();
  while (from < end) {
    auto got = at(from, kVbMaxPage);
    if (!got) return got.error();
    std::span<const uint8_t> b = *got;
    const auto hit = std::search(b.begin(), b.end(), std::begin(kCapture), std::end(kCapture));
    if (hit == b.end()) {
      if (b.size() < 4) break;
      // Steps back over the last three bytes, since a capture pattern may straddle the end of this
      // span. With at least four bytes in hand the search still advances.
      from += int64_t(b.size()) - 3;
      continue;
    }
    const int64_t at = from + (hit - b.begin());
    if (at >= end) break;
    if (pageAt(at, p, copy)) return Ok();
    // The pattern can occur by chance inside a body, so the search resumes one byte on and does
    // not rely on the lengths of a rejected page.
    from = at + 1;
  }
  return io::Eof();
}

std::optional<vbPageHead> vbLastPage(vbFile& f, const std::function<bool(const vbPage&)>& pred) {
  vbPage p;
  for (int64_t end = f.size(); end > 0;) {
    const int64_t start = std::max<int64_t>(0, end - kLastWindow);
    std::optional<vbPageHead> best;
    // Advances by one byte, not by the page's size, so a page that starts within the extent of
    // another is tried as well.
    for (int64_t from = start; f.syncFrom(from, end, p, false); from = p.off + 1) {
      if (pred(p)) best = static_cast<const vbPageHead&>(p);
    }
    if (best) return best;
    end = start;
  }
  return std::nullopt;
}

std::optional<vbSeekPoint> vbSeekPage(vbFile& f, uint32_t serial, int64_t audioOff,
                                      int64_t target) {
  vbPage p;
  auto usable = [&](const vbPage& q) {
    return q.serial == serial && q.granule != -1 && q.off > audioOff;
  };
  // lo stays at audioOff or at a usable page whose granule is at or below the target; hi drops to
  // mid when the probe finds no such page. A 1 MiB span whose upper half is rejected each time
  // needs two rounds to reach 256 KiB.
  int64_t lo = audioOff, hi = f.size();
  for (int round = 0; round < kSeekRounds && hi - lo > kSeekSpan; ++round) {
    const int64_t mid = lo + (hi - lo) / 2;
    std::optional<vbPageHead> found;
    int64_t from = mid;
    for (int k = 0; k < kProbePages && f.syncFrom(from, hi, p, false); ++k) {
      if (usable(p)) {
        found = static_cast<const vbPageHead&>(p);
        break;
      }
      from = p.off + p.size;
    }
    if (found && target >= found->granule) {
      lo = found->off;
    } else {
      hi = mid;
    }
  }
  // Scans forward for the last suitable page before the granules pass the target. If lo yields
  // none, for instance because its pages hold only pieces of a long packet, lo moves back by 256
  // KiB, then 512 KiB and so on, until audioOff has been tried.
  for (int64_t back = kSeekSpan;; back *= 2) {
    std::optional<vbSeekPoint> best;
    for (int64_t from = lo; f.syncFrom(from, f.size(), p, false); from = p.off + p.size) {
      if (!usable(p)) continue;
      if (p.granule > target) break;
      if (p.startsAndEnds() > 0) best = vbSeekPoint{p.off, p.granule};
    }
    if (best) return best;
    if (lo <= audioOff) return std::nullopt;
    lo = std::max(audioOff, lo - back);
  }
}

vbDemux::vbDemux(vbFile* f, uint32_t serial, int64_t start)
    : f_(f), serial_(serial), next_(start) {}

void vbDemux::restart(int64_t off) {
  next_ = off;
  loaded_ = false;
  segIdx_ = bodyPos_ = 0;
  partial_.clear();
  inPart_ = partialOut_ = false;
  haveSeq_ = false;
  dropCont_ = lost_ = ended_ = false;
  resume_ = false;
}

void vbDemux::bind(uint32_t serial, int64_t off) {
  serial_ = serial;
  restart(off);
}

void vbDemux::restartAt(int64_t off, size_t seg, size_t bodyPos) {
  restart(off);
  resume_ = true;
  resumeOff_ = off;
  resumeSeg_ = seg;
  resumeBody_ = bodyPos;
}

Status vbDemux::loadNext() {
  for (;;) {
    if (ended_) return io::Eof();
    if (Status st = f_->pageAt(next_, page_, false); !st) {
      if (!IsBadOrShort(st.error())) return io::Eof();
      if (!f_->syncFrom(next_ + 1, f_->size(), page_, false)) return io::Eof();
      lost_ = true;
    }
    refills_ = f_->refills;
    next_ = page_.off + page_.size;
    if (page_.serial != serial_) continue;
    // A first page of the same serial after others have been read starts a new stream, so this one
    // ends there.
    if ((page_.flags & kVbFirst) != 0 && haveSeq_) {
      ended_ = true;
      return io::Eof();
    }
    // The sum is 32-bit unsigned, so 4294967295 followed by 0 counts as consecutive.
    if (haveSeq_ && page_.seq != lastSeq_ + 1) lost_ = true;
    lastSeq_ = page_.seq;
    haveSeq_ = true;
    loaded_ = true;
    segIdx_ = bodyPos_ = 0;
    const bool continued = (page_.flags & kVbContinued) != 0;
    // The page cannot complete a held packet, so that packet is dropped and any continued part
    // here is skipped. With lacing values 255, 40, 90 reading starts at index 2, body position
    // 295.
    if (!continued || !inPart_ || lost_ || dropCont_) {
      if (inPart_) lost_ = true;
      partial_.clear();
      inPart_ = false;
      if (continued) {
        bool more = false;
        while (segIdx_ < page_.segs.size()) {
          const uint8_t v = page_.segs[segIdx_++];
          bodyPos_ += v;
          more = v == 255;
          if (!more) break;
        }
        if (more && segIdx_ == page_.segs.size()) {
          // The whole page belongs to the dropped packet, so the skipping carries over to the next
          // page of the stream.
          dropCont_ = true;
          continue;
        }
      }
    }
    dropCont_ = false;
    if (resume_) {
      resume_ = false;
      if (page_.off == resumeOff_ && resumeSeg_ <= page_.segs.size() &&
          resumeBody_ <= page_.body.size()) {
        // The larger position wins, so that resuming never lands inside a continuation skipped
        // above.
        segIdx_ = std::max(segIdx_, resumeSeg_);
        bodyPos_ = std::max(bodyPos_, resumeBody_);
      }
    }
    return Ok();
  }
}

Result<vbPacket> vbDemux::nextPacket() {
  if (partialOut_) {
    partial_.clear();
    partialOut_ = false;
  }
  if (!loaded_) {
    if (Status st = loadNext(); !st) return st.error();
  } else if (f_->refills != refills_) {
    // The page is a view into the window, which was refilled for another
    // reader since: it is read again (and checked again).
    const int64_t size = page_.size;
    const uint32_t seq = page_.seq;
    // segIdx_ and bodyPos_ remain valid only if this is the same page, hence the comparison of
    // size, sequence number and serial.
    if (f_->pageAt(page_.off, page_, false) && page_.size == size && page_.seq == seq &&
        page_.serial == serial_) {
      refills_ = f_->refills;
    } else {
      loaded_ = false;
      lost_ = true;
      if (Status st2 = loadNext(); !st2) return st2.error();
    }
  }
  for (;;) {
    const std::span<const uint8_t> segs = page_.segs;
    while (segIdx_ < segs.size()) {
      // Lacing values 255, 255, 90 make a packet of 600 bytes; one of exactly 510 bytes needs 255,
      // 255, 0 to end.
      size_t len = 0;
      bool ends = false;
      while (segIdx_ < segs.size()) {
        const uint8_t v = segs[segIdx_++];
        len += v;
        if (v < 255) {
          ends = true;
          break;
        }
      }
      // The lacing values add up to the body's length: a piece never runs
      // past it.
      std::span<const uint8_t> piece = page_.body.subspan(bodyPos_, len);
      bodyPos_ += len;
      if (!ends) {
        // The piece is copied because loading the next page may overwrite the window. Past the
        // limit, dropCont_ makes loadNext skip the rest of the packet.
        if (partial_.size() + len <= maxPacket) {
          partial_.insert(partial_.end(), piece.begin(), piece.end());
          inPart_ = true;
        } else {
          partial_.clear();
          inPart_ = false;
          dropCont_ = lost_ = true;
        }
        continue;
      }
      vbPacket pk;
      if (inPart_) {
        partial_.insert(partial_.end(), piece.begin(), piece.end());
        inPart_ = false;
        partialOut_ = true;
        pk.data = partial_;
      } else {
        pk.data = piece;
      }
      pk.granule = page_.granule;
      // Trailing values of 255 belong to a packet that ends on a later page, so with 30, 255, 255
      // the 30-byte packet is the last one.
      pk.last =
          std::all_of(segs.begin() + long(segIdx_), segs.end(), [](uint8_t v) { return v == 255; });
      pk.eos = (page_.flags & kVbLast) != 0;
      pk.lost = lost_;
      lost_ = false;
      return pk;
    }
    // Set only once the page's packets have been handed out; loadNext then reports the end.
    if ((page_.flags & kVbLast) != 0) ended_ = true;
    if (Status st = loadNext(); !st) return st.error();
  }
}

}  // namespace sumbra::decode
