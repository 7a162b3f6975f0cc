#include "core/decode/mpc_frame.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/decode/fault.h"

namespace sumbra::decode {
namespace {

// A shift count taken from the stream, checked before use.
inline uint32_t Shl(uint32_t x, int n) {
  Check(n >= 0 && n < 32, "décalage hors limites");
  return x << n;
}

// A sum of stream values that must stay within 32 bits.
inline int32_t Add(int32_t a, int32_t b) {
  int32_t s;
  Check(!__builtin_add_overflow(a, b, &s), "débordement d'indice de facteur d'échelle");
  return s;
}

inline int SignExtend4(int x) { return ((x & 15) ^ 8) - 8; }

// Symbols that stand for several samples, split once: a symbol x of base b
// is (x mod b) - b/2, (x / b mod b) - b/2, … and the sum of their magnitudes.
struct Group {
  int8_t s[3];
  int8_t mag;
};
template <int Base, int Count, int N>
constexpr std::array<Group, N> Groups() {
  std::array<Group, N> t{};
  for (int x = 0; x < N; x++) {
    int v = x;
    for (int i = 0; i < Count; i++, v /= Base) {
      t[x].s[i] = int8_t(v % Base - Base / 2);
      t[x].mag = int8_t(t[x].mag + (t[x].s[i] < 0 ? -t[x].s[i] : t[x].s[i]));
    }
  }
  return t;
}
constexpr auto kThree3 = Groups<3, 3, 27>();   // SV7 resolution 1
constexpr auto kTwo5 = Groups<5, 2, 25>();     // SV7 resolution 2
constexpr auto kThree5 = Groups<5, 3, 125>();  // SV8 resolution 2

}  // namespace

namespace {

// The reader of the frame parsers: the bits of an mpcBits from its position
// on, the next 25 to 64 of them kept in a register, so that a code costs a
// table look-up and a shift rather than a load of its bytes. The same bits
// and the same verdicts as the mpcBits's own reading; the position goes back
// to the mpcBits when the reader goes (a fault included).
class CachedBits {
 public:
  explicit CachedBits(mpcBits& r) : bad(r.bad), r_(r), pos_(r.pos) { fill(); }
  ~CachedBits() { r_.pos = pos_; }
  CachedBits(const CachedBits&) = delete;
  CachedBits& operator=(const CachedBits&) = delete;

  uint32_t read(int n) {
    if (n <= 0) return 0;
    if (n > 32) [[unlikely]] {
      bad = true;
      return 0;
    }
    if (left_ < n) fill();
    const uint32_t v = uint32_t(w_ >> (64 - n));
    consume(n);
    return v;
  }

  int huff(const mpcHuff& t) {
    if (left_ < 32) fill();
    if (const uint16_t d = t.direct[w_ >> 56]) {
      consume(d >> 8);
      return int8_t(d & 0xFF);
    }
    const uint32_t top = uint32_t(w_ >> 48);
    const mpcHuffEntry* e = t.e.data();
    size_t j = t.start[w_ >> 56];
    while (j < t.last && top < e[j].code) j++;
    const mpcHuffEntry& en = e[j];
    consume(en.len);
    if (!t.hasSym) return en.val;
    const size_t i = uint8_t(en.val - int(top >> (16 - en.len)));
    if (i >= t.sym.size()) [[unlikely]] {
      bad = true;
      return 0;
    }
    return t.sym[i];
  }

  inline uint32_t logDec(int max);
  inline uint32_t enumDec(int k, int n);

  bool& bad;

 private:
  // At least 57 bits from the position on.
  void fill() {
    w_ = r_.load64(pos_ >> 3) << (pos_ & 7);
    left_ = 64 - int(pos_ & 7);
  }
  void consume(int n) {
    w_ <<= n;
    left_ -= n;
    pos_ += n;
  }

