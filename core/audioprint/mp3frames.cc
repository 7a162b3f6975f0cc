#include "core/audioprint/mp3frames.h"

#include <algorithm>
#include <cstring>

namespace sumbra::audioprint {
namespace {

// Layer III bit rates in kbit/s by bit-rate index 1 … 14 (ISO/IEC 11172-3
// and 13818-3); index 0 (free format) and 15 are not taken.
constexpr int kRatesV1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kRatesV2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr int kSampleRates[3] = {44100, 48000, 32000};

constexpr int kVersion1 = 3, kVersion2 = 2, kVersion25 = 0;

int versionBits(const uint8_t* h) { return (h[1] >> 3) & 3; }
int rateBits(const uint8_t* h) { return (h[2] >> 2) & 3; }

constexpr size_t kID3Header = 10;

}  // namespace

int mp3FrameLen(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = versionBits(h);
  if (version != kVersion1 && version != kVersion2 && version != kVersion25) return 0;
  if (((h[1] >> 1) & 3) != 1) return 0;  // Layer III
  const int bitrate = h[2] >> 4;
  if (bitrate < 1 || bitrate > 14) return 0;
  const int rateIndex = rateBits(h);
  if (rateIndex == 3) return 0;
  const int padding = (h[2] >> 1) & 1;
  if (version == kVersion1) return kRatesV1[bitrate] * 144000 / kSampleRates[rateIndex] + padding;
  const int rate = kSampleRates[rateIndex] >> (version == kVersion2 ? 1 : 2);
  return kRatesV2[bitrate] * 72000 / rate + padding;
}

io::ReadResult mp3Frames::Read(std::span<uint8_t> dst) {
  if (!started_) {
    started_ = true;
    std::span<const uint8_t> h = r_.Peek(kID3Header);
    if (h.size() == kID3Header && std::memcmp(h.data(), "ID3", 3) == 0) {
      uint64_t size = kID3Header + ((uint64_t(h[6] & 0x7F) << 21) | (uint64_t(h[7] & 0x7F) << 14) |
                                    (uint64_t(h[8] & 0x7F) << 7) | uint64_t(h[9] & 0x7F));
      if (h[5] & 0x10) size += kID3Header;  // footer
      if (!r_.Discard(size)) return {0, io::Eof()};
    }
  }
  size_t n = 0;
  while (n < dst.size()) {
    if (pos_ == frame_.size()) {
      if (Status st = next(); !st) break;
    }
    const size_t k = std::min(dst.size() - n, frame_.size() - pos_);
    std::memcpy(dst.data() + n, frame_.data() + pos_, k);
    pos_ += k;
    n += k;
  }
  if (n == 0 && !dst.empty()) return {0, io::Eof()};
  return {n, Error()};
}

// Moves to the next frame that is followed by the header of a frame of the
// same version and sample rate (or ends exactly at the end of the file).
Status mp3Frames::next() {
  for (;;) {
    std::span<const uint8_t> h = r_.Peek(4);
    if (h.size() < 4) return io::Eof();
    const int len = mp3FrameLen(h.data());
    if (len == 0 ||
        (locked_ && (versionBits(h.data()) != version_ || rateBits(h.data()) != rate_))) {
      (void)r_.Discard(1);
      continue;
    }
    std::span<const uint8_t> f = r_.Peek(size_t(len) + 4);
    bool take = false;
    if (f.size() < size_t(len) + 4) {
      if (f.size() != size_t(len)) return io::Eof();
      take = true;  // the last frame, ending exactly at the end of the file
    } else {
      const uint8_t* after = f.data() + len;
      take = mp3FrameLen(after) != 0 && versionBits(after) == versionBits(f.data()) &&
             rateBits(after) == rateBits(f.data());
      if (take && !locked_) {
        locked_ = true;
        version_ = versionBits(f.data());
        rate_ = rateBits(f.data());
      }
    }
    if (!take) {
      (void)r_.Discard(1);
      continue;
    }
    frame_.assign(f.begin(), f.begin() + len);
    pos_ = 0;
    (void)r_.Discard(size_t(len));
    return Ok();
  }
}

}  // namespace sumbra::audioprint
