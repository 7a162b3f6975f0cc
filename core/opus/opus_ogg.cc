#include "core/opus/opus_ogg.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/base/byte_reader.h"
#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/base/ogg_crc.h"
#include "core/decode/decode.h"

namespace sumbra::decode {

const Error& errOpusHead() {
  static const Error e = Error::Plain("decode: en-tête Opus invalide");
  return e;
}

const Error& errNoOpusPacket() {
  static const Error e = Error::Plain("decode: aucun paquet Opus lisible");
  return e;
}

namespace {

// The resynchronising search reads this much at a time.
constexpr int64_t kSearchBlock = 65536;

bool IsEnd(const Error& e) { return e.SameAs(io::Eof()) || e.SameAs(io::UnexpectedEOF()); }

}  // namespace

bool oggReader::readAt(std::span<uint8_t> dst, int64_t off) {
  if (dst.empty()) return true;
  io::ReadResult rr = r->ReadAt(dst, off);
  if (rr.n == dst.size()) return true;
  if (rr.err && !IsEnd(rr.err) && !ioErr) ioErr = rr.err;
  return false;
}

std::optional<oggPage> oggReader::pageAt(int64_t offset) {
  if (offset < 0 || offset > size || size - offset < kOggHeaderBytes) return std::nullopt;
  if (!readAt(std::span(hdr).first(kOggHeaderBytes), offset)) return std::nullopt;
  if (!HasPrefix(hdr, "OggS") || hdr[4] != 0) return std::nullopt;
  const size_t nseg = hdr[26];
  if (size - offset - kOggHeaderBytes < int64_t(nseg)) return std::nullopt;
  if (!readAt(std::span(hdr).subspan(kOggHeaderBytes, nseg), offset + kOggHeaderBytes))
    return std::nullopt;
  int64_t bodyLen = 0;
  for (size_t i = 0; i < nseg; ++i) bodyLen += hdr[kOggHeaderBytes + i];
  const int64_t bodyOff = offset + kOggHeaderBytes + int64_t(nseg);
  if (size - bodyOff < bodyLen) return std::nullopt;

  oggPage p;
  p.body.resize(size_t(bodyLen));
  if (!readAt(p.body, bodyOff)) return std::nullopt;
  if (!OggPageChecksumMatches(std::span(hdr).first(kOggHeaderBytes + nseg), p.body))
    return std::nullopt;

  p.offset = offset;
  p.size = kOggHeaderBytes + int64_t(nseg) + bodyLen;
  p.flags = hdr[5];
  p.granule = int64_t(LoadU64le(hdr.data() + 6));
  p.serial = LoadU32le(hdr.data() + 14);
  p.seq = LoadU32le(hdr.data() + 18);
  p.lacing.assign(hdr.begin() + kOggHeaderBytes, hdr.begin() + kOggHeaderBytes + long(nseg));
  return p;
}

Result<oggPage> oggReader::next() {
  if (ioErr) return ioErr;
  int64_t candidate = std::max<int64_t>(pos, 0);
  while (candidate < size) {
    std::optional<oggPage> page = pageAt(candidate);
    if (ioErr) return ioErr;
    if (page) {
      pos = page->offset + page->size;
      return std::move(*page);
    }
    const int64_t len = std::min(kSearchBlock, size - candidate - 1);
    if (len < 4) break;
    block_.resize(size_t(len));
    if (!readAt(block_, candidate + 1)) {
      if (ioErr) return ioErr;
      break;
    }
    static constexpr std::string_view kCapture = "OggS";
    auto it = std::search(block_.begin(), block_.end(), kCapture.begin(), kCapture.end());
    if (it != block_.end()) {
      candidate += 1 + (it - block_.begin());
    } else {
      // A capture pattern straddling the end of the block is seen next time.
      candidate += len - 2;
    }
  }
  pos = size;
  return io::Eof();
}

void oggPackets::dropPartial() {
  partial.clear();
  inPart = false;
  tooBig = false;
  lostPend = true;
}

void oggPackets::reset(int64_t offset) {
  or_.pos = offset;
  partial.clear();
  queue.clear();
  inPart = false;
  haveSeq = false;
  lostPend = false;
  tooBig = false;
  eos = false;
}

void oggPackets::recycle(std::vector<uint8_t>&& data) {
  // As many as one page can complete; more would only hold memory.
  if (spare.size() >= 256 || data.capacity() > kOggMaxPacketBytes / 16) return;
  data.clear();
  spare.push_back(std::move(data));
}

void oggPackets::addPage(const oggPage& page) {
  if (haveSeq && page.seq != uint32_t(lastSeq + 1)) dropPartial();
  lastSeq = page.seq;
  haveSeq = true;

  size_t seg = 0;
  size_t at = 0;  // offset in the body of segment seg
  const bool continued = (page.flags & kOggContinued) != 0;
  if (!continued && inPart) dropPartial();
  if (continued && !inPart) {
    // The tail of a packet whose beginning was lost.
    lostPend = true;
    while (seg < page.lacing.size()) {
      const uint8_t v = page.lacing[seg++];
      at += v;
      if (v < 255) break;
    }
  }

  const size_t firstNew = queue.size();
  for (; seg < page.lacing.size(); ++seg) {
    const uint8_t v = page.lacing[seg];
    inPart = true;
    if (!tooBig) {
      if (partial.size() + v > kOggMaxPacketBytes) {
        tooBig = true;
        partial.clear();
        partial.shrink_to_fit();
      } else {
        partial.insert(partial.end(), page.body.begin() + long(at),
                       page.body.begin() + long(at + v));
      }
    }
    at += v;
    if (v < 255) {
      if (tooBig) {
        lostPend = true;
      } else {
        // The packet takes partial's storage; partial goes on with a
        // recycled one.
        oggPacket p;
        p.data.swap(partial);
        if (!spare.empty()) {
          partial = std::move(spare.back());
          spare.pop_back();
        }
        p.lost = lostPend;
        p.pageOffset = page.offset;
        queue.push_back(std::move(p));
        lostPend = false;
      }
      partial.clear();
      inPart = false;
      tooBig = false;
    }
  }
  if (queue.size() > firstNew) queue.back().granule = page.granule;
  if (page.flags & kOggEOS) {
    eos = true;
    if (queue.size() > firstNew) queue.back().eos = true;
  }
}

Result<oggPacket> oggPackets::next() {
  while (queue.empty()) {
    if (eos) return io::Eof();
    Result<oggPage> page = or_.next();
    if (!page) return page.error();
    if (!haveSer) {
      serial = page->serial;
      haveSer = true;
    }
    if (page->serial == serial) addPage(*page);
  }
  oggPacket p = std::move(queue.front());
  queue.pop_front();
  return p;
}

Result<opusHead> parseOpusHead(std::span<const uint8_t> bytes) {
  if (bytes.size() < 19 || !HasPrefix(bytes, "OpusHead")) return errOpusHead();
  ByteReader br(bytes);
  (void)br.Skip(8);
  const uint8_t version = br.U8().value_or(0);
  // Versions 0 to 15 share one layout; a larger one may change it.
  if (version > 15) return errUnsupported();
  opusHead h;
  h.channels = br.U8().value_or(0);
  h.preSkip = br.U16le().value_or(0);
  h.inputRate = br.U32le().value_or(0);
  h.outputGain = int16_t(br.U16le().value_or(0));
  h.family = br.U8().value_or(0);
  if (h.channels == 0) return errOpusHead();
  switch (h.family) {
    case 0:
      if (h.channels > 2) return errOpusHead();
      h.streams = 1;
      h.coupled = h.channels - 1;
      h.mapping = h.channels == 1 ? std::vector<uint8_t>{0} : std::vector<uint8_t>{0, 1};
      return h;
    case 1:
      if (h.channels > 8) return errOpusHead();
      [[fallthrough]];
    case 255: {
      auto streams = br.U8();
      auto coupled = br.U8();
      auto mapping = br.Bytes(size_t(h.channels));
      if (!streams || !coupled || !mapping) return errOpusHead();
      h.streams = *streams;
      h.coupled = *coupled;
      if (h.streams == 0 || h.coupled > h.streams || h.streams + h.coupled > 255)
        return errOpusHead();
      h.mapping.assign(mapping->begin(), mapping->end());
      for (uint8_t m : h.mapping)
        if (m != 255 && m >= h.streams + h.coupled) return errOpusHead();
      if (h.channels > 8) return errUnsupported();
      return h;
    }
    default:
      return errUnsupported();
  }
}

Result<opusHeaders> readOpusHeaders(io::ReadableFile& file, int64_t size) {
  oggReader rd(file, size);
  oggPage id;
  for (;;) {
    Result<oggPage> page = rd.next();
    if (!page) return page.error().SameAs(io::Eof()) ? errUnsupported() : page.error();
    if (page->offset > kOpusHeadWithin) return errUnsupported();
    if ((page->flags & kOggBOS) && !page->lacing.empty() && HasPrefix(page->body, "OpusHead")) {
      id = std::move(*page);
      break;
    }
  }
  size_t headLen = 0;
  for (uint8_t v : id.lacing) {
    headLen += v;
    if (v < 255) break;
  }
  Result<opusHead> head = parseOpusHead(std::span(id.body).first(headLen));
  if (!head) return head.error();

  oggPackets ap(oggReader(file, size, rd.pos));
  ap.serial = id.serial;
  ap.haveSer = true;
  ap.lastSeq = id.seq;
  ap.haveSeq = true;
  Result<oggPacket> second = ap.next();
  if (!second) return errNoOpusPacket();

  opusHeaders out{std::move(*head), 0};
  if (HasPrefix(second->data, "OpusTags")) {
    if (ap.queue.empty()) {
      out.dataPos = ap.or_.pos;
      out.head.lastHdrSeq = ap.lastSeq;
    } else {
      // Audio packets share the page on which the comment header ends: the
      // page is read again, its header bytes skipped as a lost packet's tail.
      out.dataPos = second->pageOffset;
      out.head.lastHdrSeq = ap.lastSeq - 1;
    }
  } else {
    // No comment header: that packet is read again as audio.
    out.dataPos = second->pageOffset;
    out.head.lastHdrSeq = ap.lastSeq - 1;
  }
  return out;
}

}  // namespace sumbra::decode
