// Audio properties of Monkey's Audio, WavPack and Musepack files, each from
// its own stream header. Layouts: the Monkey's Audio SDK's header notes,
// https://www.wavpack.com/WavPack5FileFormat.pdf and the Musepack wiki's
// SV8 stream page.
#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/tags/apefile.h"
#include "core/tags/id3_io.h"
#include "core/tags/id3_strings.h"

namespace sumbra::tags {

namespace {

// Monkey's Audio.
constexpr uint16_t kMacNewHeader = 3980;  // first version with a descriptor
constexpr int64_t kMacOldHeaderSize = 26;
constexpr int64_t kMacDescriptorSize = 44;
constexpr uint32_t kMacMinDescriptor = 52;
constexpr int64_t kMacHeaderSize = 24;

// WavPack.
constexpr int64_t kWvHeaderSize = 32;
constexpr uint32_t kWvMinBlock = 24;
constexpr uint32_t kWvMaxBlock = 1048576;
constexpr uint16_t kWvMinVersion = 0x402;
constexpr uint16_t kWvMaxVersion = 0x410;
constexpr uint32_t kWvMono = 0x4;
constexpr uint32_t kWvFirstBlock = 0x800;
constexpr uint32_t kWvLastBlock = 0x1000;
constexpr uint32_t kWvDSD = 0x80000000u;
constexpr uint32_t kWvUnknownSamples = 0xFFFFFFFFu;
constexpr uint32_t kWvMaxBlockSamples = 131072;
constexpr int64_t kWvBackWindow = 1024;
constexpr uint8_t kWvIdSampleRate = 0x27;
constexpr uint8_t kWvIdDSD = 0x0E;
constexpr uint8_t kWvOddSize = 0x40;
constexpr uint8_t kWvLarge = 0x80;
constexpr uint32_t kWvRates[16] = {6000,  8000,  9600,  11025, 12000, 16000, 22050,  24000,
                                   32000, 44100, 48000, 64000, 88200, 96000, 192000, 0};

// Musepack.
constexpr int64_t kMpcSV7Header = 56;
constexpr int64_t kMpcFrameSamples = 1152;
constexpr int64_t kMpcHalfFrame = 576;
constexpr uint32_t kMpcMaxPacket = 1048576;
constexpr uint32_t kMpcRates[8] = {44100, 48000, 37800, 32000, 0, 0, 0, 0};
constexpr int64_t kMpcSizeChunk = 16;

bool IsWvHeader(std::span<const uint8_t> h) {
  return h.size() >= size_t(kWvHeaderSize) && AsText(h).substr(0, 4) == "wvpk";
}

}  // namespace

Result<Properties> MonkeyProps(io::ReadableFile& r, const ApeLayout& l) {
  Properties p;
  int64_t desc = l.id3v2End;
  auto head = Id3ReadAt(r, desc, 6);
  if (!head) return head.error();
  if (AsText(*head).substr(0, 4) != "MAC ") {
    auto at = FindForward(r, l.size, "MAC ", desc);
    if (!at) return at.error();
    if (*at < 0) {
      if (l.size - desc > kFrameSearchSpan) return ErrUnrecognized();
      return p;
    }
    desc = *at;
    head = Id3ReadAt(r, desc, 6);
    if (!head) return head.error();
    if (AsText(*head).substr(0, 4) != "MAC ") return p;
  }
  const uint16_t version = head->size() >= 6 ? LoadU16le(head->data() + 4) : 0;
  uint64_t frames = 0;
  uint32_t rate = 0;
  if (version < kMacNewHeader) {
    auto h = Id3ReadAt(r, desc + 6, kMacOldHeaderSize);
    if (!h) return h.error();
    if (h->size() < size_t(kMacOldHeaderSize)) return p;
    const uint8_t* b = h->data();
    const uint16_t level = LoadU16le(b);
    const uint32_t totalFrames = LoadU32le(b + 18);
    if (totalFrames == 0) return p;
    uint32_t perFrame = 9216;
    if (version >= 3950) {
      perFrame = 294912;
    } else if (version >= 3900 || (version >= 3800 && level == 4000)) {
      perFrame = 73728;
    }
    frames = uint32_t((totalFrames - 1) * perFrame + LoadU32le(b + 22));
    p.Channels = LoadU16le(b + 4);
    rate = LoadU32le(b + 6);
  } else {
    auto d = Id3ReadAt(r, desc + 8, kMacDescriptorSize);
    if (!d) return d.error();
    if (d->size() < size_t(kMacDescriptorSize)) return p;
    const uint32_t descLen = LoadU32le(d->data());
    if (descLen < kMacMinDescriptor) return p;
    auto h = Id3ReadAt(r, desc + descLen, kMacHeaderSize);
    if (!h) return h.error();
    if (h->size() < size_t(kMacHeaderSize)) return p;
    const uint8_t* b = h->data();
    const uint32_t totalFrames = LoadU32le(b + 12);
    if (totalFrames != 0) {
      frames = uint32_t((totalFrames - 1) * LoadU32le(b + 4) + LoadU32le(b + 8));
    }
    p.Channels = LoadU16le(b + 18);
    rate = LoadU32le(b + 20);
  }
  p.SampleRate = rate;
  ApeLengthRule(p, frames, rate, l.StreamLength());
  return p;
}

uint32_t WvMeta(std::span<const uint8_t> d, uint8_t want) {
  size_t pos = 0;
  while (pos < d.size()) {
    const uint8_t id = d[pos];
    const size_t headLen = (id & kWvLarge) ? 4 : 2;
    if (pos + headLen > d.size()) return 0;
    size_t words = d[pos + 1];
    if (id & kWvLarge) words |= size_t(d[pos + 2]) << 8 | size_t(d[pos + 3]) << 16;
    const size_t len = words * 2;
    const size_t at = pos + headLen;
    if (len > d.size() - at) return 0;
    if ((id & 0x3F) == want) {
      const uint8_t* b = d.data() + at;
      if (want == kWvIdSampleRate && len == 4) {
        uint32_t v = LoadU24le(b);
        if (!(id & kWvOddSize)) v |= uint32_t(b[3] & 0x7F) << 24;
        return v;
      }
      if (want == kWvIdDSD && len != 0 && b[0] <= 31) return b[0];
    }
    pos = at + len;
  }
  return 0;
}

Result<uint32_t> WavPackFinalIndex(io::ReadableFile& r, int64_t end) {
  int64_t pos = end;
  while (pos >= kWvHeaderSize) {
    // The last "wvpk" wholly before pos, window by window backwards; the
    // windows do not overlap.
    int64_t found = -1;
    for (int64_t hi = pos; hi > 0 && found < 0; hi -= kWvBackWindow) {
      const int64_t lo = std::max<int64_t>(0, hi - kWvBackWindow);
      auto b = Id3ReadAt(r, lo, hi - lo);
      if (!b) return b.error();
      size_t at = AsText(*b).rfind("wvpk");
      if (at != std::string_view::npos) found = lo + static_cast<int64_t>(at);
    }
    if (found < 0) return uint32_t{0};
    auto h = Id3ReadAt(r, found, kWvHeaderSize);
    if (!h) return h.error();
    if (h->size() < size_t(kWvHeaderSize)) return uint32_t{0};
    const uint8_t* b = h->data();
    const uint16_t version = LoadU16le(b + 8);
    const uint32_t blockSize = LoadU32le(b + 4);
    const uint32_t samples = LoadU32le(b + 20);
    const uint32_t flags = LoadU32le(b + 24);
    if (version >= kWvMinVersion && version <= kWvMaxVersion && blockSize % 2 == 0 &&
        blockSize >= kWvMinBlock && blockSize < kWvMaxBlock && samples >= 1 &&
        samples <= kWvMaxBlockSamples && (flags & kWvLastBlock)) {
      return LoadU32le(b + 16) + samples;
    }
    pos = found;
  }
  return uint32_t{0};
}

Result<Properties> WavPackProps(io::ReadableFile& r, const ApeLayout& l) {
  uint32_t channels = 0, rateOut = 0, frames = 0;
  int64_t pos = 0;
  for (;;) {
    auto h = Id3ReadAt(r, pos, kWvHeaderSize);
    if (!h) return h.error();
    if (!IsWvHeader(*h)) break;
    const uint8_t* b = h->data();
    const uint32_t blockSize = LoadU32le(b + 4);
    const uint16_t version = LoadU16le(b + 8);
    const uint32_t flags = LoadU32le(b + 24);
    uint32_t rate = kWvRates[(flags >> 23) & 0xF];
    if (LoadU32le(b + 20) == 0) {  // no audio in this block
      pos += int64_t(blockSize) + 8;
      continue;
    }
    if (blockSize < kWvMinBlock || blockSize > kWvMaxBlock) break;
    if (rate == 0 || (flags & kWvDSD)) {
      const int64_t n = int64_t(blockSize) - 24;
      auto data = Id3ReadAt(r, pos + kWvHeaderSize, n);
      if (!data) return data.error();
      if (static_cast<int64_t>(data->size()) < n) break;
      if (rate == 0) rate = WvMeta(*data, kWvIdSampleRate);
      if (rate != 0 && (flags & kWvDSD)) rate <<= WvMeta(*data, kWvIdDSD);
    }
    if (flags & kWvFirstBlock) {
      if (version < kWvMinVersion || version > kWvMaxVersion) break;
      rateOut = rate;
      frames = LoadU32le(b + 12);
    }
    channels += (flags & kWvMono) ? 1 : 2;
    if (flags & kWvLastBlock) break;
    pos += int64_t(blockSize) + 8;
  }
  Properties p;
  if (frames == kWvUnknownSamples) {
    auto f = WavPackFinalIndex(r, l.StreamLength());
    if (!f) return f.error();
    frames = *f;
  }
  p.SampleRate = rateOut;
  p.Channels = channels;
  ApeLengthRule(p, frames, rateOut, l.StreamLength());
  return p;
}

namespace {

// A variable-length number of Musepack SV8 read from the file at `pos`.
struct MpcSize {
  uint64_t value = 0;
  int64_t len = 0;
  bool eof = false;  // the file ended before the last byte
};

Result<MpcSize> MpcSizeAt(io::ReadableFile& r, int64_t pos) {
  MpcSize s;
  for (;;) {
    auto b = Id3ReadAt(r, pos + s.len, kMpcSizeChunk);
    if (!b) return b.error();
    for (uint8_t c : *b) {
      s.value = (s.value << 7) | (c & 0x7F);
      ++s.len;
      if (!(c & 0x80)) return s;
    }
    if (static_cast<int64_t>(b->size()) < kMpcSizeChunk) {
      s.eof = true;
      return s;
    }
  }
}

// A variable-length number inside packet data; bytes past the data read as 0.
uint64_t MpcVarint(std::span<const uint8_t> d, size_t& off) {
  uint64_t v = 0;
  for (;;) {
    const uint8_t c = off < d.size() ? d[off] : 0;
    ++off;
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80) || off >= d.size()) return v;
  }
}

