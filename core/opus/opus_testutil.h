// A stand-in for the packet decoder and a writer of Ogg Opus streams whose
// packets tell it what to produce, for the tests and the fuzz target of the
// Ogg Opus decoder. Include it from *_test.cc and *_fuzz.cc files only.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/decode/fault.h"
#include "core/opus/opus_multistream.h"
#include "core/opus/opus_ogg_testutil.h"

namespace sumbra::decode::testing {

// Packet flags read by the stand-in (byte 4 of a packet).
inline constexpr uint8_t kFailPacket = 1;
inline constexpr uint8_t kFaultPacket = 2;
// What concealment produces, in units of 2^-23.
inline constexpr int kConcealed = -1;

// Each packet of at least 4 bytes decodes to base, base + 1, … (in units of
// 2^-23), base being its bytes 1 to 3; channel c adds c × 2^20. A packet
// flagged kFailPacket fails and one flagged kFaultPacket raises a fault.
// Concealment gives kConcealed everywhere.
class StandIn final : public opusMultistream {
 public:
  explicit StandIn(int channels) : channels_(channels) {}
  Status decode(std::span<const uint8_t> packet, std::span<float> out, int samples) override {
    if (packet.size() >= 5 && (packet[4] & kFaultPacket)) RaiseFault("paquet piégé");
    if (packet.size() >= 5 && (packet[4] & kFailPacket)) return Error::Plain("paquet raté");
    const int64_t base =
        packet.size() >= 4 ? int64_t(packet[1] | packet[2] << 8 | packet[3] << 16) : 0;
    for (int i = 0; i < samples; ++i)
      for (int c = 0; c < channels_; ++c)
        out[size_t(i * channels_ + c)] =
            constant ? *constant : float(base + i + (int64_t(c) << 20)) / 8388608.0f;
    return Ok();
  }
  void conceal(std::span<float> out, int samples) override {
    for (size_t i = 0; i < size_t(samples * channels_); ++i)
      out[i] = float(kConcealed) / 8388608.0f;
  }
  void reset() override {}

  // When set, every decoded sample has this value.
  static inline std::optional<float> constant;

 private:
  int channels_;
};

inline Result<std::unique_ptr<opusMultistream>> MakeStandIn(const opusHead& h) {
  return std::unique_ptr<opusMultistream>(new StandIn(h.channels));
}

// An Ogg Opus stream of CELT 20 ms packets (960 samples each).
struct StreamSpec {
  int channels = 1;
  int preSkip = 312;
  int gain = 0;
  int family = 0;
  int streams = 1;
  int coupled = 0;
  Bytes mapping;
  int64_t startOff = 0;  // granule position of the first sample
  int packets = 60;
  int perPage = 5;
  int64_t endShort = 0;  // the last page's granule position is this much short
  int missingPage = -1;  // an audio page left out (its number from 0)
  int shortPage = -1;    // an audio page whose granule position is shortBy short
  int64_t shortBy = 0;
  std::set<int> flagged;  // packets flagged with `flag`
  uint8_t flag = kFailPacket;
  uint32_t serial = 1;
};

inline constexpr int kPacketSamples = 960;

inline Bytes BuildStream(const StreamSpec& s) {
  const uint32_t serial = s.serial;
  Bytes head =
      OpusHeadBytes(s.channels, s.preSkip, s.gain, s.family, s.streams, s.coupled, s.mapping);
  Bytes file = RenderPage(PacketsPage({head}, 0, 0, kOggBOS, serial));
  Append(file, RenderPage(PacketsPage({OpusTagsBytes()}, 1, 0, 0, serial)));
  const int pages = (s.packets + s.perPage - 1) / s.perPage;
  for (int p = 0; p < pages; ++p) {
    std::vector<Bytes> packets;
    const int last = std::min(s.packets, (p + 1) * s.perPage);
    for (int k = p * s.perPage; k < last; ++k) {
      const int64_t base = s.startOff + int64_t(k) * kPacketSamples;
      packets.push_back({0xF8, uint8_t(base), uint8_t(base >> 8), uint8_t(base >> 16),
                         uint8_t(s.flagged.count(k) ? s.flag : 0)});
    }
    int64_t granule = s.startOff + int64_t(last) * kPacketSamples;
    const bool end = p == pages - 1;
    if (end) granule -= s.endShort;
    if (p == s.shortPage) granule -= s.shortBy;
    if (p == s.missingPage) continue;
    Append(file,
           RenderPage(PacketsPage(packets, uint32_t(2 + p), granule, end ? kOggEOS : 0, serial)));
  }
  return file;
}

}  // namespace sumbra::decode::testing
