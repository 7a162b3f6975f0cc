/*
 * Turns samples into a complete APE file in memory. EncodeApe cuts them into frames, EncodeFrame
 * codes each one, and the results are joined byte by byte, swapped word by word and placed behind
 * the header, seek table and WAV header. Within a frame the values pass through PredForward, then
 * the NNForward filters, then a residual coder that writes to ApeRangeEncoder. All adaptive state
 * starts anew with each frame, so frames do not depend on each other. Each adaptation uses just
 * what the decoder also knows by then, so its order and rounding must stay as they are.
 */
#include "tests/support/ape_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "core/base/bytes.h"
#include "core/decode/ape_dsp.h"

namespace sumbra::testutil {
namespace {

constexpr uint32_t kTop = 1u << 31;
constexpr uint32_t kBottom = 1u << 23;

// Sums are formed in uint32_t, where overflow wraps by definition, and only then read as signed.
inline int32_t Wrap(uint32_t v) { return static_cast<int32_t>(v); }

// Inverse of the decoder's signed reading: positive values odd, the others even.
inline uint32_t Fold(int32_t r) { return r > 0 ? 2 * uint32_t(r) - 1 : 0u - 2 * uint32_t(r); }

// A running sum that settles near 16 * (v + 1): at 16384, a v of 1023 adds 512 and takes 512 away,
// while a v of 0 lowers it to 15872.
inline uint32_t NextKsum(uint32_t ksum, uint32_t v) {
  return ksum + ((v + 1) >> 1) - ((ksum + 16) >> 5);
}

// Writes v in n bits (n up to 31) as the decoder reads it: up to 16 bits in
// one piece, else the low 16 bits first.
void EncodeWide(ApeRangeEncoder& enc, uint32_t v, uint32_t n) {
  if (n <= 16) {
    enc.EncodeBits(v, n);
  } else {
    // After Normalize the range may be barely above 2^23, so dividing it by up to 2^31 in one
    // piece could leave an interval of width zero.
    enc.EncodeBits(v & 0xFFFF, 16);
    enc.EncodeBits(v >> 16, n - 16);
  }
}

inline int32_t Sign(int32_t x) { return int32_t(x > 0) - int32_t(x < 0); }

// One NN filter run forward: it removes from each value the prediction that
// the decoder adds back, keeping the same history of outputs.
struct NNForward {
  int order, shift;
  bool v3980;
  std::vector<int16_t> m, hist, steps;  // unbounded histories
  int32_t avg = 0;

  NNForward(int o, int s, bool v) : order(o), shift(s), v3980(v), m(size_t(o)) {
    // The leading zeros let the first value already look back over `order` entries; hist and steps
    // grow together, so one base index serves both.
    hist.assign(size_t(o), 0);
    steps.assign(size_t(o), 0);
  }

