#include "core/tags/id3_mpeg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/tags/id3_apic.h"
#include "core/tags/id3_strings.h"

namespace sumbra::tags {

namespace {

// Windows of the frame searches. The first window of a search is small
// (frames usually start right away); later ones are large, so that a long
// run without frames (a file of zeros) costs few reads. The searches give
// the same answer whatever the window sizes, since windows overlap.
constexpr int64_t kFirstWindow = 4096;
constexpr int64_t kNextWindow = (int64_t(1) << 20) + 1;
constexpr int64_t kPrevWindow = int64_t(1) << 20;
constexpr int64_t kScanBlock = int64_t(1) << 20;
// Room after a window so that the header that confirms a frame near its end
// is usually in memory too (the longest ADTS frame is 8191 bytes).
constexpr int64_t kConfirmRoom = 8192 + 8;
constexpr size_t kSniffBytes = 1024;
constexpr uint32_t kConfirmMask = 0x1F3FF;

constexpr uint16_t kBitRates[2][3][16] = {
    // MPEG-1: Layer I, II, III
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    // MPEG-2 and MPEG-2.5: Layer I, II, III
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
// By version bits 0 (MPEG-2.5), 2 (MPEG-2), 3 (MPEG-1).
constexpr uint32_t kSampleRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
constexpr uint32_t kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                     16000, 12000, 11025, 8000,  7350,  0,     0,     0};

bool SyncPair(const uint8_t* p) { return p[0] == 0xFF && p[1] >= 0xE0 && p[1] != 0xFF; }

// The first byte `b` in d[from, to), or `to`. Every frame starts with 0xFF:
// the searches jump from one such byte to the next at memory speed instead
// of testing each byte, so bytes that cannot start a frame cost little.
size_t FindByte(const uint8_t* d, uint8_t b, size_t from, size_t to) {
  if (from >= to) return to;
  const void* p = std::memchr(d + from, b, to - from);
  return p == nullptr ? to : static_cast<size_t>(static_cast<const uint8_t*>(p) - d);
}

// The last byte `b` in d[0, to), or -1.
int64_t FindByteBack(const uint8_t* d, uint8_t b, size_t to) {
  if (to == 0) return -1;
  const void* p = ::memrchr(d, b, to);
  return p == nullptr ? -1 : static_cast<const uint8_t*>(p) - d;
}

// Reads through one buffered region of the file, falling back to the file
// for bytes outside it.
class Cursor {
 public:
  explicit Cursor(const Id3Src& src) : src_(src) {}

  // Loads [off, off + n) (bounded by the file) and returns how many came.
  size_t Load(int64_t off, int64_t n) {
    off_ = off;
    n = std::max<int64_t>(0, std::min(n, src_.Size() - off));
    buf_.clear();
    if (off >= 0 && n > 0) (void)src_.File().AppendAt(buf_, static_cast<size_t>(n), off);
    return buf_.size();
  }
  const uint8_t* Data() const { return buf_.data(); }

  size_t Get(int64_t pos, uint8_t* dst, size_t n) const {
    if (pos >= off_ && pos - off_ <= static_cast<int64_t>(buf_.size())) {
      size_t at = static_cast<size_t>(pos - off_);
      size_t got = std::min(n, buf_.size() - at);
      if (got == n || off_ + static_cast<int64_t>(buf_.size()) >= src_.Size()) {
        if (got > 0) std::memcpy(dst, buf_.data() + at, got);
        return got;
      }
    }
    return src_.AtInto(pos, std::span<uint8_t>(dst, n));
  }

