/*
 * Sorts Matroska tracks by CodecID and derives what a player must be told about them: a display
 * name, a codec string, the samples in a frame, and configuration bytes for AAC, AC-3 and E-AC-3.
 * The class returned by codec() steers the codec string, the sample count and the bitmap test, so
 * its length checks on Private protect the indexed reads that follow. For Dolby audio, parseDolby
 * reads one header, dolbyFrames chains such headers through a block, and samplesPerFrame and dec3
 * add up the result. No state is kept between calls.
 */
#include "core/hls/codec.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <utility>

namespace sumbra::hls {
namespace {

// Matched on the whole CodecID. AAC has no row because codecName tests its prefix first.
constexpr std::pair<std::string_view, std::string_view> kCodecNames[] = {
    {"A_DTS", "DTS"},
    {"A_TRUEHD", "Dolby TrueHD"},
    {"A_FLAC", "FLAC"},
    {"A_OPUS", "Opus"},
    {"A_VORBIS", "Vorbis"},
    {"A_MPEG/L2", "MP2"},
    {"A_MPEG/L3", "MP3"},
    {"A_PCM/INT/LIT", "PCM"},
    {"A_PCM/INT/BIG", "PCM"},
    {"A_AC3", "AC-3"},
    {"A_EAC3", "E-AC-3"},
    {"V_MPEG4/ISO/ASP", "MPEG-4 (Xvid/DivX)"},
    {"V_MPEG2", "MPEG-2"},
    {"V_VP9", "VP9"},
    {"V_VP8", "VP8"},
    {"V_AV1", "AV1"},
    {"V_MS/VFW/FOURCC", "VfW (Xvid/DivX)"},
    {"S_HDMV/PGS", "PGS (image)"},
    {"S_VOBSUB", "VobSub (image)"},
    {"S_TEXT/UTF8", "SRT"},
    {"S_TEXT/ASS", "ASS"},
    {"S_TEXT/SSA", "SSA"},
    {"S_TEXT/WEBVTT", "WebVTT"},
};

// Sampling frequencies by index (ISO/IEC 14496-3, samplingFrequencyIndex).
constexpr int kAACRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                             22050, 16000, 12000, 11025, 8000,  7350};

// AC-3 frame sizes in 16-bit words by frmsizecod, at 48, 44.1 and 32 kHz
// (ATSC A/52, Table 5.18).
constexpr std::array<std::array<uint16_t, 3>, 38> kAC3Words = {{
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},
    {96, 104, 144},     {96, 105, 144},     {112, 121, 168},    {112, 122, 168},
    {128, 139, 192},    {128, 140, 192},    {160, 174, 240},    {160, 175, 240},
    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},    {224, 244, 336},
    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},
    {512, 557, 768},    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},
    {768, 835, 1152},   {768, 836, 1152},   {896, 975, 1344},   {896, 976, 1344},
    {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728}, {1152, 1254, 1728},
    {1280, 1393, 1920}, {1280, 1394, 1920},
}};

// Indexed by the two-bit block count code of an E-AC-3 header; a block is 256 samples per channel.
constexpr int kEAC3Blocks[] = {1, 2, 3, 6};

// Most significant bit first; bits past the end read as 0.
class bitReader {
 public:
  // The start is a bit offset, so 32 begins at byte 4.
  bitReader(bytes b, size_t bit) : b_(b), pos_(bit) {}
  uint32_t read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      size_t byte = pos_ / 8;
      int bit = byte < b_.size() ? (b_[byte] >> (7 - pos_ % 8)) & 1 : 0;
      v = (v << 1) | uint32_t(bit);
    }
    return v;
  }
  // May move past the end, since read checks each position itself.
  void skip(int n) { pos_ += size_t(n); }

 private:
  bytes b_;
  size_t pos_;
};

