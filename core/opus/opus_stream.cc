// The Opus frame and multistream decoder.
#include "core/opus/opus_stream.h"

#include <algorithm>
#include <cstring>

#include "core/decode/decode.h"
#include "core/opus/celt_tables.h"

namespace sumbra::decode {

const Error& errOpusMultistream() {
  static const Error e = Error::Plain("decode: paquet multiflux invalide");
  return e;
}

namespace {

constexpr int kF20 = 960, kF10 = 480, kF5 = 240, kF2_5 = 120;
constexpr int kMaxFrame = 5760;

// Cross-fade over 120 samples from a into b, written to out (which may be
// either of them), with the square of the CELT overlap window.
void smoothFade(const float* a, const float* b, float* out, int channels) {
  const auto& window = celtTables().window;
  for (int c = 0; c < channels; c++)
    for (int i = 0; i < kF2_5; i++) {
      float w = window[size_t(i)] * window[size_t(i)];
      size_t k = size_t(i * channels + c);
      out[k] = w * b[k] + (1.0f - w) * a[k];
    }
}

int celtEndBand(opusBandwidth bw) {
  switch (bw) {
    case opusBandwidth::narrowband:
      return 13;
    case opusBandwidth::mediumband:
    case opusBandwidth::wideband:
      return 17;
    case opusBandwidth::superwideband:
      return 19;
    case opusBandwidth::fullband:
      return 21;
  }
  return 21;
}

}  // namespace

std::unique_ptr<opusStreamDecoder> newOpusStreamDecoder(int channels) {
  auto d = std::make_unique<opusStreamDecoder>();
  d->channels = channels;
  d->silk = std::make_unique<silkDecoder>();
  d->celt = newCeltDecoder(channels);
  d->reset();
  return d;
}

void opusStreamDecoder::reset() {
  silk->reset();
  celt->reset();
  streamChannels = channels;
  bandwidth.reset();
  mode = opusMode::silkOnly;
  prevMode.reset();
  frameSize = 120;
  prevRedundancy = false;
  ctl = silkDecControl{};
  ctl.nChannelsAPI = channels;
  ctl.nChannelsInternal = channels;
  ctl.apiSampleRate = 48000;
  rangeFinal = 0;
}

Status opusStreamDecoder::decodeFrame(uint8_t toc, std::span<const uint8_t> frame,
                                      std::span<float> out, int size) {
  const opusConfig& cfg = opusTOCConfig(toc);
  mode = cfg.mode;
  bandwidth = cfg.bandwidth;
  frameSize = size;
  streamChannels = opusTOCStereo(toc) ? 2 : 1;
  if (frame.size() <= 1) {
    conceal(out, size);
    return {};
  }
  if (decodeFrameInner(frame, out, size) < 0) return errOpusPacket();
  return {};
}

void opusStreamDecoder::conceal(std::span<float> out, int samples) {
  int done = 0;
  while (done < samples) {
    int n = decodeFrameInner({}, out.subspan(size_t(done * channels)), samples - done);
    if (n <= 0) break;
    done += n;
  }
  std::fill(out.begin() + done * channels, out.begin() + samples * channels, 0.0f);
}

int opusStreamDecoder::decodeFrameInner(std::span<const uint8_t> data, std::span<float> out,
                                        int n) {
  if (n < kF2_5) return -1;
  n = std::min(n, kMaxFrame);
  bool have = data.size() > 1;
  if (!have) n = std::min(n, frameSize);
  int len = int(data.size());

  int audioSize;
  opusMode m;
  std::optional<opusBandwidth> bw;
  if (have) {
    audioSize = frameSize;
    m = mode;
    bw = bandwidth;
    dec.init(data);
  } else {
    audioSize = n;
    if (!prevMode) {
      std::fill_n(out.begin(), size_t(audioSize * channels), 0.0f);
      return audioSize;
    }
    m = *prevMode;
    if (audioSize > kF20) {
      int left = audioSize;
      float* p = out.data();
      while (left > 0) {
        int r = decodeFrameInner({}, {p, size_t(left * channels)}, std::min(left, kF20));
        if (r <= 0) return r;
        p += r * channels;
        left -= r;
      }
      return n;
    }
    if (audioSize < kF20) {
      if (audioSize > kF10)
        audioSize = kF10;
      else if (m != opusMode::silkOnly && audioSize > kF5 && audioSize < kF10)
        audioSize = kF5;
    }
  }

  bool doTransition = false;
  if (have && prevMode &&
      ((m == opusMode::celtOnly && *prevMode != opusMode::celtOnly && !prevRedundancy) ||
       (m != opusMode::celtOnly && *prevMode == opusMode::celtOnly)))
    doTransition = true;
  if (doTransition && m == opusMode::celtOnly)
    decodeFrameInner({}, transition, std::min(kF5, audioSize));
  if (audioSize > n) return -1;
  int size = audioSize;

  if (m != opusMode::celtOnly) {
    if (prevMode == opusMode::celtOnly) silk->reset();
    ctl.payloadSizeMs = std::max(10, audioSize * 1000 / 48000);
    if (have) {
      ctl.nChannelsInternal = streamChannels;
      if (m == opusMode::silkOnly)
        ctl.internalSampleRate = *bw == opusBandwidth::narrowband   ? 8000
                                 : *bw == opusBandwidth::mediumband ? 12000
                                                                    : 16000;
      else
        ctl.internalSampleRate = 16000;
    }
    int decoded = 0;
    while (decoded < size) {
      std::span<int16_t> dst(pcmSilk.data() + decoded * channels,
                             pcmSilk.size() - size_t(decoded * channels));
      Result<int> r = silk->decode(ctl, !have, decoded == 0, dec, dst);
      if (!r || *r == 0) {
        if (have) return -1;
        std::fill(dst.begin(), dst.begin() + (size - decoded) * channels, int16_t(0));
        break;
      }
      decoded += *r;
    }
  }

  bool redundancy = false, celtToSilk = false;
  int redundancyBytes = 0;
  if (have && m != opusMode::celtOnly &&
      dec.tell() + 17 + 20 * (m == opusMode::hybrid ? 1 : 0) <= 8 * len) {
    redundancy = m == opusMode::hybrid ? dec.bitLogp(12) : true;
    if (redundancy) {
      celtToSilk = dec.bitLogp(1);
      redundancyBytes =
          m == opusMode::hybrid ? int(dec.uint(256)) + 2 : len - ((dec.tell() + 7) >> 3);
      len -= redundancyBytes;
      if (len * 8 < dec.tell() || len < 0) {
        len = 0;
        redundancyBytes = 0;
        redundancy = false;
      } else {
        dec.buf = dec.buf.first(size_t(len));
      }
    }
  }
  int startBand = m != opusMode::celtOnly ? 17 : 0;
  if (redundancy) doTransition = false;
  if (doTransition && m != opusMode::celtOnly)
    decodeFrameInner({}, transition, std::min(kF5, audioSize));

  if (bw) celt->end = celtEndBand(*bw);
  celt->streamChannels = streamChannels;
  std::span<const uint8_t> redundantBytes;
  if (redundancy) redundantBytes = data.subspan(size_t(len), size_t(redundancyBytes));
  uint32_t redundantRng = 0;
  if (redundancy && celtToSilk) {
    celt->start = 0;
    celt->decode(redundantBytes, redundant, kF5, nullptr);
    redundantRng = celt->rng;
  }
  celt->start = startBand;

  int celtRet = 0;
  std::span<float> pcm = out.first(size_t(size * channels));
  if (m != opusMode::silkOnly) {
    int celtSize = std::min(kF20, size);
    if (prevMode && m != *prevMode && !prevRedundancy) celt->reset();
    celtRet = celt->decode(have ? data.first(size_t(len)) : std::span<const uint8_t>(), pcm,
                           celtSize, have ? &dec : nullptr);
  } else {
    std::fill(pcm.begin(), pcm.end(), 0.0f);
    if (prevMode == opusMode::hybrid && !(redundancy && celtToSilk && prevRedundancy)) {
      static constexpr uint8_t kSilence[2] = {0xff, 0xff};
      celt->start = 0;
      celt->decode(kSilence, pcm, kF2_5, nullptr);
    }
  }
  if (m != opusMode::celtOnly)
    for (int i = 0; i < size * channels; i++)
      pcm[size_t(i)] = pcm[size_t(i)] + (1.f / 32768.f) * pcmSilk[size_t(i)];

  if (redundancy && !celtToSilk) {
    celt->reset();
    celt->start = 0;
    celt->decode(redundantBytes, redundant, kF5, nullptr);
    redundantRng = celt->rng;
    float* tail = pcm.data() + channels * (size - kF2_5);
    smoothFade(tail, redundant.data() + channels * kF2_5, tail, channels);
  }
  if (redundancy && celtToSilk) {
    std::copy_n(redundant.begin(), kF2_5 * channels, pcm.begin());
    float* mid = pcm.data() + channels * kF2_5;
    smoothFade(redundant.data() + channels * kF2_5, mid, mid, channels);
  }
  if (doTransition) {
    if (audioSize >= kF5) {
      std::copy_n(transition.begin(), kF2_5 * channels, pcm.begin());
      float* mid = pcm.data() + channels * kF2_5;
      smoothFade(transition.data() + channels * kF2_5, mid, mid, channels);
    } else {
      smoothFade(transition.data(), pcm.data(), pcm.data(), channels);
    }
  }
  rangeFinal = len <= 1 ? 0 : dec.rng ^ redundantRng;
  prevMode = m;
  prevRedundancy = redundancy && !celtToSilk;
  return celtRet < 0 ? -1 : audioSize;
}

Result<std::unique_ptr<opusMultistream>> newOpusMultistream(const opusHead& head) {
  if (head.streams > 8 || head.streams + head.coupled > 8 || head.streams < 1 ||
      head.coupled > head.streams)
    return errUnsupported();
  auto ms = std::make_unique<opusMultistreamDecoder>();
  ms->channels = head.channels;
  ms->coupled = head.coupled;
  ms->mapping = head.mapping;
  ms->mapping.resize(size_t(head.channels), 255);
  for (int s = 0; s < head.streams; s++)
    ms->streams.push_back(newOpusStreamDecoder(s < head.coupled ? 2 : 1));
  ms->tmp.assign(11520, 0.0f);
  return std::unique_ptr<opusMultistream>(std::move(ms));
}

Status opusMultistreamDecoder::decode(std::span<const uint8_t> packet, std::span<float> out,
                                      int samples) {
  if (samples > 5760 || samples <= 0) return errOpusMultistream();
  for (size_t s = 0; s < streams.size(); s++) {
    opusStreamDecoder& sd = *streams[s];
    auto parsed = opusParsePacket(packet, s + 1 != streams.size(), frames);
    if (!parsed) return parsed.error();
    int size = opusTOCConfig(parsed->toc).frameSize;
    if (parsed->count * size != samples) return errOpusMultistream();
    for (int f = 0; f < parsed->count; f++) {
      std::span<float> dst(tmp.data() + size_t(f * size * sd.channels), size_t(size * sd.channels));
      Status st = sd.decodeFrame(parsed->toc, frames[size_t(f)], dst, size);
      if (!st) return st;
    }
    place(int(s), tmp, out, samples);
    packet = packet.subspan(parsed->consumed);
  }
  return {};
}

void opusMultistreamDecoder::conceal(std::span<float> out, int samples) {
  samples = std::min(samples, 5760);
  for (size_t s = 0; s < streams.size(); s++) {
    opusStreamDecoder& sd = *streams[s];
    for (int done = 0; done < samples;) {
      int piece = std::min(samples - done, 960);
      sd.conceal(std::span<float>(tmp).subspan(size_t(done * sd.channels)), piece);
      done += piece;
    }
    place(int(s), tmp, out, samples);
  }
}

void opusMultistreamDecoder::reset() {
  for (auto& s : streams) s->reset();
}

void opusMultistreamDecoder::place(int stream, std::span<const float> src, std::span<float> out,
                                   int samples) {
  int sc = streams[size_t(stream)]->channels;
  // One stream whose channels are the output's in order (mono, or a coupled
  // stereo pair): its samples are already interleaved as the output wants.
  bool identity = streams.size() == 1 && sc == channels;
  for (int c = 0; c < channels && identity; c++) identity = mapping[size_t(c)] == c;
  if (identity) {
    std::copy_n(src.begin(), size_t(samples * channels), out.begin());
    return;
  }
  for (int c = 0; c < channels; c++) {
    int m = mapping[size_t(c)];
    if (m == 255) continue;
    int from;
    if (m < 2 * coupled) {
      if (m / 2 != stream) continue;
      from = m & 1;
    } else {
      if (m - coupled != stream) continue;
      from = 0;
    }
    for (int i = 0; i < samples; i++) out[size_t(i * channels + c)] = src[size_t(i * sc + from)];
  }
}

std::vector<uint32_t> opusMultistreamDecoder::finalRanges() const {
  std::vector<uint32_t> r;
  for (const auto& s : streams) r.push_back(s->rangeFinal);
  return r;
}

}  // namespace sumbra::decode