  mpcBits& r_;
  int64_t pos_;
  uint64_t w_ = 0;
  int left_ = 0;
};

template <class R>
uint32_t LogDec(R& r, int max) {
  if (max <= 0) return 0;
  int b = std::bit_width(unsigned(max)) - 1;
  uint32_t u = Shl(1, b + 1) - uint32_t(max);
  uint32_t x = r.read(b);
  if (x + 1 < u) return x;
  return 2 * x + r.read(1) + 1 - u;
}

template <class R>
uint32_t EnumDec(R& r, int k, int n) {
  if (k < 1 || k > n || n > 32) {
    r.bad = true;
    return 0;
  }
  const auto& C = mpcNum().binomial;
  uint64_t c = uint64_t(C[n][k]);
  uint64_t idx = 0;
  if (c != 1) {
    int b = std::bit_width(c - 1) - 1;
    uint64_t u = (uint64_t(1) << (b + 1)) - c;
    uint64_t x = r.read(b);
    idx = x < u ? x : 2 * x + r.read(1) - u;
  }
  // Whether a position is set follows the data: without branches, so that
  // none of them is mispredicted.
  uint32_t word = 0;
  for (int p = n - 1; p >= 0 && k > 0; p--) {
    const uint64_t cp = uint64_t(C[p][k]);
    const uint64_t set = idx >= cp ? 1 : 0;
    word |= uint32_t(set) << p;
    idx -= cp & (0 - set);
    k -= int(set);
  }
  return word;
}

uint32_t CachedBits::logDec(int max) { return LogDec(*this, max); }
uint32_t CachedBits::enumDec(int k, int n) { return EnumDec(*this, k, n); }

}  // namespace

uint32_t mpcBits::logDec(int max) { return LogDec(*this, max); }
uint32_t mpcBits::enumDec(int k, int n) { return EnumDec(*this, k, n); }

mpcHuff newMpcHuff(std::span<const mpcHuffEntry> entries, std::span<const int8_t> symbols,
                   bool hasSym) {
  mpcHuff h;
  h.e.assign(entries.begin(), entries.end());
  h.sym.assign(symbols.begin(), symbols.end());
  h.hasSym = hasSym;
  h.last = uint8_t(h.e.size() - 1);
  for (int i = 0; i < 256; i++) {
    size_t j = 0;
    while (j + 1 < h.e.size() && h.e[j].code > uint32_t(i * 256 + 255)) j++;
    h.start[size_t(i)] = uint8_t(j);
    // A code of 8 bits or fewer is decided by these 8 bits alone (the scan
    // stops at once: the entry's code has zeros below its length).
    const mpcHuffEntry& e = h.e[j];
    if (e.len > 8 || e.len == 0) continue;
    int value = e.val;
    if (hasSym) {
      const size_t idx = uint8_t(e.val - (i >> (8 - e.len)));
      if (idx >= h.sym.size()) continue;  // left to the scan, which flags it
      value = h.sym[idx];
    }
    if (value < -128 || value > 127) continue;
    h.direct[size_t(i)] = uint16_t((e.len << 8) | uint8_t(value));
  }
  return h;
}

void mpcParse::clear() { std::memset(this, 0, sizeof(*this)); }

void mpcRand::noise(int32_t* out) {
  for (int i = 0; i < 36; i++) {
    uint32_t o1 = r1, o2 = r2;
    r1 = (o1 >> 1) | (uint32_t(std::popcount(o1 & 0xF5u) & 1) << 31);
    r2 = (o2 << 1) | uint32_t(std::popcount((o2 >> 25) & 0x63u) & 1);
    uint32_t t = r1 ^ r2;
    out[i] = int32_t(t & 0xFF) + int32_t((t >> 8) & 0xFF) + int32_t((t >> 16) & 0xFF) +
             int32_t(t >> 24) - 510;
  }
}

namespace {

template <class R>
bool ParseSV7(R& r, mpcParse& st, mpcFrame& fr, mpcRand& rnd, int maxBand, bool msOn) {
  const mpcTables& T = mpcCodeTables();
  Check(maxBand >= 0 && maxBand < 32, "bande maximale hors limites");

  st.res[0][0] = int32_t(r.read(4));
  st.res[1][0] = int32_t(r.read(4));
  if (msOn && (st.res[0][0] != 0 || st.res[1][0] != 0)) st.ms[0] = r.read(1) != 0;
  int used = (st.res[0][0] != 0 || st.res[1][0] != 0) ? 1 : 0;
  for (int b = 1; b <= maxBand; b++) {
    for (int ch = 0; ch < 2; ch++) {
      int d = r.huff(T.hdr7);
      int32_t v = (d == 4) ? int32_t(r.read(4)) : st.res[ch][b - 1] + d;
      if (v < -1 || v > 17) return false;
      st.res[ch][b] = v;
    }
    if (st.res[0][b] != 0 || st.res[1][b] != 0) {
      if (msOn) st.ms[b] = r.read(1) != 0;
      used = b + 1;
    }
  }

  for (int b = 0; b < used; b++) {
    for (int ch = 0; ch < 2; ch++) {
      if (st.res[ch][b] == 0) continue;
      int s = r.huff(T.scfi7);
      if (s < 0 || s > 3) return false;
      st.scfi[ch][b] = s;
    }
  }

  auto next = [&](int32_t x) -> int32_t {
    int d = r.huff(T.dscf7);
    return d == 8 ? int32_t(r.read(6)) : Add(x, d);
  };
  for (int b = 0; b < used; b++) {
    for (int ch = 0; ch < 2; ch++) {
      if (st.res[ch][b] == 0) continue;
      int32_t* s = st.scf[ch][b];
      int32_t p = s[2];
      switch (st.scfi[ch][b]) {
        case 0:
          s[0] = next(p), s[1] = next(s[0]), s[2] = next(s[1]);
          break;
        case 1:
          s[0] = next(p), s[1] = next(s[0]), s[2] = s[1];
          break;
        case 2:
          s[0] = next(p), s[1] = s[0], s[2] = next(s[1]);
          break;
        case 3:
          s[0] = next(p), s[1] = s[2] = s[0];
          break;
        default:
          return false;
      }
      for (int k = 0; k < 3; k++) {
        if (s[k] > 1024) s[k] = 0x8080;
      }
    }
  }

  for (int b = 0; b < used; b++) {
    for (int ch = 0; ch < 2; ch++) {
      int32_t* q = fr.q[b][ch];
      const int res = st.res[ch][b];
      switch (res) {
        case 0:
          break;
        case -1:
          rnd.noise(q);
          break;
        case 1: {
          const mpcHuff& h = T.q7[1][r.read(1)];
          for (int k = 0; k < 36; k += 3) {
            const Group& g = At(kThree3, r.huff(h));
            q[k] = g.s[0], q[k + 1] = g.s[1], q[k + 2] = g.s[2];
          }
          break;
        }
        case 2: {
          const mpcHuff& h = T.q7[2][r.read(1)];
          for (int k = 0; k < 36; k += 2) {
            const Group& g = At(kTwo5, r.huff(h));
            q[k] = g.s[0], q[k + 1] = g.s[1];
          }
          break;
        }
        case 3:
        case 4:
        case 5:
        case 6:
        case 7: {
          const mpcHuff& h = At(At(T.q7, res), r.read(1));
          for (int k = 0; k < 36; k++) q[k] = r.huff(h);
          break;
        }
        default: {
          Check(res >= 8 && res <= 17, "résolution hors limites");
          const int32_t d = mpcD(res);
          for (int k = 0; k < 36; k++) q[k] = int32_t(r.read(res - 1)) - d;
          break;
        }
      }
    }
  }
  return true;
}

template <class R>
bool ParseSV8(R& r, mpcParse& st, mpcFrame& fr, mpcRand& rnd, int maxBand, bool msOn, bool first) {
  const mpcTables& T = mpcCodeTables();
  Check(maxBand >= 0 && maxBand < 32, "bande maximale hors limites");

  int m;
  if (first) {
    m = int(r.logDec(maxBand + 1));
  } else {
    m = r.huff(T.bands8) + st.lastMaxBand;
    if (m > 32) m -= 33;
  }
  if (m < 0 || m > maxBand + 1) return false;
  st.lastMaxBand = m;

  if (m > 0) {
    for (int ch = 0; ch < 2; ch++) {
      int v = r.huff(T.res8[0]);
      st.res[ch][m - 1] = v > 15 ? v - 17 : v;
    }
    for (int b = m - 2; b >= 0; b--) {
      for (int ch = 0; ch < 2; ch++) {
        int above = st.res[ch][b + 1];
        int v = r.huff(T.res8[above > 2 ? 1 : 0]) + above;
        st.res[ch][b] = v > 15 ? v - 17 : v;
      }
    }
    if (msOn) {
      int t = 0;
      for (int b = 0; b < m; b++) t += (st.res[0][b] != 0 || st.res[1][b] != 0) ? 1 : 0;
      int c = int(r.logDec(t));
      uint32_t word = (c != 0 && c != t) ? r.enumDec(std::min(c, t - c), t) : 0;
      if (2 * c > t) word = ~word;
      for (int b = m - 1; b >= 0; b--) {
        if (st.res[0][b] != 0 || st.res[1][b] != 0) {
          st.ms[b] = (word & 1) != 0;
          word >>= 1;
        }
      }
    }
  }
  for (int b = m; b <= maxBand; b++) st.res[0][b] = st.res[1][b] = 0;
  if (first) {
    for (int ch = 0; ch < 2; ch++) std::fill(std::begin(st.dscf[ch]), std::end(st.dscf[ch]), true);
  }

  for (int b = 0; b < m; b++) {
    int cnt = -1 + (st.res[0][b] != 0 ? 1 : 0) + (st.res[1][b] != 0 ? 1 : 0);
    if (cnt < 0) continue;
    int x = r.huff(T.scfi8[cnt]);
    if (st.res[0][b] != 0) st.scfi[0][b] = x >> (2 * cnt);
    if (st.res[1][b] != 0) st.scfi[1][b] = x & 3;
  }

  for (int b = 0; b < m; b++) {
    for (int ch = 0; ch < 2; ch++) {
      if (st.res[ch][b] == 0) continue;
      int32_t* s = st.scf[ch][b];
      if (st.dscf[ch][b]) {
        s[0] = int32_t(r.read(7)) - 6;
        st.dscf[ch][b] = false;
      } else {
        int64_t v = r.huff(T.dscf8[1]);
        if (v == 64) v += r.read(6);
        s[0] = int32_t(((int64_t(s[2]) + v - 25) & 127) - 6);
      }
      for (int l = 0; l < 2; l++) {
        if (st.scfi[ch][b] & (1 << (1 - l))) {
          s[l + 1] = s[l];
        } else {
          int64_t v = r.huff(T.dscf8[0]);
          if (v == 31) v = 64 + r.read(6);
          s[l + 1] = int32_t(((int64_t(s[l]) + v - 25) & 127) - 6);
        }
      }
    }
  }

  static constexpr int kThreshold[4] = {1, 3, 4, 8};
  for (int b = 0; b < m; b++) {
    for (int ch = 0; ch < 2; ch++) {
      int32_t* q = fr.q[b][ch];
      const int res = st.res[ch][b];
      switch (res) {
        case 0:
          break;
        case -1:
          rnd.noise(q);
          break;
        case 1:
          for (int half = 0; half < 2; half++) {
            int n = r.huff(T.q1_8);
            uint32_t word;
            if (n <= 0) {
              word = 0;
            } else if (n <= 9) {
              word = r.enumDec(n, 18);
            } else if (n <= 17) {
              word = ~r.enumDec(18 - n, 18) & 0x3FFFF;
            } else {
              word = 0x3FFFF;
            }
            // The signs of the set positions follow in order: read as one
            // number, and handed out without branches on the data.
            const int set = std::popcount(word);
            const uint32_t signs = r.read(set);
            int left = set;
            int32_t* o = q + 18 * half;
            for (int k = 0; k < 18; k++) {
              const int on = int(word >> (17 - k)) & 1;
              left -= on;
              o[k] = on * (2 * int((signs >> left) & 1) - 1);
            }
          }
          break;
        case 2: {
          int ctx = 6;
          for (int k = 0; k < 36; k += 3) {
            const Group& g = At(kThree5, r.huff(T.q8[2][ctx > 3 ? 1 : 0]));
            q[k] = g.s[0], q[k + 1] = g.s[1], q[k + 2] = g.s[2];
            ctx = ctx / 2 + g.mag;
          }
          break;
        }
        case 3:
        case 4: {
          const mpcHuff& h = T.q8[res][0];
          for (int k = 0; k < 36; k += 2) {
            int x = uint8_t(r.huff(h));
            q[k] = SignExtend4(x), q[k + 1] = SignExtend4(x >> 4);
          }
          break;
        }
        case 5:
        case 6:
        case 7:
        case 8: {
          const int thr = kThreshold[res - 5];
          const mpcHuff* h = T.q8[res];
          int ctx = 2 * thr;
          for (int k = 0; k < 36; k++) {
            int x = r.huff(h[ctx > thr ? 1 : 0]);
            q[k] = x;
            ctx = ctx / 2 + std::abs(x);
          }
          break;
        }
        default: {
          Check(res >= 9 && res <= 17, "résolution hors limites");
          const int extra = res - 9;
          const int32_t d = mpcD(res);
          for (int k = 0; k < 36; k++) {
            uint32_t x = uint8_t(r.huff(T.q9up8));
            if (extra > 0) x = Shl(x, extra) + r.read(extra);
            q[k] = int32_t(x) - d;
          }
          break;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool mpcParseSV7(mpcBits& r, mpcParse& st, mpcFrame& fr, mpcRand& rnd, int maxBand, bool msOn) {
  CachedBits c(r);
  return ParseSV7(c, st, fr, rnd, maxBand, msOn);
}

bool mpcParseSV8(mpcBits& r, mpcParse& st, mpcFrame& fr, mpcRand& rnd, int maxBand, bool msOn,
                 bool first) {
  CachedBits c(r);
  return ParseSV8(c, st, fr, rnd, maxBand, msOn, first);
}

namespace {

// Built for processors with AVX-512, with AVX2 and without either (below):
// the samples of a band are converted and scaled eight, four or two at a
// time.
[[gnu::always_inline]] inline void RequantBody(const mpcParse& st, const mpcFrame& fr, int maxBand,
                                               mpcBandSamples* out) {
  const mpcNumeric& N = mpcNum();
  for (int b = 0; b <= maxBand; b++) {
    double f[2][3];
    for (int ch = 0; ch < 2; ch++) {
      const int res = st.res[ch][b];
      if (res == 0) {
        f[ch][0] = f[ch][1] = f[ch][2] = 0;
        continue;
      }
      Check(res >= -1 && res <= 17, "résolution hors limites");
      const double coef = At(N.quant, res + 1);
      for (int k = 0; k < 3; k++) f[ch][k] = N.scale[st.scf[ch][b][k] & 0xFF] * coef;
    }
    const int32_t* l = fr.q[b][0];
    const int32_t* r = fr.q[b][1];
    double* o0 = out[0][b];
    double* o1 = out[1][b];
    if (st.res[0][b] == 0 && st.res[1][b] == 0) {
      // Both factors are 0: the products are zeros, whose sign no output
      // sample tells apart.
      std::fill_n(o0, 36, 0.0);
      std::fill_n(o1, 36, 0.0);
    } else if (st.ms[b]) {
      for (int g = 0; g < 3; g++) {
        for (int j = 12 * g; j < 12 * g + 12; j++) {
          const double a = l[j] * f[0][g], c = r[j] * f[1][g];
          o0[j] = a + c;
          o1[j] = a - c;
        }
      }
    } else {
      for (int g = 0; g < 3; g++) {
        for (int j = 12 * g; j < 12 * g + 12; j++) {
          o0[j] = l[j] * f[0][g];
          o1[j] = r[j] * f[1][g];
        }
      }
    }
  }
}

__attribute__((target("avx512f"))) void Requant512(const mpcParse& st, const mpcFrame& fr,
                                                   int maxBand, mpcBandSamples* out) {
  RequantBody(st, fr, maxBand, out);
}
__attribute__((target("avx2"))) void Requant256(const mpcParse& st, const mpcFrame& fr, int maxBand,
                                                mpcBandSamples* out) {
  RequantBody(st, fr, maxBand, out);
}
void RequantBase(const mpcParse& st, const mpcFrame& fr, int maxBand, mpcBandSamples* out) {
  RequantBody(st, fr, maxBand, out);
}

// Picked once, as the synthesis picks its routine: an explicit choice rather
// than target_clones, whose resolver not every compiler links alike.
using RequantFn = void (*)(const mpcParse&, const mpcFrame&, int, mpcBandSamples*);
RequantFn PickRequant() {
  if (__builtin_cpu_supports("avx512f")) return Requant512;
  if (__builtin_cpu_supports("avx2")) return Requant256;
  return RequantBase;
}

}  // namespace

void mpcRequant(const mpcParse& st, const mpcFrame& fr, int maxBand, mpcBandSamples* out) {
  Check(maxBand >= 0 && maxBand < 32, "bande maximale hors limites");
  static const RequantFn requant = PickRequant();
  requant(st, fr, maxBand, out);
}

void mpcRequant(const mpcParse& st, const mpcFrame& fr, int maxBand, mpcSubbands* out) {
  Check(maxBand >= 0 && maxBand < 32, "bande maximale hors limites");
  mpcBandSamples bands[2];
  mpcRequant(st, fr, maxBand, bands);
  for (int ch = 0; ch < 2; ch++) {
    for (int j = 0; j < 36; j++) {
      for (int b = 0; b <= maxBand; b++) out[ch][j][b] = bands[ch][b][j];
    }
  }
}

namespace {

// The lanes of one matrixing row: the 33 values computed (0 … 16 and 33 … 48
// of a slot's 64), padded for eight-wide vectors.
constexpr int kRowLanes = 40;

typedef double V2 __attribute__((vector_size(16), aligned(16), may_alias));
typedef double V4 __attribute__((vector_size(32), aligned(32), may_alias));
typedef double V8 __attribute__((vector_size(64), aligned(64), may_alias));
typedef int64_t I8 __attribute__((vector_size(64), aligned(64), may_alias));
// The same where the caller's alignment is unknown.
typedef int64_t I8u __attribute__((vector_size(64), aligned(8), may_alias));

struct SynthTables;
using SynthFn = void (*)(const SynthTables&, double (*)[64], const mpcBandSamples&, int, double*);

// The synthesis tables laid out for sums computed side by side: the
// matrixing coefficients by band, then by value computed, and the window by
// tap, then by output sample; and the routine for this processor.
struct SynthTables {
  alignas(64) double cosT[32][kRowLanes];
  alignas(64) double winT[16][32];
  SynthFn run;

  SynthTables();
};

// The bands below `bands` whose sample is not 0 in at least one slot.
[[gnu::always_inline]] inline uint32_t Nonzero(const mpcBandSamples& in, int bands) {
  uint32_t nz = 0;
  for (int k = 0; k < bands; k++) {
    bool any = false;
    for (int s = 0; s < 36; s++) any |= in[k][s] != 0.0;
    nz |= uint32_t(any) << k;
  }
  return nz;
}

// The 64 values of a slot from its 33 sums a: a[0 … 16], -a[15 … 0],
// a[17 … 32], a[31 … 17].
template <class V>
[[gnu::always_inline]] inline void Spread(const V* acc, double* row) {
  const double* a = reinterpret_cast<const double*>(acc);
  for (int i = 0; i <= 16; i++) row[i] = a[i];
  for (int i = 17; i <= 32; i++) row[i] = -a[32 - i];
  for (int i = 33; i <= 48; i++) row[i] = a[i - 16];
  for (int i = 49; i <= 63; i++) row[i] = a[80 - i];
}

// The same with whole eight-wide vectors, so that the windowing reads what
// was just stored without waiting for the stores to drain.
template <>
[[gnu::always_inline]] inline void Spread<V8>(const V8* a, double* row) {
  // The lanes of a pair (x, y) are numbered 0 … 7 and 8 … 15: "0, 15 … 9"
  // is one lane of x, then seven of y reversed; "0, 9 … 15" keeps y's order.
  V8* r = reinterpret_cast<V8*>(row);
  const V8 n0 = -a[0], n1 = -a[1];
  r[0] = a[0];
  r[1] = a[1];
  r[2] = __builtin_shufflevector(a[2], n1, 0, 15, 14, 13, 12, 11, 10, 9);
  r[3] = __builtin_shufflevector(n1, n0, 0, 15, 14, 13, 12, 11, 10, 9);
  r[4] = __builtin_shufflevector(n0, a[2], 0, 9, 10, 11, 12, 13, 14, 15);
  r[5] = a[3];
  r[6] = __builtin_shufflevector(a[4], a[3], 0, 15, 14, 13, 12, 11, 10, 9);
  r[7] = __builtin_shufflevector(a[3], a[2], 0, 15, 14, 13, 12, 11, 10, 9);
}

// One frame of one channel, S slots side by side, in vectors V. Row
// kHistory + s of h receives the 64 values of slot s; the rows before hold
// those of the previous frame's last slots.
//
// Each value is one sum over the bands in order, and each output sample one
// sum over the taps in order (no fused multiply-adds); only independent sums
// run side by side. A band whose samples are all 0 would add only zeros to
// the sums (which can turn a -0 into a +0, and no output sample tells them
// apart), so only the others are visited, still in order.
template <class V, int S, uint32_t (*NonzeroFn)(const mpcBandSamples&, int)>
[[gnu::always_inline]] inline void Frame(const SynthTables& T, double (*h)[64],
                                         const mpcBandSamples& in, int bands, double* out) {
  constexpr int W = sizeof(V) / sizeof(double);
  constexpr int NA = (33 + W - 1) / W;
  constexpr int NW = 32 / W;
  static_assert(36 % S == 0 && NA * W <= kRowLanes);
  const uint32_t live = NonzeroFn(in, bands);
  for (int s0 = 0; s0 < 36; s0 += S) {
    V acc[S][NA] = {};
    for (uint32_t nz = live; nz != 0; nz &= nz - 1) {
      const int k = std::countr_zero(nz);
      const V* c = reinterpret_cast<const V*>(T.cosT[k]);
      for (int u = 0; u < S; u++) {
        const V x = in[k][s0 + u] - V{};  // exact, -0 included: a broadcast
        for (int i = 0; i < NA; i++) acc[u][i] += x * c[i];
      }
    }
    for (int u = 0; u < S; u++) Spread<V>(acc[u], h[mpcSynth::kHistory + s0 + u]);

    V o[S][NW] = {};
    for (int t = 0; t < 16; t++) {
      const V* w = reinterpret_cast<const V*>(T.winT[t]);
      for (int u = 0; u < S; u++) {
        const V* src =
            reinterpret_cast<const V*>(h[mpcSynth::kHistory + s0 + u - t] + 32 * (t & 1));
        for (int j = 0; j < NW; j++) o[u][j] += w[j] * src[j];
      }
    }
    for (int u = 0; u < S; u++) {
      for (int j = 0; j < NW; j++) std::memcpy(out + 32 * (s0 + u) + W * j, &o[u][j], sizeof(V));
    }
  }
  std::memcpy(h[0], h[36], sizeof(double[mpcSynth::kHistory][64]));
}

uint32_t NonzeroScalar(const mpcBandSamples& in, int bands) { return Nonzero(in, bands); }

__attribute__((target("avx512f"))) inline uint32_t Nonzero512(const mpcBandSamples& in, int bands) {
  // A value is 0 when its bits other than the sign are. The 36 samples of a
  // band as five vectors, the last one overlapping the fourth.
  const I8 magnitude = I8{} + 0x7FFFFFFFFFFFFFFF;
  uint32_t nz = 0;
  for (int k = 0; k < bands; k++) {
    const I8u* v = reinterpret_cast<const I8u*>(in[k]);
    const I8 any = v[0] | v[1] | v[2] | v[3] | *reinterpret_cast<const I8u*>(in[k] + 28);
    nz |= uint32_t(_mm512_test_epi64_mask(__m512i(any), __m512i(magnitude)) != 0) << k;
  }
  return nz;
}

__attribute__((target("avx512f"))) void Frame512(const SynthTables& T, double (*h)[64],
                                                 const mpcBandSamples& in, int bands, double* out) {
  Frame<V8, 4, Nonzero512>(T, h, in, bands, out);
}

__attribute__((target("avx2"))) void Frame256(const SynthTables& T, double (*h)[64],
                                              const mpcBandSamples& in, int bands, double* out) {
  Frame<V4, 1, NonzeroScalar>(T, h, in, bands, out);
}

void FrameBase(const SynthTables& T, double (*h)[64], const mpcBandSamples& in, int bands,
               double* out) {
  Frame<V2, 1, NonzeroScalar>(T, h, in, bands, out);
}

SynthTables::SynthTables() {
  for (int k = 0; k < 32; k++) {
    for (int x = 0; x < kRowLanes; x++) {
      int i = x <= 16 ? x : x + 16;
      cosT[k][x] = x <= 32 ? mpcSynthCos(i, k) : 0.0;
    }
  }
  for (int t = 0; t < 16; t++) {
    for (int j = 0; j < 32; j++) winT[t][j] = mpcSynthWindow(j, t);
  }
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    run = Frame512;
  } else if (__builtin_cpu_supports("avx2")) {
    run = Frame256;
  } else {
    run = FrameBase;
  }
}

const SynthTables& Synth() {
  static const SynthTables t;
  return t;
}

}  // namespace

void mpcSynth::reset() { std::memset(h, 0, sizeof(h)); }

void mpcSynth::run(const mpcBandSamples& in, int bands, double* out) {
  const SynthTables& T = Synth();
  T.run(T, h, in, std::clamp(bands, 0, 32), out);
}

void mpcSynth::run(const mpcSubbands& in, int bands, double* out) {
  mpcBandSamples b;
  for (int k = 0; k < 32; k++) {
    for (int s = 0; s < 36; s++) b[k][s] = in[s][k];
  }
  run(b, bands, out);
}

}  // namespace sumbra::decode
