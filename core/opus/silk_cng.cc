// Comfort noise of the SILK layer: decoded inactive frames keep a smoothed
// estimate of the background (envelope, level and excitation), and noise
// shaped by it is added to concealed frames.
#include <algorithm>
#include <cstring>

#include "core/opus/silk.h"
#include "core/opus/silk_fixed.h"

namespace sumbra::decode {

void silkChannel::cngReset() {
  int32_t step = 32767 / (lpcOrder + 1);
  int32_t acc = 0;
  for (int i = 0; i < lpcOrder; i++) {
    acc += step;
    cng.smthNLSFQ15[size_t(i)] = int16_t(acc);
  }
  cng.smthGainQ16 = 0;
  cng.randSeed = 3176576;
}

void silkChannel::cngRun(const silkFrameControl& ctl, int16_t* frame, int len) {
  if (fsKHz != cng.fsKHz) {
    cngReset();
    cng.fsKHz = fsKHz;
  }
  if (lossCnt == 0 && prevSignalType == 0) {
    for (int i = 0; i < lpcOrder; i++)
      cng.smthNLSFQ15[size_t(i)] =
          int16_t(cng.smthNLSFQ15[size_t(i)] +
                  silkSMULWB(int32_t(prevNLSFQ15[size_t(i)]) - cng.smthNLSFQ15[size_t(i)], 16348));
    int32_t maxGain = 0;
    int sub = 0;
    for (int i = 0; i < nbSubfr; i++)
      if (ctl.gainsQ16[size_t(i)] > maxGain) maxGain = ctl.gainsQ16[size_t(i)], sub = i;
    std::memmove(&cng.excBufQ14[size_t(subfrLength)], cng.excBufQ14.data(),
                 size_t((nbSubfr - 1) * subfrLength) * sizeof(int32_t));
    std::memcpy(cng.excBufQ14.data(), &excQ14[size_t(sub * subfrLength)],
                size_t(subfrLength) * sizeof(int32_t));
    for (int i = 0; i < nbSubfr; i++)
      cng.smthGainQ16 += silkSMULWB(ctl.gainsQ16[size_t(i)] - cng.smthGainQ16, 4634);
  }
  if (lossCnt == 0) {
    std::fill_n(cng.synthState.begin(), lpcOrder, 0);
    return;
  }
  int32_t g = silkSMULWW(plc.randScaleQ14, plc.prevGainQ16[1]);
  if (g >= (1 << 21) || cng.smthGainQ16 > (1 << 23)) {
    g = (g >> 16) * (g >> 16);
    g = silkSub((cng.smthGainQ16 >> 16) * (cng.smthGainQ16 >> 16), silkShl(g, 5));
    g = silkShl(silkSqrtApprox(g), 16);
  } else {
    g = silkSMULWW(g, g);
    g = silkSub(silkSMULWW(cng.smthGainQ16, cng.smthGainQ16), silkShl(g, 5));
    g = silkShl(silkSqrtApprox(g), 8);
  }
  int32_t gQ10 = g >> 6;

  int32_t sig[kSilkMaxOrder + kSilkMaxFrame];
  int mask = 255;
  while (mask > len) mask >>= 1;
  int32_t seed = cng.randSeed;
  for (int i = 0; i < len; i++) {
    seed = silkRand(seed);
    sig[kSilkMaxOrder + i] = cng.excBufQ14[size_t((seed >> 24) & mask)];
  }
  cng.randSeed = seed;
  int16_t a[kSilkMaxOrder];
  silkNLSF2A(a, cng.smthNLSFQ15.data(), lpcOrder);
  std::memcpy(sig, cng.synthState.data(), sizeof(int32_t) * kSilkMaxOrder);
  for (int i = 0; i < len; i++) {
    int32_t p = silkLPCPredictQ10(&sig[kSilkMaxOrder + i], a, lpcOrder);
    sig[kSilkMaxOrder + i] = silkAddSat32(sig[kSilkMaxOrder + i], silkShlSat4(p));
    int32_t v = silkSat16(silkRnd(silkSMULWW(sig[kSilkMaxOrder + i], gQ10), 8));
    frame[i] = int16_t(silkSat16(frame[i] + v));
  }
  std::memcpy(cng.synthState.data(), &sig[len], sizeof(int32_t) * kSilkMaxOrder);
}

}  // namespace sumbra::decode
