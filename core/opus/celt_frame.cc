// CELT frame decoding (RFC 6716 section 4.3 as updated by RFC 8251): header
// symbols, band energies, time-frequency resolution, bit allocation, then the
// band shapes (celt_bands.cc), synthesis, post-filter and de-emphasis.
#include "core/opus/celt_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/decode/fault.h"
#include "core/opus/celt_mdct.h"

namespace sumbra::decode {
namespace {

constexpr int kBitRes = 3;
constexpr int kMaxFineBits = 8;
constexpr int kFineOffset = 21;
constexpr int kCombMinPeriod = 15;
constexpr float kPreemph = 0.850006103515625f;

inline float Exp2(float x) { return float(std::exp(0.6931471805599453094 * double(x))); }

void UnquantCoarse(opusRange& dec, float* oldBandE, int start, int end, bool intra, int C, int LM) {
  const uint8_t* model = celtEProbModel[LM][intra ? 1 : 0];
  float coef = intra ? 0.f : celtPredCoef[LM];
  float beta = intra ? celtBetaIntra : celtBetaCoef[LM];
  float prev[2] = {0, 0};
  int budget = int(dec.buf.size()) * 8;
  for (int i = start; i < end; i++) {
    for (int c = 0; c < C; c++) {
      int left = budget - dec.tell();
      int qi;
      if (left >= 15) {
        int pi = 2 * std::min(i, 20);
        qi = celtLaplaceDecode(dec, unsigned(model[pi]) << 7, model[pi + 1] << 6);
      } else if (left >= 2) {
        qi = dec.icdf(celtSmallEnergyICDF, 2);
        qi = (qi >> 1) ^ -(qi & 1);
      } else if (left >= 1) {
        qi = -int(dec.bitLogp(1));
      } else {
        qi = -1;
      }
      float q = float(qi);
      float& e = oldBandE[i + c * kCeltBands];
      e = std::max(-9.f, e);
      float tmp = coef * e + prev[c] + q;
      e = tmp;
      prev[c] = prev[c] + q - beta * q;
    }
  }
}

void TFDecode(opusRange& dec, int start, int end, bool transient, int* tfRes, int LM) {
  uint32_t budget = uint32_t(dec.buf.size()) * 8;
  uint32_t tell = uint32_t(dec.tell());
  int logp = transient ? 2 : 4;
  bool selectRsv = LM > 0 && tell + uint32_t(logp) + 1 <= budget;
  budget -= selectRsv ? 1 : 0;
  int changed = 0, curr = 0;
  for (int i = start; i < end; i++) {
    if (tell + uint32_t(logp) <= budget) {
      curr ^= int(dec.bitLogp(logp));
      tell = uint32_t(dec.tell());
      changed |= curr;
    }
    tfRes[i] = curr;
    logp = transient ? 4 : 5;
  }
  int t4 = 4 * int(transient);
  int select = 0;
  if (selectRsv && celtTFSelectTable[LM][t4 + changed] != celtTFSelectTable[LM][t4 + 2 + changed])
    select = int(dec.bitLogp(1));
  for (int i = start; i < end; i++) tfRes[i] = celtTFSelectTable[LM][t4 + 2 * select + tfRes[i]];
}

void UnquantFine(opusRange& dec, float* oldBandE, int start, int end, const int* fine, int C) {
  for (int i = start; i < end; i++) {
    if (fine[i] <= 0) continue;
    for (int c = 0; c < C; c++) {
      uint32_t q = dec.bits(fine[i]);
      float offset = (float(q) + .5f) * float(1 << (14 - fine[i])) * (1.f / 16384) - .5f;
      oldBandE[i + c * kCeltBands] += offset;
    }
  }
}

void UnquantFinalise(opusRange& dec, float* oldBandE, int start, int end, const int* fine,
                     const int* priority, int bitsLeft, int C) {
  for (int prio = 0; prio < 2; prio++) {
    for (int i = start; i < end && bitsLeft >= C; i++) {
      if (fine[i] >= kMaxFineBits || priority[i] != prio) continue;
      for (int c = 0; c < C; c++) {
        uint32_t q = dec.bits(1);
        float offset = (float(q) - .5f) * float(1 << (14 - fine[i] - 1)) * (1.f / 16384);
        oldBandE[i + c * kCeltBands] += offset;
        bitsLeft--;
      }
    }
  }
}

// Spectrum of one channel: the unit-norm shapes times the band amplitudes.
void Denormalise(const float* X, float* freq, const float* bandLogE, int start, int end, int M,
                 bool silence) {
  int N = M * 120;
  int bound = M * celtEBands[end];
  if (silence) {
    bound = 0;
    start = end = 0;
  }
  float* f = freq;
  const float* x = X + M * celtEBands[start];
  for (int i = 0; i < M * celtEBands[start]; i++) *f++ = 0;
  for (int i = start; i < end; i++) {
    int j = M * celtEBands[i], bandEnd = M * celtEBands[i + 1];
    float lg = bandLogE[i] + celtEMeans[i];
    float g = Exp2(std::min(32.f, lg));  // RFC 8251 cap
    do *f++ = *x++ * g;
    while (++j < bandEnd);
  }
  std::fill(freq + bound, freq + N, 0.f);
}

}  // namespace

int celtLaplaceDecode(opusRange& dec, unsigned fs, int decay) {
  int val = 0;
  unsigned fm = dec.decodeBin(15);
  unsigned fl = 0;
  if (fm >= fs) {
    val++;
    fl = fs;
    fs = ((32768 - 32 - fs) * unsigned(16384 - decay) >> 15) + 1;
    while (fs > 1 && fm >= fl + 2 * fs) {
      fs *= 2;
      fl += fs;
      fs = ((fs - 2) * unsigned(decay)) >> 15;
      fs += 1;
      val++;
    }
    if (fs <= 1) {
      int di = int((fm - fl) >> 1);
      val += di;
      fl += 2 * unsigned(di);
    }
    if (fm < fl + fs)
      val = -val;
    else
      fl += fs;
  }
  unsigned fh = std::min(fl + fs, 32768u);
  fl = std::min(fl, fh - 1);
  dec.update(fl, fh, 32768);
  return val;
}

void celtComputeAllocation(int start, int end, const int* offsets, const int* cap, int trim,
                           int total, int C, int LM, opusRange& dec, celtAllocation& out) {
  const int16_t* eb = celtEBands;
  total = std::max(total, 0);
  int skipStart = start;
  int skipRsv = total >= 1 << kBitRes ? 1 << kBitRes : 0;
  total -= skipRsv;
  int intensityRsv = 0, dualRsv = 0;
  if (C == 2) {
    intensityRsv = At(celtLog2FracTable, end - start);
    if (intensityRsv > total) {
      intensityRsv = 0;
    } else {
      total -= intensityRsv;
      dualRsv = total >= 1 << kBitRes ? 1 << kBitRes : 0;
      total -= dualRsv;
    }
  }
  int bits1[kCeltBands], bits2[kCeltBands], thresh[kCeltBands], trimOffset[kCeltBands];
  for (int j = start; j < end; j++) {
    int w = eb[j + 1] - eb[j];
    thresh[j] = std::max(C << kBitRes, (3 * w << LM << kBitRes) >> 4);
    trimOffset[j] = C * w * (trim - 5 - LM) * (end - j - 1) * (1 << (LM + kBitRes)) >> 6;
    if (w << LM == 1) trimOffset[j] -= C << kBitRes;
  }
  auto vectorBits = [&](int v, int j) {
    int w = eb[j + 1] - eb[j];
    return C * w * celtBandAllocation[v * kCeltBands + j] << LM >> 2;
  };
  int lo = 1, hi = 10;
  do {
    bool done = false;
    int psum = 0;
    int mid = (lo + hi) >> 1;
    for (int j = end; j-- > start;) {
      int b = vectorBits(mid, j);
      if (b > 0) b = std::max(0, b + trimOffset[j]);
      b += offsets[j];
      if (b >= thresh[j] || done) {
        done = true;
        psum += std::min(b, cap[j]);
      } else if (b >= C << kBitRes) {
        psum += C << kBitRes;
      }
    }
    if (psum > total)
      hi = mid - 1;
    else
      lo = mid + 1;
  } while (lo <= hi);
  hi = lo--;
  for (int j = start; j < end; j++) {
    int b1 = vectorBits(lo, j);
    int b2 = hi >= 11 ? cap[j] : vectorBits(hi, j);
    if (b1 > 0) b1 = std::max(0, b1 + trimOffset[j]);
    if (b2 > 0) b2 = std::max(0, b2 + trimOffset[j]);
    if (lo > 0) b1 += offsets[j];
    b2 += offsets[j];
    if (offsets[j] > 0) skipStart = j;
    b2 = std::max(0, b2 - b1);
    bits1[j] = b1;
    bits2[j] = b2;
  }

  // Interpolation between the two vectors, then skipping and the rest.
  int* bits = out.pulses.data();
  int* ebits = out.fineQuant.data();
  int* prio = out.finePriority.data();
  const int allocFloor = C << kBitRes;
  const int stereo = C > 1 ? 1 : 0;
  const int logM = LM << kBitRes;
  lo = 0;
  hi = 1 << 6;
  for (int step = 0; step < 6; step++) {
    int mid = (lo + hi) >> 1;
    int psum = 0;
    bool done = false;
    for (int j = end; j-- > start;) {
      int t = bits1[j] + (mid * bits2[j] >> 6);
      if (t >= thresh[j] || done) {
        done = true;
        psum += std::min(t, cap[j]);
      } else if (t >= allocFloor) {
        psum += allocFloor;
      }
    }
    if (psum > total)
      hi = mid;
    else
      lo = mid;
  }
  int psum = 0;
  bool done = false;
  for (int j = end; j-- > start;) {
    int t = bits1[j] + (lo * bits2[j] >> 6);
    if (t < thresh[j] && !done)
      t = t >= allocFloor ? allocFloor : 0;
    else
      done = true;
    t = std::min(t, cap[j]);
    bits[j] = t;
    psum += t;
  }
  int coded = end;
  for (;; coded--) {
    int j = coded - 1;
    if (j <= skipStart) {
      total += skipRsv;
      break;
    }
    int left = total - psum;
    uint32_t width = uint32_t(eb[coded] - eb[start]);
    int percoeff = int(uint32_t(left) / width);
    left -= int(width) * percoeff;
    int rem = std::max(left - (eb[j] - eb[start]), 0);
    int bandWidth = eb[coded] - eb[j];
    int bandBits = bits[j] + percoeff * bandWidth + rem;
    if (bandBits >= std::max(thresh[j], allocFloor + (1 << kBitRes))) {
      if (dec.bitLogp(1)) break;
      psum += 1 << kBitRes;
      bandBits -= 1 << kBitRes;
    }
    psum -= bits[j] + intensityRsv;
    if (intensityRsv > 0) intensityRsv = At(celtLog2FracTable, j - start);
    psum += intensityRsv;
    if (bandBits >= allocFloor) {
      psum += allocFloor;
      bits[j] = allocFloor;
    } else {
      bits[j] = 0;
    }
  }
  int intensity = 0;
  if (intensityRsv > 0) intensity = start + int(dec.uint(uint32_t(coded + 1 - start)));
  if (intensity <= start) {
    total += dualRsv;
    dualRsv = 0;
  }
  bool dual = dualRsv > 0 ? dec.bitLogp(1) : false;
  int left = total - psum;
  uint32_t width = uint32_t(eb[coded] - eb[start]);
  int percoeff = int(uint32_t(left) / width);
  left -= int(width) * percoeff;
  for (int j = start; j < coded; j++) bits[j] += percoeff * (eb[j + 1] - eb[j]);
  for (int j = start; j < coded; j++) {
    int t = std::min(left, eb[j + 1] - eb[j]);
    bits[j] += t;
    left -= t;
  }
  int balance = 0;
  int j = start;
  for (; j < coded; j++) {
    int N0 = eb[j + 1] - eb[j];
    int N = N0 << LM;
    int bit = bits[j] + balance;
    int excess;
    if (N > 1) {
      excess = std::max(bit - cap[j], 0);
      bits[j] = bit - excess;
      int den = C * N + ((C == 2 && N > 2 && !dual && j < intensity) ? 1 : 0);
      int NClogN = den * (celtLogN400[j] + logM);
      int offset = (NClogN >> 1) - den * kFineOffset;
      if (N == 2) offset += den << kBitRes >> 2;
      if (bits[j] + offset < den * 2 << kBitRes)
        offset += NClogN >> 2;
      else if (bits[j] + offset < den * 3 << kBitRes)
        offset += NClogN >> 3;
      int e = std::max(0, bits[j] + offset + (den << (kBitRes - 1)));
      e = int(uint32_t(e) / uint32_t(den)) >> kBitRes;
      if (C * e > (bits[j] >> kBitRes)) e = bits[j] >> stereo >> kBitRes;
      e = std::min(e, kMaxFineBits);
      ebits[j] = e;
      prio[j] = e * (den << kBitRes) >= bits[j] + offset;
      bits[j] -= C * e << kBitRes;
    } else {
      excess = std::max(0, bit - (C << kBitRes));
      bits[j] = bit - excess;
      ebits[j] = 0;
      prio[j] = 1;
    }
    if (excess > 0) {
      int extraFine = std::min(excess >> (stereo + kBitRes), kMaxFineBits - ebits[j]);
      ebits[j] += extraFine;
      int extraBits = extraFine * C << kBitRes;
      prio[j] = extraBits >= excess - balance;
      excess -= extraBits;
    }
    balance = excess;
  }
  for (; j < end; j++) {
    ebits[j] = bits[j] >> stereo >> kBitRes;
    bits[j] = 0;
    prio[j] = ebits[j] < 1;
  }
  out.codedBands = coded;
  out.intensity = intensity;
  out.dualStereo = dual;
  out.balance = balance;
}

void celtCombFilter(float* y, const float* x, int T0, int T1, int n, float g0, float g1,
                    int tapset0, int tapset1, const float* window, int overlap) {
  if (g0 == 0 && g1 == 0) {
    if (x != y) std::memmove(y, x, sizeof(float) * size_t(n));
    return;
  }
  T0 = std::max(T0, kCombMinPeriod);
  T1 = std::max(T1, kCombMinPeriod);
  float g00 = g0 * celtTapGains[tapset0][0], g01 = g0 * celtTapGains[tapset0][1],
        g02 = g0 * celtTapGains[tapset0][2];
  float g10 = g1 * celtTapGains[tapset1][0], g11 = g1 * celtTapGains[tapset1][1],
        g12 = g1 * celtTapGains[tapset1][2];
  if (g0 == g1 && T0 == T1 && tapset0 == tapset1) overlap = 0;
  int i = 0;
  // In place the filter reads samples it has already written: the
  // reference decoder's post-filter behaves the same way.
  for (; i < overlap && i < n; i++) {
    float f = window[i] * window[i];
    y[i] =
        x[i] + ((1.f - f) * g00) * x[i - T0] + ((1.f - f) * g01) * (x[i - T0 + 1] + x[i - T0 - 1]) +
        ((1.f - f) * g02) * (x[i - T0 + 2] + x[i - T0 - 2]) + (f * g10) * x[i - T1] +
        (f * g11) * (x[i - T1 + 1] + x[i - T1 - 1]) + (f * g12) * (x[i - T1 + 2] + x[i - T1 - 2]);
  }
  if (g1 == 0) {
    if (x != y) std::memmove(y + i, x + i, sizeof(float) * size_t(n - i));
    return;
  }
  for (; i < n; i++)
    y[i] = x[i] + g10 * x[i - T1] + g11 * (x[i - T1 + 1] + x[i - T1 - 1]) +
           g12 * (x[i - T1 + 2] + x[i - T1 - 2]);
}

std::unique_ptr<celtDecoder> newCeltDecoder(int channels) {
  auto d = std::make_unique<celtDecoder>();
  d->channels = d->streamChannels = channels;
  d->start = 0;
  d->end = kCeltBands;
  d->disableInv = channels == 1;
  d->reset();
  return d;
}

void celtDecoder::reset() {
  int ch = channels, sch = streamChannels, st = start, en = end;
  bool inv = disableInv;
  *this = celtDecoder();
  channels = ch;
  streamChannels = sch;
  start = st;
  end = en;
  disableInv = inv;
  oldLogE.fill(-28.f);
  oldLogE2.fill(-28.f);
  skipPLC = true;
}

void celtDecoder::synthesis(const float* Xs, const float* energies, int st, int effEnd, int C,
                            int CC, bool transient, int LM, bool silence) {
  const celtStatic& tab = celtTables();
  const int M = 1 << LM;
  const int N = M * 120;
  int B, NB, shift;
  if (transient) {
    B = M;
    NB = 120;
    shift = 3;
  } else {
    B = 1;
    NB = N;
    shift = 3 - LM;
  }
  auto imdct = [&](const float* spectrum, int c) {
    float* out = decodeMem[size_t(c)].data() + kCeltDecodeBuffer - N;
    for (int b = 0; b < B; b++)
      celtIMDCT(spectrum + b, B, out + NB * b, shift, kCeltOverlap, tab.window.data(),
                mdctBuf.data());
  };
  if (CC == 2 && C == 1) {
    Denormalise(Xs, freq.data(), energies, st, effEnd, M, silence);
    imdct(freq.data(), 0);
    imdct(freq.data(), 1);
  } else if (CC == 1 && C == 2) {
    // The folding memory is free once the bands are decoded.
    float* freq2 = norm.data();
    Denormalise(Xs, freq.data(), energies, st, effEnd, M, silence);
    Denormalise(Xs + N, freq2, energies + kCeltBands, st, effEnd, M, silence);
    for (int i = 0; i < N; i++) freq[size_t(i)] = .5f * freq[size_t(i)] + .5f * freq2[i];
    imdct(freq.data(), 0);
  } else {
    for (int c = 0; c < CC; c++) {
      Denormalise(Xs + c * N, freq.data(), energies + c * kCeltBands, st, effEnd, M, silence);
      imdct(freq.data(), c);
    }
  }
}

namespace {

// Each channel's de-emphasis is one chain of dependent additions and
// products; the channels of a frame run in the same loop so that their
// chains overlap.
template <int CC>
void Deemphasis(const float* const* x, float* mem, int N, float* pcm) {
  float m[CC];
  for (int c = 0; c < CC; c++) m[c] = mem[c];
  for (int j = 0; j < N; j++) {
    for (int c = 0; c < CC; c++) {
      float t = x[c][j] + 1e-30f + m[c];
      m[c] = kPreemph * t;
      pcm[c + CC * j] = t * (1 / 32768.f);
    }
  }
  for (int c = 0; c < CC; c++) mem[c] = m[c];
}

}  // namespace

void celtDecoder::deemphasis(int N, float* pcm) {
  const float* x[2] = {decodeMem[0].data() + kCeltDecodeBuffer - N,
                       decodeMem[1].data() + kCeltDecodeBuffer - N};
  if (channels == 2)
    Deemphasis<2>(x, preemphMem.data(), N, pcm);
  else
    Deemphasis<1>(x, preemphMem.data(), N, pcm);
}

int celtDecoder::decode(std::span<const uint8_t> data, std::span<float> out, int frameSize,
                        opusRange* dec) {
  int LM = 0;
  while (LM < 4 && 120 << LM != frameSize) LM++;
  if (LM == 4 || data.size() > size_t(kCeltMaxFrameBytes)) return -1;
  Check(out.size() >= size_t(frameSize * channels), "tampon PCM trop court");
  Check(start >= 0 && start < end && end <= kCeltBands &&
            (streamChannels == 1 || streamChannels == 2),
        "bandes ou canaux CELT hors limites");
  float* pcm = out.data();
  const int M = 1 << LM, N = frameSize;
  const int C = streamChannels, CC = channels;
  if (data.size() <= 1) {
    decodeLost(N, LM);
    deemphasis(N, pcm);
    return frameSize;
  }
  skipPLC = lossCount != 0;
  if (!dec) {
    ownDec.init(data);
    dec = &ownDec;
  }
  const int len = int(data.size());
  if (C == 1)
    for (int i = 0; i < kCeltBands; i++)
      oldBandE[size_t(i)] = std::max(oldBandE[size_t(i)], oldBandE[size_t(kCeltBands + i)]);

  int totalBits = len * 8;
  int tell = dec->tell();
  bool silence = false;
  if (tell >= totalBits)
    silence = true;
  else if (tell == 1)
    silence = dec->bitLogp(15);
  if (silence) {
    // Every later symbol reads as if the frame were exhausted.
    dec->nbitsTot += totalBits - dec->tell();
  }
  int pfPitch = 0, pfTap = 0;
  float pfG = 0;
  if (start == 0 && dec->tell() + 16 <= totalBits) {
    if (dec->bitLogp(1)) {
      int octave = int(dec->uint(6));
      pfPitch = (16 << octave) + int(dec->bits(4 + octave)) - 1;
      int qg = int(dec->bits(3));
      if (dec->tell() + 2 <= totalBits) pfTap = dec->icdf(celtTapsetICDF, 2);
      pfG = 0.09375f * float(qg + 1);
    }
  }
  bool transient = LM > 0 && dec->tell() + 3 <= totalBits ? dec->bitLogp(3) : false;
  bool intra = dec->tell() + 3 <= totalBits ? dec->bitLogp(3) : false;

  UnquantCoarse(*dec, oldBandE.data(), start, end, intra, C, LM);
  int tfRes[kCeltBands] = {};
  TFDecode(*dec, start, end, transient, tfRes, LM);
  int spread = dec->tell() + 4 <= totalBits ? dec->icdf(celtSpreadICDF, 5) : 2;

  int cap[kCeltBands], offsets[kCeltBands] = {};
  for (int i = 0; i < kCeltBands; i++)
    cap[i] = (celtCacheCaps50[kCeltBands * (2 * LM + C - 1) + i] + 64) * C *
                 ((celtEBands[i + 1] - celtEBands[i]) << LM) >>
             2;
  int dynLogp = 6;
  int total8 = totalBits << kBitRes;
  int tellf = dec->tellFrac();
  for (int i = start; i < end; i++) {
    int width = C * ((celtEBands[i + 1] - celtEBands[i]) << LM);
    int quanta = std::min(width << kBitRes, std::max(6 << kBitRes, width));
    int loopLogp = dynLogp, boost = 0;
    while (tellf + (loopLogp << kBitRes) < total8 && boost < cap[i]) {
      bool flag = dec->bitLogp(loopLogp);
      tellf = dec->tellFrac();
      if (!flag) break;
      boost += quanta;
      total8 -= quanta;
      loopLogp = 1;
    }
    offsets[i] = boost;
    if (boost > 0) dynLogp = std::max(2, dynLogp - 1);
  }
  int trim = tellf + (6 << kBitRes) <= total8 ? dec->icdf(celtTrimICDF, 7) : 5;
  int bits = (len * 8 << kBitRes) - dec->tellFrac() - 1;
  int acRsv = transient && LM >= 2 && bits >= (LM + 2) << kBitRes ? 1 << kBitRes : 0;
  bits -= acRsv;
  celtAllocation alloc;
  celtComputeAllocation(start, end, offsets, cap, trim, bits, C, LM, *dec, alloc);
  UnquantFine(*dec, oldBandE.data(), start, end, alloc.fineQuant.data(), C);

  for (int c = 0; c < CC; c++) {
    float* m = decodeMem[size_t(c)].data();
    std::memmove(m, m + N, sizeof(float) * size_t(kCeltDecodeBuffer - N + kCeltOverlap / 2));
  }
  uint8_t masks[2 * kCeltBands] = {};
  quantAllBands(start, end, X.data(), C == 2 ? X.data() + N : nullptr, masks, alloc.pulses.data(),
                transient, spread, alloc.dualStereo, alloc.intensity, tfRes,
                (len * (8 << kBitRes)) - acRsv, alloc.balance, dec, LM, alloc.codedBands);
  bool antiCollapseOn = acRsv > 0 ? dec->bits(1) != 0 : false;
  UnquantFinalise(*dec, oldBandE.data(), start, end, alloc.fineQuant.data(),
                  alloc.finePriority.data(), len * 8 - dec->tell(), C);
  if (antiCollapseOn) antiCollapse(X.data(), masks, LM, C, N, start, end, alloc.pulses.data(), rng);
  if (silence)
    for (int i = 0; i < C * kCeltBands; i++) oldBandE[size_t(i)] = -28.f;
  synthesis(X.data(), oldBandE.data(), start, std::min(end, kCeltBands), C, CC, transient, LM,
            silence);

  const float* w = celtTables().window.data();
  for (int c = 0; c < CC; c++) {
    pfPeriod = std::max(pfPeriod, kCombMinPeriod);
    pfPeriodOld = std::max(pfPeriodOld, kCombMinPeriod);
    float* out = decodeMem[size_t(c)].data() + kCeltDecodeBuffer - N;
    celtCombFilter(out, out, pfPeriodOld, pfPeriod, 120, pfGainOld, pfGain, pfTapsetOld, pfTapset,
                   w, kCeltOverlap);
    if (LM != 0)
      celtCombFilter(out + 120, out + 120, pfPeriod, pfPitch, N - 120, pfGain, pfG, pfTapset, pfTap,
                     w, kCeltOverlap);
  }
  pfPeriodOld = pfPeriod;
  pfGainOld = pfGain;
  pfTapsetOld = pfTapset;
  pfPeriod = pfPitch;
  pfGain = pfG;
  pfTapset = pfTap;
  if (LM != 0) {
    pfPeriodOld = pfPeriod;
    pfGainOld = pfGain;
    pfTapsetOld = pfTapset;
  }
  if (C == 1)
    std::copy(oldBandE.begin(), oldBandE.begin() + kCeltBands, oldBandE.begin() + kCeltBands);
  if (!transient) {
    oldLogE2 = oldLogE;
    oldLogE = oldBandE;
    float inc = lossCount < 10 ? float(M) * 0.001f : 1.f;
    for (size_t i = 0; i < oldBandE.size(); i++)
      backgroundLogE[i] = std::min(backgroundLogE[i] + inc, oldBandE[i]);
  } else {
    for (size_t i = 0; i < oldBandE.size(); i++) oldLogE[i] = std::min(oldLogE[i], oldBandE[i]);
  }
  for (int c = 0; c < 2; c++) {
    for (int i = 0; i < kCeltBands; i++) {
      if (i >= start && i < end) continue;
      size_t k = size_t(c * kCeltBands + i);
      oldBandE[k] = 0;
      oldLogE[k] = oldLogE2[k] = -28.f;
    }
  }
  rng = dec->rng;
  deemphasis(N, pcm);
  lossCount = 0;
  return frameSize;
}

}  // namespace sumbra::decode