class bitWriter {
 public:
  // Writes the low n bits of v, highest first, and drops the rest. A zero byte is appended
  // whenever the count reaches a multiple of 8, so an unfinished last byte is already padded with
  // zeros.
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) out_.push_back(0);
      if ((v >> i) & 1) out_.back() |= uint8_t(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  // Comes last on a writer: the buffer moves out while bits_ keeps its count.
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  size_t bits_ = 0;
};

// Needs at least four bytes, which codec() ensures by requiring more than six for kAVC. Bytes 64
// 00 28 after the first give "640028".
std::string hex3(const std::vector<uint8_t>& p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", p[1], p[2], p[3]);
  return buf;
}

}  // namespace

int codec(const Track& t) {
  if (t.compressed) return kUnsupported;
  const std::string& id = t.CodecID;
  if (id == "V_MPEG4/ISO/AVC") return t.Private.size() > 6 ? kAVC : kUnsupported;
  if (id == "V_MPEGH/ISO/HEVC") return t.Private.size() > 22 ? kHEVC : kUnsupported;
  if (id == "V_MPEG2") return t.Private.size() > 11 ? kMPEG2Video : kUnsupported;
  // A prefix match, as AAC IDs may carry a profile suffix. Private may be empty here because
  // aacConfig can build a configuration.
  if (id.starts_with("A_AAC")) return kAAC;
  if (id == "A_AC3") return kAC3;
  if (id == "A_EAC3") return kEAC3;
  if (id == "S_TEXT/UTF8" || id == "S_TEXT/ASS" || id == "S_TEXT/SSA" || id == "S_TEXT/WEBVTT") {
    return kTextSubtitles;
  }
  if (id == "S_HDMV/PGS") return kPGS;
  if (id == "S_VOBSUB") return kVobSub;
  return kUnsupported;
}

bool Track::isBitmap() const {
  int k = codec(*this);
  return k == kPGS || k == kVobSub;
}

// Also names tracks that codec() rejects. An ID without a row loses its type prefix, so "A_XYZ"
// shows as "XYZ".
std::string codecName(const Track& t) {
  std::string_view id = t.CodecID;
  if (id.starts_with("A_AAC")) return "AAC";
  for (const auto& [codecID, name] : kCodecNames) {
    if (id == codecID) return std::string(name);
  }
  for (std::string_view prefix : {"V_", "A_", "S_"}) {
    if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  }
  return std::string(id);
}

std::string codecString(const Track& t) {
  switch (codec(t)) {
    case kAVC:
      return "avc1." + hex3(t.Private);
    case kHEVC:
      return hevcCodecString(t.Private);
    case kMPEG2Video:
      return "mp4v.61";
    case kAAC:
      // The top five bits of the configuration hold the object type: a first byte of 0x11 gives
      // "mp4a.40.2".
      return "mp4a.40." + std::to_string(aacConfig(t)[0] >> 3);
    case kAC3:
      return "ac-3";
    case kEAC3:
      return "ec-3";
    default:
      return "";
  }
}

std::string hevcCodecString(bytes r) {
  // A record cut short reads as zeros rather than past its end.
  auto at = [&](size_t i) -> uint8_t { return i < r.size() ? r[i] : 0; };
  std::string out = "hvc1.";
  // Profile space 0 adds no letter; 1, 2 and 3 give A, B and C.
  if (int space = at(1) >> 6; space > 0) out += char('A' + space - 1);
  uint32_t flags = uint32_t(at(2)) << 24 | uint32_t(at(3)) << 16 | uint32_t(at(4)) << 8 | at(5);
  uint32_t reversed = 0;
  // The string wants the compatibility flags in reverse bit order: 0x60000000 becomes 6.
  for (int i = 0; i < 32; ++i) reversed |= ((flags >> i) & 1) << (31 - i);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%X.%s%d", at(1) & 0x1F, reversed, (at(1) & 0x20) ? "H" : "L",
                at(12));
  out += buf;
  size_t last = 6;  // one past the last non-zero constraint byte
  for (size_t i = 6; i < 12; ++i) {
    if (at(i) != 0) last = i + 1;
  }
  // Zero bytes before the last non-zero one are still written, as ".0"; trailing ones are dropped,
  // and six zeros add nothing.
  for (size_t i = 6; i < last; ++i) {
    std::snprintf(buf, sizeof buf, ".%X", at(i));
    out += buf;
  }
  return out;
}

