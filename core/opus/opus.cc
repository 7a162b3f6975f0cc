#include "core/opus/opus.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/decode/fault.h"
#include "core/opus/opus_packet.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sumbra::decode {

const Error& errOpusClosed() {
  static const Error e = Error::Plain("decode: décodeur fermé");
  return e;
}

namespace {

constexpr int kRate = 48000;
// Packets read at most while looking for the first granule position, and
// concealment calls at most while a seek looks for its position.
constexpr int kMaxLookahead = 65536;
constexpr int kMaxGroup = 512;
constexpr int kConcealPiece = 960;
// Holes in the timeline up to 24 hours are filled; larger jumps are damage.
constexpr int64_t kMaxHole = int64_t(24) * 3600 * kRate;
constexpr int64_t kPreRoll = 9600;  // 200 ms decoded before a seek target
constexpr int64_t kTailWindow = 65536;
constexpr int kBisectProbes = 64;
constexpr int kProbePages = 256;
constexpr int kLinearPages = 4096;

// Granule positions come from the file: sums and differences saturate
// instead of overflowing.
int64_t Add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
int64_t Sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Vorbis channel order (RFC 7845 section 5.1.1.2) to WAVE order: output
// channel j takes decoded channel order[j].
const std::vector<int>& VorbisToWave(int channels) {
  static const std::vector<int> kOrders[9] = {
      {},
      {0},
      {0, 1},
      {0, 2, 1},
      {0, 1, 2, 3},
      {0, 2, 1, 3, 4},
      {0, 2, 1, 5, 3, 4},
      {0, 2, 1, 6, 5, 3, 4},
      {0, 2, 1, 7, 5, 6, 3, 4},
  };
  return kOrders[channels];
}

bool IsOpusHeadPage(const oggPage& p) {
  static constexpr std::string_view kMagic = "OpusHead";
  return (p.flags & kOggBOS) && p.body.size() >= kMagic.size() &&
         std::equal(kMagic.begin(), kMagic.end(), p.body.begin());
}

Error Unreadable(const std::string& fault) {
  return Error::Plain("decode: Opus illisible (" + fault + ")");
}

Result<std::unique_ptr<opusDecoder>> Build(io::ReadableFile& file, int64_t size,
                                           opusMultistreamMaker make);

}  // namespace

Result<std::unique_ptr<opusDecoder>> newOpusDecoder(io::ReadableFile& file, int64_t size,
                                                    opusMultistreamMaker make) {
  Result<std::unique_ptr<opusDecoder>> out = errUnsupported();
  if (auto fault = CatchFault([&] { out = Build(file, size, make); })) return Unreadable(*fault);
  return out;
}

namespace {

Result<std::unique_ptr<opusDecoder>> Build(io::ReadableFile& file, int64_t size,
                                           opusMultistreamMaker make) {
  Result<opusHeaders> hs = readOpusHeaders(file, size);
  if (!hs) return hs.error();
  Result<std::unique_ptr<opusMultistream>> ms = make(hs->head);
  if (!ms) return ms.error();

  auto d = std::unique_ptr<opusDecoder>(new opusDecoder());
  d->r = &file;
  d->size = size;
  d->head = std::move(hs->head);
  d->dataPos = hs->dataPos;
  d->ms = std::move(*ms);
  d->gain = float(std::pow(10.0, double(d->head.outputGain) / 5120.0));
  if (d->head.family == 1) {
    d->order = VorbisToWave(d->head.channels);
  } else {
    d->order.resize(size_t(d->head.channels));
    for (int c = 0; c < d->head.channels; ++c) d->order[size_t(c)] = c;
  }

  oggReader rd(file, size);
  for (;;) {
    Result<oggPage> p = rd.next();
    if (!p) return p.error().SameAs(io::Eof()) ? errUnsupported() : p.error();
    if (IsOpusHeadPage(*p)) {
      d->serial = p->serial;
      break;
    }
  }
  d->op.emplace(oggReader(file, size, d->dataPos));
  d->op->serial = d->serial;
  d->op->haveSer = true;

  if (Status s = d->findStart(); !s) return s.error();
  Result<int64_t> len = d->findLength();
  if (!len) return len.error();
  d->length = *len;
  d->restart(d->dataPos, true);
  return d;
}

}  // namespace

