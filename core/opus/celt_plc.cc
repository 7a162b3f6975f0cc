// Concealment of lost CELT frames: noise under decaying band energies, or a
// periodic extrapolation of the last output through a linear-prediction
// filter; either way the overlap is left so that the next decoded frame
// blends with it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/opus/celt_frame.h"

namespace sumbra::decode {
namespace {

constexpr int kPitchLagMax = 720;
constexpr int kPitchLagMin = 100;

inline uint32_t LCG(uint32_t seed) { return 1664525u * seed + 1013904223u; }

void FindBestPitch(const float* xcorr, const float* y, int len, int maxPitch, int* best) {
  float Syy = 1;
  float bestNum[2] = {-1, -1}, bestDen[2] = {0, 0};
  best[0] = 0;
  best[1] = 1;
  for (int j = 0; j < len; j++) Syy += y[j] * y[j];
  for (int i = 0; i < maxPitch; i++) {
    if (xcorr[i] > 0) {
      float x16 = xcorr[i] * 1e-12f;
      float num = x16 * x16;
      if (num * bestDen[1] > bestNum[1] * Syy) {
        if (num * bestDen[0] > bestNum[0] * Syy) {
          bestNum[1] = bestNum[0];
          bestDen[1] = bestDen[0];
          best[1] = best[0];
          bestNum[0] = num;
          bestDen[0] = Syy;
          best[0] = i;
        } else {
          bestNum[1] = num;
          bestDen[1] = Syy;
          best[1] = i;
        }
      }
    }
    Syy += y[i + len] * y[i + len] - y[i] * y[i];
    Syy = std::max(1.f, Syy);
  }
}

}  // namespace

void celtAutocorr(const float* x, int n, float* ac, const float* window, int overlap, int lag) {
  std::vector<float> xx(x, x + n);
  for (int i = 0; i < overlap; i++) {
    xx[size_t(i)] = x[i] * window[i];
    xx[size_t(n - 1 - i)] = x[n - 1 - i] * window[i];
  }
  for (int k = 0; k <= lag; k++) {
    float d = 0;
    for (int i = k; i < n; i++) d += xx[size_t(i)] * xx[size_t(i - k)];
    ac[k] = d;
  }
}

void celtLPC(float* lpc, const float* ac, int p) {
  std::fill(lpc, lpc + p, 0.f);
  float error = ac[0];
  if (ac[0] == 0) return;
  for (int i = 0; i < p; i++) {
    float rr = 0;
    for (int j = 0; j < i; j++) rr += lpc[j] * ac[i - j];
    rr += ac[i + 1];
    float r = -rr / error;
    lpc[i] = r;
    for (int j = 0; j < (i + 1) >> 1; j++) {
      float t1 = lpc[j], t2 = lpc[i - 1 - j];
      lpc[j] = t1 + r * t2;
      lpc[i - 1 - j] = t2 + r * t1;
    }
    error = error - r * r * error;
    if (error < .001f * ac[0]) break;
  }
}

int celtPitchSearch(const float* x, const float* y, int len, int maxPitch) {
  std::vector<float> x4(size_t(len >> 2)), y4(size_t((len + maxPitch) >> 2));
  std::vector<float> xcorr(size_t(maxPitch >> 1));
  for (size_t j = 0; j < x4.size(); j++) x4[j] = x[2 * j];
  for (size_t j = 0; j < y4.size(); j++) y4[j] = y[2 * j];
  int best[2] = {0, 0};
  for (int i = 0; i < maxPitch >> 2; i++) {
    float s = 0;
    for (int j = 0; j < len >> 2; j++) s += x4[size_t(j)] * y4[size_t(i + j)];
    xcorr[size_t(i)] = s;
  }
  FindBestPitch(xcorr.data(), y4.data(), len >> 2, maxPitch >> 2, best);
  for (int i = 0; i < maxPitch >> 1; i++) {
    xcorr[size_t(i)] = 0;
    if (std::abs(i - 2 * best[0]) > 2 && std::abs(i - 2 * best[1]) > 2) continue;
    float s = 0;
    for (int j = 0; j < len >> 1; j++) s += x[j] * y[i + j];
    xcorr[size_t(i)] = std::max(-1.f, s);
  }
  FindBestPitch(xcorr.data(), y, len >> 1, maxPitch >> 1, best);
  int offset = 0;
  if (best[0] > 0 && best[0] < (maxPitch >> 1) - 1) {
    float a = xcorr[size_t(best[0] - 1)], b = xcorr[size_t(best[0])],
          c = xcorr[size_t(best[0] + 1)];
    if ((c - a) > .7f * (b - a))
      offset = 1;
    else if ((a - c) > .7f * (b - c))
      offset = -1;
  }
  return 2 * best[0] - offset;
}

int celtDecoder::plcPitchSearch(int C) {
  float* lp = lpBuf.data();
  const int half = kCeltDecodeBuffer >> 1;
  for (int c = 0; c < C; c++) {
    const float* x = decodeMem[size_t(c)].data();
    for (int i = 1; i < half; i++) {
      float v = .5f * (.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
      lp[i] = c ? lp[i] + v : v;
    }
    float v0 = .5f * (.5f * x[1] + x[0]);
    lp[0] = c ? lp[0] + v0 : v0;
  }
  float ac[5];
  celtAutocorr(lp, half, ac, nullptr, 0, 4);
  ac[0] *= 1.0001f;
  for (int i = 1; i <= 4; i++) ac[i] -= ac[i] * (.008f * float(i)) * (.008f * float(i));
  float a[4];
  celtLPC(a, ac, 4);
  float tmp = 1.f;
  for (int i = 0; i < 4; i++) {
    tmp = .9f * tmp;
    a[i] = a[i] * tmp;
  }
  const float c1 = .8f;
  float k[5] = {a[0] + .8f, a[1] + c1 * a[0], a[2] + c1 * a[1], a[3] + c1 * a[2], c1 * a[3]};
  float mem[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < half; i++) {
    float s = lp[i] + k[0] * mem[0] + k[1] * mem[1] + k[2] * mem[2] + k[3] * mem[3] + k[4] * mem[4];
    mem[4] = mem[3];
    mem[3] = mem[2];
    mem[2] = mem[1];
    mem[1] = mem[0];
    mem[0] = lp[i];
    lp[i] = s;
  }
  int pitch = celtPitchSearch(lp + (kPitchLagMax >> 1), lp, kCeltDecodeBuffer - kPitchLagMax,
                              kPitchLagMax - kPitchLagMin);
  return kPitchLagMax - pitch;
}

void celtDecoder::combInto(float* y, const float* x, int T, float g, int tapset) {
  if (g == 0) {
    std::memcpy(y, x, sizeof(float) * kCeltOverlap);
    return;
  }
  T = std::max(T, 15);
  float g0 = g * celtTapGains[tapset][0], g1 = g * celtTapGains[tapset][1],
        g2 = g * celtTapGains[tapset][2];
  for (int i = 0; i < kCeltOverlap; i++)
    y[i] = x[i] + g0 * x[i - T] + g1 * (x[i - T + 1] + x[i - T - 1]) +
           g2 * (x[i - T + 2] + x[i - T - 2]);
}

void celtDecoder::decodeLost(int N, int LM) {
  const int C = channels;
  const float* w = celtTables().window.data();
  bool noise = lossCount >= 5 || start != 0 || skipPLC;
  if (noise) {
    float decay = lossCount == 0 ? 1.5f : .5f;
    for (int c = 0; c < C; c++)
      for (int i = start; i < end; i++) {
        size_t k = size_t(c * kCeltBands + i);
        oldBandE[k] = std::max(backgroundLogE[k], oldBandE[k] - decay);
      }
    int effEnd = std::max(start, std::min(end, kCeltBands));
    uint32_t seed = rng;
    for (int c = 0; c < C; c++) {
      for (int i = start; i < effEnd; i++) {
        float* x = X.data() + N * c + (celtEBands[i] << LM);
        int blen = (celtEBands[i + 1] - celtEBands[i]) << LM;
        for (int j = 0; j < blen; j++) {
          seed = LCG(seed);
          x[j] = float(int32_t(seed) >> 20);
        }
        float E = 1e-15f;
        for (int j = 0; j < blen; j++) E += x[j] * x[j];
        float g = 1.f / std::sqrt(E);
        for (int j = 0; j < blen; j++) x[j] = g * x[j];
      }
    }
    rng = seed;
    for (int c = 0; c < C; c++) {
      float* m = decodeMem[size_t(c)].data();
      std::memmove(m, m + N, sizeof(float) * size_t(kCeltDecodeBuffer - N + kCeltOverlap / 2));
    }
    synthesis(X.data(), oldBandE.data(), start, effEnd, C, C, false, LM, false);
  } else {
    pitchConcealed++;
    int lag;
    float fade = 1.f;
    if (lossCount == 0) {
      lag = lastPitchIndex = plcPitchSearch(C);
    } else {
      lag = lastPitchIndex;
      fade = .8f;
    }
    const int L = std::min(2 * lag, kCeltMaxPeriod);
    float* exc = this->exc.data() + kCeltLPCOrder;  // exc[-24 ... 1023]
    for (int c = 0; c < C; c++) {
      float* buf = decodeMem[size_t(c)].data();
      float* a = lpc[size_t(c)].data();
      for (int k = -kCeltLPCOrder; k < kCeltMaxPeriod; k++) exc[k] = buf[1024 + k];
      if (lossCount == 0) {
        float ac[kCeltLPCOrder + 1];
        celtAutocorr(exc, kCeltMaxPeriod, ac, w, kCeltOverlap, kCeltLPCOrder);
        ac[0] *= 1.0001f;
        for (int k = 1; k <= kCeltLPCOrder; k++) ac[k] -= float(k) * (6.4e-5f * ac[k] * float(k));
        celtLPC(a, ac, kCeltLPCOrder);
      }
      float* e = exc + kCeltMaxPeriod - L;
      for (int j = 0; j < L; j++) {
        float s = e[j];
        for (int k = 0; k < kCeltLPCOrder; k++) s += a[k] * e[j - 1 - k];
        firTmp[size_t(j)] = s;
      }
      std::copy(firTmp.begin(), firTmp.begin() + L, e);
      int D = L >> 1;
      float E1 = 1, E2 = 1;
      for (int j = 0; j < D; j++) {
        float v1 = exc[kCeltMaxPeriod - D + j], v2 = exc[kCeltMaxPeriod - 2 * D + j];
        E1 += v1 * v1;
        E2 += v2 * v2;
      }
      // The reference's floating-point build takes the plain ratio here (the
      // halving belongs to its fixed-point scaling): a decay of sqrt(1/2)
      // per period would fade a steady tone out within two frames.
      E1 = std::min(E1, E2);
      float decay = std::sqrt(E1 / E2);
      std::memmove(buf, buf + N, sizeof(float) * size_t(kCeltDecodeBuffer - N));
      const int extLen = N + kCeltOverlap;
      float* out = buf + kCeltDecodeBuffer - N;
      float att = fade * decay, S1 = 0;
      for (int i = 0, j = 0; i < extLen; i++, j++) {
        if (j >= lag) {
          j -= lag;
          att = att * decay;
        }
        out[i] = att * exc[kCeltMaxPeriod - lag + j];
        float t = buf[kCeltDecodeBuffer - N - lag + j];
        S1 += t * t;
      }
      float mem[kCeltLPCOrder];
      for (int k = 0; k < kCeltLPCOrder; k++) mem[k] = buf[kCeltDecodeBuffer - N - 1 - k];
      for (int i = 0; i < extLen; i++) {
        float s = out[i];
        for (int k = 0; k < kCeltLPCOrder; k++) s -= a[k] * mem[k];
        for (int k = kCeltLPCOrder - 1; k > 0; k--) mem[k] = mem[k - 1];
        mem[0] = s;
        out[i] = s;
      }
      float S2 = 0;
      for (int i = 0; i < extLen; i++) S2 += out[i] * out[i];
      if (!(S1 > .2f * S2)) {
        std::fill(out, out + extLen, 0.f);
      } else if (S1 < S2) {
        float ratio = std::sqrt((S1 + 1) / (S2 + 1));
        for (int i = 0; i < kCeltOverlap; i++) out[i] *= 1.f - (1.f - ratio) * w[i];
        for (int i = kCeltOverlap; i < extLen; i++) out[i] *= ratio;
      }
      combInto(etmp.data(), buf + kCeltDecodeBuffer, pfPeriod, -pfGain, pfTapset);
      for (int i = 0; i < kCeltOverlap / 2; i++)
        buf[kCeltDecodeBuffer + i] =
            w[i] * etmp[size_t(kCeltOverlap - 1 - i)] + w[kCeltOverlap - 1 - i] * etmp[size_t(i)];
    }
  }
  lossCount++;
}

}  // namespace sumbra::decode