std::vector<uint8_t> aacConfig(const Track& t) {
  if (t.Private.size() >= 2) return t.Private;
  // Index 4, 44100 Hz, stands when no row matches.
  int index = 4;
  // Rates beyond the int range match no row anyway.
  if (t.SampleRate >= 0 && t.SampleRate < 1e9) {
    const int rate = static_cast<int>(t.SampleRate);
    for (int i = 0; i < int(std::size(kAACRates)); ++i) {
      if (kAACRates[i] == rate) {
        index = i;
        break;
      }
    }
  }
  const int objectType = t.CodecID.find("MAIN") != std::string::npos ? 1 : 2;
  // Packs five bits of object type, four of rate index and four of channels. Type 2 at 48000 Hz
  // (index 3) in stereo gives 0x11 0x90: the index's low bit spills into the second byte.
  return {uint8_t(objectType << 3 | index >> 1),
          uint8_t((index & 1) << 7 | (t.Channels & 15) << 3)};
}

int samplesPerFrame(const Track& t, bytes frame) {
  switch (codec(t)) {
    case kAC3: {
      size_t n = dolbyFrames(frame).size();
      return 1536 * int(n < 1 ? 1 : n);
    }
    case kEAC3: {
      int samples = 0;
      for (const dolbyHeader& h : dolbyFrames(frame)) {
        // Dependent frames add channels to the same stretch of time, so counting them would double
        // the duration.
        if (h.independent) samples += 256 * h.blocks;
      }
      return samples == 0 ? 1536 : samples;
    }
    default:
      return 1024;
  }
}

// Callers must test ok before relying on size: a failed parse can return a header filled in part.
dolbyHeader parseDolby(bytes b, bool* ok) {
  *ok = false;
  dolbyHeader h;
  if (b.size() < 8 || b[0] != 0x0B || b[1] != 0x77) return h;
  // Both layouts keep bsid in the top five bits of byte 5, so it can be read before the layout is
  // known.
  if ((b[5] >> 3) <= 10) {
    bitReader r(b, 32);  // after the sync word and crc1
    h.fscod = int(r.read(2));
    h.frmsizecod = int(r.read(6));
    h.bsid = int(r.read(5));
    h.bsmod = int(r.read(3));
    h.acmod = int(r.read(3));
    // These optional fields sit before lfeon, so each one present must be skipped to read the
    // right bit. With acmod 7 the first two apply, four bits in all.
    if ((h.acmod & 1) && h.acmod != 1) r.skip(2);  // cmixlev
    if (h.acmod & 4) r.skip(2);                    // surmixlev
    if (h.acmod == 2) r.skip(2);                   // dsurmod
    h.lfeon = int(r.read(1));
    // Guards the table lookup below, which has 38 rows and three rates.
    if (h.fscod == 3 || h.frmsizecod >= 38) return h;
    // The table counts 16-bit words: code 28 at 48 kHz is 768 words, 1536 bytes.
    h.size = 2 * kAC3Words[size_t(h.frmsizecod)][size_t(h.fscod)];
    h.independent = true;
    h.blocks = 6;
    *ok = true;
    return h;
  }
  bitReader r(b, 16);
  const int strmtyp = int(r.read(2));
  r.skip(3);  // substreamid
  const int frmsiz = int(r.read(11));
  h.fscod = int(r.read(2));
  if (h.fscod == 3) {
    r.skip(2);  // fscod2
    h.blocks = 6;
  } else {
    h.blocks = kEAC3Blocks[r.read(2)];
  }
  h.acmod = int(r.read(3));
  h.lfeon = int(r.read(1));
  h.bsid = int(r.read(5));
  r.skip(5);                 // dialnorm
  if (r.read(1)) r.skip(8);  // compre, compr
  if (h.acmod == 0) {
    r.skip(5);                 // dialnorm2
    if (r.read(1)) r.skip(8);  // compr2e, compr2
  }
  // The flag bit exists just for stream type 1, and the short circuit keeps it unread for others.
  if (strmtyp == 1 && r.read(1)) h.chanmap = int(r.read(16));
  // The field holds the word count minus one: 767 means 1536 bytes.
  h.size = 2 * frmsiz + 2;
  h.independent = strmtyp != 1;
  *ok = true;
  return h;
}

