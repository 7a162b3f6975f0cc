// Test-only driver of the CELT layer: reads a single-stream CELT-only Ogg Opus
// file with a minimal Ogg reader of its own, decodes every frame and keeps
// the PCM (pre-skip dropped) and the final range of every packet.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/opus/celt_frame.h"
#include "core/opus/opus_packet.h"

namespace sumbra::decode::testing {

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The final range of every packet, from a file whose lines end in
// "…,<range>]" (the reference decoder's trace); other lines are skipped.
inline std::vector<uint32_t> ReadRanges(const std::string& path) {
  std::vector<uint32_t> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t comma = line.rfind(',');
    size_t close = line.rfind(']');
    if (comma == std::string::npos || close == std::string::npos) continue;
    out.push_back(uint32_t(std::stoul(line.substr(comma + 1, close - comma - 1))));
  }
  return out;
}

// The packets of the first logical stream of an Ogg file.
inline std::vector<std::vector<uint8_t>> OggPackets(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> cur;
  size_t pos = 0;
  while (pos + 27 <= file.size() &&
         std::equal(file.begin() + long(pos), file.begin() + long(pos) + 4, "OggS")) {
    int nseg = file[pos + 26];
    size_t body = pos + 27 + size_t(nseg);
    for (int s = 0; s < nseg && body <= file.size(); s++) {
      int lace = file[pos + 27 + size_t(s)];
      cur.insert(cur.end(), file.begin() + long(body),
                 file.begin() + long(std::min(file.size(), body + size_t(lace))));
      body += size_t(lace);
      if (lace < 255) packets.push_back(std::move(cur)), cur.clear();
    }
    pos = body;
  }
  return packets;
}

// Interleaved float samples of a WAV file (IEEE float, 32-bit).
inline std::vector<float> ReadFloatWav(const std::string& path, int* channels) {
  std::vector<uint8_t> f = ReadWholeFile(path);
  std::vector<float> out;
  size_t pos = 12;
  while (pos + 8 <= f.size()) {
    uint32_t len = uint32_t(f[pos + 4]) | uint32_t(f[pos + 5]) << 8 | uint32_t(f[pos + 6]) << 16 |
                   uint32_t(f[pos + 7]) << 24;
    if (std::equal(f.begin() + long(pos), f.begin() + long(pos) + 4, "fmt "))
      *channels = f[pos + 10];
    if (std::equal(f.begin() + long(pos), f.begin() + long(pos) + 4, "data")) {
      size_t n = std::min<size_t>(len, f.size() - pos - 8) / 4;
      out.resize(n);
      std::memcpy(out.data(), f.data() + pos + 8, n * 4);
      break;
    }
    pos += 8 + len + (len & 1);
  }
  return out;
}

struct CeltRun {
  int channels = 0;
  std::vector<float> pcm;        // pre-skip dropped
  std::vector<uint32_t> ranges;  // final range per packet
  bool celtOnly = true;
  int64_t samples = 0;  // per channel, pre-skip included
};

// Decodes the file; packets listed in `lost` are concealed instead. Without
// keepPCM only the ranges and the sample count are kept (speed measurements).
inline CeltRun DecodeCeltFile(const std::string& path, const std::vector<int>& lost = {},
                              bool keepPCM = true) {
  CeltRun run;
  auto packets = OggPackets(ReadWholeFile(path));
  if (packets.size() < 2 || packets[0].size() < 19) return run;
  run.channels = packets[0][9];
  int preSkip = packets[0][10] | packets[0][11] << 8;
  auto dec = newCeltDecoder(run.channels);
  std::vector<float> buf(size_t(960 * run.channels));
  opusFrameList frames;
  if (keepPCM) run.pcm.reserve(packets.size() * size_t(960 * run.channels));
  for (size_t p = 2; p < packets.size(); p++) {
    auto parsed = opusParsePacket(packets[p], false, frames);
    if (!parsed) continue;
    const opusConfig& cfg = opusTOCConfig(parsed->toc);
    if (cfg.mode != opusMode::celtOnly) run.celtOnly = false;
    static constexpr int kEnds[5] = {13, 13, 17, 19, 21};
    dec->end = kEnds[int(cfg.bandwidth)];
    dec->streamChannels = opusTOCStereo(parsed->toc) ? 2 : 1;
    bool drop = std::find(lost.begin(), lost.end(), int(p - 2)) != lost.end();
    for (int f = 0; f < parsed->count; f++) {
      std::span<const uint8_t> data = drop ? std::span<const uint8_t>() : frames[size_t(f)];
      int n = dec->decode(data, buf, cfg.frameSize, nullptr);
      if (n < 0) continue;
      run.samples += n;
      if (keepPCM) run.pcm.insert(run.pcm.end(), buf.begin(), buf.begin() + n * run.channels);
    }
    run.ranges.push_back(dec->rng);
  }
  size_t skip = std::min(run.pcm.size(), size_t(preSkip * run.channels));
  run.pcm.erase(run.pcm.begin(), run.pcm.begin() + long(skip));
  return run;
}

// Signal-to-noise ratio of `got` against `want` for one channel, in dB.
inline double ChannelSNR(const std::vector<float>& want, const std::vector<float>& got,
                         int channels, int c) {
  double sig = 0, err = 0;
  size_t n = std::min(want.size(), got.size());
  for (size_t i = size_t(c); i < n; i += size_t(channels)) {
    sig += double(want[i]) * want[i];
    double d = double(want[i]) - got[i];
    err += d * d;
  }
  if (err == 0) return 200;
  return 10 * std::log10(sig / err);
}

}  // namespace sumbra::decode::testing
