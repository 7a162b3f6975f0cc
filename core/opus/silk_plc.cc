// Packet-loss concealment of the SILK layer: a lost frame continues the
// last good frame's pitch and spectral envelope with decaying harmonics and
// noise; the first good frame after a loss is faded in when it is louder.
#include <algorithm>
#include <cstring>

#include "core/opus/silk.h"
#include "core/opus/silk_fixed.h"

namespace sumbra::decode {

namespace {

// Q15 decay factors: index 0 serves the first lost frame, index 1 the later ones. 32440 is about
// 0.99 and 26214 about 0.8.
constexpr int16_t kHarmAttQ15[2] = {32440, 31130};
constexpr int16_t kRandAttVoicedQ15[2] = {31130, 26214};
constexpr int16_t kRandAttUnvoicedQ15[2] = {32440, 29491};

}  // namespace

void silkChannel::plcReset() {
  // Half a frame in Q8, a neutral lag until a good frame supplies one; the gains are 1.0 in Q16.
  plc.pitchLQ8 = frameLength << 7;
  plc.prevGainQ16 = {65536, 65536};
  plc.subfrLength = 20;
  plc.nbSubfr = 2;
}

void silkChannel::plcRun(silkFrameControl& ctl, int16_t* frame, bool lost) {
  // Lag and lengths are counted in samples, so they mean nothing at another rate.
  if (fsKHz != plc.fsKHz) {
    plcReset();
    plc.fsKHz = fsKHz;
  }
  if (lost) {
    plcConceal(ctl, frame);
    // Raised only after concealing, so plcConceal sees the number of earlier losses, 0 for the
    // first.
    lossCnt++;
  } else {
    plcUpdate(ctl);
  }
}

void silkChannel::plcUpdate(const silkFrameControl& ctl) {
  prevSignalType = indices.signalType;
  int32_t best = 0;
  if (indices.signalType == 2) {
    // Walks back from the last subframe through at most one pitch period and keeps the lag of the
    // subframe with the largest tap sum.
    for (int j = 0; j * subfrLength < ctl.pitchL[size_t(nbSubfr) - 1] && j < nbSubfr; j++) {
      int k = nbSubfr - 1 - j;
      int32_t sum = 0;
      for (int i = 0; i < 5; i++) sum += ctl.ltpCoefQ14[size_t(k * 5 + i)];
      if (sum > best) {
        best = sum;
        std::memcpy(plc.ltpCoefQ14.data(), &ctl.ltpCoefQ14[size_t(k * 5)], 5 * sizeof(int16_t));
        plc.pitchLQ8 = ctl.pitchL[size_t(k)] << 8;
      }
    }
    plc.ltpCoefQ14 = {0, 0, int16_t(best), 0, 0};
    // The single centre tap is held between about 0.7 and 0.95 in Q14. A sum of 8000 gives s =
    // 1468 and a tap of 11468; a sum of 0 stays 0, and the max avoids dividing by it.
    if (best < 11469) {
      int32_t s = (11469 << 10) / std::max<int32_t>(best, 1);
      for (auto& t : plc.ltpCoefQ14) t = int16_t((int32_t(t) * silkI16(s)) >> 10);
    } else if (best > 15565) {
      int32_t s = (15565 << 14) / std::max<int32_t>(best, 1);
      for (auto& t : plc.ltpCoefQ14) t = int16_t((int32_t(t) * silkI16(s)) >> 14);
    }
  } else {
    plc.pitchLQ8 = (fsKHz * 18) << 8;
    plc.ltpCoefQ14 = {};
  }
  std::memcpy(plc.prevLPCQ12.data(), ctl.predCoefQ12[1].data(), size_t(lpcOrder) * sizeof(int16_t));
  plc.prevLTPScaleQ14 = int16_t(ctl.ltpScaleQ14);
  plc.prevGainQ16 = {ctl.gainsQ16[size_t(nbSubfr) - 2], ctl.gainsQ16[size_t(nbSubfr) - 1]};
  plc.subfrLength = subfrLength;
  plc.nbSubfr = nbSubfr;
}

void silkChannel::plcConceal(silkFrameControl& ctl, int16_t* frame) {
  // Q16 to Q10, so that a product with Q14 excitation shifted by 16 is Q8.
  int32_t g[2] = {plc.prevGainQ16[0] >> 6, plc.prevGainQ16[1] >> 6};
  if (firstFrameAfterReset) plc.prevLPCQ12 = {};

  // Which of the last two subframes' excitation is the quieter noise source.
  silkEnergy e[2];
  for (int k = 0; k < 2; k++) {
    int16_t buf[kSilkMaxSubframe];
    for (int i = 0; i < subfrLength; i++) {
      int pos = i + (k + nbSubfr - 2) * subfrLength;
      int32_t v = pos >= 0 && pos < kSilkMaxFrame ? excQ14[size_t(pos)] : 0;
      buf[i] = int16_t(silkSat16(silkSMULWW(v, g[k]) >> 8));
    }
    e[k] = silkSumSqrShift({buf, size_t(subfrLength)});
  }
  int noiseStart;
  // Crossing the shifts divides both true energies by the same power of two, so they compare
  // without overflow. Noise is then drawn from the 128 samples ending with the quieter subframe.
  if ((e[0].energy >> e[1].shift) < (e[1].energy >> e[0].shift))
    noiseStart = std::max(0, (plc.nbSubfr - 1) * plc.subfrLength - 128);
  else
    noiseStart = std::max(0, plc.nbSubfr * plc.subfrLength - 128);

  // Points into the saved state, so the decay below carries over to the next lost frame.
  int16_t* taps = plc.ltpCoefQ14.data();
  int32_t randScale = plc.randScaleQ14;
  int att = std::min(1, lossCnt);
  int32_t harmGain = kHarmAttQ15[att];
  int32_t randGain = prevSignalType == 2 ? kRandAttVoicedQ15[att] : kRandAttUnvoicedQ15[att];

  // A chirp of about 0.99 applied to the saved filter itself, so its resonances flatten further
  // with each loss.
  silkBWExpander({plc.prevLPCQ12.data(), size_t(lpcOrder)}, 64881);
  int16_t a[kSilkMaxOrder];
  std::memcpy(a, plc.prevLPCQ12.data(), sizeof a);

  if (lossCnt == 0) {
    randScale = 1 << 14;
    // Voiced noise fills what the taps leave, at least 0.2: a tap of 11468 leaves 4916, and an LTP
    // scale of 15565 makes it 4670.
    if (prevSignalType == 2) {
      for (int i = 0; i < 5; i++) randScale -= taps[i];
      randScale = std::max<int32_t>(3277, int16_t(randScale));
      randScale = int16_t((randScale * plc.prevLTPScaleQ14) >> 14);
    } else {
      int32_t inv = silkLPCInversePredGain({plc.prevLPCQ12.data(), size_t(lpcOrder)});
      // A filter with high gain gets less noise: an inverse gain of 1/8 or more keeps randGain,
      // while 1/256 or less divides it by 32.
      int32_t down = std::clamp<int32_t>(inv, 1 << 22, 1 << 27) << 3;
      randGain = silkSMULWB(down, randGain) >> 14;
    }
  }

  int32_t seed = plc.randSeed;
  int lag = silkRnd(plc.pitchLQ8, 8);
  int w = ltpMemLength;

  // The past output, whitened by the last filter and scaled to the last gain.
  int16_t sLTP[kSilkLTPMem] = {};
  int32_t sLTPQ14[kSilkLTPMem + kSilkMaxFrame] = {};
  int start = std::max(1, ltpMemLength - lag - lpcOrder - 2);
  silkLPCAnalysisFilter(&sLTP[start], &outBuf[size_t(start)], a, ltpMemLength - start, lpcOrder);
  // With a gain of 1.0 this is 2^30, which turns a whitened sample of 1 into 2^14, or 1.0 in Q14.
  int32_t inv = std::min(inverse32varQ(plc.prevGainQ16[1], 46), INT32_MAX >> 1);
  for (int i = start + lpcOrder; i < ltpMemLength; i++) sLTPQ14[i] = silkSMULWB(inv, sLTP[i]);

  for (int k = 0; k < nbSubfr; k++) {
    for (int i = 0; i < subfrLength; i++) {
      // Starts at 2 to offset the downward rounding of the five multiply-adds.
      int32_t p = 2;
      if (w - lag - 2 >= 0) {
        const int32_t* b = &sLTPQ14[w - lag + 2];
        for (int j = 0; j < 5; j++) p = silkSMLAWB(p, b[-j], taps[j]);
      }
      seed = silkRand(seed);
      int idx = (seed >> 25) & 127;
      int pos = noiseStart + idx;
      int32_t noise = pos < kSilkMaxFrame ? excQ14[size_t(pos)] : 0;
      sLTPQ14[w] = silkShl(silkSMLAWB(p, noise, randScale), 2);
      w++;
    }
    for (int j = 0; j < 5; j++) taps[j] = int16_t((harmGain * taps[j]) >> 15);
    if (indices.signalType != 0) randScale = int16_t((randScale * randGain) >> 15);
    // Stretches the lag by about 1% per subframe, up to 18 ms: 100 samples become 101.
    plc.pitchLQ8 = silkSMLAWB(plc.pitchLQ8, plc.pitchLQ8, 655);
    plc.pitchLQ8 = std::min(plc.pitchLQ8, (fsKHz * 18) << 8);
    lag = silkRnd(plc.pitchLQ8, 8);
  }

  // Short-term synthesis over the frame, in place in the LTP buffer.
  int32_t* s = &sLTPQ14[ltpMemLength - kSilkMaxOrder];
  // The filter history overwrites the end of the LTP history, which is possible only now that the
  // excitation is complete.
  std::memcpy(s, sLPCQ14Buf.data(), sizeof(int32_t) * kSilkMaxOrder);
  for (int i = 0; i < frameLength; i++) {
    int32_t p = silkLPCPredictQ10(&s[kSilkMaxOrder + i], a, lpcOrder);
    s[kSilkMaxOrder + i] = silkAddSat32(s[kSilkMaxOrder + i], silkShlSat4(p));
    frame[i] = int16_t(silkSat16(silkRnd(silkSMULWW(s[kSilkMaxOrder + i], g[1]), 8)));
  }
  std::memcpy(sLPCQ14Buf.data(), &s[frameLength], sizeof(int32_t) * kSilkMaxOrder);

  plc.randSeed = seed;
  plc.randScaleQ14 = int16_t(randScale);
  ctl.pitchL = {lag, lag, lag, lag};
}

void silkChannel::plcGlue(int16_t* frame, int len) {
  if (lossCnt != 0) {
    silkEnergy e = silkSumSqrShift({frame, size_t(len)});
    plc.concEnergy = e.energy;
    plc.concEnergyShift = e.shift;
    plc.lastFrameLost = true;
    return;
  }
  if (plc.lastFrameLost) {
    silkEnergy e = silkSumSqrShift({frame, size_t(len)});
    int32_t energy = e.energy;
    // Brings both energies to the larger shift before they are compared.
    if (e.shift > plc.concEnergyShift)
      plc.concEnergy >>= e.shift - plc.concEnergyShift;
    else if (e.shift < plc.concEnergyShift)
      energy >>= plc.concEnergyShift - e.shift;
    if (energy > plc.concEnergy) {
      int z = silkCLZ(plc.concEnergy) - 1;
      plc.concEnergy = silkShl(plc.concEnergy, z);
      // Together the two shifts make frac a Q24 ratio, so its root is Q12 and the gain Q16: a
      // ratio of 1/4 gives 32768.
      energy >>= std::max(24 - z, 0);
      int32_t frac = plc.concEnergy / std::max<int32_t>(energy, 1);
      int32_t gain = silkSqrtApprox(frac) << 4;
      // Four times the even slope, so the gain reaches 1.0 after about a quarter of the frame.
      int32_t slope = ((65536 - gain) / len) << 2;
      for (int i = 0; i < len; i++) {
        frame[i] = int16_t(silkSMULWB(gain, frame[i]));
        gain += slope;
        if (gain > 65536) break;
      }
    }
  }
  plc.lastFrameLost = false;
}

}  // namespace sumbra::decode
