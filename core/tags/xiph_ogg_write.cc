// Rewriting the comment of an Ogg stream: the header packets are read whole,
// the comment packet is replaced, the header packets are laid out on new
// pages, and when their number of pages changed the later pages of the
// stream are renumbered (with new checksums). Audio packets and granule
// positions are never touched.
#include <algorithm>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/tags/xiph_flac.h"
#include "core/tags/xiph_ogg.h"

namespace sumbra::tags {

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Each full 255 bytes give a 255, and a packet that ends here gets a closing value below 255. So
// 600 bytes give 255, 255, 90, and 510 bytes give 255, 255, 0: without the 0 the next packet would
// be joined on. With ends false, len must be a multiple of 255, as a remainder is not recorded.
void AppendLacing(std::vector<uint8_t>& lacing, size_t len, bool ends) {
  lacing.insert(lacing.end(), len / 255, 255);
  if (ends) lacing.push_back(uint8_t(len % 255));
}

void SetCrc(std::vector<uint8_t>& page) {
  // The checksum is taken over the page with its own four bytes zeroed, so the field is cleared
  // before OggCrc runs.
  StoreU32le(page.data() + 22, 0);
  StoreU32le(page.data() + 22, OggCrc(page));
}

// Vorbis and Opus have a fixed number of header packets, so these two rules ignore their argument;
// it is there to fit OggCountRule.
int64_t VorbisCount(const Packets&) { return 3; }
int64_t OpusCount(const Packets&) { return 2; }

}  // namespace

// Gives nullopt when the magic is absent or the header, lacing table or body is cut short. The
// checksum is not compared, so a page with a wrong one is still read.
std::optional<OggPage> ReadOggPage(const Id3Src& src, int64_t off) {
  auto h = src.At(off, kOggHeaderSize);
  if (h.size() < kOggHeaderSize || !HasPrefix(h, "OggS")) return std::nullopt;
  const size_t n = h[26];
  auto lacing = src.At(off + int64_t(kOggHeaderSize), int64_t(n));
  if (lacing.size() != n) return std::nullopt;
  int64_t dataLen = 0;
  // A page has no length field: the body size is the sum of the lacing values, at most 255 * 255 =
  // 65025.
  for (uint8_t v : lacing) dataLen += v;
  auto data = src.At(off + int64_t(kOggHeaderSize + n), dataLen);
  if (int64_t(data.size()) != dataLen) return std::nullopt;
  OggPage p;
  p.off = off;
  p.flags = h[5];
  p.granule = static_cast<int64_t>(LoadU64le(h.data() + 6));
  p.serial = LoadU32le(h.data() + 14);
  p.seq = LoadU32le(h.data() + 18);
  p.raw = std::move(h);
  p.raw.insert(p.raw.end(), lacing.begin(), lacing.end());
  p.raw.insert(p.raw.end(), data.begin(), data.end());
  return p;
}

std::vector<uint8_t> RenderOggPage(const OggPageSpec& p) {
  size_t segments = std::min(p.lacing.size(), kOggMaxLacing);
  std::vector<uint8_t> out;
  out.reserve(kOggHeaderSize + segments + p.data.size());
  out.resize(kOggHeaderSize);
  out[0] = 'O';
  out[1] = 'g';
  out[2] = 'g';
  out[3] = 'S';
  out[4] = 0;  // version
  out[5] = p.flags;
  StoreU64le(out.data() + 6, static_cast<uint64_t>(p.granule));
  StoreU32le(out.data() + 14, p.serial);
  StoreU32le(out.data() + 18, p.seq);
  out[26] = uint8_t(segments);
  out.insert(out.end(), p.lacing.begin(), p.lacing.begin() + segments);
  out.insert(out.end(), p.data.begin(), p.data.end());
  // The checksum covers header, lacing and data, so it is set last.
  SetCrc(out);
  return out;
}