Properties MusepackSV7(std::span<const uint8_t> in, int64_t bytes) {
  Properties p;
  uint8_t b[kMpcSV7Header] = {};
  std::memcpy(b, in.data(), std::min(in.size(), sizeof b));
  int64_t frames = 0;
  uint32_t rate = 0;
  if (AsText(in).substr(0, 3) == "MP+") {
    if (in.size() < 4 || (b[3] & 0x0F) < 7) return p;
    rate = kMpcRates[(LoadU32le(b + 8) >> 16) & 3];
    const uint32_t gapless = LoadU32le(b + 5);
    const int64_t last = (gapless & 0x80000000u) ? (gapless >> 20) & 0x7FF : kMpcHalfFrame;
    frames = int64_t(LoadU32le(b + 4)) * kMpcFrameSamples - last;
    p.Channels = 2;
    ApeLengthRule(p, frames > 0 ? uint64_t(frames) : 0, rate, bytes);
  } else {
    // Stream versions 4 to 6 have no signature; the extension named them.
    const uint32_t word = LoadU32le(b);
    const uint32_t version = (word >> 11) & 0x3FF;
    const uint32_t headerRate = word >> 23;
    const uint32_t count = version >= 5 ? LoadU32le(b + 4) : LoadU16le(b + 6);
    frames = int64_t(count) * kMpcFrameSamples - kMpcHalfFrame;
    rate = 44100;
    p.Channels = 2;
    ApeLengthRule(p, frames > 0 ? uint64_t(frames) : 0, rate, bytes);
    if (headerRate != 0) p.BitRate = headerRate;
  }
  p.SampleRate = rate;
  return p;
}

