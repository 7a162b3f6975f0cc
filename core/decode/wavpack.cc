#include "core/decode/wavpack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/base/byte_reader.h"
#include "core/base/bytes_text.h"
#include "core/decode/fault.h"
#include "core/decode/registry.h"

namespace sumbra::decode {

namespace {

constexpr uint16_t kMinVersion = 0x402;
constexpr uint16_t kMaxVersion = 0x410;
constexpr uint32_t kMinBlockSize = 24;
constexpr uint32_t kMaxBlockSize = 16777216;
constexpr uint32_t kMaxBlockSamples = 1048576;
constexpr int kMaxChannels = 64;
constexpr int64_t kMaxFrameBytes = int64_t(64) << 20;
constexpr int64_t kMaxFrameValues = 8388608;
constexpr int64_t kMaxCustomRate = 16777216;
// A hole may not run on for longer than this before the next frame.
constexpr int64_t kMaxHoleSeconds = 60;
// The resynchronising search reads this much at a time, each read
// overlapping the last by the bytes of a marker less one.
constexpr int64_t kSearchChunk = 65536;
constexpr int64_t kSearchOverlap = 3;
// Header reads of the block walk go through a cache of small blocks: one
// read of the disk per header rather than one per 32 KiB of audio.
constexpr size_t kCacheBlock = 4096;
constexpr size_t kCacheBlocks = 16;
constexpr uint32_t kFormatBits = kWvDSD | kWvFloat | kWvBytesStored;
constexpr int kRates[15] = {6000,  8000,  9600,  11025, 12000, 16000, 22050, 24000,
                            32000, 44100, 48000, 64000, 88200, 96000, 192000};

Result<std::unique_ptr<Decoder>> OpenEntry(std::unique_ptr<io::ReadableFile>& file) {
  return wavpackOpen(file);
}

// A 32-bit float's bits as a value at 32 bits: v × 2^31, rounded half to
// even, clipped.
int32_t FloatToPCM(int32_t bitsOfFloat) {
  float v;
  std::memcpy(&v, &bitsOfFloat, sizeof v);
  double d = double(v) * 2147483648.0;
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return int32_t(std::nearbyint(d));
}

int BlockChannels(const wvHeader& h) { return (h.flags & kWvMono) ? 1 : 2; }

}  // namespace

const Error& errWavPackClosed() {
  static const Error e = Error::Plain("decode: décodeur WavPack fermé");
  return e;
}

std::optional<wvHeader> wvParseHeader(std::span<const uint8_t> b) {
  ByteReader r(b);
  if (!r.Peek("wvpk") || !r.Skip(4)) return std::nullopt;
  auto size = r.U32le();
  auto version = r.U16le();
  auto indexHigh = r.U8();
  auto totalHigh = r.U8();
  auto total = r.U32le();
  auto index = r.U32le();
  auto samples = r.U32le();
  auto flags = r.U32le();
  auto crc = r.U32le();
  if (!crc) return std::nullopt;
  if (*version < kMinVersion || *version > kMaxVersion) return std::nullopt;
  if (*size < kMinBlockSize || *size > kMaxBlockSize) return std::nullopt;
  if (*samples > kMaxBlockSamples) return std::nullopt;
  wvHeader h;
  h.size = *size;
  h.version = *version;
  h.blockIndex = int64_t(*index) + (int64_t(*indexHigh) << 32);
  // The 40-bit form skips the low word's value that means unknown.
  h.totalSamples =
      *total == 0xFFFFFFFFu ? -1 : int64_t(*total) + int64_t(*totalHigh) * int64_t(0xFFFFFFFFu);
  h.blockSamples = *samples;
  h.flags = *flags;
  h.crc = *crc;
  return h;
}

bool wavpackSniff(std::span<const uint8_t> head) { return wvParseHeader(head).has_value(); }

void RegisterWavPack(std::vector<opener>& table) {
  table.push_back({"wavpack", wavpackSniff, OpenEntry, {"wv"}});
}

Result<std::unique_ptr<Decoder>> wavpackOpen(std::unique_ptr<io::ReadableFile>& file,
                                             bool faultForTest) {
  file = io::ReadAhead(std::move(file), kCacheBlock, kCacheBlocks);
  auto d = std::make_unique<wavpackDecoder>();
  d->f = std::move(file);
  Status st;
  auto fault = CatchFault([&] {
    if (faultForTest) RaiseFault("faute provoquée pour un test");
    st = d->buildIndex();
  });
  if (fault || !st) {
    file = std::move(d->f);
    if (fault)
      return Error::Plain("decode: WavPack : panique interceptée à l'ouverture : " + *fault);
    return st.error();
  }
  return std::unique_ptr<Decoder>(std::move(d));
}

std::optional<wvHeader> wavpackDecoder::headerAt(int64_t off) {
  if (off < 0 || size - off < int64_t(kWvHeaderSize)) return std::nullopt;
  uint8_t b[kWvHeaderSize];
  io::ReadResult r = f->ReadAt(b, off);
  if (r.n < sizeof b) return std::nullopt;
  return wvParseHeader(b);
}

// Whether a whole valid block stands at off.
bool wavpackDecoder::validAt(int64_t off, std::optional<wvHeader>& h) {
  h = headerAt(off);
  return h && int64_t(h->size) + 8 <= size - off;
}

// Whether what follows the block at off looks like more of the stream: the
// end of the file, a following block, or the start of a tag.
bool wavpackDecoder::plausibleAfter(int64_t off, const wvHeader& h) {
  const int64_t e = off + int64_t(h.size) + 8;
  if (e == size) return true;
  std::optional<wvHeader> n;
  if (validAt(e, n) && n->blockIndex >= h.blockIndex) return true;
  uint8_t b[8] = {};
  io::ReadResult r = f->ReadAt(std::span(b).first(size_t(std::min<int64_t>(8, size - e))), e);
  std::span<const uint8_t> got(b, r.n);
  return HasPrefix(got, "wvpk") || HasPrefix(got, "APETAGEX") || HasPrefix(got, "TAG");
}

// The first "wvpk" from `from` on that starts a valid block followed by
// something plausible; -1 when there is none.
int64_t wavpackDecoder::resync(int64_t from) {
  std::vector<uint8_t> chunk;
  for (int64_t at = from; at + int64_t(kWvHeaderSize) <= size;) {
    const int64_t n = std::min(kSearchChunk, size - at);
    chunk.resize(size_t(n));
    io::ReadResult r = f->ReadAt(chunk, at);
    chunk.resize(r.n);
    std::string_view text = AsText(chunk);
    for (size_t i = text.find("wvpk"); i != std::string_view::npos; i = text.find("wvpk", i + 1)) {
      const int64_t p = at + int64_t(i);
      if (p + int64_t(kWvHeaderSize) > size) return -1;
      std::optional<wvHeader> h;
      if (validAt(p, h) && plausibleAfter(p, *h)) return p;
    }
    if (int64_t(chunk.size()) < n || at + n >= size) break;
    at += n - kSearchOverlap;
  }
  return -1;
}

int64_t wavpackDecoder::customRate(const wvBlockPos& b) {
  std::vector<uint8_t> block(size_t(b.h.size) + 8);
  io::ReadResult r = f->ReadAt(block, b.off);
  if (r.n < block.size()) return 0;
  int64_t rate = 0;
  wvMetadata(block, false, [&](uint8_t id, std::span<const uint8_t> d) {
    if (id == kWvIdSampleRate && (d.size() == 3 || d.size() == 4)) {
      rate = int64_t(d[0]) | int64_t(d[1]) << 8 | int64_t(d[2]) << 16;
      if (d.size() == 4) rate |= int64_t(d[3] & 0x7F) << 24;
    }
    return true;
  });
  return rate > kMaxCustomRate ? 0 : rate;
}

// Decodes the cut last block as far as its bytes go.
bool wavpackDecoder::partialSamples(const wvBlockPos& b, int64_t& samples) {
  raw.resize(size_t(size - b.off));
  io::ReadResult r = f->ReadAt(raw, b.off);
  if (r.n < raw.size()) return false;
  wvDecoded d = blk.decode(raw, b.h, true);
  if (!d.ok || d.samples == 0) return false;
  samples = d.samples;
  return true;
}

Status wavpackDecoder::buildIndex() {
  auto sz = f->Size();
  if (!sz) return sz.error();
  size = *sz;

  // The block walk.
  std::vector<wvBlockPos> blocks;
  std::optional<wvBlockPos> cut;
  bool trusted = false;
  for (int64_t d = 0; size - d >= int64_t(kWvHeaderSize);) {
    std::optional<wvHeader> h;
    if (validAt(d, h) && (trusted || plausibleAfter(d, *h))) {
      blocks.push_back({d, *h});
      trusted = true;
      d += int64_t(h->size) + 8;
      continue;
    }
    if (h && (trusted || d == 0) && int64_t(h->size) + 8 > size - d) {
      cut = wvBlockPos{d, *h};
      break;
    }
    trusted = false;
    d = resync(d + 1);
    if (d < 0) break;
  }

  // The stream's format, from the first frame's blocks.
  std::vector<wvBlockPos> all = blocks;
  if (cut) all.push_back(*cut);
  size_t first = 0;
  while (first < all.size() &&
         !(all[first].h.blockSamples > 0 && (all[first].h.flags & kWvFirstBlock))) {
    first++;
  }
  if (first == all.size()) return errUnsupported();
  const wvHeader& fh = all[first].h;
  if (fh.flags & kWvDSD) return errUnsupported();
  int ch = 0;
  for (size_t j = first; j < all.size(); j++) {
    const wvHeader& h = all[j].h;
    if (h.blockSamples == 0) continue;
    if (h.blockIndex != fh.blockIndex) break;
    ch += BlockChannels(h);
    if (h.flags & kWvLastBlock) break;
  }
  if (ch < 1 || ch > kMaxChannels) return errUnsupported();
  chans = ch;
  if (fh.flags & kWvFloat) {
    bits = 32;
    isFloat = true;
  } else {
    const int stored = int(fh.flags & kWvBytesStored) + 1;
    bits = stored == 1 ? 16 : stored * 8;
    outShift = stored == 1 ? 8 : 0;
  }
  const uint32_t rateIndex = (fh.flags & kWvRateMask) >> kWvRateLSB;
  const int64_t r = rateIndex < 15 ? kRates[rateIndex] : customRate(all[first]);
  if (r < 1) return errUnsupported();
  rate = int(r);
  const int64_t origin = fh.blockIndex > 4 * int64_t(fh.blockSamples) ? fh.blockIndex : 0;
  const uint32_t format = fh.flags & kFormatBits;

  // The frames.
  int64_t e = 0;
  struct Building {
    bool active = false;
    int64_t off = 0, index = 0, samples = 0;
    int ch = 0;
  } cur;
  // The index of the next recorded block with samples after j.
  auto nextWithSamples = [&](size_t j) {
    for (size_t k = j + 1; k < blocks.size(); k++) {
      if (blocks[k].h.blockSamples > 0) return k;
    }
    return blocks.size();
  };
  for (size_t j = first; j < blocks.size(); j++) {
    const wvBlockPos& b = blocks[j];
    if (b.h.blockSamples == 0) continue;
    if (b.h.flags & kWvFirstBlock) {
      cur = {true, b.off, b.h.blockIndex - origin, int64_t(b.h.blockSamples), 0};
    }
    if (!cur.active) continue;
    if (b.h.blockIndex - origin != cur.index || int64_t(b.h.blockSamples) != cur.samples ||
        (b.h.flags & kFormatBits) != format) {
      cur.active = false;
      continue;
    }
    cur.ch += BlockChannels(b.h);
    if (!(b.h.flags & kWvLastBlock)) continue;
    cur.active = false;
    const int64_t end = b.off + int64_t(b.h.size) + 8;
    if (cur.ch != chans || cur.index < e || end - cur.off > kMaxFrameBytes ||
        int64_t(chans) * cur.samples > kMaxFrameValues) {
      continue;
    }
    if (cur.index != e) {
      int64_t limit = e + kMaxHoleSeconds * rate;
      if (fh.totalSamples >= 0 && fh.totalSamples - origin < limit) {
        limit = fh.totalSamples - origin;
      }
      if (cur.index + cur.samples > limit) continue;
      size_t k = nextWithSamples(j);
      if (k < blocks.size() && blocks[k].h.blockIndex != cur.index + cur.samples + origin) continue;
    }
    frames.push_back({cur.off, end, cur.index, cur.samples, false});
    e = cur.index + cur.samples;
  }
  if (cut) {
    const wvHeader& h = cut->h;
    const uint32_t whole = kWvFirstBlock | kWvLastBlock;
    int64_t got = 0;
    if ((h.flags & whole) == whole && BlockChannels(h) == chans &&
        (h.flags & kFormatBits) == format && h.blockIndex - origin == e && h.blockSamples > 0 &&
        partialSamples(*cut, got)) {
      got = std::min<int64_t>(got, h.blockSamples);
      frames.push_back({cut->off, size, e, got, true});
      e += got;
    }
  }
  if (frames.empty()) return errUnsupported();
  length = e;
  return Ok();
}

void wavpackDecoder::deliver(std::span<const int32_t> values, int blockChans, int firstChan,
                             int64_t samples) {
  int32_t* out = buf.data() + firstChan;
  const int32_t* in = values.data();
  const size_t stride = size_t(chans);
  if (isFloat) {
    for (int64_t i = 0; i < samples; i++) {
      for (int c = 0; c < blockChans; c++) out[c] = FloatToPCM(in[c]);
      out += stride;
      in += blockChans;
    }
    return;
  }
  if (blockChans == chans && outShift == 0) {
    std::memcpy(out, in, size_t(samples) * stride * sizeof(int32_t));
    return;
  }
  const int sh = outShift;
  for (int64_t i = 0; i < samples; i++) {
    for (int c = 0; c < blockChans; c++) out[c] = int32_t(uint32_t(in[c]) << sh);
    out += stride;
    in += blockChans;
  }
}

bool wavpackDecoder::decodeFrameBlocks(std::span<const uint8_t> bytes, const wvFrame& fr) {
  size_t p = 0;
  int ch = 0;
  while (p < bytes.size()) {
    std::optional<wvHeader> h = wvParseHeader(bytes.subspan(p));
    if (!h) return false;
    size_t len = size_t(h->size) + 8;
    bool cutShort = false;
    if (len > bytes.size() - p) {
      if (!fr.partial) return false;
      len = bytes.size() - p;
      cutShort = true;
    }
    std::span<const uint8_t> block = bytes.subspan(p, len);
    p += len;
    if (h->blockSamples == 0) continue;
    wvDecoded d = blk.decode(block, *h, cutShort);
    if (!d.ok) return false;
    if (fr.partial ? int64_t(d.samples) < fr.samples : int64_t(d.samples) != fr.samples) {
      return false;
    }
    const int bc = BlockChannels(*h);
    if (ch + bc > chans) return false;
    deliver(d.values, bc, ch, fr.samples);
    ch += bc;
  }
  return ch == chans;
}

Status wavpackDecoder::decodeFrame(size_t k) {
  const wvFrame fr = frames[k];
  raw.resize(size_t(fr.end - fr.off));
  io::ReadResult r = f->ReadAt(raw, fr.off);
  if (r.err || r.n < raw.size()) {
    if (!r.err || Is(r.err, io::Eof()) || Is(r.err, io::UnexpectedEOF())) {
      // The file became shorter since it was opened.
      length = std::min(length, fr.index);
      bufLen = 0;
      return Ok();
    }
    return r.err;
  }
  buf.resize(size_t(fr.samples) * size_t(chans));
  bufFrom = fr.index;
  bufLen = fr.samples;
  if (!decodeFrameBlocks(raw, fr)) std::fill(buf.begin(), buf.end(), 0);
  return Ok();
}

ReadResult wavpackDecoder::readFrames(std::span<int32_t> dst) {
  const size_t ch = size_t(chans);
  const int64_t want = int64_t(dst.size() / ch);
  int64_t done = 0;
  while (done < want && pos < length) {
    if (bufLen > 0 && pos >= bufFrom && pos < bufFrom + bufLen) {
      const int64_t n = std::min({want - done, bufFrom + bufLen - pos, length - pos});
      std::memcpy(dst.data() + size_t(done) * ch, buf.data() + size_t(pos - bufFrom) * ch,
                  size_t(n) * ch * sizeof(int32_t));
      pos += n;
      done += n;
      continue;
    }
    while (next < frames.size() && frames[next].index + frames[next].samples <= pos) next++;
    if (next < frames.size() && frames[next].index <= pos) {
      if (Status st = decodeFrame(next); !st) return {size_t(done) * ch, st.error()};
      continue;
    }
    int64_t until = next < frames.size() ? std::min(frames[next].index, length) : length;
    const int64_t n = std::min(want - done, until - pos);
    std::fill_n(dst.data() + size_t(done) * ch, size_t(n) * ch, 0);
    pos += n;
    done += n;
  }
  return {size_t(done) * ch, Error()};
}

ReadResult wavpackDecoder::Read(std::span<int32_t> dst) {
  if (fatal) return {0, fatal};
  if (dst.size() < size_t(chans)) return {0, Error()};
  ReadResult res;
  auto fault = CatchFault([&] {
    if (faultForTest) {
      faultForTest = false;
      RaiseFault("faute provoquée pour un test");
    }
    res = readFrames(dst);
  });
  if (fault) {
    fatal = Error::Plain("decode: WavPack : panique interceptée : " + *fault);
    return {0, fatal};
  }
  if (res.err) {
    fatal = res.err;
    return res;
  }
  if (res.n == 0) return {0, io::Eof()};
  return res;
}

Status wavpackDecoder::SeekSample(int64_t frame) {
  if (fatal) return fatal;
  auto fault = CatchFault([&] {
    if (faultForTest) {
      faultForTest = false;
      RaiseFault("faute provoquée pour un test");
    }
    pos = std::max<int64_t>(0, frame);
    auto it = std::partition_point(frames.begin(), frames.end(),
                                   [&](const wvFrame& fr) { return fr.index + fr.samples <= pos; });
    next = size_t(it - frames.begin());
    if (!(bufLen > 0 && pos >= bufFrom && pos < bufFrom + bufLen)) bufLen = 0;
  });
  if (fault) {
    fatal = Error::Plain("decode: WavPack : panique interceptée : " + *fault);
    return fatal;
  }
  return Ok();
}

Status wavpackDecoder::Close() {
  if (closed) return Ok();
  closed = true;
  buf = {};
  raw = {};
  frames = {};
  blk.vals = {};
  bufLen = 0;
  if (!fatal) fatal = errWavPackClosed();
  Status st = f ? f->Close() : Ok();
  f.reset();
  return st;
}

}  // namespace sumbra::decode