// Packets are laid back to back and a page is closed only when its lacing table is full. On an
// empty page a 70000-byte packet needs 275 lacing values: 255 of them carry 65025 bytes, and the
// other 4975 bytes take 20 values on a second page flagged as continued.
std::vector<OggPageSpec> OggPaginate(const Packets& packets, uint32_t serial, uint32_t firstSeq) {
  std::vector<OggPageSpec> pages;
  OggPageSpec cur;
  bool continued = false;  // the current page continues a packet
  bool ended = false;      // a packet ends on the current page
  auto emit = [&](bool nextContinues) {
    cur.flags = continued ? kOggContinued : 0;
    // Granule -1 marks a page on which no packet ends; a header page on which one does end has 0.
    cur.granule = ended ? 0 : -1;
    cur.serial = serial;
    cur.seq = firstSeq + static_cast<uint32_t>(pages.size());
    pages.push_back(std::move(cur));
    cur = OggPageSpec{};
    continued = nextContinues;
    ended = false;
  };
  for (const auto& packet : packets) {
    // The previous packet ended exactly on the last lacing value. Closing the page here keeps the
    // loop below from flagging the next page as continued.
    if (cur.lacing.size() == kOggMaxLacing) emit(false);
    size_t pos = 0;
    for (;;) {
      const size_t left = packet.size() - pos;
      const size_t free = kOggMaxLacing - cur.lacing.size();
      // The + 1 is the closing value, needed even when left is a multiple of 255: 510 bytes take
      // three values, not two.
      if (free >= left / 255 + 1) {
        AppendLacing(cur.lacing, left, true);
        cur.data.insert(cur.data.end(), packet.begin() + pos, packet.end());
        ended = true;
        break;
      }
      // The packet goes on: fill the page with 255-byte chunks.
      cur.lacing.insert(cur.lacing.end(), free, 255);
      // The test above failed, so free * 255 <= left and the range stays inside the packet. It may
      // use the packet up, in which case the next page carries just the closing 0.
      cur.data.insert(cur.data.end(), packet.begin() + pos, packet.begin() + pos + free * 255);
      pos += free * 255;
      emit(true);
    }
  }
  if (!cur.lacing.empty()) emit(false);
  return pages;
}

// Returns 0 while the count is still unknown, which makes ReadOggHeaders read on and ask again. If
// packet 0 starts with 0x7F and has no last-block flag, and packets 1 and 2 are blocks of which
// only the second has it, the answer is 3.
int64_t OggFLACHeaderCount(const Packets& packets) {
  if (packets.empty()) return 0;
  const auto& p0 = packets[0];
  if (!p0.empty() && p0[0] == 0x7F) {
    // Byte 13 is the type byte of the metadata block inside the mapping header; its flag set means
    // that no further header packet follows.
    if (p0.size() < 14 || (p0[13] & kFlacLastBlock)) return 1;
  } else if (packets.size() < 2) {
    return 0;
  }
  // The count the mapping header states is not trusted: the block with the
  // last-block flag ends the headers.
  for (size_t k = 1; k < packets.size(); ++k) {
    if (packets[k].empty() || (packets[k][0] & kFlacLastBlock)) return int64_t(k) + 1;
  }
  return 0;
}

int64_t OggSpeexHeaderCount(const Packets& packets) {
  if (packets.empty()) return 0;
  const auto& p0 = packets[0];
  // The extra header count is the four bytes at 68, so a shorter packet cannot hold it and the
  // usual two headers are assumed. A count above 64 is ignored in the same way.
  if (p0.size() < 72) return 2;
  const uint32_t extra = LoadU32le(p0.data() + 68);
  return extra <= 64 ? 2 + int64_t(extra) : 2;
}

OggCountRule OggCountRuleOf(XiphKind kind) {
  switch (kind) {
    case XiphKind::kOggVorbis:
      return VorbisCount;
    case XiphKind::kOggOpus:
      return OpusCount;
    case XiphKind::kOggSpeex:
      return OggSpeexHeaderCount;
    default:
      return OggFLACHeaderCount;
  }
}