  int32_t Encode(int32_t y) {
    size_t base = hist.size() - size_t(order);
    uint32_t dot = 0;
    for (int j = 0; j < order; ++j) dot += uint32_t(int32_t(hist[base + j]) * m[j]);
    // Adds half the divisor before the arithmetic shift, which rounds to nearest: with shift 11, a
    // dot of 3000 gives 4024 >> 11 = 1.
    int32_t pred = Wrap(dot + (1u << (shift - 1))) >> shift;
    int32_t x = Wrap(uint32_t(y) - uint32_t(pred));
    for (int j = 0; j < order; ++j) {
      // Steps carry the opposite sign of their output, so subtracting raises the weight when
      // residual and old output agree in sign: x > 0 with a step of -32 adds 32. A zero residual
      // changes nothing.
      m[j] = int16_t(m[j] - Sign(x) * steps[base + j]);
    }
    hist.push_back(int16_t(std::clamp(y, -32768, 32767)));
    int16_t step = 0;
    if (v3980) {
      // 64 bits hold the magnitude of the lowest int32_t as well, and the multiples of avg below.
      int64_t a = y < 0 ? -int64_t(y) : int64_t(y);
      // With avg at 100, magnitudes from 301 give 32, from 134 to 300 give 16, from 1 to 133 give
      // 8, and 0 gives 0.
      if (a > 3 * int64_t(avg)) {
        step = 32;
      } else if (a > 4 * int64_t(avg) / 3) {
        step = 16;
      } else if (a > 0) {
        step = 8;
      }
      steps.push_back(int16_t(-Sign(y) * step));
      // The division truncates toward zero, so a difference below 16 leaves avg as it is; a shift
      // would differ for negative differences.
      avg += Wrap(uint32_t(a) - uint32_t(avg)) / 16;
      size_t n = steps.size();
      // The newest step is at n - 1, so each step is halved as it reaches these ages: 32 becomes
      // 16, then 8, and finally 4. The smallest order, 16, keeps n - 9 in range from the start.
      for (size_t back : {2u, 3u, 9u}) steps[n - back] = int16_t(steps[n - back] >> 1);
    } else {
      steps.push_back(int16_t(-Sign(y) * 4));
      size_t n = steps.size();
      for (size_t back : {5u, 9u}) steps[n - back] = int16_t(steps[n - back] >> 1);
    }
    return x;
  }
};

// Listed in the reverse of the order in which EncodeFrame applies them. A level without a case,
// such as 1000, gets no filters and its residuals pass unchanged.
std::vector<NNForward> Filters(int level, int version) {
  std::vector<NNForward> f;
  bool v = version >= 3980;
  switch (level) {
    case 2000:
      f = {NNForward(16, 11, v)};
      break;
    case 3000:
      f = {NNForward(64, 11, v)};
      break;
    case 4000:
      f = {NNForward(32, 10, v), NNForward(256, 13, v)};
      break;
    case 5000:
      f = {NNForward(16, 11, v), NNForward(256, 13, v), NNForward(1280, 15, v)};
      break;
    default:
      break;
  }
  return f;
}

// The adaptive predictor run forward: from the channel's value and the
// cross-channel input to the residual that the decoder's predictor turns
// back into the value.
struct PredForward {
  int32_t hA[4] = {};  // lastA, lastA - prevA's history (four terms)
  int32_t hB[5] = {};  // filtered B terms
  int32_t ma[4] = {360, 317, -109, 98};
  int32_t mb[5] = {};
  int32_t lastA = 0, lastB = 0, inB = 0, outA = 0;
  int32_t sA[2] = {}, sB[3] = {};  // sign histories of differences

