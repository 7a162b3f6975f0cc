#include "tests/support/mpc_writer.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace sumbra::testutil {

using decode::mpcCodeTables;
using decode::mpcD;
using decode::mpcHuff;

void MpcBitWriter::Put(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; i--) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
    bits_++;
  }
}

void MpcBitWriter::PutCode(const mpcHuff& t, int value) {
  // Entry j holds the codewords from its own code up to the code of the
  // entry before it (the entries fall).
  for (size_t j = 0; j < t.e.size(); j++) {
    const auto& e = t.e[j];
    const int shift = 16 - e.len;
    if (!t.hasSym) {
      if (e.val == value) {
        Put(uint32_t(e.code) >> shift, e.len);
        return;
      }
      continue;
    }
    const uint32_t lo = uint32_t(e.code) >> shift;
    const uint32_t hi = j == 0 ? (1u << e.len) : ((uint32_t(t.e[j - 1].code) >> shift));
    for (uint32_t c = lo; c < hi && c < (1u << e.len); c++) {
      const size_t i = uint8_t(e.val - int(c));
      if (i < t.sym.size() && t.sym[i] == value) {
        Put(c, e.len);
        return;
      }
    }
  }
  throw std::invalid_argument("no codeword for value " + std::to_string(value));
}

std::vector<uint8_t> MpcBitWriter::SV7Words() const {
  std::vector<uint8_t> out = bytes_;
  out.resize((out.size() + 3) / 4 * 4, 0);
  for (size_t i = 0; i < out.size(); i += 4) {
    std::swap(out[i], out[i + 3]);
    std::swap(out[i + 1], out[i + 2]);
  }
  return out;
}

namespace {

class Random {
 public:
  explicit Random(uint32_t seed) : s_(seed * 2654435761u + 12345u) {}
  uint32_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return s_;
  }
  // From lo to hi, both included.
  int In(int lo, int hi) { return lo + int(Next() % uint32_t(hi - lo + 1)); }
  bool Chance(int percent) { return int(Next() % 100) < percent; }

 private:
  uint32_t s_;
};

// The last scale factor index of each channel's bands.
using ScaleIndices = std::array<std::array<int32_t, 32>, 2>;

// One frame's bits, changing the previous frame's scale factors.
MpcBitWriter Frame(const SV7Options& o, Random& rnd, ScaleIndices& prev) {
  const auto& T = mpcCodeTables();
  MpcBitWriter f;
  int res[2][32] = {};
  auto pick = [&](int b) {
    // Lower bands carry more; a few bands reach the highest resolutions.
    if (rnd.Chance(25 + b * 2)) return 0;
    if (rnd.Chance(6)) return rnd.In(11, 17);
    return rnd.In(1, std::max(2, 10 - b / 3));
  };
  for (int ch = 0; ch < 2; ch++) {
    res[ch][0] = std::min(pick(0), 15);
    f.Put(uint32_t(res[ch][0]), 4);
  }
  if (o.midSide && (res[0][0] || res[1][0])) f.Put(rnd.Next() & 1, 1);
  int used = (res[0][0] || res[1][0]) ? 1 : 0;
  for (int b = 1; b <= o.maxBand; b++) {
    for (int ch = 0; ch < 2; ch++) {
      const int below = res[ch][b - 1];
      int want = pick(b);
      int d = want - below;
      if (d >= -5 && d <= 3) {
        f.PutCode(T.hdr7, d);
      } else if (want <= 15) {
        f.PutCode(T.hdr7, 4);
        f.Put(uint32_t(want), 4);
      } else {
        want = std::min(17, below + 3);
        f.PutCode(T.hdr7, want - below);
      }
      res[ch][b] = want;
    }
    if (res[0][b] || res[1][b]) {
      if (o.midSide) f.Put(rnd.Next() & 1, 1);
      used = b + 1;
    }
  }

  int scfi[2][32] = {};
  for (int b = 0; b < used; b++) {
    for (int ch = 0; ch < 2; ch++) {
      if (!res[ch][b]) continue;
      scfi[ch][b] = rnd.In(0, 3);
      f.PutCode(T.scfi7, scfi[ch][b]);
    }
  }
  // Indices kept moderate, so that the sum of the bands stays far from full
  // scale: mostly small steps, sometimes a jump coded absolutely.
  auto next = [&](int32_t x) {
    int32_t want = rnd.Chance(15) ? rnd.In(14, 48) : std::clamp(x + rnd.In(-4, 4), 14, 48);
    if (want - x >= -7 && want - x <= 7) {
      f.PutCode(T.dscf7, want - x);
    } else {
      f.PutCode(T.dscf7, 8);
      f.Put(uint32_t(want), 6);
    }
    return want;
  };
  for (int b = 0; b < used; b++) {
    for (int ch = 0; ch < 2; ch++) {
      if (!res[ch][b]) continue;
      int32_t s0 = next(prev[ch][b]), s1 = s0, s2 = s0;
      switch (scfi[ch][b]) {
        case 0:
          s1 = next(s0), s2 = next(s1);
          break;
        case 1:
          s1 = next(s0), s2 = s1;
          break;
        case 2:
          s2 = next(s1);
          break;
        default:
          break;
      }
      prev[ch][b] = s2;
    }
  }

  for (int b = 0; b < used; b++) {
    for (int ch = 0; ch < 2; ch++) {
      const int r = res[ch][b];
      if (r == 0) continue;
      if (r <= 7) {
        const uint32_t set = rnd.Next() & 1;
        f.Put(set, 1);
        const mpcHuff& h = T.q7[r][set];
        const int count = r == 1 ? 12 : r == 2 ? 18 : 36;
        for (int k = 0; k < count; k++) {
          int v = r == 1 ? rnd.In(0, 26) : r == 2 ? rnd.In(0, 24) : rnd.In(-mpcD(r), mpcD(r));
          f.PutCode(h, v);
        }
      } else {
        for (int k = 0; k < 36; k++) f.Put(rnd.Next() & ((1u << (r - 1)) - 1), r - 1);
      }
    }
  }
  return f;
}