// Collects header packets until the rule is satisfied, always finishing the page on which that
// happens. What follows the headers on that page goes to tail, and h.end is the offset just past
// it.
Result<OggHeaders> ReadOggHeaders(const Id3Src& src, OggCountRule rule) {
  OggHeaders h;
  h.first = TlFind(src, "OggS", 0);
  if (h.first < 0) return ErrUnrecognized();
  int64_t off = h.first;
  std::vector<uint8_t> cur;  // the header packet being assembled
  for (;;) {
    auto page = ReadOggPage(src, off);
    if (!page) return ErrUnrecognized();
    if (h.pages.empty()) {
      if (page->flags & kOggContinued) return ErrUnrecognized();
    } else if (page->serial != h.pages.front().serial) {
      // Another stream among our header pages: we could not lay them out
      // again without moving its pages too.
      return ErrWriteUnsupported();
    }
    off += static_cast<int64_t>(page->raw.size());
    auto lacing = page->Lacing();
    auto data = page->Data();
    size_t pos = 0;
    bool reached = false;
    bool tailOpen = false;
    for (uint8_t v : lacing) {
      auto piece = data.subspan(pos, v);
      pos += v;
      // The headers are complete, so the rest of this page is audio. Lacing values 100, 255, 255
      // give two tail packets of 100 and 510 bytes, the second left open for the next page.
      if (reached) {
        if (!tailOpen) h.tail.emplace_back();
        h.tail.back().insert(h.tail.back().end(), piece.begin(), piece.end());
        tailOpen = v == 255;
        continue;
      }
      cur.insert(cur.end(), piece.begin(), piece.end());
      if (v < 255) {
        h.packets.push_back(std::move(cur));
        cur.clear();
        // The rule is asked after every packet because the Speex and FLAC counts depend on what
        // the packets hold.
        const int64_t count = rule(h.packets);
        reached = count > 0 && int64_t(h.packets.size()) >= count;
      }
    }
    const bool last = (page->flags & kOggLast) != 0;
    h.pages.push_back(std::move(*page));
    if (reached) {
      h.tailEnd = !tailOpen;
      h.end = off;
      return h;
    }
    // Bounds the memory a stream can take when its headers do not end, and gives up at its last
    // page.
    if (h.packets.size() > kOggMaxHeaderPackets || int64_t(cur.size()) > kOggMaxPacket || last) {
      return ErrUnrecognized();
    }
  }
}

// Walks the vendor string and the counted fields and returns what lies behind them. A length that
// runs past the block gives an empty result; the sums are 64-bit so that a length near 2^32 cannot
// wrap round the checks.
std::vector<uint8_t> XiphTrailing(std::span<const uint8_t> block) {
  const uint64_t size = block.size();
  if (size < 4) return {};
  uint64_t pos = 4 + uint64_t(LoadU32le(block.data()));
  if (pos + 4 > size) return {};
  const uint32_t count = LoadU32le(block.data() + pos);
  pos += 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + 4 > size) return {};
    const uint64_t len = LoadU32le(block.data() + pos);
    if (pos + 4 + len > size) return {};
    pos += 4 + len;
  }
  return {block.begin() + pos, block.end()};
}

