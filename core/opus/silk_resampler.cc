// The SILK resampler from the internal rate to the output rate: the input is
// doubled by two chains of all-pass sections, then interpolated at the
// output positions by a 12-phase, 8-tap filter.
#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/opus/silk.h"
#include "core/opus/silk_fixed.h"

namespace sumbra::decode {
namespace {

#if defined(__SSE2__)
// The eight taps of each phase in the order of the input samples: the
// phase's four, then the mirror phase's four reversed.
struct firRows {
  alignas(16) std::array<std::array<int16_t, 8>, 12> taps;
  firRows() {
    for (int phase = 0; phase < 12; phase++) {
      for (int j = 0; j < 4; j++) {
        taps[size_t(phase)][size_t(j)] = silk_resampler_frac_FIR_12[phase][j];
        taps[size_t(phase)][size_t(7 - j)] = silk_resampler_frac_FIR_12[11 - phase][j];
      }
    }
  }
};
#endif

}  // namespace

void silkResampler::init(int fsIn, int fsOut) {
  *this = silkResampler{};
  inputDelay = fsIn == 8000 ? 0 : fsIn == 12000 ? 4 : 7;
  fsInKHz = fsIn / 1000;
  fsOutKHz = fsOut / 1000;
  batchSize = 10 * fsInKHz;
  invRatio = ((fsIn << 15) / fsOut) << 2;
  while (silkSMULWW(invRatio, fsOut) < 2 * fsIn) invRatio++;
}

void silkResampler::run(int16_t* out, const int16_t* in, int len) {
  int n = fsInKHz - inputDelay;
  std::memcpy(&delayBuf[size_t(inputDelay)], in, size_t(n) * sizeof(int16_t));
  iirFIR(out, delayBuf.data(), fsInKHz);
  iirFIR(out + fsOutKHz, in + n, len - fsInKHz);
  std::memcpy(delayBuf.data(), in + len - inputDelay, size_t(inputDelay) * sizeof(int16_t));
}

void silkResampler::up2HQ(int16_t* out, const int16_t* in, int len) {
  int32_t* s = sIIR.data();
  for (int k = 0; k < len; k++) {
    int32_t v = int32_t(in[k]) << 10;
    for (int branch = 0; branch < 2; branch++) {
      const int16_t* c = branch == 0 ? silk_resampler_up2_hq_0 : silk_resampler_up2_hq_1;
      int32_t* st = s + 3 * branch;
      int32_t y = silkSub(v, st[0]);
      int32_t x = silkSMULWB(y, c[0]);
      int32_t o1 = silkAdd(st[0], x);
      st[0] = silkAdd(v, x);
      y = silkSub(o1, st[1]);
      x = silkSMULWB(y, c[1]);
      int32_t o2 = silkAdd(st[1], x);
      st[1] = silkAdd(o1, x);
      y = silkSub(o2, st[2]);
      x = silkSMLAWB(y, y, c[2]);
      int32_t o3 = silkAdd(st[2], x);
      st[2] = silkAdd(o2, x);
      out[2 * k + branch] = int16_t(silkSat16(silkRnd(o3, 10)));
    }
  }
}

void silkResampler::iirFIR(int16_t* out, const int16_t* in, int len) {
#if defined(__SSE2__)
  static const firRows rows;
#endif
  int16_t buf[2 * 160 + 8];
  std::memcpy(buf, sFIR.data(), sizeof(int16_t) * 8);
  int count = 0;
  while (true) {
    count = std::min(len, batchSize);
    up2HQ(buf + 8, in, count);
    int32_t maxIndex = int32_t(count) << 17;
    for (int32_t pos = 0; pos < maxIndex; pos += invRatio) {
      int phase = silkSMULWB(pos & 0xffff, 12);
      const int16_t* b = &buf[pos >> 16];
      // The reference sums in 32 bits; wrap the same way (a sum modulo 2^32
      // does not depend on the order of its terms).
#if defined(__SSE2__)
      __m128i acc = _mm_madd_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)),
          _mm_load_si128(reinterpret_cast<const __m128i*>(rows.taps[size_t(phase)].data())));
      acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
      acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
      *out++ = int16_t(silkSat16(silkRnd(_mm_cvtsi128_si32(acc), 15)));
#else
      const int16_t* f = silk_resampler_frac_FIR_12[phase];
      const int16_t* g = silk_resampler_frac_FIR_12[11 - phase];
      int64_t acc = int64_t(b[0]) * f[0] + b[1] * f[1] + b[2] * f[2] + b[3] * f[3] + b[4] * g[3] +
                    b[5] * g[2] + b[6] * g[1] + b[7] * g[0];
      *out++ = int16_t(silkSat16(silkRnd(int32_t(acc), 15)));
#endif
    }
    in += count;
    len -= count;
    if (len <= 0) break;
    std::memcpy(buf, buf + 2 * count, sizeof(int16_t) * 8);
  }
  std::memcpy(sFIR.data(), buf + 2 * count, sizeof(int16_t) * 8);
}

}  // namespace sumbra::decode
