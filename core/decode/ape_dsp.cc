#include "core/decode/ape_dsp.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sumbra::decode {
namespace {

// The first 21 counts are the format's figures; counts 21 to 64 are 65472 + i,
// the last 43 symbols each having a width of 1 out of 65536.
constexpr apeCounts MakeCounts(std::array<uint32_t, 21> head) {
  apeCounts c{};
  for (size_t i = 0; i < head.size(); ++i) c[i] = head[i];
  for (size_t i = 21; i < c.size(); ++i) c[i] = 65472 + uint32_t(i);
  return c;
}

// Signed value of an unsigned residual: odd values are positive.
inline int32_t Unfold(uint32_t v) {
  return (v & 1) ? static_cast<int32_t>((v >> 1) + 1) : static_cast<int32_t>(0u - (v >> 1));
}

inline uint32_t UpdateKsum(uint32_t ksum, uint32_t v) {
  return ksum + ((v + 1) >> 1) - ((ksum + 16) >> 5);
}

// -1 for a positive number, 1 for a negative one, 0 for zero: the direction
// in which the predictor's weights move.
inline int32_t AdaptSign(int32_t x) { return int32_t(x < 0) - int32_t(x > 0); }

inline int32_t Wrap(uint32_t v) { return static_cast<int32_t>(v); }

inline int16_t Saturate16(int32_t v) { return int16_t(std::clamp(v, -32768, 32767)); }

// One pass over the taps, eight at a time into four partial sums (the
// wrapping sums give the same result in any order): with SSE2, one 16-bit
// multiply-add makes the four sums of eight taps, and one 16-bit add or
// subtract adapts their weights.
template <int kDir>
inline uint32_t DotAdapt(int16_t* __restrict m, const int16_t* __restrict in,
                         const int16_t* __restrict delta, int order) {
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (int j = 0; j < order; j += 8) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + j));
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(w, x));
    if constexpr (kDir != 0) {
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(delta + j));
      w = kDir > 0 ? _mm_add_epi16(w, d) : _mm_sub_epi16(w, d);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(m + j), w);
    }
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return uint32_t(_mm_cvtsi128_si32(acc));
#else
  uint32_t s[4] = {};
  for (int j = 0; j < order; j += 8) {
    for (int t = 0; t < 8; ++t) {
      s[t / 2] += uint32_t(int32_t(in[j + t]) * m[j + t]);
      if constexpr (kDir != 0)
        m[j + t] = int16_t(uint16_t(m[j + t]) + uint16_t(kDir * delta[j + t]));
    }
  }
  return s[0] + s[1] + s[2] + s[3];
#endif
}

}  // namespace

const apeCounts kApeCounts3980 =
    MakeCounts({0,     19578, 36160, 48417, 56323, 60899, 63265, 64435, 64971, 65232, 65351,
                65416, 65447, 65466, 65476, 65482, 65485, 65488, 65490, 65491, 65492});
const apeCounts kApeCounts3970 =
    MakeCounts({0,     14824, 28224, 39348, 47855, 53994, 58171, 60926, 62682, 63786, 64463,
                64878, 65126, 65276, 65365, 65419, 65450, 65469, 65480, 65487, 65491});

void apeRange::start(std::span<const uint8_t> data, size_t data_limit) {
  buf = data;
  limit = data_limit;
  pos = 0;
  low = rng = buffer = help = 0;
  over = bad = false;
  next();  // the first byte carries no data
  uint8_t b = next();
  buffer = b;
  low = b >> 1;
  rng = 128;
  over = pos > limit;
}

const apeCounts& apeRange::countsFor(int version) {
  return version >= 3990 ? kApeCounts3980 : kApeCounts3970;
}

int32_t apeRange::value3990(apeRice& rice) {
  uint32_t pivot = std::max<uint32_t>(rice.ksum / 32, 1);
  uint32_t o = symbol(kApeCounts3980);
  if (o == 63) {
    uint32_t hi = bits(16);
    o = (hi << 16) | bits(16);
  }
  uint32_t base;
  if (pivot < 65536) {
    base = culFreq(pivot);
    consume(base, 1);
  } else {
    // The smallest s with pivot >> s below 2^16.
    int s = std::bit_width(pivot) - 16;
    uint32_t a = culFreq((pivot >> s) + 1);
    consume(a, 1);
    uint32_t b = culFreq(1u << s);
    consume(b, 1);
    base = (a << s) + b;
  }
  uint32_t v = base + o * pivot;
  rice.ksum = UpdateKsum(rice.ksum, v);
  return Unfold(v);
}