  // For inputs 100 and 100 with b at 0, the first call returns 100, as all history is zero. In the
  // second, v is 100 - (3100 >> 5) = 4, both leading A terms are 100, the prediction is (36000 +
  // 31700) >> 10 = 66, and the result is -62. Being negative, it lowers the first two weights to
  // 359 and 316.
  int32_t Encode(int32_t s, int32_t b) {
    int32_t v = Wrap(uint32_t(s) - uint32_t(Wrap(uint32_t(outA) * 31u) >> 5));
    outA = s;
    int32_t bf = Wrap(uint32_t(b) - uint32_t(Wrap(uint32_t(inB) * 31u) >> 5));
    inB = b;
    int32_t a0 = lastA, a1 = Wrap(uint32_t(lastA) - uint32_t(hA[0]));
    int32_t b0 = bf, b1 = Wrap(uint32_t(bf) - uint32_t(lastB));
    // The A terms come from earlier calls only, while the first two B terms include the current b,
    // which the decoder must therefore know before this value.
    int32_t ta[4] = {a0, a1, hA[1], hA[2]};
    int32_t tb[5] = {b0, b1, hB[1], hB[2], hB[3]};
    uint32_t pA = 0, pB = 0;
    for (int i = 0; i < 4; ++i) pA += uint32_t(ta[i]) * uint32_t(ma[i]);
    for (int i = 0; i < 5; ++i) pB += uint32_t(tb[i]) * uint32_t(mb[i]);
    int32_t a = Wrap(uint32_t(v) - uint32_t(Wrap(pA + uint32_t(Wrap(pB) >> 1)) >> 10));
    // The decoder moves each weight toward the sign of a times the sign of its term.
    int32_t gA[4] = {Sign(a0), Sign(a1), sA[0], sA[1]};
    int32_t gB[5] = {Sign(b0), Sign(b1), sB[0], sB[1], sB[2]};
    int32_t dir = Sign(a);
    for (int i = 0; i < 4; ++i) ma[i] += dir * gA[i];
    for (int i = 0; i < 5; ++i) mb[i] += dir * gB[i];
    // hA[0] keeps the previous lastA, hA[1..2] the previous differences.
    hA[2] = hA[1];
    hA[1] = a1;
    hA[0] = lastA;
    sA[1] = sA[0];
    sA[0] = Sign(a1);
    hB[3] = hB[2];
    hB[2] = hB[1];
    hB[1] = b1;
    sB[2] = sB[1];
    sB[1] = sB[0];
    sB[0] = Sign(b1);
    lastB = bf;
    lastA = v;
    return a;
  }
};

void PutU16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
}
void PutU32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}
void PutBE32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(uint8_t(v >> (8 * i)));
}