Result<OggRewrite> PlanOggRewrite(const Id3Src& src, XiphKind kind, const Edit& e) {
  auto headers = ReadOggHeaders(src, OggCountRuleOf(kind));
  if (!headers) return headers.error();
  OggHeaders& h = *headers;
  // Edits go into this copy, because block below is a view into h.packets and is still read after
  // that.
  Packets packets = h.packets;

  // The comment packet and the comment block inside it.
  std::optional<size_t> commentAt;
  std::span<const uint8_t> block;
  std::string_view prefix;
  switch (kind) {
    case XiphKind::kOggVorbis:
    case XiphKind::kOggOpus:
      prefix = kind == XiphKind::kOggVorbis ? std::string_view("\x03vorbis") : "OpusTags";
      if (!HasPrefix(h.packets[1], prefix)) return ErrUnrecognized();
      commentAt = 1;
      block = std::span(h.packets[1]).subspan(prefix.size());
      break;
    case XiphKind::kOggSpeex:
      commentAt = 1;
      block = h.packets[1];
      break;
    default:
      // Searches backwards, so the last of several comment blocks is the one replaced. Packet 0 is
      // not looked at.
      for (size_t k = h.packets.size(); k-- > 1;) {
        const auto& p = h.packets[k];
        if (p.size() >= 4 && (p[0] & 0x7F) == kFlacComment) {
          commentAt = k;
          const size_t len = LoadU24be(p.data() + 1);
          block = std::span(p).subspan(4, std::min(len, p.size() - 4));
          break;
        }
      }
  }

  XiphComment old = ParseXiph(block);
  std::vector<uint8_t> comment =
      RenderXiph(commentAt ? std::string_view(old.vendor) : std::string_view(), e.tags, e.pictures,
                 kind == XiphKind::kOggVorbis, e.setPictures ? nullptr : &old.rawPics);
  if (kind == XiphKind::kOggOpus) {
    // RFC 7845: trailing data whose first bit is set are to be preserved.
    auto trailing = XiphTrailing(block);
    if (!trailing.empty() && (trailing[0] & 1)) {
      comment.insert(comment.end(), trailing.begin(), trailing.end());
    }
  }

  bool p0Changed = false;
  if (kind == XiphKind::kOggFlac) {
    // The block length is stored in 24 bits below, so a larger comment has to be refused before it
    // is packed.
    if (int64_t(comment.size()) > kFlacMaxBlock) return ErrOggFlacCommentTooLarge();
    std::vector<uint8_t> pkt;
    uint8_t head = kFlacComment;
    if (commentAt) {
      // The flag decides where the headers end, so the new block takes it over from the one it
      // replaces.
      head |= packets[*commentAt][0] & kFlacLastBlock;
    } else {
      // No comment block yet: it becomes packet 1, after a mapping header
      // that announces one more header packet.
      auto& p0 = packets[0];
      if (p0.size() < 14 || p0[0] != 0x7F) return ErrWriteUnsupported();
      // The comment now comes after this block, so the last-block flag moves over to it.
      if (p0[13] & kFlacLastBlock) {
        p0[13] &= ~kFlacLastBlock;
        head |= kFlacLastBlock;
      }
      // A count of 0 stands for unknown and stays 0; a stated 3 becomes 4.
      if (uint16_t n = LoadU16be(p0.data() + 7); n != 0) StoreU16be(p0.data() + 7, n + 1);
      p0Changed = true;
    }
    pkt = {head, uint8_t(comment.size() >> 16), uint8_t(comment.size() >> 8),
           uint8_t(comment.size())};
    pkt.insert(pkt.end(), comment.begin(), comment.end());
    if (commentAt) {
      packets[*commentAt] = std::move(pkt);
    } else {
      packets.insert(packets.begin() + 1, std::move(pkt));
    }
  } else {
    std::vector<uint8_t> pkt(prefix.begin(), prefix.end());
    pkt.insert(pkt.end(), comment.begin(), comment.end());
    packets[*commentAt] = std::move(pkt);
  }

  // The new header pages.
  const OggPage& first = h.pages.front();
  const OggPage& lastOld = h.pages.back();
  const uint32_t serial = first.serial;
  std::vector<uint8_t> out;
  size_t newPages = 0;
  uint32_t seq = first.seq;
  auto firstLacing = first.Lacing();
  // The old first page can stay byte for byte only if it holds packet 0, whole, unchanged and
  // alone. Otherwise packet 0 is laid out again on pages of its own.
  const bool keepFirst = !p0Changed && !firstLacing.empty() && firstLacing.back() < 255 &&
                         std::ranges::equal(first.Data(), packets[0]);
  if (keepFirst) {
    out = first.raw;
    newPages = 1;
    ++seq;
  } else {
    auto specs = OggPaginate({packets[0]}, serial, seq);
    specs.front().flags |= kOggFirst;
    for (const auto& s : specs) {
      auto page = RenderOggPage(s);
      out.insert(out.end(), page.begin(), page.end());
    }
    newPages = specs.size();
    seq += static_cast<uint32_t>(specs.size());
  }
  auto rest = OggPaginate(Packets(packets.begin() + 1, packets.end()), serial, seq);

  // The end of the stream moves to the new pages unless the stream goes on.
  bool eos = (lastOld.flags & kOggLast) != 0;
  if (eos) {
    // A page of the same serial after the headers means that the flag did not mark the real end.
    if (auto next = ReadOggPage(src, h.end); next && next->serial == serial) eos = false;
  }
  if (!h.tail.empty()) {
    // Audio packets that shared the last header page get a page of their own.
    OggPageSpec t;
    t.flags = eos ? kOggLast : 0;
    t.granule = lastOld.granule;
    t.serial = serial;
    t.seq = seq + static_cast<uint32_t>(rest.size());
    for (size_t i = 0; i < h.tail.size(); ++i) {
      // Only the last tail packet can be open. Closing it would cut it off from its remainder on
      // the following page.
      const bool ends = i + 1 < h.tail.size() || h.tailEnd;
      AppendLacing(t.lacing, h.tail[i].size(), ends);
      t.data.insert(t.data.end(), h.tail[i].begin(), h.tail[i].end());
    }
    rest.push_back(std::move(t));
  } else if ((eos || lastOld.granule != 0) && !rest.empty()) {
    // With no tail, the last new header page stands in for the old one and takes over its granule
    // and end flag.
    rest.back().flags |= eos ? kOggLast : 0;
    rest.back().granule = lastOld.granule;
  }
  for (const auto& s : rest) {
    auto page = RenderOggPage(s);
    out.insert(out.end(), page.begin(), page.end());
  }
  newPages += rest.size();
  OggRewrite plan;
  plan.first = h.first;
  plan.pages = std::move(out);
  plan.end = h.end;
  // Negative when the headers shrink to fewer pages.
  plan.delta = int64_t(newPages) - int64_t(h.pages.size());
  plan.eos = eos;
  plan.serial = serial;
  return plan;
}

