#include "core/decode/mpc.h"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/decode/fault.h"
#include "core/decode/registry.h"

namespace sumbra::decode {

namespace {

constexpr int kRates[4] = {44100, 48000, 37800, 32000};
constexpr int kFrame = 1152;
// Samples that the synthesis produces before the first one delivered.
constexpr int64_t kDelay = 481;
// SV7 seeks decode this many frames before the target to settle the state.
constexpr int64_t kPreroll = 32;
// The scale-factor indices set before those frames (not 1: the low eight
// bits select the factor, the rest keep a differential index far off).
constexpr int32_t kPrerollScf = 0x01010101;
constexpr int kMaxPacketsBeforeAudio = 10001;

// A synthesised sample as a 16-bit value: times 32768, rounded half away
// from zero, clipped. Without branches, so that loops of it run on vectors.
inline int32_t ToPCM(double p) {
  double x = p * 32768.0;
  x = x > -32768.0 ? x : -32768.0;
  x = x < 32767.0 ? x : 32767.0;
  const double t = std::trunc(x);
  const double f = x - t;  // exact
  return int32_t(t + (f >= 0.5 ? 1.0 : 0.0) - (f <= -0.5 ? 1.0 : 0.0));
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void Mono(const double* __restrict p,
                                                                       int32_t* __restrict out,
                                                                       int64_t n) {
  for (int64_t i = 0; i < n; i++) out[i] = ToPCM(p[i]);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void Stereo(const double* __restrict l,
                                                                         const double* __restrict r,
                                                                         int32_t* __restrict out,
                                                                         int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    out[2 * i] = ToPCM(l[i]);
    out[2 * i + 1] = ToPCM(r[i]);
  }
}

// The same on processors with AVX-512, eight samples of a channel at a time:
// max and min take the second operand when the first is not greater or
// smaller (a NaN included), as the comparisons of ToPCM do, and the value
// truncated to an integer is t. (The zero-masked forms of the intrinsics
// give the same results without the compiler's false alarms about their
// undefined pass-through operands.)
typedef double D8 __attribute__((vector_size(64)));
typedef int32_t I16 __attribute__((vector_size(64)));

__attribute__((target("avx512f"))) inline __m512i ToPCM16(__m512d a, __m512d b) {
  constexpr __mmask8 all = 0xFF;
  const __m512d lo = __m512d(D8{} - 32768.0), hi = __m512d(D8{} + 32767.0),
                half = __m512d(D8{} + 0.5), minusHalf = __m512d(D8{} - 0.5);
  __mmask16 up = 0, down = 0;
  __m512i v = __m512i(I16{});
  const __m512d in[2] = {a, b};
  for (int i = 0; i < 2; i++) {
    const __m512d p = __m512d(D8(in[i]) * 32768.0);
    const __m512d x = _mm512_maskz_min_pd(all, _mm512_maskz_max_pd(all, p, lo), hi);
    const __m512d t = _mm512_maskz_roundscale_pd(all, x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m512d f = __m512d(D8(x) - D8(t));
    const __m256i n = _mm512_maskz_cvttpd_epi32(all, x);
    v = i == 0 ? _mm512_maskz_inserti64x4(0xFF, v, n, 0) : _mm512_maskz_inserti64x4(0xFF, v, n, 1);
    up |= __mmask16(_mm512_cmp_pd_mask(f, half, _CMP_GE_OQ) << (8 * i));
    down |= __mmask16(_mm512_cmp_pd_mask(f, minusHalf, _CMP_LE_OQ) << (8 * i));
  }
  const __m512i one = __m512i(I16{} + 1);
  v = _mm512_mask_add_epi32(v, up, v, one);
  return _mm512_mask_sub_epi32(v, down, v, one);
}

__attribute__((target("avx512f"))) void Mono512(const double* __restrict p, int32_t* __restrict out,
                                                int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_si512(out + i, ToPCM16(_mm512_loadu_pd(p + i), _mm512_loadu_pd(p + i + 8)));
  }
  for (; i < n; i++) out[i] = ToPCM(p[i]);
}

__attribute__((target("avx512f"))) void Stereo512(const double* __restrict l,
                                                  const double* __restrict r,
                                                  int32_t* __restrict out, int64_t n) {
  // Left and right samples 0 … 7 converted together, then interleaved.
  const __m512i order = __m512i(I16{0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15});
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i v = ToPCM16(_mm512_loadu_pd(l + i), _mm512_loadu_pd(r + i));
    _mm512_storeu_si512(out + 2 * i, _mm512_maskz_permutexvar_epi32(0xFFFF, order, v));
  }
  for (; i < n; i++) {
    out[2 * i] = ToPCM(l[i]);
    out[2 * i + 1] = ToPCM(r[i]);
  }
}

bool Wide() {
  static const bool wide = __builtin_cpu_supports("avx512f");
  return wide;
}

Result<std::unique_ptr<Decoder>> OpenEntry(std::unique_ptr<io::ReadableFile>& file) {
  return mpcOpen(file);
}

}  // namespace

const Error& errMusepackHeader() {
  static const Error e = Error::Plain("decode: musepack : en-tête invalide");
  return e;
}

const Error& errMusepackInternal() {
  static const Error e = Error::Plain("decode: musepack : erreur interne");
  return e;
}

int64_t mpcID3Size(std::span<const uint8_t> h) {
  if (h.size() < 10 || std::memcmp(h.data(), "ID3", 3) != 0) return 0;
  for (size_t i = 6; i < 10; i++) {
    if (h[i] & 0x80) return -1;
  }
  int64_t s = (int64_t(h[6]) << 21) | (int64_t(h[7]) << 14) | (int64_t(h[8]) << 7) | h[9];
  s += 10;
  if (h[5] & 0x10) s += 10;
  return s;
}

int32_t mpcToPCM(double p) { return ToPCM(p); }

void mpcToPCMMono(const double* p, int32_t* out, int64_t n) {
  (Wide() ? Mono512 : Mono)(p, out, n);
}

void mpcToPCMStereo(const double* l, const double* r, int32_t* out, int64_t n) {
  (Wide() ? Stereo512 : Stereo)(l, r, out, n);
}

bool mpcSniff(std::span<const uint8_t> head) {
  int64_t s = mpcID3Size(head.first(std::min<size_t>(head.size(), 16)));
  if (s < 0 || int64_t(head.size()) < s + 4) return false;
  const uint8_t* p = head.data() + s;
  if (std::memcmp(p, "MPCK", 4) == 0) return true;
  return std::memcmp(p, "MP+", 3) == 0 && (p[3] & 0x0F) == 7;
}

void RegisterMusepack(std::vector<opener>& table) {
  table.push_back({"musepack", mpcSniff, OpenEntry, {"mpc", "mp+", "mpp"}});
}

std::span<const uint8_t> mpcSrc::get(int64_t offset, int64_t n) {
  if (offset < 0 || n <= 0 || offset >= size) return {};
  n = std::min(n, size - offset);
  if (offset >= off && offset + n <= off + int64_t(buf.size())) {
    return std::span<const uint8_t>(buf).subspan(size_t(offset - off), size_t(n));
  }
  // A read error is not reported: the window holds what was read, and the
  // parsers see the rest as missing data.
  int64_t len = std::min(std::max(n, kWindow), size - offset);
  buf.resize(size_t(len));
  io::ReadResult r = f->ReadAt(buf, offset);
  buf.resize(std::min(r.n, buf.size()));
  off = offset;
  return std::span<const uint8_t>(buf).first(std::min(buf.size(), size_t(n)));
}

mpcDecoder::mpcDecoder(io::ReadableFile* f, int64_t size) {
  src.f = f;
  src.size = size;
  parse.clear();
  scratchParse.clear();
  std::memset(&frame, 0, sizeof(frame));
  std::memset(y, 0, sizeof(y));
  syn[0].reset();
  syn[1].reset();
}

Result<std::unique_ptr<Decoder>> mpcOpen(std::unique_ptr<io::ReadableFile>& file) {
  auto size = file->Size();
  if (!size) return size.error();
  auto d = std::make_unique<mpcDecoder>(file.get(), *size);
  std::vector<uint8_t> head;
  {
    auto h = d->src.get(0, 16);
    head.assign(h.begin(), h.end());
  }
  int64_t s = mpcID3Size(head);
  if (s < 0) return errUnsupported();
  auto m = d->src.get(s, 4);
  if (m.size() < 4) return errUnsupported();
  Status st;
  if (std::memcmp(m.data(), "MP+", 3) == 0 && (m[3] & 0x0F) == 7) {
    st = d->openSV7(s);
  } else if (std::memcmp(m.data(), "MPCK", 4) == 0) {
    st = d->openSV8(s);
  } else {
    return errUnsupported();
  }
  if (!st) return st.error();
  d->restart(0);
  d->file = std::move(file);
  return std::unique_ptr<Decoder>(std::move(d));
}

Status mpcDecoder::openSV7(int64_t s) {
  if (src.size < s + 28) return errMusepackHeader();
  sv = 7;
  base7 = s + 4;
  sv7bytes(0, 24, tmp);
  mpcBits r(tmp);
  uint32_t count = r.read(16) << 16;
  count |= r.read(16);
  r.read(1);  // intensity stereo, never used
  msOn = r.read(1) != 0;
  maxBand = int(r.read(6));
  r.read(4);  // profile
  r.read(2);  // link
  rate = kRates[r.read(2)];
  for (int i = 0; i < 5; i++) r.read(16);  // gains and peaks
  bool gapless = r.read(1) != 0;
  int64_t last = r.read(11);
  ch = 2;
  if (maxBand < 1 || maxBand > 31) return errMusepackHeader();
  if (last == 0) last = kFrame;
  if (last > kFrame) return errMusepackHeader();
  end7 = 8 * (src.size - base7);
  cur7 = 168;
  frames = std::min<int64_t>(count, (end7 - 168) / 20);
  length = gapless ? frames * kFrame + last - kFrame : frames * kFrame - kDelay;
  if (length < 0) length = 0;
  if (frames > 0) avgBits7 = double(end7 - 168) / double(frames);
  return Ok();
}

Status mpcDecoder::openSV8(int64_t s) {
  sv = 8;
  int64_t o = s + 4;
  bool haveSH = false;
  int others = 0;
  for (;;) {
    auto h = pktHeader(o);
    if (!h) return errMusepackHeader();
    if (h->is("AP")) {
      if (!haveSH) return errMusepackHeader();
      firstAP = scan8 = o;
      return Ok();
    }
    if (++others > kMaxPacketsBeforeAudio) return errMusepackHeader();
    if (h->size > src.size - o) return errMusepackHeader();
    if (h->is("SE")) return errMusepackHeader();
    if (h->is("SH")) {
      int64_t n = h->size - h->hlen;
      if (n < 8 || n > 64) return errMusepackHeader();
      auto p = src.get(o + h->hlen, n);
      std::vector<uint8_t> payload(p.begin(), p.end());
      if (Status st = readSH(payload); !st) return st;
      haveSH = true;
    }
    o += h->size;
  }
}

Status mpcDecoder::readSH(std::span<const uint8_t> payload) {
  mpcBits r(payload);
  uint32_t crc = r.read(32);
  uint32_t want =
      payload.size() >= 4 ? uint32_t(crc32(0, payload.data() + 4, uInt(payload.size() - 4))) : 0;
  if (payload.size() < 4 || crc != want) {
    return Error::Wrapping(errMusepackHeader().Text() + " (CRC de l'en-tête SV8)",
                           errMusepackHeader());
  }
  if (r.read(8) != 8) return errUnsupported();
  auto number = [&](bool& ok) {
    uint64_t v = 0;
    for (int i = 0; i < 9; i++) {
      uint32_t b = r.read(8);
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return v;
  };
  bool ok = true;
  uint64_t count = number(ok);
  uint64_t silence = number(ok);
  uint32_t rateIdx = r.read(3);
  int band = int(r.read(5)) + 1;
  int channels = int(r.read(4)) + 1;
  bool ms = r.read(1) != 0;
  int pwr = 2 * int(r.read(3));
  if (!ok || r.bad || r.overrun() || rateIdx >= 4 || band >= 32 || channels > 2) {
    return channels > 2 ? errUnsupported() : errMusepackHeader();
  }
  // Both numbers hold at most 63 bits; the checks come before any sum.
  if (count < silence || uint64_t(src.size) * 8 < count / kFrame) return errMusepackHeader();
  rate = kRates[rateIdx];
  maxBand = band;
  ch = channels;
  msOn = ms;
  blockPwr = pwr;
  length = int64_t(count - silence);
  begSil = int64_t(silence);
  frames = int64_t((count + 1632) / kFrame);
  return Ok();
}

void mpcDecoder::restart(int64_t a) {
  if (whole) {
    // The generator as the frames played so far of the block left it.
    rnd = At(wholeRnd, wholeAt);
    whole = false;
  }
  parse.clear();
  syn[0].reset();
  syn[1].reset();
  outPos = outLen = 0;
  flush = 0;
  ended = false;
  pktLeft = 0;
  left = length - a;
  if (sv == 8) {
    const int64_t S = int64_t(kFrame) << blockPwr;
    fi = ((a + begSil) / S) << blockPwr;
    skip = (a + begSil) % S + kDelay;
  } else if (a / kFrame <= kPreroll) {
    fi = 0;
    skip = a + kDelay;
  } else {
    fi = a / kFrame - kPreroll;
    skip = a % kFrame + kPreroll * kFrame + kDelay;
    for (auto& chan : parse.scf) {
      for (auto& band : chan) std::fill(std::begin(band), std::end(band), kPrerollScf);
    }
  }
}

bool mpcDecoder::produce() {
  if (faultForTest) {
    faultForTest = false;
    RaiseFault("faute provoquée pour un test");
  }
  bool got = false;
  if (!ended) got = sv == 7 ? next7() : next8();
  if (!got) {
    if (!ended || flush >= 2) return false;
    flush++;
    std::memset(y, 0, sizeof(y));
  }
  for (int c = 0; c < ch; c++) syn[c].run(y[c], maxBand + 1, pcm[c]);
  outPos = 0;
  outLen = kFrame;
  return true;
}

ReadResult mpcDecoder::Read(std::span<int32_t> dst) {
  if (closed) return {0, io::Closed()};
  if (err) return {0, err};
  const size_t want = dst.size() / size_t(ch);
  if (want == 0) return {0, Error()};
  size_t n = 0;
  auto fault = CatchFault([&] {
    while (n < want && left > 0) {
      if (outPos < outLen) {
        const int64_t avail = outLen - outPos;
        if (skip > 0) {
          int64_t d = std::min(skip, avail);
          outPos += int(d);
          skip -= d;
          continue;
        }
        const int64_t cnt = std::min({left, avail, int64_t(want - n)});
        int32_t* out = dst.data() + n * size_t(ch);
        if (ch == 1) {
          mpcToPCMMono(pcm[0] + outPos, out, cnt);
        } else {
          mpcToPCMStereo(pcm[0] + outPos, pcm[1] + outPos, out, cnt);
        }
        outPos += int(cnt);
        left -= cnt;
        n += size_t(cnt);
      } else if (!produce()) {
        left = 0;
      }
    }
  });
  if (fault) {
    err = Error::Wrapping(errMusepackInternal().Text() + " : " + *fault, errMusepackInternal());
    return {0, err};
  }
  if (n > 0) return {n * size_t(ch), Error()};
  return {0, io::Eof()};
}

Status mpcDecoder::SeekSample(int64_t a) {
  if (closed) return io::Closed();
  if (err) return err;
  if (a < 0) return Error::Plain("decode: musepack : position négative " + std::to_string(a));
  auto fault = CatchFault([&] {
    if (faultForTest) {
      faultForTest = false;
      RaiseFault("faute provoquée pour un test");
    }
    if (a < length) {
      restart(a);
    } else {
      left = 0;
      outPos = outLen = 0;
    }
  });
  if (fault) {
    err = Error::Wrapping(errMusepackInternal().Text() + " : " + *fault, errMusepackInternal());
    return err;
  }
  return Ok();
}

Status mpcDecoder::Close() {
  if (closed) return Ok();
  closed = true;
  src.buf = {};
  src.f = nullptr;
  pkt = {};
  wholeParse = {};
  wholeFrame = {};
  wholeRnd = {};
  pos7 = {};
  ap = {};
  tmp = {};
  Status st = file ? file->Close() : Ok();
  file.reset();
  return st;
}

}  // namespace sumbra::decode