// The bytes the frame CRC covers: the values as a WAV file holds them.
uint32_t FrameCrc(std::span<const int32_t> values, int bits) {
  std::vector<uint8_t> b;
  for (int32_t v : values) {
    if (bits == 8) {
      // WAV stores 8-bit samples unsigned, so -128 becomes byte 0; wider ones are little-endian
      // two's complement, cut to their low bytes.
      b.push_back(uint8_t(v + 128));
    } else {
      for (int i = 0; i < bits / 8; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    }
  }
  return uint32_t(crc32(0, b.data(), uInt(b.size())));
}

std::vector<uint8_t> Wav44(const ApeEncodeOptions& opt, uint64_t frames) {
  std::vector<uint8_t> h;
  uint32_t block = uint32_t(opt.channels * opt.bits / 8);
  uint32_t data = uint32_t(frames * block);
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  PutU32(h, 36 + data);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutU32(h, 16);
  PutU16(h, 1);
  PutU16(h, uint32_t(opt.channels));
  PutU32(h, uint32_t(opt.rate));
  PutU32(h, uint32_t(opt.rate) * block);
  PutU16(h, block);
  PutU16(h, uint32_t(opt.bits));
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  PutU32(h, data);
  return h;
}

// One frame: CRC word, special codes, range-coded residuals.
std::vector<uint8_t> EncodeFrame(std::span<const int32_t> values, const ApeEncodeOptions& opt) {
  const int ch = opt.channels;
  const size_t n = values.size() / size_t(ch);
  uint32_t codes = 0;
  if (opt.special_codes) {
    bool silent = std::all_of(values.begin(), values.end(), [](int32_t v) { return v == 0; });
    bool equal = ch == 2;
    for (size_t i = 0; equal && i < n; ++i) equal = values[2 * i] == values[2 * i + 1];
    // Silence is tested first because a silent stereo frame also has equal channels.
    if (silent) {
      codes = ch == 1 ? 1 : 3;
    } else if (equal) {
      codes = 4;
    }
  }
  // Equal channels are coded once, from the left values, without the mid and side step.
  const bool two = ch == 2 && codes == 0;
  std::vector<int32_t> ry(n), rx(two ? n : 0);
  PredForward py, px;
  int32_t lastX = 0;
  for (size_t i = 0; i < n; ++i) {
    if (two) {
      int32_t l = values[2 * i], r = values[2 * i + 1];
      int32_t y = Wrap(uint32_t(r) - uint32_t(l));
      // The division truncates toward zero, and the decoder must halve alike: l = 10 and r = 7
      // give y = -3 and x = 9, from which 9 + 1 = 10 and 10 - 3 = 7 come back.
      int32_t x = Wrap(uint32_t(l) + uint32_t(y / 2));
      // Y is predicted from the previous x and X from the current y, which fits a decoder that
      // restores Y first.
      ry[i] = py.Encode(y, lastX);
      rx[i] = px.Encode(x, y);
      lastX = x;
    } else {
      ry[i] = py.Encode(values[size_t(ch) * i], 0);
    }
  }
  auto filter = [&](std::vector<int32_t>& r) {
    // Built anew on each call, so the two channels never share weights or history.
    std::vector<NNForward> f = Filters(opt.level, opt.version);
    for (auto it = f.rbegin(); it != f.rend(); ++it) {
      for (int32_t& v : r) v = it->Encode(v);
    }
  };
  filter(ry);
  if (two) filter(rx);

  ApeRangeEncoder enc;
  ApeRiceState sy, sx;
  // A silent frame carries no residuals; its codes tell everything, though Finish still writes its
  // five bytes.
  if ((codes & 3) != (ch == 1 ? 1u : 3u)) {
    for (size_t i = 0; i < n; ++i) {
      if (opt.version >= 3990) {
        EncodeValue3990(enc, sy, ry[i]);
        if (two) EncodeValue3990(enc, sx, rx[i]);
      } else {
        EncodeValue3900(enc, sy, opt.version, ry[i]);
        if (two) EncodeValue3900(enc, sx, opt.version, rx[i]);
      }
    }
  }
  std::vector<uint8_t> out;
  // Dropping the lowest CRC bit frees bit 31, which announces that a word of special codes
  // follows.
  uint32_t crc = FrameCrc(values, opt.bits) >> 1;
  PutBE32(out, crc | (codes != 0 ? 0x80000000u : 0));
  if (codes != 0) PutBE32(out, codes);
  std::vector<uint8_t> body = enc.Finish();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

ApeRangeEncoder::ApeRangeEncoder() { out_.push_back(0); }

void ApeRangeEncoder::ShiftOut() {
  if (low_ & kTop) {
    // Carry into the bytes already written.
    for (size_t i = out_.size(); i-- > 0;) {
      // A byte of FF wraps to 00 and hands the carry on, so 12 FF becomes 13 00. One carry at most
      // is pending, since low_ + range_ stays below 2^32 between shifts.
      if (++out_[i] != 0) break;
    }
    low_ &= kTop - 1;
  }
  out_.push_back(uint8_t(low_ >> 23));
  low_ = (low_ << 8) & (kTop - 1);
  range_ <<= 8;
}

void ApeRangeEncoder::Normalize() {
  while (range_ <= kBottom) ShiftOut();
}

void ApeRangeEncoder::EncodeShift(uint32_t c, uint32_t w, uint32_t n) {
  // Leaves range_ above 2^23, so a 16-bit split still has at least 128 per unit. The width w must
  // not be zero, or range_ becomes 0 and the next Normalize never ends.
  Normalize();
  uint32_t r = range_ >> n;
  low_ += r * c;
  range_ = r * w;
}

void ApeRangeEncoder::EncodeFreq(uint32_t c, uint32_t w, uint32_t t) {
  Normalize();
  uint32_t r = range_ / t;
  low_ += r * c;
  range_ = r * w;
}

void ApeRangeEncoder::EncodeSymbol(uint32_t s, int version) {
  const decode::apeCounts& c = decode::apeRange::countsFor(version);
  // The counts are cumulative, so neighbouring entries bound the symbol's interval.
  EncodeShift(c[s], c[s + 1] - c[s], 16);
}

std::vector<uint8_t> ApeRangeEncoder::Finish() {
  // The whole low register, so the decoder's window lands inside the last
  // interval whatever follows; the decoder reads exactly these bytes.
  for (int i = 0; i < 4; ++i) ShiftOut();
  // Hands the buffer away, so the encoder is finished after this call.
  return std::move(out_);
}

void EncodeValue3990(ApeRangeEncoder& enc, ApeRiceState& rice, int32_t residual) {
  uint32_t v = Fold(residual);
  // The first pivot is 16384 / 32 = 512: a residual of 300 folds to 599, giving o = 1 and base =
  // 87. The minimum of 1 avoids dividing by zero.
  uint32_t pivot = std::max<uint32_t>(rice.ksum / 32, 1);
  uint32_t o = v / pivot, base = v % pivot;
  // 63 is the escape itself, so an overflow of exactly 63 must also be written out in full.
  if (o >= 63) {
    enc.EncodeSymbol(63, 3990);
    enc.EncodeBits(o >> 16, 16);
    enc.EncodeBits(o & 0xFFFF, 16);
  } else {
    enc.EncodeSymbol(o, 3990);
  }
  if (pivot < 65536) {
    enc.EncodeFreq(base, 1, pivot);
  } else {
    int s = std::bit_width(pivot) - 16;
    // The extra one makes room for the last partial group: a pivot of 100001 has s = 1, and base
    // 100000 gives 50000, which needs a total of 50001.
    enc.EncodeFreq(base >> s, 1, (pivot >> s) + 1);
    enc.EncodeFreq(base & ((1u << s) - 1), 1, 1u << s);
  }
  rice.ksum = NextKsum(rice.ksum, v);
}

void EncodeValue3900(ApeRangeEncoder& enc, ApeRiceState& rice, int version, int32_t residual,
                     bool force_escape) {
  uint32_t v = Fold(residual);
  uint32_t t = rice.k > 0 ? rice.k - 1 : 0;
  uint32_t o = v >> t;
  if (o >= 63 || force_escape) {
    uint32_t w = uint32_t(std::bit_width(v));
    // The width has five bits, so 31 is the limit: 2^30 folds to 31 bits and passes, -2^30 needs
    // 32 and throws before enc or rice has changed.
    if (w > 31) throw std::invalid_argument("residual too wide for the escape");
    enc.EncodeSymbol(63, version);
    enc.EncodeBits(w, 5);
    EncodeWide(enc, v, w);
  } else {
    enc.EncodeSymbol(o, version);
    EncodeWide(enc, v & ((1u << t) - 1), t);
  }
  rice.ksum = NextKsum(rice.ksum, v);
  // Keeps ksum between 2^(k+4) and 2^(k+5), moving k by at most one per value. At k = 10 the lower
  // bound is 16384, so a ksum of 16172 lowers k to 9.
  if (rice.k >= 1 && rice.ksum < (1u << (rice.k + 4))) {
    --rice.k;
  } else if (rice.k < 24 && rice.ksum >= (1u << (rice.k + 5))) {
    ++rice.k;
  }
}

std::vector<uint8_t> EncodeApe(std::span<const int32_t> samples, const ApeEncodeOptions& opt) {
  const int ch = opt.channels;
  const uint64_t total = samples.size() / size_t(ch);
  // Files before 3980 do not store it: their frames are always 294912 long.
  uint32_t bpf = opt.blocks_per_frame;
  if (opt.version < 3980) {
    bpf = 294912;
  } else if (bpf == 0) {
    bpf = opt.level == 5000 ? 1179648 : opt.level == 4000 ? 294912 : 73728;
  }
  const uint32_t frames = uint32_t((total + bpf - 1) / bpf);
  // A full last frame counts as bpf, not 0; 100000 sample frames at 73728 make two frames, the
  // last with 26272.
  const uint32_t final_blocks = frames == 0 ? 0 : uint32_t(total - uint64_t(frames - 1) * bpf);

  // Frames follow each other byte after byte, so most start inside a word.
  std::vector<uint8_t> logic;
  std::vector<uint32_t> starts;
  for (uint32_t f = 0; f < frames; ++f) {
    starts.push_back(uint32_t(logic.size()));
    size_t first = size_t(f) * bpf * size_t(ch);
    size_t count = size_t(f + 1 == frames ? final_blocks : bpf) * size_t(ch);
    std::vector<uint8_t> fr = EncodeFrame(samples.subspan(first, count), opt);
    logic.insert(logic.end(), fr.begin(), fr.end());
  }
  while (logic.size() % 4 != 0) logic.push_back(0);
  std::vector<uint8_t> data(logic.size());
  for (size_t i = 0; i < logic.size(); i += 4) {
    // Reverses the bytes of each word, so a frame starting at logical byte 5 has its first byte
    // stored at offset 6. The seek table keeps the logical offset.
    StoreU32le(&data[i], LoadU32be(&logic[i]));
  }

  const std::vector<uint8_t> wav = Wav44(opt, total);
  std::vector<uint8_t> head;
  head.insert(head.end(), {'M', 'A', 'C', ' '});
  PutU16(head, uint32_t(opt.version));
  uint32_t header_len;
  if (opt.version >= 3980) {
    PutU16(head, 0);
    // Lengths of the two fixed parts: 52 bytes up to and including the MD5, then 24 from the level
    // to the rate.
    PutU32(head, 52);
    PutU32(head, 24);
    PutU32(head, frames * 4);
    PutU32(head, uint32_t(wav.size()));
    PutU32(head, uint32_t(data.size()));
    PutU32(head, uint32_t(uint64_t(data.size()) >> 32));
    PutU32(head, 0);
    head.insert(head.end(), 16, 0);  // MD5, not checked by readers
    PutU16(head, uint32_t(opt.level));
    PutU16(head, 0);
    PutU32(head, bpf);
    PutU32(head, final_blocks);
    PutU32(head, frames);
    PutU16(head, uint32_t(opt.bits));
    PutU16(head, uint32_t(ch));
    PutU32(head, uint32_t(opt.rate));
    header_len = uint32_t(head.size());
    head.insert(head.end(), 4 * size_t(frames), 0);  // seek table, filled below
    head.insert(head.end(), wav.begin(), wav.end());
  } else {
    uint32_t flags = 0x10;  // the seek table's length is given
    if (opt.bits == 8) flags |= 0x01;
    if (opt.bits == 24) flags |= 0x08;
    PutU16(head, uint32_t(opt.level));
    PutU16(head, flags);
    PutU16(head, uint32_t(ch));
    PutU32(head, uint32_t(opt.rate));
    PutU32(head, uint32_t(wav.size()));
    PutU32(head, 0);
    PutU32(head, frames);
    PutU32(head, final_blocks);
    PutU32(head, frames);
    head.insert(head.end(), wav.begin(), wav.end());
    header_len = uint32_t(head.size());
    head.insert(head.end(), 4 * size_t(frames), 0);
  }
  const uint32_t seek_at = header_len;
  const uint32_t origin = uint32_t(head.size());
  // Offsets count from the 'MAC ' mark and leave out an ID3 tag placed in front.
  for (uint32_t f = 0; f < frames; ++f) StoreU32le(&head[seek_at + 4 * f], origin + starts[f]);

  std::vector<uint8_t> file;
  if (opt.id3_size > 0) {
    file.insert(file.end(), {'I', 'D', '3', 3, 0, 0});
    // Seven bits per byte, highest first: 300 is written as 0, 0, 2, 44. The ten header bytes are
    // not counted.
    for (int i = 3; i >= 0; --i) file.push_back(uint8_t((opt.id3_size >> (7 * i)) & 0x7F));
    file.insert(file.end(), opt.id3_size, 0);
  }
  file.insert(file.end(), head.begin(), head.end());
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

}  // namespace sumbra::testutil
