// Reading Ogg files: a lazy index of page headers that reassembles the
// header packets, and the properties of each stream kind.
#include "core/tags/xiph_ogg.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/tags/props_math.h"
#include "core/tags/xiph_flac.h"

namespace sumbra::tags {

const Error& ErrOggFlacCommentTooLarge() {
  static const Error e = Error::Plain("commentaire FLAC trop grand (16 Mo au plus)");
  return e;
}

namespace {

// The windows of the backward search for the last page: the first small
// (the last page is near the end), each next one 16 times larger up to the
// last size, so that a last page of a few KiB does not cost a read of the
// whole file, and a long run without a page (zeros after the first pages)
// costs few reads.
constexpr int64_t kRFindWindow = 1024;
constexpr int64_t kRFindLastWindow = int64_t(1) << 20;

// Length and bit rate into props when the granules give them; a nominal bit
// rate in bit/s is the fallback.
void ApplyLength(OggTL& tl, Properties& props, int64_t preSkip, int headers, int64_t rate,
                 int64_t nominal) {
  if (rate > 0) {
    if (auto l = tl.OggLength(preSkip, headers, rate)) {
      props.Length = l->length;
      props.BitRate = l->bitRate;
    }
  }
  if (props.BitRate == 0 && nominal > 0) props.BitRate = Low32(double(nominal) / 1000.0 + 0.5);
}

}  // namespace

std::optional<OggTLPage> OggTLHeader(const Id3Src& src, int64_t off) {
  auto h = src.At(off, kOggHeaderSize);
  if (h.size() < kOggHeaderSize || !HasPrefix(h, "OggS")) return std::nullopt;
  const size_t n = h[26];
  if (n < 1) return std::nullopt;
  auto lacing = src.At(off + int64_t(kOggHeaderSize), int64_t(n));
  if (lacing.size() < n) return std::nullopt;
  OggTLPage p;
  p.off = off;
  p.hdrSize = int64_t(kOggHeaderSize + n);
  p.eos = (h[5] & kOggLast) != 0;
  p.granule = static_cast<int64_t>(LoadU64le(h.data() + 6));
  p.serial = LoadU32le(h.data() + 14);
  int64_t piece = 0;
  for (uint8_t v : lacing) {
    piece += v;
    p.dataSize += v;
    if (v < 255) {
      p.sizes.push_back(piece);
      piece = 0;
    }
  }
  p.complete = lacing.back() < 255;
  if (!p.complete) p.sizes.push_back(piece);
  return p;
}

int64_t TlRFind(const Id3Src& src, int64_t end, std::string_view pattern) {
  const int64_t len = static_cast<int64_t>(pattern.size());
  if (len == 0) return -1;
  end = std::min(end, src.Size());
  const int64_t floor = std::max<int64_t>(0, end - kFrameSearchSpan);
  WindowBuffer buf;
  // Windows [lo, hi) going backwards, overlapping by len - 1 bytes.
  for (int64_t hi = end, window = kRFindWindow; hi - floor >= len;
       window = std::min(window * 16, kRFindLastWindow)) {
    const int64_t lo = std::max(floor, hi - window);
    std::span<uint8_t> room = buf.Room(static_cast<size_t>(hi - lo));
    const size_t n = src.AtInto(lo, room);
    const uint8_t* data = room.data();
    // The last match: memrchr finds each candidate first byte from the end.
    for (size_t to = n; to > 0;) {
      const void* p = ::memrchr(data, static_cast<unsigned char>(pattern[0]), to);
      if (p == nullptr) break;
      const size_t i = static_cast<size_t>(static_cast<const uint8_t*>(p) - data);
      if (i + pattern.size() <= n && std::memcmp(data + i, pattern.data(), pattern.size()) == 0) {
        return lo + static_cast<int64_t>(i);
      }
      to = i;
    }
    if (lo == floor) break;
    hi = lo + len - 1;
  }
  return -1;
}

bool OggTL::ReadPages(int64_t p) {
  for (;;) {
    if (!pages_.empty()) {
      const OggTLPage& last = pages_.back();
      if (p < last.NextFirst()) return true;
      if (last.eos) return false;
    }
    if (dead_) return false;
    if (pages_.empty() && next_ == 0) {
      // Bytes before the first page (an ID3v2 tag, say) are skipped.
      next_ = TlFind(src_, "OggS", 0);
    }
    auto page = next_ < 0 ? std::nullopt : OggTLHeader(src_, next_);
    if (!page) {
      dead_ = true;
      return false;
    }
    next_ = page->off + page->hdrSize + page->dataSize;
    // Pages of other streams multiplexed with the first one are passed over:
    // their packets are not the first stream's.
    if (pages_.empty()) {
      serial_ = page->serial;
    } else if (page->serial != serial_) {
      continue;
    }
    page->first = pages_.empty() ? 0 : pages_.back().NextFirst();
    pages_.push_back(std::move(*page));
  }
}

std::vector<uint8_t> OggTL::PagePacket(const OggTLPage& page, size_t piece) const {
  int64_t off = page.off + page.hdrSize;
  for (size_t i = 0; i < piece; ++i) off += page.sizes[i];
  return src_.At(off, page.sizes[piece]);
}

std::vector<uint8_t> OggTL::Packet(int64_t p) {
  if (p < 0 || !ReadPages(p)) return {};
  // The first page whose last piece belongs to packet p or a later one.
  auto it = std::partition_point(pages_.begin(), pages_.end(), [&](const OggTLPage& pg) {
    return pg.first + int64_t(pg.sizes.size()) - 1 < p;
  });
  if (it == pages_.end() || p < it->first) return {};
  size_t idx = static_cast<size_t>(it - pages_.begin());
  std::vector<uint8_t> out = PagePacket(pages_[idx], static_cast<size_t>(p - pages_[idx].first));
  while (p >= pages_[idx].NextFirst()) {
    if (++idx >= pages_.size()) return {};
    auto more = PagePacket(pages_[idx], 0);
    if (int64_t(out.size() + more.size()) > kOggMaxPacket) return {};
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

std::optional<std::pair<int64_t, int64_t>> OggTL::Granules() const {
  auto first = OggTLHeader(src_, TlFind(src_, "OggS", 0));
  if (!first) return std::nullopt;
  auto last = OggTLHeader(src_, TlRFind(src_, src_.Size(), "OggS"));
  if (!last) return std::nullopt;
  return std::pair{first->granule, last->granule};
}

std::optional<OggTL::Length> OggTL::OggLength(int64_t preSkip, int headerPackets, int64_t rate) {
  auto g = Granules();
  if (!g || g->first < 0 || g->second < 0) return std::nullopt;
  const int64_t samples = g->second - g->first - preSkip;
  if (samples <= 0 || rate <= 0) return std::nullopt;
  const double t = 1000.0 * double(samples) / double(rate);
  int64_t audio = src_.Size();
  for (int i = 0; i < headerPackets; ++i) audio -= static_cast<int64_t>(Packet(i).size());
  Length l;
  l.length = MsLength(std::trunc(t + 0.5));
  l.bitRate = Low32(8.0 * double(audio) / t + 0.5);
  return l;
}

std::optional<OggFLACScan> ScanOggFLAC(OggTL& tl) {
  auto p0 = tl.Packet(0);
  if (p0.empty()) return std::nullopt;
  OggFLACScan s;
  std::vector<uint8_t> first;
  int64_t next = 1;
  if (HasPrefix(p0, "fLaC")) {
    // The older layout: "fLaC" alone, then one block per packet.
    first = tl.Packet(1);
    next = 2;
  } else {
    if (p0.size() < 13 ||
        !HasPrefix(p0,
                   "\x7F"
                   "FLAC") ||
        AsText(std::span(p0).subspan(9, 4)) != "fLaC") {
      return std::nullopt;
    }
    if (p0[5] != 1 && p0[6] != 0) return std::nullopt;  // an unknown mapping version
    first.assign(p0.begin() + 13, p0.end());
  }
  auto body = [](const std::vector<uint8_t>& b) {
    const size_t len = LoadU24be(b.data() + 1);
    return std::vector<uint8_t>(b.begin() + 4, b.begin() + 4 + std::min(len, b.size() - 4));
  };
  if (first.size() < 4 || (first[0] & 0x7F) != kFlacStreamInfo) return std::nullopt;
  s.streamInfo = body(first);
  s.overhead += LoadU24be(first.data() + 1);
  if (first[0] & kFlacLastBlock) return s;
  for (int64_t k = next;; ++k) {
    auto b = tl.Packet(k);
    if (b.size() < 4) return std::nullopt;
    s.overhead += LoadU24be(b.data() + 1);
    if ((b[0] & 0x7F) == kFlacComment) {
      s.comment = body(b);
      s.hasComment = true;
    }
    if (b[0] & kFlacLastBlock) return s;
  }
}

Properties VorbisProps(OggTL& tl) {
  Properties props;
  auto p0 = tl.Packet(0);
  if (p0.size() < 28 || !HasPrefix(p0, "\x01vorbis")) return props;
  const int64_t rate = static_cast<int32_t>(LoadU32le(p0.data() + 12));
  const int64_t nominal = static_cast<int32_t>(LoadU32le(p0.data() + 20));
  props.Channels = p0[11];
  props.SampleRate = rate > 0 ? static_cast<uint32_t>(rate) : 0;
  ApplyLength(tl, props, 0, 3, rate, nominal);
  return props;
}

Properties OpusProps(OggTL& tl) {
  Properties props;
  props.SampleRate = 48000;  // Opus always decodes at 48 kHz
  auto p0 = tl.Packet(0);
  if (p0.size() > 9) props.Channels = p0[9];
  int64_t preSkip = 0;
  if (p0.size() > 10) preSkip += p0[10];
  if (p0.size() > 11) preSkip += 256 * p0[11];
  ApplyLength(tl, props, preSkip, 2, 48000, 0);
  return props;
}

Properties SpeexProps(OggTL& tl) {
  Properties props;
  auto p0 = tl.Packet(0);
  if (p0.size() < 64) return props;
  const int64_t rate = static_cast<int32_t>(TlInt(p0, 36));
  const int64_t nominal = static_cast<int32_t>(TlInt(p0, 52));
  props.SampleRate = rate > 0 ? static_cast<uint32_t>(rate) : 0;
  props.Channels = TlInt(p0, 48);
  // The extra headers are not counted as header bytes.
  ApplyLength(tl, props, 0, 2, rate, nominal);
  return props;
}

std::optional<Info> ReadOgg(const Id3Src& src, XiphKind kind) {
  OggTL tl(src);
  XiphComment c;
  Info info;
  switch (kind) {
    case XiphKind::kOggVorbis: {
      auto p1 = tl.Packet(1);
      if (!HasPrefix(p1, "\x03vorbis")) return std::nullopt;
      c = ParseXiph(std::span(p1).subspan(7));  // the framing byte is ignored
      info.props = VorbisProps(tl);
      break;
    }
    case XiphKind::kOggFlac: {
      auto s = ScanOggFLAC(tl);
      if (!s) return std::nullopt;
      if (s->hasComment) c = ParseXiph(s->comment);
      info.props = FlacProps(s->streamInfo, src.Size() - s->overhead);
      break;
    }
    case XiphKind::kOggSpeex: {
      if (!HasPrefix(tl.Packet(0), "Speex   ")) return std::nullopt;
      c = ParseXiph(tl.Packet(1));
      info.props = SpeexProps(tl);
      break;
    }
    case XiphKind::kOggOpus: {
      if (!HasPrefix(tl.Packet(0), "OpusHead")) return std::nullopt;
      auto p1 = tl.Packet(1);
      if (!HasPrefix(p1, "OpusTags")) return std::nullopt;
      c = ParseXiph(std::span(p1).subspan(8));
      info.props = OpusProps(tl);
      break;
    }
    case XiphKind::kFlac:
      return std::nullopt;
  }
  info.tags = std::move(c.fields);
  info.pictures = std::move(c.pictures);
  return info;
}

}  // namespace sumbra::tags
