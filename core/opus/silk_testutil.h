// Test-only driver of the SILK layer: decodes a single-stream SILK-only Ogg
// Opus file frame by frame with silkDecoder, the control record set from
// each TOC as the Opus frame decoder does, and keeps the PCM (pre-skip
// dropped) and the final range of every packet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/opus/celt_testutil.h"
#include "core/opus/opus_packet.h"
#include "core/opus/silk.h"

namespace sumbra::decode::testing {

struct SilkRun {
  int channels = 0;
  std::vector<int16_t> pcm;      // pre-skip dropped
  std::vector<uint32_t> ranges;  // final range per packet
  bool silkOnly = true;
  int redundant = 0;  // frames that keep room for a redundant CELT frame
  int errors = 0;
  int midOnly = 0;  // stereo frames that carried the mid channel only
  int64_t samples = 0;
};

inline int SilkInternalRate(opusBandwidth bw) {
  return bw == opusBandwidth::narrowband ? 8000 : bw == opusBandwidth::mediumband ? 12000 : 16000;
}

// Decodes the file; packets listed in `lost` are concealed for their
// duration, 20 ms at a time, as the reference library does.
inline SilkRun DecodeSilkFile(const std::string& path, const std::vector<int>& lost = {},
                              bool keepPCM = true) {
  SilkRun run;
  auto packets = OggPackets(ReadWholeFile(path));
  if (packets.size() < 2 || packets[0].size() < 19) return run;
  run.channels = packets[0][9];
  int preSkip = packets[0][10] | packets[0][11] << 8;
  auto dec = std::make_unique<silkDecoder>();
  std::vector<int16_t> buf(size_t(960 * run.channels));
  opusFrameList frames;
  silkDecControl ctl;
  ctl.nChannelsAPI = run.channels;
  if (keepPCM) run.pcm.reserve(packets.size() * size_t(2880 * run.channels));
  auto emit = [&](int n) {
    run.samples += n;
    if (keepPCM) run.pcm.insert(run.pcm.end(), buf.begin(), buf.begin() + n * run.channels);
  };
  for (size_t p = 2; p < packets.size(); p++) {
    auto parsed = opusParsePacket(packets[p], false, frames);
    if (!parsed) {
      run.errors++;
      continue;
    }
    const opusConfig& cfg = opusTOCConfig(parsed->toc);
    if (cfg.mode != opusMode::silkOnly) run.silkOnly = false;
    bool drop = std::find(lost.begin(), lost.end(), int(p - 2)) != lost.end();
    if (drop) {
      for (int left = cfg.frameSize * parsed->count; left > 0;) {
        int chunk = std::min(left, 960);
        ctl.payloadSizeMs = chunk / 48;
        opusRange none;
        none.init({});
        for (int done = 0; done < chunk;) {
          auto n = dec->decode(ctl, true, done == 0, none, buf);
          if (!n) {
            run.errors++;
            break;
          }
          emit(*n);
          done += *n;
        }
        left -= chunk;
      }
      run.ranges.push_back(0);
      continue;
    }
    ctl.nChannelsInternal = opusTOCStereo(parsed->toc) ? 2 : 1;
    ctl.internalSampleRate = SilkInternalRate(cfg.bandwidth);
    ctl.payloadSizeMs = cfg.frameSize / 48;
    for (int f = 0; f < parsed->count; f++) {
      opusRange rd;
      rd.init(frames[size_t(f)]);
      for (int done = 0; done < cfg.frameSize;) {
        auto n = dec->decode(ctl, false, done == 0, rd, buf);
        if (!n) {
          run.errors++;
          break;
        }
        emit(*n);
        done += *n;
        if (ctl.nChannelsInternal == 2 && dec->prevDecodeOnlyMiddle) run.midOnly++;
      }
      if (rd.tell() + 17 <= 8 * int(frames[size_t(f)].size())) run.redundant++;
      if (f == parsed->count - 1) run.ranges.push_back(rd.rng);
    }
  }
  size_t skip = std::min(run.pcm.size(), size_t(preSkip * run.channels));
  run.pcm.erase(run.pcm.begin(), run.pcm.begin() + long(skip));
  return run;
}

}  // namespace sumbra::decode::testing