// Stops at the first header that fails or frame that overruns the data, keeping those before it.
// Refusing sizes below 1 guarantees that the loop advances.
std::vector<dolbyHeader> dolbyFrames(bytes b) {
  std::vector<dolbyHeader> out;
  while (!b.empty()) {
    bool ok = false;
    dolbyHeader h = parseDolby(b, &ok);
    if (!ok || h.size < 1 || size_t(h.size) > b.size()) break;
    out.push_back(h);
    b = b.subspan(size_t(h.size));
  }
  return out;
}

std::vector<uint8_t> dac3(bytes frame) {
  bool ok = false;
  dolbyHeader h = parseDolby(frame, &ok);
  bitWriter w;
  w.put(uint32_t(h.fscod), 2);
  w.put(uint32_t(h.bsid), 5);
  w.put(uint32_t(h.bsmod), 3);
  w.put(uint32_t(h.acmod), 3);
  w.put(uint32_t(h.lfeon), 1);
  // Size codes come in pairs sharing a bit rate, so halving gives the rate code: 28 and 29 both
  // give 14.
  w.put(uint32_t(h.frmsizecod >> 1), 5);
  w.put(0, 5);
  return w.take();
}

// The fields fill 40 bits, or 48 with a channel map, hence the five zero bytes when nothing
// parses.
std::vector<uint8_t> dec3(bytes frame, double sampleRate) {
  std::vector<dolbyHeader> frames = dolbyFrames(frame);
  if (frames.empty()) return std::vector<uint8_t>(5, 0);
  int64_t total = 0, samples = 0;
  bool dependent = false;
  uint32_t chanLoc = 0;
  for (const dolbyHeader& h : frames) {
    total += h.size;
    if (h.independent) samples += 256 * h.blocks;
    if (!h.independent && h.chanmap != -1) {
      dependent = true;
      chanLoc |= (uint32_t(h.chanmap) >> 5) & 0x1FF;
    }
  }
  uint32_t dataRate = 0;
  if (samples != 0) {
    // Kilobits per second: 2560 bytes over 1536 samples at 48000 Hz give 640.
    double rate = double(total * 8) * sampleRate / double(samples) / 1000;
    // Truncated toward zero; what cannot be an integer gives 0 rather than
    // an undefined conversion, and only the low 13 bits are written.
    if (rate == rate && rate > -9e18 && rate < 9e18) {
      dataRate = uint32_t(uint64_t(int64_t(rate)));
    }
  }
  const dolbyHeader& h = frames[0];
  bitWriter w;
  w.put(dataRate & 0x1FFF, 13);
  w.put(0, 3);  // num_ind_sub: one independent substream
  w.put(uint32_t(h.fscod), 2);
  w.put(16, 5);  // bsid
  w.put(0, 1);
  w.put(0, 1);  // asvc
  w.put(uint32_t(h.bsmod), 3);
  w.put(uint32_t(h.acmod), 3);
  w.put(uint32_t(h.lfeon), 1);
  w.put(0, 3);
  w.put(dependent ? 1 : 0, 4);
  if (dependent) {
    w.put(chanLoc, 9);
  } else {
    // Without a dependent substream, one reserved bit replaces the nine of the map and ends the
    // fifth byte.
    w.put(0, 1);
  }
  return w.take();
}

}  // namespace sumbra::hls
