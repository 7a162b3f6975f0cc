// SILK frame decoding (RFC 6716 section 4.2): header flags, side information,
// excitation, reconstruction at the internal rate, stereo unmixing and the
// conversion to 48 kHz.
#include <algorithm>
#include <cstring>

#include "core/decode/fault.h"
#include "core/opus/silk.h"
#include "core/opus/silk_fixed.h"

namespace sumbra::decode {

const Error& errSilkFrame() {
  static const Error e = Error::Plain("decode: trame SILK invalide");
  return e;
}

namespace {

// A symbol of an 8-bit inverse-CDF table that starts at offset of a larger one.
int icdf8(opusRange& dec, std::span<const uint8_t> table, size_t offset = 0) {
  return dec.icdf(table.subspan(offset), 8);
}

void silkNLSFUnpack(int16_t* ecIx, uint8_t* predQ8, const silkNLSFCB& cb, int index) {
  int order = cb.order;
  size_t sel = size_t(index * order / 2);
  for (int i = 0; i < order; i += 2, sel++) {
    int b = At(cb.ecSel, sel);
    ecIx[i] = int16_t(((b >> 1) & 7) * 9);
    predQ8[i] = cb.pred[size_t(i + (b & 1) * (order - 1))];
    ecIx[i + 1] = int16_t(((b >> 5) & 7) * 9);
    predQ8[i + 1] = cb.pred[size_t(i + ((b >> 4) & 1) * (order - 1) + 1)];
  }
}

void silkNLSFDecode(int16_t* nlsf, const int8_t* indices, const silkNLSFCB& cb) {
  int16_t ecIx[kSilkMaxOrder];
  uint8_t predQ8[kSilkMaxOrder];
  int order = cb.order;
  silkNLSFUnpack(ecIx, predQ8, cb, indices[0]);
  int16_t res[kSilkMaxOrder];
  int32_t out = 0;
  for (int i = order - 1; i >= 0; i--) {
    int32_t pred = (out * predQ8[i]) >> 8;
    int32_t q = int32_t(indices[i + 1]) << 10;
    if (q > 0)
      q -= 102;
    else if (q < 0)
      q += 102;
    out = int16_t(silkSMLAWB(pred, q, cb.quantStepSizeQ16));
    res[i] = int16_t(out);
  }
  size_t base = size_t(indices[0] * order);
  for (int i = 0; i < order; i++) {
    int32_t v = (int32_t(res[i]) << 14) / cb.cb1Wght[base + size_t(i)] +
                (int32_t(cb.cb1[base + size_t(i)]) << 7);
    nlsf[i] = int16_t(std::clamp(v, 0, 32767));
  }
  silkNLSFStabilize({nlsf, size_t(order)}, cb.deltaMin);
}

void silkGainsDequant(int32_t* gainsQ16, const int8_t* ind, int8_t* prevInd, bool conditional,
                      int nbSubfr) {
  int m = *prevInd;
  for (int k = 0; k < nbSubfr; k++) {
    if (k == 0 && !conditional) {
      m = std::max<int>(ind[k], m - 16);
    } else {
      int d = ind[k] - 4;
      int threshold = 8 + m;
      if (d > threshold)
        m += (d << 1) - threshold;
      else
        m += d;
    }
    m = std::clamp(m, 0, 63);
    gainsQ16[k] = silkLog2Lin(std::min(silkSMULWB(1907825, m) + 2090, 3967));
  }
  *prevInd = int8_t(m);
}

void silkDecodePitch(int lagIndex, int contourIndex, int* pitchL, int fsKHz, int nbSubfr) {
  const int8_t* cb;
  int size;
  if (fsKHz == 8) {
    if (nbSubfr == 4)
      cb = &silk_CB_lags_stage2[0][0], size = 11;
    else
      cb = &silk_CB_lags_stage2_10_ms[0][0], size = 3;
  } else {
    if (nbSubfr == 4)
      cb = &silk_CB_lags_stage3[0][0], size = 34;
    else
      cb = &silk_CB_lags_stage3_10_ms[0][0], size = 12;
  }
  contourIndex = std::clamp(contourIndex, 0, size - 1);
  int minLag = 2 * fsKHz, maxLag = 18 * fsKHz;
  int lag = minLag + lagIndex;
  for (int k = 0; k < nbSubfr; k++)
    pitchL[k] = std::clamp(lag + cb[k * size + contourIndex], minLag, maxLag);
}

// Splits a count of pulses over len positions, left half first.
void shellSplit(opusRange& dec, int16_t* out, int len, int count, int level) {
  if (len == 1) {
    out[0] = int16_t(count);
    return;
  }
  static const uint8_t* const kTables[4] = {silk_shell_code_table0, silk_shell_code_table1,
                                            silk_shell_code_table2, silk_shell_code_table3};
  int left = 0;
  if (count > 0) {
    std::span<const uint8_t> t(kTables[level], 152);
    left = icdf8(dec, t, silk_shell_code_table_offsets[count]);
  }
  shellSplit(dec, out, len / 2, left, level - 1);
  shellSplit(dec, out + len / 2, len / 2, count - left, level - 1);
}

}  // namespace

void silkDecodePulses(opusRange& dec, int16_t* pulses, int signalType, int quantOffsetType,
                      int frameLength) {
  int rateLevel = icdf8(dec, silk_rate_levels_iCDF[signalType >> 1]);
  int blocks = frameLength >> 4;
  if (blocks * 16 < frameLength) blocks++;
  int sum[kSilkMaxFrame / 16 + 1];
  int lshifts[kSilkMaxFrame / 16 + 1];
  for (int i = 0; i < blocks; i++) {
    lshifts[i] = 0;
    sum[i] = icdf8(dec, silk_pulses_per_block_iCDF[rateLevel]);
    while (sum[i] == 17 && lshifts[i] <= 10) {
      lshifts[i]++;
      sum[i] = icdf8(dec, silk_pulses_per_block_iCDF[9], lshifts[i] == 10 ? 1 : 0);
    }
    if (sum[i] > 16) sum[i] = 16;
  }
  for (int i = 0; i < blocks; i++) {
    int16_t* p = pulses + 16 * i;
    if (sum[i] > 0)
      shellSplit(dec, p, 16, sum[i], 3);
    else
      std::fill_n(p, 16, int16_t(0));
  }
  for (int i = 0; i < blocks; i++) {
    if (lshifts[i] == 0) continue;
    int16_t* p = pulses + 16 * i;
    for (int k = 0; k < 16; k++) {
      int32_t v = p[k];
      for (int j = 0; j < lshifts[i]; j++) v = (v << 1) + icdf8(dec, silk_lsb_iCDF);
      p[k] = int16_t(v);
    }
    sum[i] |= lshifts[i] << 5;
  }
  uint8_t table[2] = {0, 0};
  const uint8_t* signs = &silk_sign_iCDF[7 * (quantOffsetType + (signalType << 1))];
  int signBlocks = (frameLength + 8) >> 4;
  for (int i = 0; i < signBlocks; i++) {
    if (sum[i] <= 0) continue;
    table[0] = signs[std::min(sum[i] & 31, 6)];
    int16_t* p = pulses + 16 * i;
    for (int j = 0; j < 16; j++)
      if (p[j] > 0 && dec.icdf(table, 8) == 0) p[j] = int16_t(-p[j]);
  }
}

void silkChannel::init() {
  *this = silkChannel{};
  firstFrameAfterReset = true;
  prevGainQ16 = 65536;
  cngReset();
  plcReset();
}

void silkChannel::setFs(int fs, int fsAPI) {
  subfrLength = 5 * fs;
  int newFrameLength = nbSubfr * subfrLength;
  if (fs != fsKHz || fsAPI != fsAPIHz) {
    resampler.init(fs * 1000, fsAPI);
    fsAPIHz = fsAPI;
  }
  if (fs != fsKHz || newFrameLength != frameLength) {
    if (fs == 8)
      pitchContourICDF = nbSubfr == 4 ? std::span<const uint8_t>(silk_pitch_contour_NB_iCDF)
                                      : std::span<const uint8_t>(silk_pitch_contour_10_ms_NB_iCDF);
    else
      pitchContourICDF = nbSubfr == 4 ? std::span<const uint8_t>(silk_pitch_contour_iCDF)
                                      : std::span<const uint8_t>(silk_pitch_contour_10_ms_iCDF);
    if (fs != fsKHz) {
      ltpMemLength = 20 * fs;
      if (fs == 16) {
        lpcOrder = 16;
        nlsfCB = &silk_NLSF_CB_WB;
        pitchLagLowBitsICDF = silk_uniform8_iCDF;
      } else {
        lpcOrder = 10;
        nlsfCB = &silk_NLSF_CB_NB_MB;
        pitchLagLowBitsICDF = fs == 12 ? std::span<const uint8_t>(silk_uniform6_iCDF)
                                       : std::span<const uint8_t>(silk_uniform4_iCDF);
      }
      firstFrameAfterReset = true;
      lagPrev = 100;
      lastGainIndex = 10;
      prevSignalType = 0;
      outBuf = {};
      sLPCQ14Buf = {};
    }
    fsKHz = fs;
    frameLength = newFrameLength;
  }
}

void silkChannel::decodeIndices(opusRange& dec, int frameIndex, bool lbrr, int mode) {
  int ix;
  if (lbrr || vadFlags[size_t(frameIndex)])
    ix = icdf8(dec, silk_type_offset_VAD_iCDF) + 2;
  else
    ix = icdf8(dec, silk_type_offset_no_VAD_iCDF);
  indices.signalType = int8_t(ix >> 1);
  indices.quantOffsetType = int8_t(ix & 1);

  if (mode == kSilkConditional) {
    indices.gainsIndices[0] = int8_t(icdf8(dec, silk_delta_gain_iCDF));
  } else {
    int g = icdf8(dec, silk_gain_iCDF[indices.signalType]) << 3;
    indices.gainsIndices[0] = int8_t(g + icdf8(dec, silk_uniform8_iCDF));
  }
  for (int i = 1; i < nbSubfr; i++)
    indices.gainsIndices[size_t(i)] = int8_t(icdf8(dec, silk_delta_gain_iCDF));

  const silkNLSFCB& cb = *nlsfCB;
  indices.nlsfIndices[0] =
      int8_t(icdf8(dec, cb.cb1ICDF, size_t((indices.signalType >> 1) * cb.nVectors)));
  int16_t ecIx[kSilkMaxOrder];
  uint8_t predQ8[kSilkMaxOrder];
  silkNLSFUnpack(ecIx, predQ8, cb, indices.nlsfIndices[0]);
  for (int i = 0; i < cb.order; i++) {
    int v = icdf8(dec, cb.ecICDF, size_t(ecIx[i]));
    if (v == 0)
      v -= icdf8(dec, silk_NLSF_EXT_iCDF);
    else if (v == 8)
      v += icdf8(dec, silk_NLSF_EXT_iCDF);
    indices.nlsfIndices[size_t(i) + 1] = int8_t(v - 4);
  }
  indices.nlsfInterpQ2 = int8_t(nbSubfr == 4 ? icdf8(dec, silk_NLSF_interpolation_factor_iCDF) : 4);

  if (indices.signalType == 2) {
    bool absolute = true;
    if (mode == kSilkConditional && ecPrevSignalType == 2) {
      int delta = icdf8(dec, silk_pitch_delta_iCDF);
      if (delta > 0) {
        indices.lagIndex = int16_t(ecPrevLagIndex + delta - 9);
        absolute = false;
      }
    }
    if (absolute) {
      int lag = icdf8(dec, silk_pitch_lag_iCDF) * (fsKHz >> 1);
      indices.lagIndex = int16_t(lag + icdf8(dec, pitchLagLowBitsICDF));
    }
    ecPrevLagIndex = indices.lagIndex;
    indices.contourIndex = int8_t(icdf8(dec, pitchContourICDF));
    indices.perIndex = int8_t(icdf8(dec, silk_LTP_per_index_iCDF));
    for (int k = 0; k < nbSubfr; k++)
      indices.ltpIndex[size_t(k)] = int8_t(icdf8(dec, silk_LTP_gain_iCDF_ptrs[indices.perIndex]));
    indices.ltpScaleIndex = int8_t(mode == kSilkIndependent ? icdf8(dec, silk_LTPscale_iCDF) : 0);
  }
  ecPrevSignalType = indices.signalType;
  indices.seed = int8_t(icdf8(dec, silk_uniform4_iCDF));
}

void silkChannel::decodeParameters(silkFrameControl& ctl, int mode) {
  silkGainsDequant(ctl.gainsQ16.data(), indices.gainsIndices.data(), &lastGainIndex,
                   mode == kSilkConditional, nbSubfr);
  int16_t nlsf[kSilkMaxOrder];
  silkNLSFDecode(nlsf, indices.nlsfIndices.data(), *nlsfCB);
  silkNLSF2A(ctl.predCoefQ12[1].data(), nlsf, lpcOrder);
  if (firstFrameAfterReset) indices.nlsfInterpQ2 = 4;
  if (indices.nlsfInterpQ2 < 4) {
    int16_t nlsf0[kSilkMaxOrder];
    for (int i = 0; i < lpcOrder; i++)
      nlsf0[i] =
          int16_t(prevNLSFQ15[size_t(i)] +
                  ((indices.nlsfInterpQ2 * (int32_t(nlsf[i]) - prevNLSFQ15[size_t(i)])) >> 2));
    silkNLSF2A(ctl.predCoefQ12[0].data(), nlsf0, lpcOrder);
  } else {
    ctl.predCoefQ12[0] = ctl.predCoefQ12[1];
  }
  std::memcpy(prevNLSFQ15.data(), nlsf, size_t(lpcOrder) * sizeof(int16_t));
  if (lossCnt != 0) {
    silkBWExpander({ctl.predCoefQ12[0].data(), size_t(lpcOrder)}, 63570);
    silkBWExpander({ctl.predCoefQ12[1].data(), size_t(lpcOrder)}, 63570);
  }
  if (indices.signalType == 2) {
    silkDecodePitch(indices.lagIndex, indices.contourIndex, ctl.pitchL.data(), fsKHz, nbSubfr);
    std::span<const int8_t> cbk = silk_LTP_vq_ptrs_Q7[indices.perIndex];
    for (int k = 0; k < nbSubfr; k++)
      for (int i = 0; i < 5; i++)
        ctl.ltpCoefQ14[size_t(k * 5 + i)] =
            int16_t(cbk[size_t(indices.ltpIndex[size_t(k)] * 5 + i)] << 7);
    ctl.ltpScaleQ14 = silk_LTPScales_table_Q14[indices.ltpScaleIndex];
  } else {
    std::fill_n(ctl.pitchL.begin(), nbSubfr, 0);
    std::fill_n(ctl.ltpCoefQ14.begin(), 5 * nbSubfr, int16_t(0));
    indices.perIndex = 0;
    ctl.ltpScaleQ14 = 0;
  }
}

void silkChannel::decodeCore(silkFrameControl& ctl, int16_t* out, const int16_t* pulses) {
  int32_t offset = silk_Quantization_Offsets_Q10[indices.signalType >> 1][indices.quantOffsetType];
  bool interpolated = indices.nlsfInterpQ2 < 4;
  int32_t seed = indices.seed;
  for (int i = 0; i < frameLength; i++) {
    seed = silkRand(seed);
    int32_t e = int32_t(pulses[i]) << 14;
    if (e > 0)
      e -= 1280;
    else if (e < 0)
      e += 1280;
    e += offset << 4;
    if (seed < 0) e = -e;
    excQ14[size_t(i)] = e;
    seed = silkAdd(seed, pulses[i]);
  }

  int32_t sLPC[kSilkMaxOrder + kSilkMaxSubframe];
  int16_t sLTP[kSilkLTPMem] = {};
  int32_t sLTPQ15[kSilkLTPMem + kSilkMaxFrame] = {};
  int32_t res[kSilkMaxSubframe];
  std::memcpy(sLPC, sLPCQ14Buf.data(), sizeof(int32_t) * kSilkMaxOrder);
  int idx = ltpMemLength;
  const int32_t* exc = excQ14.data();
  int16_t* xq = out;
  for (int k = 0; k < nbSubfr; k++) {
    const int16_t* a = ctl.predCoefQ12[size_t(k >> 1)].data();
    int16_t b[5];
    std::memcpy(b, &ctl.ltpCoefQ14[size_t(k * 5)], sizeof b);
    int signalType = indices.signalType;
    int32_t gain = ctl.gainsQ16[size_t(k)];
    int32_t gQ10 = gain >> 6;
    int32_t invGain = inverse32varQ(gain, 47);
    int32_t adj = 65536;
    if (gain != prevGainQ16) {
      adj = div32varQ(prevGainQ16, gain, 16);
      for (int i = 0; i < kSilkMaxOrder; i++) sLPC[i] = silkSMULWW(adj, sLPC[i]);
    }
    prevGainQ16 = gain;
    if (lossCnt != 0 && prevSignalType == 2 && indices.signalType != 2 && k < 2) {
      // Voiced before the loss, not now: let the pitch die out smoothly.
      b[0] = b[1] = b[3] = b[4] = 0;
      b[2] = 4096;
      signalType = 2;
      ctl.pitchL[size_t(k)] = lagPrev;
    }
    int lag = ctl.pitchL[size_t(k)];
    if (signalType == 2) {
      if (k == 0 || (k == 2 && interpolated)) {
        int start = std::max(1, ltpMemLength - lag - lpcOrder - 2);
        if (k == 2) {
          int n = std::min(2 * subfrLength, int(outBuf.size()) - ltpMemLength);
          std::memcpy(&outBuf[size_t(ltpMemLength)], out, size_t(n) * sizeof(int16_t));
        }
        silkLPCAnalysisFilter(&sLTP[start], &outBuf[size_t(start + k * subfrLength)], a,
                              ltpMemLength - start, lpcOrder);
        if (k == 0) invGain = silkShl(silkSMULWB(invGain, ctl.ltpScaleQ14), 2);
        for (int i = 0; i < lag + 2; i++)
          sLTPQ15[idx - i - 1] = silkSMULWB(invGain, sLTP[ltpMemLength - i - 1]);
      } else if (adj != 65536) {
        for (int i = 0; i < lag + 2; i++)
          sLTPQ15[idx - i - 1] = silkSMULWW(adj, sLTPQ15[idx - i - 1]);
      }
      const int32_t* p = &sLTPQ15[idx - lag + 2];
      for (int i = 0; i < subfrLength; i++, p++) {
        int32_t pred = 2;
        for (int j = 0; j < 5; j++) pred = silkSMLAWB(pred, p[-j], b[j]);
        res[i] = silkAdd(exc[i], silkShl(pred, 1));
        sLTPQ15[idx++] = silkShl(res[i], 1);
      }
    } else {
      std::memcpy(res, exc, size_t(subfrLength) * sizeof(int32_t));
    }
    for (int i = 0; i < subfrLength; i++) {
      int32_t pred = silkLPCPredictQ10(&sLPC[kSilkMaxOrder + i], a, lpcOrder);
      sLPC[kSilkMaxOrder + i] = silkAddSat32(res[i], silkShlSat4(pred));
      xq[i] = int16_t(silkSat16(silkRnd(silkSMULWW(sLPC[kSilkMaxOrder + i], gQ10), 8)));
    }
    std::memmove(sLPC, &sLPC[subfrLength], sizeof(int32_t) * kSilkMaxOrder);
    exc += subfrLength;
    xq += subfrLength;
  }
  std::memcpy(sLPCQ14Buf.data(), sLPC, sizeof(int32_t) * kSilkMaxOrder);
}

int silkChannel::decodeFrame(opusRange& dec, int16_t* out, bool lost, int mode) {
  int len = frameLength;
  silkFrameControl ctl;
  if (!lost) {
    int16_t pulses[kSilkMaxFrame + 16];
    std::fill(std::begin(pulses), std::end(pulses), int16_t(0));
    decodeIndices(dec, nFramesDecoded, false, mode);
    silkDecodePulses(dec, pulses, indices.signalType, indices.quantOffsetType, frameLength);
    decodeParameters(ctl, mode);
    decodeCore(ctl, out, pulses);
    plcRun(ctl, out, false);
    lossCnt = 0;
    prevSignalType = indices.signalType;
    firstFrameAfterReset = false;
  } else {
    indices.signalType = int8_t(prevSignalType);
    plcRun(ctl, out, true);
  }
  int keep = ltpMemLength - len;
  std::memmove(outBuf.data(), &outBuf[size_t(len)], size_t(keep) * sizeof(int16_t));
  std::memcpy(&outBuf[size_t(keep)], out, size_t(len) * sizeof(int16_t));
  cngRun(ctl, out, len);
  plcGlue(out, len);
  lagPrev = ctl.pitchL[size_t(nbSubfr) - 1];
  return len;
}

void silkDecoder::reset() {
  predPrevQ13 = {};
  sMid = {};
  sSide = {};
  nChannelsAPI = 0;
  nChannelsInternal = 0;
  prevDecodeOnlyMiddle = false;
  tmp = {};
  res = {};
  ch[0].init();
  ch[1].init();
}

void silkDecoder::stereoDecodePred(opusRange& dec, int32_t predQ13[2]) {
  int n = icdf8(dec, silk_stereo_pred_joint_iCDF);
  int ix[2][3];
  ix[0][2] = n / 5;
  ix[1][2] = n - 5 * ix[0][2];
  for (int k = 0; k < 2; k++) {
    ix[k][0] = icdf8(dec, silk_uniform3_iCDF);
    ix[k][1] = icdf8(dec, silk_uniform5_iCDF);
  }
  for (int k = 0; k < 2; k++) {
    int i = ix[k][0] + 3 * ix[k][2];
    int32_t low = silk_stereo_pred_quant_Q13[i];
    int32_t step = silkSMULWB(silk_stereo_pred_quant_Q13[i + 1] - low, 6554);
    predQ13[k] = low + step * (2 * ix[k][1] + 1);
  }
  predQ13[0] -= predQ13[1];
}

void silkDecoder::msToLR(int16_t* x1, int16_t* x2, const int32_t predQ13[2], int fsKHz, int len) {
  x1[0] = sMid[0], x1[1] = sMid[1];
  x2[0] = sSide[0], x2[1] = sSide[1];
  sMid = {x1[len], x1[len + 1]};
  sSide = {x2[len], x2[len + 1]};
  int32_t p0 = predPrevQ13[0], p1 = predPrevQ13[1];
  int32_t denom = (1 << 16) / (8 * fsKHz);
  int32_t d0 = silkRnd(silkI16(predQ13[0] - predPrevQ13[0]) * silkI16(denom), 16);
  int32_t d1 = silkRnd(silkI16(predQ13[1] - predPrevQ13[1]) * silkI16(denom), 16);
  auto mix = [&](int n) {
    int32_t sum = silkShl(x1[n] + x1[n + 2] + (int32_t(x1[n + 1]) << 1), 9);
    sum = silkSMLAWB(int32_t(x2[n + 1]) << 8, sum, p0);
    sum = silkSMLAWB(sum, int32_t(x1[n + 1]) << 11, p1);
    x2[n + 1] = int16_t(silkSat16(silkRnd(sum, 8)));
  };
  int interp = std::min(8 * fsKHz, len);
  for (int n = 0; n < interp; n++) {
    p0 += d0;
    p1 += d1;
    mix(n);
  }
  p0 = predQ13[0];
  p1 = predQ13[1];
  for (int n = interp; n < len; n++) mix(n);
  predPrevQ13 = {predQ13[0], predQ13[1]};
  for (int n = 0; n < len; n++) {
    int32_t m = x1[n + 1], s = x2[n + 1];
    x1[n + 1] = int16_t(silkSat16(m + s));
    x2[n + 1] = int16_t(silkSat16(m - s));
  }
}

Result<int> silkDecoder::decode(const silkDecControl& ctl, bool lost, bool newPacket,
                                opusRange& dec, std::span<int16_t> out) {
  int c = ctl.nChannelsInternal;
  if (c < 1 || c > 2 || ctl.nChannelsAPI < 1 || ctl.nChannelsAPI > 2) return errSilkFrame();
  if (newPacket)
    for (int n = 0; n < c; n++) ch[size_t(n)].nFramesDecoded = 0;
  if (c > nChannelsInternal) ch[1].init();
  bool stereoToMono =
      c == 1 && nChannelsInternal == 2 && ctl.internalSampleRate == 1000 * ch[0].fsKHz;

  if (ch[0].nFramesDecoded == 0) {
    int frames, subfr;
    switch (ctl.payloadSizeMs) {
      case 0:
      case 10:
        frames = 1, subfr = 2;
        break;
      case 20:
        frames = 1, subfr = 4;
        break;
      case 40:
        frames = 2, subfr = 4;
        break;
      case 60:
        frames = 3, subfr = 4;
        break;
      default:
        return errSilkFrame();
    }
    int fs = (ctl.internalSampleRate >> 10) + 1;
    if (fs != 8 && fs != 12 && fs != 16) return errSilkFrame();
    for (int n = 0; n < c; n++) {
      ch[size_t(n)].nFramesPerPacket = frames;
      ch[size_t(n)].nbSubfr = subfr;
      ch[size_t(n)].setFs(fs, ctl.apiSampleRate);
    }
  }
  if (ctl.nChannelsAPI == 2 && c == 2 && (nChannelsAPI == 1 || nChannelsInternal == 1)) {
    predPrevQ13 = {};
    sSide = {};
    ch[1].resampler = ch[0].resampler;
  }
  nChannelsAPI = ctl.nChannelsAPI;
  nChannelsInternal = c;
  if (ch[0].nFramesDecoded >= ch[0].nFramesPerPacket) return errSilkFrame();
  if (out.size() < size_t(ctl.nChannelsAPI) * 960) return errSilkFrame();

  if (!lost && ch[0].nFramesDecoded == 0) {
    for (int n = 0; n < c; n++) {
      silkChannel& s = ch[size_t(n)];
      for (int i = 0; i < s.nFramesPerPacket; i++) s.vadFlags[size_t(i)] = dec.bitLogp(1);
      s.lbrrFlag = dec.bitLogp(1);
    }
    for (int n = 0; n < c; n++) {
      silkChannel& s = ch[size_t(n)];
      s.lbrrFlags = {};
      if (!s.lbrrFlag) continue;
      if (s.nFramesPerPacket == 1) {
        s.lbrrFlags[0] = 1;
      } else {
        int sym = s.nFramesPerPacket == 2 ? icdf8(dec, silk_LBRR_flags_2_iCDF)
                                          : icdf8(dec, silk_LBRR_flags_3_iCDF);
        sym++;
        for (int i = 0; i < s.nFramesPerPacket; i++) s.lbrrFlags[size_t(i)] = (sym >> i) & 1;
      }
    }
    // The redundant copies of the frames are read past, never decoded.
    for (int i = 0; i < ch[0].nFramesPerPacket; i++) {
      for (int n = 0; n < c; n++) {
        silkChannel& s = ch[size_t(n)];
        if (!s.lbrrFlags[size_t(i)]) continue;
        if (c == 2 && n == 0) {
          int32_t pred[2];
          stereoDecodePred(dec, pred);
          if (!ch[1].lbrrFlags[size_t(i)]) icdf8(dec, silk_stereo_only_code_mid_iCDF);
        }
        int mode = i > 0 && s.lbrrFlags[size_t(i) - 1] ? kSilkConditional : kSilkIndependent;
        s.decodeIndices(dec, i, true, mode);
        int16_t pulses[kSilkMaxFrame + 16];
        silkDecodePulses(dec, pulses, s.indices.signalType, s.indices.quantOffsetType,
                         s.frameLength);
      }
    }
  }

  int32_t predQ13[2] = {0, 0};
  bool midOnly = false;
  if (c == 2) {
    if (!lost) {
      stereoDecodePred(dec, predQ13);
      if (ch[1].vadFlags[size_t(ch[0].nFramesDecoded)] == 0)
        midOnly = icdf8(dec, silk_stereo_only_code_mid_iCDF) != 0;
    } else {
      predQ13[0] = predPrevQ13[0];
      predQ13[1] = predPrevQ13[1];
    }
  }
  if (c == 2 && !midOnly && prevDecodeOnlyMiddle) {
    silkChannel& s = ch[1];
    s.outBuf = {};
    s.sLPCQ14Buf = {};
    s.lagPrev = 100;
    s.lastGainIndex = 10;
    s.prevSignalType = 0;
    s.firstFrameAfterReset = true;
  }
  bool hasSide = lost ? !prevDecodeOnlyMiddle : !midOnly;
  int len = 0;
  for (int n = 0; n < c; n++) {
    silkChannel& s = ch[size_t(n)];
    if (n == 0 || hasSide) {
      int frameIndex = ch[0].nFramesDecoded - n;
      int mode;
      if (frameIndex <= 0)
        mode = kSilkIndependent;
      else if (n > 0 && prevDecodeOnlyMiddle)
        mode = kSilkIndependentNoLTPScaling;
      else
        mode = kSilkConditional;
      len = s.decodeFrame(dec, &tmp[size_t(n)][2], lost, mode);
    } else {
      std::fill_n(&tmp[size_t(n)][2], len, int16_t(0));
    }
    s.nFramesDecoded++;
  }

  if (ctl.nChannelsAPI == 2 && c == 2) {
    msToLR(tmp[0].data(), tmp[1].data(), predQ13, ch[0].fsKHz, len);
  } else {
    tmp[0][0] = sMid[0];
    tmp[0][1] = sMid[1];
    sMid = {tmp[0][size_t(len)], tmp[0][size_t(len) + 1]};
  }

  int nOut = len * ctl.apiSampleRate / (ch[0].fsKHz * 1000);
  int api = ctl.nChannelsAPI;
  for (int n = 0; n < std::min(api, c); n++) {
    ch[size_t(n)].resampler.run(res.data(), &tmp[size_t(n)][1], len);
    for (int i = 0; i < nOut; i++) out[size_t(n + api * i)] = res[size_t(i)];
  }
  if (api == 2 && c == 1) {
    if (stereoToMono) {
      ch[1].resampler.run(res.data(), &tmp[0][1], len);
      for (int i = 0; i < nOut; i++) out[size_t(1 + 2 * i)] = res[size_t(i)];
    } else {
      for (int i = 0; i < nOut; i++) out[size_t(1 + 2 * i)] = out[size_t(2 * i)];
    }
  }
  if (lost) {
    for (int n = 0; n < nChannelsInternal; n++) ch[size_t(n)].lastGainIndex = 10;
  } else {
    prevDecodeOnlyMiddle = midOnly;
  }
  return nOut;
}

}  // namespace sumbra::decode