Status opusDecoder::findStart() {
  oggPackets ap(oggReader(*r, size, dataPos));
  ap.serial = serial;
  ap.haveSer = true;
  ap.lastSeq = head.lastHdrSeq;
  ap.haveSeq = true;
  int64_t sum = 0;
  bool clean = true;
  for (int i = 0; i < kMaxLookahead; ++i) {
    Result<oggPacket> p = ap.next();
    if (!p) return p.error().SameAs(io::Eof()) ? errNoOpusPacket() : p.error();
    const int n = opusPacketSamples(p->data);
    if (p->lost || n == 0) clean = false;
    sum += n;
    if (p->granule != -1) {
      startOff = clean ? std::max<int64_t>(0, Sub(p->granule, sum)) : 0;
      return Ok();
    }
  }
  return errNoOpusPacket();
}

Result<int64_t> opusDecoder::findLength() {
  int64_t best = -1;
  for (int64_t window = kTailWindow;; window *= 4) {
    const int64_t from = std::max(dataPos, size - std::min(window, size));
    oggReader rd(*r, size, from);
    for (;;) {
      Result<oggPage> p = rd.next();
      if (!p) {
        if (!p.error().SameAs(io::Eof())) return p.error();
        break;
      }
      if (p->serial == serial && p->granule >= 0) best = std::max(best, p->granule);
    }
    if (best >= 0 || from <= dataPos) break;
  }
  if (best < 0) return int64_t(0);
  return std::max<int64_t>(0, Sub(Sub(best, startOff), head.preSkip));
}

void opusDecoder::restart(int64_t offset, bool fromBeginning) {
  // A new reading: a read failure of the previous one is not carried over.
  op->or_.ioErr = Error();
  op->reset(offset);
  pcm.clear();
  pcmPos = 0;
  group.clear();
  gi = 0;
  plcLeft = 0;
  drop = 0;
  eof = false;
  ms->reset();
  seekBase = -1;
  if (fromBeginning) {
    op->lastSeq = head.lastHdrSeq;
    op->haveSeq = true;
    pos = startOff;
    known = true;
    discard = head.preSkip;
  } else {
    known = false;
  }
}

size_t opusDecoder::pcmFrames() const { return pcm.size() / size_t(head.channels); }

Status opusDecoder::decodeMore() {
  pcm.clear();
  pcmPos = 0;
  const size_t ch = size_t(head.channels);
  if (plcLeft > 0) {
    const int n = int(std::min<int64_t>(plcLeft, kConcealPiece));
    pcm.assign(size_t(n) * ch, 0.0f);
    ms->conceal(pcm, n);
    plcLeft -= n;
    return Ok();
  }
  if (gi < group.size()) {
    const groupPacket& p = group[gi++];
    if (p.samples == 0) return Ok();
    pcm.assign(size_t(p.samples) * ch, 0.0f);
    if (!ms->decode(p.data, pcm, p.samples)) {
      // A packet that does not decode is replaced by concealment.
      std::fill(pcm.begin(), pcm.end(), 0.0f);
      ms->conceal(pcm, p.samples);
    }
    return Ok();
  }

  for (groupPacket& gp : group) op->recycle(std::move(gp.data));
  group.clear();
  gi = 0;
  int64_t g = -1;
  bool haveG = false, endsStream = false, firstLost = false;
  int64_t sum = 0;
  while (group.size() < size_t(kMaxGroup)) {
    Result<oggPacket> p = op->next();
    if (!p) {
      if (!p.error().SameAs(io::Eof())) return p.error();
      break;
    }
    if (group.empty()) firstLost = p->lost;
    const int n = opusPacketSamples(p->data);
    sum += n;
    group.push_back({std::move(p->data), n});
    if (p->granule != -1) {
      g = p->granule;
      haveG = true;
      endsStream = p->eos;
      break;
    }
  }
  if (group.empty()) {
    eof = true;
    return Ok();
  }
  if (!known) {
    if (!haveG) {
      group.clear();
      return Ok();
    }
    pos = seekBase < 0 || firstLost ? Sub(g, sum) : seekBase;
    seekBase = -1;
    known = true;
  } else if (haveG) {
    const int64_t d = Sub(g, pos);
    if (sum < d && Sub(d, sum) < kMaxHole) {
      plcLeft = d - sum;
    } else if (sum > d && !endsStream) {
      drop = std::min(sum, Sub(sum, d));
    }
  }
  return Ok();
}