void Append(MpcBitWriter& to, const MpcBitWriter& from) {
  std::vector<uint8_t> b = from.Bytes();
  int64_t left = from.bits();
  for (size_t i = 0; left > 0; i++) {
    int n = int(std::min<int64_t>(8, left));
    to.Put(uint32_t(b[i]) >> (8 - n), n);
    left -= n;
  }
}

std::vector<uint8_t> Build(const SV7Options& o, std::vector<int64_t>* positions) {
  MpcBitWriter w;
  const uint32_t count = o.declaredFrames >= 0 ? uint32_t(o.declaredFrames) : uint32_t(o.frames);
  w.Put(count >> 16, 16);
  w.Put(count & 0xFFFF, 16);
  w.Put(0, 1);  // intensity stereo
  w.Put(o.midSide ? 1 : 0, 1);
  w.Put(uint32_t(o.maxBand), 6);
  w.Put(10, 4);  // profile
  w.Put(0, 2);   // link
  w.Put(uint32_t(o.rateIndex), 2);
  for (int i = 0; i < 5; i++) w.Put(0, 16);  // gains and peaks
  w.Put(o.gapless ? 1 : 0, 1);
  w.Put(uint32_t(o.lastFrameSamples), 11);
  w.Put(0, 1);   // fast seek
  w.Put(0, 19);  // unused
  w.Put(0, 8);   // encoder version
  Random rnd(o.seed);
  ScaleIndices prev{};
  for (int i = 0; i < o.frames; i++) {
    MpcBitWriter f;
    for (int attempt = 0;; attempt++) {
      Random saved = rnd;
      ScaleIndices savedPrev = prev;
      f = Frame(o, rnd, prev);
      if (f.bits() <= 40000 || attempt > 20) break;
      rnd = saved;
      rnd.Next();
      prev = savedPrev;
    }
    if (positions) positions->push_back(w.bits());
    w.Put(uint32_t(f.bits()), 20);
    Append(w, f);
  }
  // A true-gapless stream repeats the last frame's sample count in the 11
  // bits after its last frame, where the reference decoder reads it.
  if (o.gapless) w.Put(uint32_t(o.lastFrameSamples), 11);
  std::vector<uint8_t> out = {'M', 'P', '+', 0x17};
  std::vector<uint8_t> words = w.SV7Words();
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

}  // namespace

std::vector<uint8_t> WriteSV7(const SV7Options& o) { return Build(o, nullptr); }

std::vector<int64_t> SV7FramePositions(const SV7Options& o) {
  std::vector<int64_t> p;
  Build(o, &p);
  return p;
}

}  // namespace sumbra::testutil