Result<Properties> MusepackSV8(io::ReadableFile& r, int64_t pos, int64_t size, int64_t bytes) {
  const Properties zero;
  for (;;) {
    auto key = Id3ReadAt(r, pos, 2);
    if (!key) return key.error();
    if (key->size() < 2) return zero;
    auto s = MpcSizeAt(r, pos + 2);
    if (!s) return s.error();
    if (s->eof) return zero;
    const uint32_t dataLen = static_cast<uint32_t>(s->value - uint64_t(s->len) - 2);
    pos += 2 + s->len;
    if (dataLen > size - pos) return zero;
    std::string_view k = AsText(*key);
    if (k == "SE") return zero;
    if (k != "SH" && k != "RG") {
      pos += dataLen;
      continue;
    }
    if (dataLen > kMpcMaxPacket) return zero;
    auto data = Id3ReadAt(r, pos, dataLen);
    if (!data) return data.error();
    // A replay-gain packet before the stream header: the header is not
    // looked for further.
    if (data->size() < dataLen || k == "RG") return zero;
    if (dataLen <= 5) return zero;
    const std::span<const uint8_t> d = *data;
    size_t off = 5;  // after the check value and the stream version
    const uint64_t samples = MpcVarint(d, off);
    if (off > dataLen - 3) return zero;
    const uint64_t silence = MpcVarint(d, off);
    if (off > dataLen - 2) return zero;
    const uint16_t flags = LoadU16be(d.data() + off);
    Properties p;
    const uint32_t rate = kMpcRates[(flags >> 13) & 7];
    p.Channels = ((flags >> 4) & 0xF) + 1;
    ApeLengthRule(p, samples > silence ? samples - silence : 0, rate, bytes);
    p.SampleRate = rate;
    return p;
  }
}

}  // namespace

Result<Properties> MusepackProps(io::ReadableFile& r, const ApeLayout& l) {
  const int64_t at = l.id3v2End;
  auto magic = Id3ReadAt(r, at, 4);
  if (!magic) return magic.error();
  if (AsText(*magic) == "MPCK") return MusepackSV8(r, at + 4, l.size, l.StreamLength());
  auto rest = Id3ReadAt(r, at + 4, kMpcSV7Header - 4);
  if (!rest) return rest.error();
  std::vector<uint8_t> head = std::move(*magic);
  head.insert(head.end(), rest->begin(), rest->end());
  return MusepackSV7(head, l.StreamLength());
}

}  // namespace sumbra::tags
