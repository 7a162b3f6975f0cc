// The decorrelation passes of a WavPack block: each pass adds to every
// residual its prediction from the output before it, scaled by a weight that
// adapts as it goes; the stereo passes with negative terms predict each
// channel from the other. Apart from the rest of the block decoder
// (wavpack_block.cc, which reads the passes' terms, weights and history from
// the block's sub-blocks) because these loops are where decoding spends its
// time, and their tuning (history held in registers, branch-free weight
// updates) reads best on its own.
#include <algorithm>

#include "core/decode/wavpack_block.h"

namespace sumbra::decode {

namespace {

using wvmath::Add;
using wvmath::Sar;
using wvmath::Sub;

constexpr int kMaxWeight = 1024;

inline int32_t Apply(int32_t w, int32_t s) { return int32_t((int64_t(w) * s + 512) >> 10); }

// Branch-free: the sign of src × res is as good as random on real audio.
inline void Update(int32_t& w, int32_t d, int32_t src, int32_t res) {
  const int32_t s = (src ^ res) >> 31;                     // -1 when the signs differ
  const int32_t both = -int32_t((src != 0) & (res != 0));  // -1 when neither is 0
  w += ((d ^ s) - s) & both;
}
// For the cross-channel terms, whose weights stay within ±1024 (as those
// the weights sub-block gives do), so that limiting to that range is the
// same as limiting only the magnitude that grew.
inline void UpdateClip(int32_t& w, int32_t d, int32_t src, int32_t res) {
  const int32_t s = (src ^ res) >> 31;
  const int32_t both = -int32_t((src != 0) & (res != 0));
  const int32_t nw = std::clamp(w + ((d ^ s) - s), -kMaxWeight, kMaxWeight);
  w += (nw - w) & both;
}

template <bool T17>
void MonoTrend(wvPass& p, int32_t* v, size_t n) {
  int32_t w = p.weightA;
  const int32_t d = p.delta;
  {
    int32_t a = p.samplesA[0], b = p.samplesA[1];
    for (size_t i = 0; i < n; i++) {
      int32_t pred = T17 ? Sub(Add(a, a), b) : Sar(Sub(int32_t(3u * uint32_t(a)), b), 1);
      int32_t res = v[i];
      int32_t out = Add(Apply(w, pred), res);
      Update(w, d, pred, res);
      b = a;
      a = out;
      v[i] = out;
    }
    p.samplesA[0] = a;
    p.samplesA[1] = b;
  }
  p.weightA = w;
}

void MonoPass(wvPass& p, int32_t* v, size_t n) {
  if (p.term == 17) return MonoTrend<true>(p, v, n);
  if (p.term == 18) return MonoTrend<false>(p, v, n);
  int32_t w = p.weightA;
  const int32_t d = p.delta;
  {
    // The prediction is the output `term` samples back: the pass's history
    // for the first ones, then this pass's own output in place.
    const size_t t = size_t(p.term);
    const size_t head = std::min(t, n);
    for (size_t i = 0; i < head; i++) {
      int32_t pred = p.samplesA[i];
      int32_t res = v[i];
      v[i] = Add(Apply(w, pred), res);
      Update(w, d, pred, res);
    }
    if (t == 1 && n > 0) {
      int32_t pred = v[0];
      for (size_t i = 1; i < n; i++) {
        int32_t res = v[i];
        int32_t out = Add(Apply(w, pred), res);
        Update(w, d, pred, res);
        v[i] = pred = out;
      }
    } else {
      for (size_t i = head; i < n; i++) {
        int32_t pred = v[i - t];
        int32_t res = v[i];
        v[i] = Add(Apply(w, pred), res);
        Update(w, d, pred, res);
      }
    }
  }
  p.weightA = w;
}

template <bool T17>
void StereoTrend(wvPass& p, int32_t* v, size_t n) {
  int32_t wa = p.weightA, wb = p.weightB;
  const int32_t d = p.delta;
  {
    {
      int32_t a0 = p.samplesA[0], a1 = p.samplesA[1];
      int32_t b0 = p.samplesB[0], b1 = p.samplesB[1];
      for (size_t i = 0; i < n; i++) {
        int32_t pa = T17 ? Sub(Add(a0, a0), a1) : Add(a0, Sub(a0, a1) >> 1);
        int32_t ra = v[2 * i];
        int32_t oa = Add(Apply(wa, pa), ra);
        Update(wa, d, pa, ra);
        a1 = a0;
        a0 = oa;
        v[2 * i] = oa;
        int32_t pb = T17 ? Sub(Add(b0, b0), b1) : Add(b0, Sub(b0, b1) >> 1);
        int32_t rb = v[2 * i + 1];
        int32_t ob = Add(Apply(wb, pb), rb);
        Update(wb, d, pb, rb);
        b1 = b0;
        b0 = ob;
        v[2 * i + 1] = ob;
      }
    }
  }
  p.weightA = wa;
  p.weightB = wb;
}

void StereoPass(wvPass& p, int32_t* v, size_t n) {
  if (p.term == 17) return StereoTrend<true>(p, v, n);
  if (p.term == 18) return StereoTrend<false>(p, v, n);
  int32_t wa = p.weightA, wb = p.weightB;
  const int32_t d = p.delta;
  switch (p.term) {
    case -1: {
      int32_t prevR = p.samplesA[0];
      for (size_t i = 0; i < n; i++) {
        int32_t rl = v[2 * i], rr = v[2 * i + 1];
        int32_t l = Add(rl, Apply(wa, prevR));
        UpdateClip(wa, d, prevR, rl);
        int32_t r = Add(rr, Apply(wb, l));
        UpdateClip(wb, d, l, rr);
        v[2 * i] = l;
        v[2 * i + 1] = r;
        prevR = r;
      }
      break;
    }
    case -2: {
      int32_t prevL = p.samplesB[0];
      for (size_t i = 0; i < n; i++) {
        int32_t rl = v[2 * i], rr = v[2 * i + 1];
        int32_t r = Add(rr, Apply(wb, prevL));
        UpdateClip(wb, d, prevL, rr);
        int32_t l = Add(rl, Apply(wa, r));
        UpdateClip(wa, d, r, rl);
        v[2 * i] = l;
        v[2 * i + 1] = r;
        prevL = l;
      }
      break;
    }
    case -3: {
      int32_t prevR = p.samplesA[0], prevL = p.samplesB[0];
      for (size_t i = 0; i < n; i++) {
        int32_t rl = v[2 * i], rr = v[2 * i + 1];
        int32_t l = Add(rl, Apply(wa, prevR));
        UpdateClip(wa, d, prevR, rl);
        int32_t r = Add(rr, Apply(wb, prevL));
        UpdateClip(wb, d, prevL, rr);
        v[2 * i] = l;
        v[2 * i + 1] = r;
        prevL = l;
        prevR = r;
      }
      break;
    }
    default: {
      const size_t t = size_t(p.term);
      const size_t head = std::min(t, n);
      for (size_t i = 0; i < head; i++) {
        int32_t pa = p.samplesA[i], ra = v[2 * i];
        v[2 * i] = Add(Apply(wa, pa), ra);
        Update(wa, d, pa, ra);
        int32_t pb = p.samplesB[i], rb = v[2 * i + 1];
        v[2 * i + 1] = Add(Apply(wb, pb), rb);
        Update(wb, d, pb, rb);
      }
      if (t == 1 && n > 0) {
        // The previous output stays in a register rather than making a round
        // trip through memory on the pass's one dependency chain.
        int32_t pa = v[0], pb = v[1];
        for (size_t i = 1; i < n; i++) {
          int32_t ra = v[2 * i], rb = v[2 * i + 1];
          int32_t oa = Add(Apply(wa, pa), ra);
          Update(wa, d, pa, ra);
          int32_t ob = Add(Apply(wb, pb), rb);
          Update(wb, d, pb, rb);
          v[2 * i] = pa = oa;
          v[2 * i + 1] = pb = ob;
        }
      } else {
        for (size_t i = head; i < n; i++) {
          int32_t pa = v[2 * (i - t)], ra = v[2 * i];
          v[2 * i] = Add(Apply(wa, pa), ra);
          Update(wa, d, pa, ra);
          int32_t pb = v[2 * (i - t) + 1], rb = v[2 * i + 1];
          v[2 * i + 1] = Add(Apply(wb, pb), rb);
          Update(wb, d, pb, rb);
        }
      }
      break;
    }
  }
  p.weightA = wa;
  p.weightB = wb;
}

}  // namespace

void wvBlock::decorrelate(int32_t* v, size_t samples) {
  for (int t = 0; t < s.nterms; t++) {
    if (s.monoData) {
      MonoPass(s.passes[t], v, samples);
    } else {
      StereoPass(s.passes[t], v, samples);
    }
  }
}

}  // namespace sumbra::decode