int32_t apeRange::value3900(apeRice& rice, int version) {
  uint32_t o = symbol(countsFor(version));
  uint32_t t;
  if (o == 63) {
    t = bits(5);
    o = 0;
  } else {
    t = rice.k > 0 ? rice.k - 1 : 0;
  }
  uint32_t v = 0;
  if (t <= 16) {
    v = bits(t);
  } else if (t <= 31) {
    v = bits(16);
    v |= bits(t - 16) << 16;
  } else {
    bad = true;
  }
  if (t < 32) v += o << t;
  rice.ksum = UpdateKsum(rice.ksum, v);
  if (rice.k >= 1 && rice.k <= 27 && rice.ksum < (1u << (rice.k + 4))) {
    --rice.k;
  } else if (rice.k < 24 && rice.ksum >= (1u << (rice.k + 5))) {
    ++rice.k;
  }
  return Unfold(v);
}

apeNN::apeNN(int filter_order, int filter_shift, bool version3980)
    : order(filter_order),
      shift(filter_shift),
      round(int32_t(1) << (filter_shift - 1)),
      v3980(version3980),
      m(size_t(filter_order)),
      in(size_t(filter_order) + kApeHistory),
      delta(size_t(filter_order) + kApeHistory) {
  reset();
}

void apeNN::reset() {
  std::fill(m.begin(), m.end(), int16_t(0));
  std::fill(in.begin(), in.end(), int16_t(0));
  std::fill(delta.begin(), delta.end(), int16_t(0));
  idx = order;
  avg = 0;
}

int32_t nnDotAdapt(int16_t* m, const int16_t* in, const int16_t* delta, int order, int32_t x) {
  uint32_t d;
  if (x < 0) {
    d = DotAdapt<1>(m, in, delta, order);
  } else if (x > 0) {
    d = DotAdapt<-1>(m, in, delta, order);
  } else {
    d = DotAdapt<0>(m, in, delta, order);
  }
  return Wrap(d);
}

void apeNN::decode(std::span<int32_t> values) {
  const int end = order + kApeHistory;
  int16_t* pin = in.data();
  int16_t* pdelta = delta.data();
  for (int32_t& x : values) {
    if (idx == end) {
      std::memmove(pin, pin + kApeHistory, sizeof(int16_t) * size_t(order));
      std::memmove(pdelta, pdelta + kApeHistory, sizeof(int16_t) * size_t(order));
      idx = order;
    }
    int32_t d = nnDotAdapt(m.data(), pin + idx - order, pdelta + idx - order, order, x);
    int32_t y = Wrap(uint32_t(x) + uint32_t((Wrap(uint32_t(d) + uint32_t(round))) >> shift));
    x = y;
    pin[idx] = Saturate16(y);
    if (v3980) {
      // |y| as the format computes it: the magnitude of the most negative
      // value wraps to itself.
      uint32_t a = y < 0 ? 0u - uint32_t(y) : uint32_t(y);
      int64_t a64 = int64_t(a);
      int16_t step;
      if (a64 > 3 * int64_t(avg)) {
        step = 32;
      } else if (a64 > (4 * int64_t(avg)) / 3) {
        step = 16;
      } else if (a > 0) {
        step = 8;
      } else {
        step = 0;
      }
      pdelta[idx] = y < 0 ? step : int16_t(-step);
      avg = Wrap(uint32_t(avg) + uint32_t(Wrap(a - uint32_t(avg)) / 16));
      pdelta[idx - 1] = int16_t(pdelta[idx - 1] >> 1);
      pdelta[idx - 2] = int16_t(pdelta[idx - 2] >> 1);
      pdelta[idx - 8] = int16_t(pdelta[idx - 8] >> 1);
    } else {
      pdelta[idx] = y == 0 ? 0 : (y > 0 ? -4 : 4);
      pdelta[idx - 4] = int16_t(pdelta[idx - 4] >> 1);
      pdelta[idx - 8] = int16_t(pdelta[idx - 8] >> 1);
    }
    ++idx;
  }
}

std::vector<apeNN> apeFilters(int level, int version) {
  struct Spec {
    int order, shift;
  };
  std::vector<Spec> specs;
  switch (level) {
    case 2000:
      specs = {{16, 11}};
      break;
    case 3000:
      specs = {{64, 11}};
      break;
    case 4000:
      specs = {{32, 10}, {256, 13}};
      break;
    case 5000:
      specs = {{16, 11}, {256, 13}, {1280, 15}};
      break;
    default:
      break;
  }
  std::vector<apeNN> out;
  out.reserve(specs.size());
  for (const Spec& s : specs) out.emplace_back(s.order, s.shift, version >= 3980);
  return out;
}