 private:
  const Id3Src& src_;
  int64_t off_ = 0;
  std::vector<uint8_t> buf_;
};

MpegHeader Decode(const uint8_t* b, size_t n) {
  MpegHeader h;
  if (n < 4 || !SyncPair(b)) return h;
  const int version = (b[1] >> 3) & 3;
  const int layerBits = (b[1] >> 1) & 3;
  if (version == 1) return h;
  if (layerBits == 0) {
    // ADTS: only with the MPEG-4 or MPEG-2 identifier.
    if (version != 2 && version != 3) return h;
    h.version = version;
    h.layer = 0;
    h.sampleRate = kAdtsRates[(b[2] >> 2) & 0x0F];
    h.channelConfig = ((b[2] & 1) << 2) | (b[3] >> 6);
    h.channelMode = h.channelConfig == 1 ? 3 : 0;
    h.samplesPerFrame = 1024;
    h.frameLength = n >= 6 ? ((uint32_t(b[3] & 3) << 11) | (uint32_t(b[4]) << 3) | (b[5] >> 5)) : 0;
    h.valid = true;
    return h;
  }
  const int layer = 4 - layerBits;  // bits 3, 2, 1 are Layers I, II, III
  const int bitIndex = b[2] >> 4;
  const int rateIndex = (b[2] >> 2) & 3;
  if (bitIndex == 0 || bitIndex == 15 || rateIndex == 3) return h;
  h.version = version;
  h.layer = layer;
  h.bitRate = kBitRates[version == 3 ? 0 : 1][layer - 1][bitIndex];
  h.sampleRate = kSampleRates[version][rateIndex];
  if (h.bitRate == 0 || h.sampleRate == 0) return h;
  h.channelMode = b[3] >> 6;
  h.samplesPerFrame = layer == 1 ? 384 : (layer == 2 || version == 3) ? 1152 : 576;
  h.frameLength = h.samplesPerFrame * h.bitRate * 125 / h.sampleRate;
  if (b[2] & 0x02) h.frameLength += layer == 1 ? 4 : 1;
  h.valid = true;
  return h;
}

MpegHeader HeaderAt(const Cursor& c, int64_t pos, bool check) {
  uint8_t b[6];
  size_t n = c.Get(pos, b, 6);
  MpegHeader h = Decode(b, n);
  if (!h.valid || !check) return h;
  uint8_t next[4];
  if (h.frameLength == 0 || c.Get(pos + h.frameLength, next, 4) < 4 ||
      ((LoadU32be(b) ^ LoadU32be(next)) & ~kConfirmMask) != 0) {
    h.valid = false;
  }
  return h;
}

// The first confirmed frame that starts in [pos, end), or -1.
int64_t NextFrame(Cursor& c, const Id3Src& src, int64_t pos, int64_t end) {
  end = std::min(end, src.Size());
  int64_t window = kFirstWindow;
  for (;;) {
    if (pos < 0 || pos >= end - 1) return -1;
    const int64_t span = std::min(window, end - pos);
    size_t got = c.Load(pos, span + kConfirmRoom);
    size_t inWindow = std::min<size_t>(got, static_cast<size_t>(span));
    if (inWindow < 2) return -1;
    const uint8_t* d = c.Data();
    const size_t last = inWindow - 1;  // a pair starts before the window's last byte
    for (size_t i = FindByte(d, 0xFF, 0, last); i < last; i = FindByte(d, 0xFF, i + 1, last)) {
      if (SyncPair(d + i) && HeaderAt(c, pos + int64_t(i), true).valid) return pos + int64_t(i);
    }
    pos += int64_t(inWindow) - 1;
    window = kNextWindow;
  }
}

// Where an ID3v2 tag with a footer that ends at `end` begins, or -1: its
// header and footer must agree, and it must begin after `after`.
int64_t TrailingId3v2(const Id3Src& src, int64_t end, int64_t after) {
  constexpr int64_t kPart = 10;  // a header or a footer
  auto foot = src.At(end - kPart, kPart);
  if (foot.size() < kPart || AsText(foot).substr(0, 3) != "3DI") return -1;
  const Id3Header h = Id3ParseHeader(foot);
  if ((h.flags & kId3Footer) == 0) return -1;
  const int64_t start = end - 2 * kPart - int64_t(h.size);
  if (start <= after) return -1;
  auto head = src.At(start, kPart);
  if (head.size() < kPart || AsText(head).substr(0, 3) != "ID3" ||
      !std::equal(head.begin() + 3, head.end(), foot.begin() + 3)) {
    return -1;
  }
  return start;
}

}  // namespace

MpegHeader MpegHeaderAt(const Id3Src& src, int64_t pos, bool check) {
  Cursor c(src);
  return HeaderAt(c, pos, check);
}

int64_t MpegNextFrame(const Id3Src& src, int64_t pos) {
  Cursor c(src);
  return NextFrame(c, src, pos, pos + kFrameSearchSpan);
}

int64_t MpegPrevFrameEnd(const Id3Src& src, int64_t pos) {
  Cursor c(src);
  int64_t end = std::min(pos, src.Size());
  // Back to the file's start: whatever follows the audio (a picture of many
  // MiB in a tag appended at the end) is read once, in large windows.
  int64_t window = kFirstWindow;
  while (end > 0) {
    const int64_t start = std::max<int64_t>(0, end - window);
    const size_t got = c.Load(start, end - start + kConfirmRoom);
    const int64_t len = end - start;
    const uint8_t* d = c.Data();
    uint8_t pair[2];
    // Pairs start at len - 2 at the latest, and only where a 0xFF is.
    int64_t i = std::min<int64_t>(len - 1, static_cast<int64_t>(got));
    while ((i = FindByteBack(d, 0xFF, static_cast<size_t>(std::max<int64_t>(i, 0)))) >= 0) {
      if (c.Get(start + i, pair, 2) == 2 && SyncPair(pair)) {
        MpegHeader h = HeaderAt(c, start + i, true);
        if (h.valid) return start + i + h.frameLength;
      }
    }
    if (start == 0) return -1;
    end = start + 1;
    window = kPrevWindow;
  }
  return -1;
}

int64_t MpegFindID3v2(const Id3Src& src, bool* framesAbsent) {
  if (framesAbsent != nullptr) *framesAbsent = false;
  Cursor c(src);
  uint8_t head[3];
  if (c.Get(0, head, 3) == 3 && std::memcmp(head, "ID3", 3) == 0) return 0;
  if (HeaderAt(c, 0, true).valid) return -1;
  const int64_t end = std::min(src.Size(), kFrameSearchSpan);
  int64_t pos = 0;
  int64_t block = kFirstWindow;
  for (;;) {
    const int64_t want = std::min(block, end - pos);
    size_t n = c.Load(pos, want);
    const bool last = static_cast<int64_t>(n) < want || pos + want >= end;
    if (n < 2) return -1;
    const size_t limit = last ? n : n - 2;
    const uint8_t* d = c.Data();
    // Only an "I" or a 0xFF can start what is looked for: both are found by
    // memchr, the nearer one tested first.
    size_t tag = FindByte(d, 'I', 0, limit), sync = FindByte(d, 0xFF, 0, limit);
    while (tag < limit || sync < limit) {
      if (tag < sync) {
        const size_t i = tag;
        if (i + 3 <= n && d[i + 1] == 'D' && d[i + 2] == '3') return pos + int64_t(i);
        tag = FindByte(d, 'I', i + 1, limit);
      } else {
        const size_t i = sync;
        if (i + 2 <= n && SyncPair(d + i) && HeaderAt(c, pos + int64_t(i), true).valid) return -1;
        sync = FindByte(d, 0xFF, i + 1, limit);
      }
    }
    if (last) {
      // Every byte of the span was looked at, with the test of NextFrame.
      if (framesAbsent != nullptr) *framesAbsent = true;
      return -1;
    }
    pos += int64_t(n) - 2;
    block = kScanBlock;
  }
}

int64_t MpegFindID3v1(const Id3Src& src) {
  const int64_t size = src.Size();
  if (size > 130) {
    auto b = src.At(size - 131, 8);
    if (b.size() == 8 && AsText(b).substr(3, 3) == "TAG" && AsText(b) != "APETAGEX") {
      return size - 128;
    }
    return -1;
  }
  if (size >= 128) {
    auto b = src.At(size - 128, 3);
    if (AsText(b) == "TAG") return size - 128;
  }
  return -1;
}

ApeLocation MpegFindAPE(const Id3Src& src, int64_t end) {
  ApeLocation a;
  if (end - 32 < 0) return a;
  auto f = src.At(end - 32, 32);
  if (f.size() < 32 || AsText(f).substr(0, 8) != "APETAGEX") return a;
  int64_t size = LoadU32le(f.data() + 12);
  if (LoadU32le(f.data() + 20) & 0x80000000u) size += 32;
  if (end - size < 0) return a;
  a.loc = end - size;
  a.size = size;
  return a;
}

Id3Xing Id3XingOf(std::span<const uint8_t> f) {
  std::string_view s = AsText(f);
  Id3Xing x;
  size_t at = s.find("Xing");
  if (at == std::string_view::npos) at = s.find("Info");
  if (at != std::string_view::npos) {
    if (at + 16 <= f.size() && (f[at + 7] & 3) == 3) {
      x.frames = LoadU32be(f.data() + at + 8);
      x.bytes = LoadU32be(f.data() + at + 12);
    }
  } else if (size_t v = s.find("VBRI"); v != std::string_view::npos && v + 32 <= f.size()) {
    x.bytes = LoadU32be(f.data() + v + 10);
    x.frames = LoadU32be(f.data() + v + 14);
  }
  x.found = x.frames != 0 && x.bytes != 0;
  return x;
}

Result<Id3MpegLayout> Id3MpegLoad(io::ReadableFile& r, int64_t size, PictureRead pictures) {
  Id3Src src(r, size);
  Id3MpegLayout l;
  l.size = size;
  l.v2Loc = MpegFindID3v2(src, &l.framesAbsent);
  if (l.v2Loc >= 0) {
    auto tag = Id3ReadTag(r, l.v2Loc, size, pictures);
    if (!tag) return tag.error();
    l.v2Size = tag->Room();
    l.v2 = std::move(*tag);
  }
  l.v1Loc = MpegFindID3v1(src);
  if (l.v1Loc >= 0) l.v1 = ParseID3v1(src.At(l.v1Loc, kId3v1Size));
  const int64_t end = l.v1Loc >= 0 ? l.v1Loc : size;
  ApeLocation ape = MpegFindAPE(src, end);
  l.apeLoc = ape.loc;
  l.apeSize = ape.size;
  if (ape.loc >= 0) {
    if (auto hook = Formats().hooks.apeReadHook) {
      auto found = hook(r, end);
      if (!found) return found.error();
      if (found->found) {
        l.apeTags = std::move(found->tags);
        l.apePics = std::move(found->pictures);
        l.apeKnown = true;
      }
    }
  }
  return l;
}

TagMap Id3MpegLayout::Tags() const {
  if (v2 && !v2->frames.empty()) return v2->Properties();
  if (apeKnown && !ApeEmpty()) return apeTags;
  if (v1 && !v1->IsEmpty()) return v1->Properties();
  return {};
}

Result<Properties> Id3MpegLayout::Props(const Id3Src& src) const {
  Properties p;
  const int64_t start = v2Loc >= 0 ? v2Loc + v2Size : 0;
  Cursor c(src);
  // The search for the tag has already been through the span from 0: a
  // second search would read it again for nothing.
  const int64_t first = framesAbsent ? -1 : NextFrame(c, src, start, start + kFrameSearchSpan);
  if (first < 0) {
    if (src.Size() - start > kFrameSearchSpan) return ErrUnrecognized();
    return p;  // no audio frame: every property stays 0
  }
  const MpegHeader h = HeaderAt(c, first, false);
  uint32_t bitRate = 0;
  double ms = 0;
  Id3Xing x = Id3XingOf(src.At(first, h.frameLength));
  if (x.found && h.sampleRate > 0 && h.samplesPerFrame > 0) {
    double d = 1000.0 * h.samplesPerFrame / h.sampleRate * x.frames;
    ms = std::trunc(d + 0.5);
    bitRate = static_cast<uint32_t>(8.0 * x.bytes / d + 0.5);
  } else {
    bitRate = h.bitRate;
    if (h.layer == 0) {
      // ADTS carries no bit rate: average the frame lengths until stable.
      uint64_t total = h.frameLength, count = 1;
      uint64_t avg = total;
      int unchanged = 0;
      int64_t pos = first + h.frameLength;
      for (;;) {
        int64_t next = NextFrame(c, src, pos, pos + kFrameSearchSpan);
        if (next < 0) break;
        MpegHeader n = HeaderAt(c, next, false);
        total += n.frameLength;
        ++count;
        uint64_t a = total / count;
        unchanged = a == avg ? unchanged + 1 : 0;
        avg = a;
        if (unchanged >= 10) break;
        pos = next + std::max<int64_t>(1, n.frameLength);
      }
      bitRate = h.samplesPerFrame == 0
                    ? 0
                    : static_cast<uint32_t>((avg * h.sampleRate * 8 / 1000) / h.samplesPerFrame);
    }
    if (bitRate > 0) {
      int64_t from = apeLoc >= 0 ? apeLoc - 1 : v1Loc >= 0 ? v1Loc - 1 : src.Size();
      // An ID3v2 tag appended after the audio, found by its footer, is
      // stepped over rather than searched through.
      const int64_t audioEnd = apeLoc >= 0 ? apeLoc : v1Loc >= 0 ? v1Loc : src.Size();
      if (int64_t tag = TrailingId3v2(src, audioEnd, first); tag >= 0) from = tag - 1;
      int64_t e = MpegPrevFrameEnd(src, from);
      if (e >= 0) {
        MpegHeader last = HeaderAt(c, e, false);
        int64_t bytes = e + (last.valid ? int64_t(last.frameLength) : 0) - first;
        if (bytes > 0) ms = std::trunc(double(bytes) * 8 / bitRate + 0.5);
      }
    }
  }
  p.Length = std::chrono::milliseconds(static_cast<int64_t>(ms));
  p.BitRate = bitRate;
  p.SampleRate = h.sampleRate;
  if (h.channelConfig >= 1 && h.channelConfig <= 6) {
    p.Channels = h.channelConfig;
  } else if (h.channelConfig == 7) {
    p.Channels = 8;
  } else {
    p.Channels = h.channelMode == 3 ? 1 : 2;
  }
  return p;
}

bool Id3MpegSniff(io::ReadableFile& f, std::span<const uint8_t> head) {
  switch (Id3ExtOwner(f.Name())) {
    case ExtClass::kMpeg:
      return true;
    case ExtClass::kWav:
    case ExtClass::kAiff:
      return false;
    case ExtClass::kNone:
      break;
  }
  auto size = f.Size();
  if (!size) return false;
  Id3Src src(f, *size);
  int64_t start = 0;
  if (head.size() >= 3 && AsText(head).substr(0, 3) == "ID3") {
    auto h =
        head.size() >= 10 ? std::vector<uint8_t>(head.begin(), head.begin() + 10) : src.At(0, 10);
    start = 10;
    if (h.size() >= 10 && !((h[6] | h[7] | h[8] | h[9]) & 0x80)) {
      start += Id3ReadSyncsafe(h.data() + 6) + ((h[5] & 0x10) ? 10 : 0);
    }
  }
  std::vector<uint8_t> buf = src.At(start, kSniffBytes);
  static constexpr std::string_view kOther[] = {"RIFF",
                                                "RF64",
                                                "OggS",
                                                "fLaC",
                                                "wvpk",
                                                "TTA1",
                                                "ajkg",
                                                "DSD ",
                                                "FRM8",
                                                "MPCK",
                                                "MAC ",
                                                "FORM",
                                                "\x30\x26\xB2\x75",
                                                "MP+"};
  static constexpr std::string_view kAtoms[] = {"ftyp", "moov", "mdat", "free", "skip",
                                                "wide", "pnot", "uuid", "junk"};
  for (std::string_view b : {AsText(head), AsText(buf)}) {
    for (auto sig : kOther) {
      if (b.substr(0, sig.size()) == sig) return false;
    }
    if (b.size() >= 8) {
      for (auto atom : kAtoms) {
        if (b.substr(4, 4) == atom) return false;
      }
    }
  }
  Cursor c(src);
  for (size_t i = 0; i + 1 < buf.size(); ++i) {
    if (SyncPair(buf.data() + i) && HeaderAt(c, start + int64_t(i), true).valid) return true;
  }
  return false;
}

Result<Info> Id3MpegRead(io::ReadableFile& r, int64_t size, PictureRead pictures) {
  // An empty file holds neither a tag nor a frame: it is no MPEG file, even
  // under an MPEG name.
  if (size == 0) return io::Eof();
  auto l = Id3MpegLoad(r, size, pictures);
  if (!l) return l.error();
  Info info;
  info.tags = l->Tags();
  auto props = l->Props(Id3Src(r, size));
  if (!props) return props.error();
  info.props = *props;
  if (l->v2) info.pictures = Id3ApicPictures(std::move(*l->v2));
  if (info.pictures.empty() && l->apeKnown) info.pictures = l->apePics;
  return info;
}

Status Id3MpegWrite(const WriteSource& src, const Edit& e, const RewriteTo& to) {
  auto loaded = Id3MpegLoad(src.file, src.size);
  if (!loaded) return loaded.error();
  Id3MpegLayout& l = *loaded;

  Id3v2Tag v2 = l.v2 ? std::move(*l.v2) : Id3v2Tag{};
  Id3v1 v1 = l.v1 ? *l.v1 : Id3v1{};
  std::optional<std::vector<uint8_t>> newApe;
  if (e.setPictures) {
    // Tags kept only in the APE tag move into the ID3v2 tag that will
    // carry the pictures.
    if (v2.frames.empty() && l.apeKnown && !l.ApeEmpty() && !e.tags.empty()) {
      v2.SetProperties(e.tags);
    }
    Id3ReplaceApic(v2, e.pictures);
    if (l.apeKnown) {
      if (auto render = Formats().hooks.apeRenderHook) newApe = render(l.apeTags, e.pictures);
    }
  } else {
    v1.SetProperties(e.tags);
    v2.SetProperties(e.tags);
  }
  Id3Duplicate(v2, v1);

  const int64_t v2End = l.v2Loc >= 0 ? l.v2Loc + l.v2Size : 0;
  int64_t apeLoc = l.apeLoc, apeSize = l.apeSize;
  if (apeLoc >= 0 && apeLoc < v2End) {
    apeLoc = -1;  // an APE tag inside the ID3v2 tag's room is no tag
    apeSize = 0;
    newApe.reset();
  }
  const int64_t tailEnd = l.v1Loc >= 0 ? l.v1Loc : l.size;
  const int64_t audioEnd = apeLoc >= 0 ? apeLoc : tailEnd;

  std::vector<Id3Piece> pieces;
  if (l.v2Loc > 0) pieces.push_back(Id3Piece::Copy(0, l.v2Loc));
  if (!v2.frames.empty()) {
    auto bytes = v2.Render();
    if (!bytes) return bytes.error();
    pieces.push_back(Id3Piece::Bytes(std::move(*bytes)));
  }
  const int64_t audioStart = std::min(v2End, audioEnd);
  pieces.push_back(Id3Piece::Copy(audioStart, audioEnd - audioStart));
  if (apeLoc >= 0) {
    if (newApe) {
      if (!newApe->empty()) pieces.push_back(Id3Piece::Bytes(std::move(*newApe)));
      const int64_t oldEnd = apeLoc + apeSize;
      if (tailEnd > oldEnd) pieces.push_back(Id3Piece::Copy(oldEnd, tailEnd - oldEnd));
    } else {
      pieces.push_back(Id3Piece::Copy(apeLoc, tailEnd - apeLoc));
    }
  }
  if (!v1.IsEmpty()) {
    auto b = v1.Render();
    pieces.push_back(Id3Piece::Bytes(std::vector<uint8_t>(b.begin(), b.end())));
  }
  return Id3Rewrite(src, pieces, to);
}

void RegisterMpeg(Registry& reg) {
  Register(reg, Format{"MPEG", Id3MpegRead, Id3MpegWrite}, {".mp3", ".mp2", ".aac"}, Id3MpegSniff);
}

}  // namespace sumbra::tags