Status WriteOggBody(const Id3Src& src, const OggRewrite& plan, TempWriter& w) {
  if (Status st = w.Copy(src.File(), 0, plan.first); !st) return st;
  if (Status st = w.Write(plan.pages); !st) return st;
  int64_t off = plan.end;
  // Unchanged numbering, or a stream that ended with its headers, needs no page rewritten: the
  // final copy takes everything from plan.end on.
  if (plan.delta != 0 && !plan.eos) {
    for (;;) {
      auto page = ReadOggPage(src, off);
      if (!page) break;
      off += static_cast<int64_t>(page->raw.size());
      if (page->serial == plan.serial) {
        // The cast makes a negative delta wrap, and the unsigned sum comes out right: with delta
        // -1, sequence number 5 becomes 4.
        StoreU32le(page->raw.data() + 18, page->seq + static_cast<uint32_t>(plan.delta));
        SetCrc(page->raw);
      }
      if (Status st = w.Write(page->raw); !st) return st;
      // Stop at the end of this stream, as a later one that reuses the serial has its own
      // numbering.
      if (page->serial == plan.serial && (page->flags & kOggLast)) break;
    }
  }
  // off is the first byte not yet written, so this also carries later streams and bytes that do
  // not parse as a page.
  return w.Copy(src.File(), off, src.Size() - off);
}

Status WriteOgg(const Id3Src& src, mode_t mode, XiphKind kind, const Edit& e, const RewriteTo& to) {
  // Planning comes first, so an error there returns before the writer is ever called.
  auto plan = PlanOggRewrite(src, kind, e);
  if (!plan) return plan.error();
  return to(mode, [&](TempWriter& w) { return WriteOggBody(src, *plan, w); });
}

Status WriteOgg(const std::string& path, XiphKind kind, const Edit& e, const RewriteTo& to) {
  return WithSource(path, [&](const Id3Src& src) -> Status {
    auto plan = PlanOggRewrite(src, kind, e);
    if (!plan) return plan.error();
    return ReplaceFile(path, to, [&](TempWriter& w) { return WriteOggBody(src, *plan, w); });
  });
}

}  // namespace sumbra::tags