namespace {

// A decoded sample as a 24-bit value: scaled by the output gain, rounded half
// to even (the default rounding mode), limited to the 24-bit range; NaN
// gives 0.
int32_t To24(float v, float gain) {
  v = v * gain * 8388608.0f;
  if (std::isnan(v)) return 0;
  if (v >= 8388607.0f) return 8388607;
  if (v <= -8388608.0f) return -8388608;
  return int32_t(std::nearbyint(v));
}

// n samples in their order through To24, four at a time where the machine
// allows: the same products in the same order, NaN masked to zero before
// the limits.
void To24Run(const float* src, size_t n, float gain, int32_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 g = _mm_set1_ps(gain), scale = _mm_set1_ps(8388608.0f);
  const __m128 lo = _mm_set1_ps(-8388608.0f), hi = _mm_set1_ps(8388607.0f);
  for (; i + 4 <= n; i += 4) {
    __m128 x = _mm_mul_ps(_mm_mul_ps(_mm_loadu_ps(src + i), g), scale);
    x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
    x = _mm_min_ps(_mm_max_ps(x, lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvtps_epi32(x));
  }
#endif
  for (; i < n; ++i) out[i] = To24(src[i], gain);
}

}  // namespace

void opusDecoder::deliver(std::span<int32_t> out, size_t frames) {
  const size_t ch = size_t(head.channels);
  const float* src = pcm.data() + pcmPos * ch;
  bool inOrder = true;
  for (size_t j = 0; j < ch; ++j) inOrder = inOrder && order[j] == int(j);
  if (inOrder) {
    To24Run(src, frames * ch, gain, out.data());
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    for (size_t j = 0; j < ch; ++j) out[f * ch + j] = To24(src[f * ch + size_t(order[j])], gain);
  }
}

ReadResult opusDecoder::Read(std::span<int32_t> values) {
  if (err) return {0, err};
  const size_t ch = size_t(head.channels);
  size_t room = values.size() / ch;
  size_t done = 0;
  Error failure;
  auto fault = CatchFault([&] {
    const int64_t end = Add(Add(startOff, head.preSkip), length);
    while (room > 0) {
      const size_t avail = pcmFrames() - pcmPos;
      if (avail > 0) {
        if (drop > 0) {
          const size_t k = size_t(std::min<int64_t>(drop, int64_t(avail)));
          pcmPos += k;
          drop -= int64_t(k);
          continue;
        }
        if (discard > 0) {
          const size_t k = size_t(std::min<int64_t>(discard, int64_t(avail)));
          pcmPos += k;
          pos = Add(pos, int64_t(k));
          discard -= int64_t(k);
          continue;
        }
        if (pos >= end) {
          eof = true;
          pcm.clear();
          pcmPos = 0;
          break;
        }
        const size_t n = size_t(
            std::min<int64_t>(std::min<int64_t>(int64_t(room), int64_t(avail)), Sub(end, pos)));
        deliver(values.subspan(done * ch, n * ch), n);
        pcmPos += n;
        pos = Add(pos, int64_t(n));
        room -= n;
        done += n;
        continue;
      }
      if (eof) break;
      if (Status s = decodeMore(); !s) {
        failure = s.error();
        break;
      }
    }
  });
  if (fault) failure = Unreadable(*fault);
  if (failure) {
    err = failure;
    if (done > 0) return {done * ch, Error()};
    return {0, err};
  }
  if (done > 0) return {done * ch, Error()};
  if (eof) return {0, io::Eof()};
  return {0, Error()};
}

Status opusDecoder::SeekSample(int64_t frame) {
  if (closed_) return errOpusClosed();
  err = Error();
  frame = std::max<int64_t>(frame, 0);
  const int64_t target = Add(Add(frame, head.preSkip), startOff);
  auto fault = CatchFault([&] {
    if (frame >= length) {
      restart(dataPos, true);
      eof = true;
      pos = target;
      return;
    }
    const found f = bisect(Sub(target, kPreRoll));
    if (f.offset < 0) {
      restart(dataPos, true);
      discard = Sub(target, startOff);
      return;
    }
    restart(f.offset, false);
    seekBase = f.granule;
    seekTarget(target);
  });
  if (fault) {
    err = Unreadable(*fault);
    return err;
  }
  return Ok();
}

void opusDecoder::seekTarget(int64_t target) {
  for (int i = 0; i < kMaxLookahead && !known && !eof; ++i) {
    if (Status s = decodeMore(); !s) {
      err = s.error();
      return;
    }
  }
  if (!known) {
    eof = true;
    return;
  }
  discard = std::max<int64_t>(0, Sub(target, pos));
}

opusDecoder::found opusDecoder::bisect(int64_t target) {
  found best;
  if (target <= Add(head.preSkip, startOff)) return best;
  int64_t lo = dataPos, hi = size;
  for (int probe = 0; probe < kBisectProbes && hi - lo > kOggMaxPageBytes; ++probe) {
    const int64_t mid = lo + (hi - lo) / 2;
    oggReader rd(*r, size, mid);
    std::optional<oggPage> hit;
    for (int k = 0; k < kProbePages; ++k) {
      Result<oggPage> p = rd.next();
      if (!p) break;
      if (p->serial == serial && p->granule >= 0) {
        hit = std::move(*p);
        break;
      }
    }
    if (hit && hit->offset < hi && hit->granule <= target) {
      best = {hit->offset + hit->size, hit->granule};
      lo = best.offset;
    } else {
      hi = mid;
    }
  }
  oggReader rd(*r, size, lo);
  for (int k = 0; k < kLinearPages; ++k) {
    Result<oggPage> p = rd.next();
    if (!p || p->offset > Add(hi, kOggMaxPageBytes)) break;
    if (p->serial != serial) continue;
    if (p->granule > target) break;
    if (p->granule >= 0) best = {p->offset + p->size, p->granule};
  }
  return best;
}

Status opusDecoder::Close() {
  if (closed_) return Ok();
  closed_ = true;
  pcm = {};
  pcmPos = 0;
  group = {};
  gi = 0;
  ms.reset();
  op.reset();
  err = errOpusClosed();
  r = nullptr;
  if (!closer) return Ok();
  Status s = closer->Close();
  closer.reset();
  return s;
}

bool opusSniff(std::span<const uint8_t> head) {
  static constexpr std::string_view kOgg = "OggS", kHead = "OpusHead";
  return head.size() > 35 && std::equal(kOgg.begin(), kOgg.end(), head.begin()) &&
         std::equal(kHead.begin(), kHead.end(), head.begin() + 28);
}

Result<std::unique_ptr<Decoder>> opusOpen(std::unique_ptr<io::ReadableFile>& file,
                                          opusMultistreamMaker make) {
  Result<int64_t> size = file->Size();
  if (!size) return size.error();
  Result<std::unique_ptr<opusDecoder>> d = newOpusDecoder(*file, *size, make);
  if (!d) return d.error();
  (*d)->closer = std::move(file);
  return std::unique_ptr<Decoder>(std::move(*d));
}

}  // namespace sumbra::decode
