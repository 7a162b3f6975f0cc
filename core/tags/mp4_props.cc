// Audio properties of an MP4 file from its first sound track: the length
// from the media header (`mdhd`, else the movie header `mvhd`), channels,
// sample rate and bit rate from the first sample entry (`mp4a` with its
// `esds` descriptors, ISO/IEC 14496-1, or `alac`).
#include <algorithm>
#include <chrono>
#include <climits>

#include "core/base/bytes.h"
#include "core/tags/mp4.h"

namespace sumbra::tags {

namespace {

// Header atoms are read at most this far; a sample description only up to
// the second limit.
constexpr int64_t kMp4HeaderRead = 65536;
constexpr int64_t kMp4MaxStsd = 0x1000000;

Result<std::vector<uint8_t>> ReadHead(const Mp4File& f, const Mp4Atom& a) {
  return Id3ReadAt(*f.r, a.off, std::min(a.size, kMp4HeaderRead));
}

bool Has(const std::vector<uint8_t>& b, size_t pos, std::string_view sig) {
  return b.size() >= pos + sig.size() &&
         std::string_view(reinterpret_cast<const char*>(b.data()) + pos, sig.size()) == sig;
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t pos) {
  return b.size() >= pos + 4 ? LoadU32be(b.data() + pos) : 0;
}

uint8_t U8At(const std::vector<uint8_t>& b, size_t pos) { return pos < b.size() ? b[pos] : 0; }

// Time scale and duration of an `mdhd` or `mvhd`; nullopt when the atom is
// too short to hold them.
std::optional<std::pair<uint32_t, uint64_t>> ScaleAndDuration(const std::vector<uint8_t>& b) {
  uint8_t version = U8At(b, 8);
  if (version == 1) {
    if (b.size() < 44) return std::nullopt;
    return std::pair{LoadU32be(b.data() + 28), LoadU64be(b.data() + 32)};
  }
  if (b.size() < 32) return std::nullopt;
  return std::pair{LoadU32be(b.data() + 20), uint64_t(LoadU32be(b.data() + 24))};
}

// kbit/s, to the nearest integer with halves upward.
uint32_t Kbps(uint32_t bitsPerSecond) { return (uint64_t(bitsPerSecond) + 500) / 1000; }

// The average bit rate in the `esds` of an `mp4a` sample description (0
// when the atom ends before it); none without the descriptors.
std::optional<uint32_t> EsdsAverage(const std::vector<uint8_t>& b) {
  if (b.size() < 60 || !Has(b, 56, "esds")) return std::nullopt;
  if (U8At(b, 64) != 3) return std::nullopt;  // elementary stream descriptor
  auto longLength = [&](size_t at) { return Has(b, at, "\x80\x80\x80"); };
  size_t p = longLength(65) ? 68 : 65;
  if (U8At(b, p + 4) != 4) return std::nullopt;  // decoder configuration descriptor
  size_t q = longLength(p + 5) ? p + 8 : p + 5;
  return U32At(b, q + 10);
}

}  // namespace

Result<Properties> Mp4AudioProperties(const Mp4File& f) {
  Properties props;  // zeros: the deliberate answer for files that give none
  const Mp4Atom& moov = f.Moov();
  const Mp4Atom* sound = nullptr;
  for (const auto& trak : moov.children) {
    if (trak.name != "trak") continue;
    const Mp4Atom* mdia = trak.Child("mdia");
    const Mp4Atom* hdlr = mdia ? mdia->Child("hdlr") : nullptr;
    if (!hdlr) return props;
    auto h = ReadHead(f, *hdlr);
    if (!h) return h.error();
    if (h->size() >= 20 && Has(*h, 16, "soun")) {
      sound = &trak;
      break;
    }
  }
  if (!sound) return props;
  const Mp4Atom* mdia = sound->Child("mdia");
  const Mp4Atom* mdhd = mdia->Child("mdhd");
  if (!mdhd) return props;
  auto mh = ReadHead(f, *mdhd);
  if (!mh) return mh.error();
  auto sd = ScaleAndDuration(*mh);
  if (!sd) return props;
  auto [scale, duration] = *sd;
  if (duration == 0) {
    // Fragmented files leave the track's duration empty; the movie header
    // may know better.
    if (const Mp4Atom* mvhd = moov.Child("mvhd")) {
      auto vh = ReadHead(f, *mvhd);
      if (!vh) return vh.error();
      if (auto m = ScaleAndDuration(*vh)) std::tie(scale, duration) = *m;
    }
  }
  int64_t ms = 0;
  if (scale != 0 && static_cast<int64_t>(duration) > 0) {
    double v = static_cast<double>(static_cast<int64_t>(duration)) * 1000.0 / scale + 0.5;
    // Held as a signed 32-bit count; an absurd duration is clamped rather
    // than wrapped into a negative length.
    ms = v >= double(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(v);
  }
  props.Length = std::chrono::milliseconds(ms);

  auto mediaRate = [&]() -> uint32_t {
    if (ms < 1) return 0;
    int64_t mdat = f.MdatLength();
    int64_t bits = mdat > INT64_MAX / 8 ? INT64_MAX : mdat * 8;
    return static_cast<uint32_t>(std::min<int64_t>(bits / ms, UINT32_MAX));
  };

  const Mp4Atom* minf = mdia->Child("minf");
  const Mp4Atom* stbl = minf ? minf->Child("stbl") : nullptr;
  const Mp4Atom* stsd = stbl ? stbl->Child("stsd") : nullptr;
  if (!stsd || stsd->size > kMp4MaxStsd) return props;
  auto sb = Id3ReadAt(*f.r, stsd->off, stsd->size);
  if (!sb) return sb.error();
  const std::vector<uint8_t>& b = *sb;
  if (b.size() >= 24 && Has(b, 20, "mp4a")) {
    props.Channels = b.size() >= 42 ? LoadU16be(b.data() + 40) : 0;
    props.SampleRate = U32At(b, 46);
    if (auto avg = EsdsAverage(b)) props.BitRate = *avg > 0 ? Kbps(*avg) : mediaRate();
  } else if (Has(b, 20, "alac") && b.size() == 88 && Has(b, 56, "alac")) {
    props.Channels = b[73];
    props.SampleRate = LoadU32be(b.data() + 84);
    props.BitRate = Kbps(LoadU32be(b.data() + 80));
    if (props.BitRate == 0) props.BitRate = mediaRate();
  }
  return props;
}

}  // namespace sumbra::tags
