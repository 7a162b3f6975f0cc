// Constant data of the CELT layer of the Opus decoder (48 kHz mode, 21 bands,
// 120-sample overlap). The figures of RFC 6716 live in celt_tables.cc; the
// window, the MDCT rotations and the FFT plans are computed once, on first
// use, and only read afterwards, so every decoder of the process shares them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sumbra::decode {

inline constexpr int kCeltBands = 21;
inline constexpr int kCeltOverlap = 120;
inline constexpr int kCeltMaxFrame = 960;  // samples per channel of a 20 ms frame
inline constexpr int kCeltMaxFrameBytes = 1275;

extern const int16_t celtEBands[22];
extern const float celtEMeans[25];
extern const uint8_t celtEProbModel[4][2][42];
extern const uint8_t celtBandAllocation[11 * 21];
extern const int16_t celtLogN400[21];
extern const int16_t celtCacheIndex50[105];
extern const uint8_t celtCacheBits50[392];
extern const uint8_t celtCacheCaps50[168];
extern const uint8_t celtLog2FracTable[24];
extern const int8_t celtTFSelectTable[4][8];
extern const int16_t celtOrderyTable[30];
extern const int16_t celtExp2Table8[8];
extern const int16_t celtPVQRow[15];
extern const uint32_t celtPVQU[1272];

// Figures small enough to state where they are used.
inline constexpr float celtPredCoef[4] = {0.8984375f, 0.796875f, 0.6484375f, 0.5f};
inline constexpr float celtBetaCoef[4] = {0.920013427734375f, 0.67999267578125f, 0.3699951171875f,
                                          0.20001220703125f};
inline constexpr float celtBetaIntra = 0.149993896484375f;
inline constexpr uint8_t celtSmallEnergyICDF[3] = {2, 1, 0};
inline constexpr uint8_t celtSpreadICDF[4] = {25, 23, 2, 0};
inline constexpr uint8_t celtTrimICDF[11] = {126, 124, 119, 109, 87, 41, 19, 9, 4, 2, 0};
inline constexpr uint8_t celtTapsetICDF[3] = {2, 1, 0};
inline constexpr float celtTapGains[3][3] = {{0.3066406250f, 0.2170410156f, 0.1296386719f},
                                             {0.4638671875f, 0.2680664062f, 0.f},
                                             {0.7998046875f, 0.1000976562f, 0.f}};
inline constexpr uint8_t celtBitInterleave[16] = {0, 1, 1, 1, 2, 3, 3, 3, 2, 3, 3, 3, 2, 3, 3, 3};
inline constexpr uint8_t celtBitDeinterleave[16] = {0x00, 0x03, 0x0C, 0x0F, 0x30, 0x33, 0x3C, 0x3F,
                                                    0xC0, 0xC3, 0xCC, 0xCF, 0xF0, 0xF3, 0xFC, 0xFF};

// U(n, k), the number of PVQ codewords helper of RFC 6716 section 4.3.4.2,
// for min(n, k) <= 14 and the k the bands can reach.
inline uint32_t celtPVQUAt(int n, int k) {
  int lo = n < k ? n : k, hi = n < k ? k : n;
  return celtPVQU[celtPVQRow[lo] + hi];
}

struct celtCpx {
  float r, i;
};

// A twiddle factor w in double precision, laid out for the butterflies,
// which form every product x w in double: x w = (xr, xi) (r, r) + (xi, xr) (-i, i).
struct alignas(16) celtWideTw {
  double re[2];  // (r, r)
  double im[2];  // (-i, i)
};

// One FFT size of the inverse MDCT: n = 480 >> shift complex points, a
// decimation-in-time transform computed stage by stage, from the last
// factor's butterflies (on the input in the recursion's leaf order) up to
// the first factor's.
struct celtFFTPlan {
  int n = 0;
  int nfactors = 0;
  std::array<int, 5> factors{};   // radices 4 first, then 2, 3, 5
  std::array<celtCpx, 480> tw{};  // e^(-2 pi i k / n), k < n
  // The input index of each point of the first stage (its transforms of
  // 5 points, which need no twiddles of their own).
  std::array<int16_t, 480> order{};
  // Per factor from the second-to-last down to the first, the twiddles
  // tw[fstride i q] of its butterflies, q = 1 ... p-1 for each i < m.
  std::vector<celtWideTw> stageTw;
  std::array<int, 5> stageTwStart{};
  std::array<celtWideTw, 5> roots5{};  // tw[k n / 5], the 5-point DFT's own factors
  std::array<celtWideTw, 3> roots3{};  // tw[k n / 3]

  // Forward, unscaled DFT of in[0 ... n-1] into out[0 ... n-1] (distinct).
  void work(celtCpx* out, const celtCpx* in) const;
};

struct celtStatic {
  std::array<float, kCeltOverlap> window{};  // window120
  std::array<float, 1800> trig{};            // MDCT rotations of the four sizes
  std::array<celtFFTPlan, 4> plans{};
};

// The computed tables, built on first use (thread-safe) and read-only after.
const celtStatic& celtTables();

}  // namespace sumbra::decode