void apePredictor::reset() {
  *this = apePredictor();
  ma = {360, 317, -109, 98};
}

int32_t apePredictor::decode(int32_t a, int32_t b) {
  int32_t bf = Wrap(uint32_t(b) - uint32_t(Wrap(uint32_t(inB) * 31u) >> 5));
  inB = b;

  const int32_t tA0 = lastA;
  const int32_t tA1 = Wrap(uint32_t(lastA) - uint32_t(prevA));
  const int32_t tB0 = bf;
  const int32_t tB1 = Wrap(uint32_t(bf) - uint32_t(lastB));

  uint32_t pA = uint32_t(tA0) * uint32_t(ma[0]) + uint32_t(tA1) * uint32_t(ma[1]) +
                uint32_t(dA1) * uint32_t(ma[2]) + uint32_t(dA2) * uint32_t(ma[3]);
  uint32_t pB = uint32_t(tB0) * uint32_t(mb[0]) + uint32_t(tB1) * uint32_t(mb[1]) +
                uint32_t(dB1) * uint32_t(mb[2]) + uint32_t(dB2) * uint32_t(mb[3]) +
                uint32_t(dB3) * uint32_t(mb[4]);
  int32_t v = Wrap(uint32_t(a) + uint32_t(Wrap(pA + uint32_t(Wrap(pB) >> 1)) >> 10));

  const int32_t gA0 = AdaptSign(tA0), gA1 = AdaptSign(tA1);
  const int32_t gB0 = AdaptSign(tB0), gB1 = AdaptSign(tB1);
  if (a != 0) {
    // Weights move against the sign of their term when a is positive.
    const int32_t dir = a > 0 ? -1 : 1;
    ma[0] += dir * gA0;
    ma[1] += dir * gA1;
    ma[2] += dir * sA1;
    ma[3] += dir * sA2;
    mb[0] += dir * gB0;
    mb[1] += dir * gB1;
    mb[2] += dir * sB1;
    mb[3] += dir * sB2;
    mb[4] += dir * sB3;
  }

  prevA = lastA;
  dA2 = dA1;
  dA1 = tA1;
  sA2 = sA1;
  sA1 = gA1;
  lastB = bf;
  dB3 = dB2;
  dB2 = dB1;
  dB1 = tB1;
  sB3 = sB2;
  sB2 = sB1;
  sB1 = gB1;
  lastA = v;

  outA = Wrap(uint32_t(v) + uint32_t(Wrap(uint32_t(outA) * 31u) >> 5));
  return outA;
}

size_t apeReconstruct(apeLayout layout, int bits, std::span<const int32_t> ey,
                      std::span<const int32_t> ex, size_t from, size_t to, apePredictor& predY,
                      apePredictor& predX, std::span<int32_t> out) {
  // Values are kept at the file's width as every encoder's reader wraps them
  // (a common encoder reads mono 16-bit samples as unsigned, and its frames
  // check only against the wrapped values); a value that no reading of
  // `bits`-bit samples gives ends the reconstruction.
  const int64_t span = int64_t(1) << bits;
  const uint32_t mask = uint32_t(span - 1);
  const uint32_t sign = uint32_t(span >> 1);
  auto fits = [span](int32_t v) { return v >= -span && v < span; };
  auto wrap = [mask, sign](int32_t v) { return Wrap(((uint32_t(v) & mask) ^ sign) - sign); };
  switch (layout) {
    case apeLayout::kMono:
      for (size_t i = from; i < to; ++i) {
        int32_t v = predY.decode(ey[i], 0);
        if (!fits(v)) return i;
        out[i] = wrap(v);
      }
      return to;
    case apeLayout::kPseudoStereo:
      for (size_t i = from; i < to; ++i) {
        int32_t v = predY.decode(ey[i], 0);
        if (!fits(v)) return i;
        out[2 * i] = out[2 * i + 1] = wrap(v);
      }
      return to;
    case apeLayout::kStereo:
      for (size_t i = from; i < to; ++i) {
        // The cross input of Y is the X value of the sample frame before,
        // which the X predictor keeps as its last output (0 after a reset).
        int32_t y = predY.decode(ey[i], predX.outA);
        int32_t x = predX.decode(ex[i], y);
        int32_t first = Wrap(uint32_t(x) - uint32_t(y / 2));
        int32_t second = Wrap(uint32_t(first) + uint32_t(y));
        if (!fits(first) || !fits(second)) return i;
        out[2 * i] = wrap(first);
        out[2 * i + 1] = wrap(second);
      }
      return to;
  }
  return from;
}

}  // namespace sumbra::decode
