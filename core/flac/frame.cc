// Decoding one FLAC frame: header, subframes, residuals, prediction and
// channel decorrelation (RFC 9639, sections 9 and 10).
//
// Where the format computes in 32-bit two's complement, this code computes
// in unsigned types of the same width (or in 64 bits) and converts: the
// results are the same, and damaged streams cannot overflow a signed type.
#include <array>
#include <type_traits>

#include "core/flac/flac.h"

namespace sumbra::flac {
namespace {

// CRC-8 of frame headers: polynomial x^8 + x^2 + x + 1, most significant
// bit first, start value 0.
constexpr std::array<uint8_t, 256> MakeCRC8() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t c = uint8_t(i);
    for (int b = 0; b < 8; ++b) c = uint8_t((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    t[size_t(i)] = c;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCRC8 = MakeCRC8();

// Sample rates of the frame-header codes 1 to 11.
constexpr int kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                            22050, 24000, 32000,  44100,  48000, 96000};
// Sample sizes of the frame-header codes (0: the stream's; 3: reserved).
constexpr int kSizes[8] = {0, 8, 12, 0, 16, 20, 24, 32};

constexpr int kMaxBlockSize = 65535;
constexpr uint32_t kSyncCode = 0x7FFC;  // 14-bit sync code, then a 0 bit
constexpr int kLeftSide = 8, kSideRight = 9, kMidSide = 10;

// Inside a frame, the end of the source is data that stops inside a record.
Error TruncatedInFrame(const Error& err) { return Is(err, io::Eof()) ? io::UnexpectedEOF() : err; }

template <typename T>
using Unsigned = std::make_unsigned_t<T>;

template <typename T>
void fixedPredict(T* s, int n, int order) {
  using U = Unsigned<T>;
  switch (order) {
    case 1:
      for (int i = 1; i < n; ++i) s[i] = T(U(s[i]) + U(s[i - 1]));
      break;
    case 2:
      for (int i = 2; i < n; ++i) s[i] = T(U(s[i]) + 2 * U(s[i - 1]) - U(s[i - 2]));
      break;
    case 3:
      for (int i = 3; i < n; ++i) {
        s[i] = T(U(s[i]) + 3 * U(s[i - 1]) - 3 * U(s[i - 2]) + U(s[i - 3]));
      }
      break;
    case 4:
      for (int i = 4; i < n; ++i) {
        s[i] = T(U(s[i]) + 4 * U(s[i - 1]) - 6 * U(s[i - 2]) + 4 * U(s[i - 3]) - U(s[i - 4]));
      }
      break;
    default:
      break;
  }
}

// s[i] += (Σ c[k]·s[i−k−1]) >> shift, the sum in 64 bits, the result kept in
// 32. With 32-bit samples and coefficients of at most 15 bits, 32 products
// cannot overflow 64 bits.
template <int N>
void lpc32(int32_t* s, int n, const int32_t* c, int shift) {
  for (int i = N; i < n; ++i) {
    int64_t sum = 0;
    for (int k = 0; k < N; ++k) sum += int64_t(c[k]) * s[i - k - 1];
    s[i] = int32_t(uint32_t(s[i]) + uint32_t(sum >> shift));
  }
}

void lpcAny(int32_t* s, int n, const int32_t* c, int order, int shift) {
  for (int i = order; i < n; ++i) {
    int64_t sum = 0;
    for (int k = 0; k < order; ++k) sum += int64_t(c[k]) * s[i - k - 1];
    s[i] = int32_t(uint32_t(s[i]) + uint32_t(sum >> shift));
  }
}

void lpc(int32_t* s, int n, const int32_t* c, int order, int shift) {
  switch (order) {
    // clang-format off
    case 1: return lpc32<1>(s, n, c, shift);
    case 2: return lpc32<2>(s, n, c, shift);
    case 3: return lpc32<3>(s, n, c, shift);
    case 4: return lpc32<4>(s, n, c, shift);
    case 5: return lpc32<5>(s, n, c, shift);
    case 6: return lpc32<6>(s, n, c, shift);
    case 7: return lpc32<7>(s, n, c, shift);
    case 8: return lpc32<8>(s, n, c, shift);
    case 9: return lpc32<9>(s, n, c, shift);
    case 10: return lpc32<10>(s, n, c, shift);
    case 11: return lpc32<11>(s, n, c, shift);
    case 12: return lpc32<12>(s, n, c, shift);
    // clang-format on
    default:
      return lpcAny(s, n, c, order, shift);
  }
}

// The 33-bit side channel of a 32-bit stream: the same in 64 bits, where a
// damaged stream's products wrap instead of overflowing.
void lpc(int64_t* s, int n, const int32_t* c, int order, int shift) {
  for (int i = order; i < n; ++i) {
    uint64_t sum = 0;
    for (int k = 0; k < order; ++k) sum += uint64_t(int64_t(c[k])) * uint64_t(s[i - k - 1]);
    s[i] = int64_t(uint64_t(s[i]) + uint64_t(int64_t(sum) >> shift));
  }
}

}  // namespace

Status Decoder::readHeader(frameHeader& h) {
  uint8_t crc = 0;
  auto byte = [&] {
    uint32_t b = br_.read(8);
    crc = kCRC8[crc ^ b];
    return b;
  };
  uint32_t b0 = byte(), b1 = byte();
  if (br_.err()) return br_.err();
  if (((b0 << 7) | (b1 >> 1)) != kSyncCode) return ErrBadFrame();
  bool variable = (b1 & 1) != 0;
  uint32_t b2 = byte(), b3 = byte();
  if (br_.err()) return br_.err();
  int bsCode = int(b2 >> 4), rateCode = int(b2 & 15);
  int assignment = int(b3 >> 4), sizeCode = int((b3 >> 1) & 7);
  if ((b3 & 1) != 0 || assignment > kMidSide || bsCode == 0 || rateCode == 15 || sizeCode == 3) {
    return ErrBadFrame();
  }
  uint64_t number = 0;
  if (!br_.utf8(&number, &crc, kCRC8.data())) return br_.err() ? br_.err() : ErrBadFrame();

  int bs;
  if (bsCode == 1) {
    bs = 192;
  } else if (bsCode <= 5) {
    bs = 576 << (bsCode - 2);
  } else if (bsCode == 6) {
    bs = int(byte()) + 1;
  } else if (bsCode == 7) {
    uint32_t hi = byte();
    bs = int((hi << 8) | byte()) + 1;
  } else {
    bs = 256 << (bsCode - 8);
  }

  int rate;
  if (rateCode == 0) {
    rate = Info.SampleRate;
  } else if (rateCode <= 11) {
    rate = kRates[rateCode];
  } else if (rateCode == 12) {
    rate = int(byte()) * 1000;
  } else {
    uint32_t hi = byte();
    rate = int((hi << 8) | byte());
    if (rateCode == 14) rate *= 10;
  }
  int bits = sizeCode == 0 ? Info.BitsPerSample : kSizes[sizeCode];

  uint8_t computed = crc;
  uint32_t stored = br_.read(8);
  if (br_.err()) return br_.err();
  if (stored != computed || rate != Info.SampleRate || bs > kMaxBlockSize) return ErrBadFrame();
  int channels = assignment < kLeftSide ? assignment + 1 : 2;
  if (channels != Info.Channels) return ErrBadFrame();

  h.blockSize = bs;
  h.sampleRate = rate;
  h.channels = channels;
  h.assignment = assignment;
  h.bits = bits;
  h.first = variable ? int64_t(number) : int64_t(number) * Info.MaxBlock;
  return Ok();
}

template <typename T>
Status Decoder::residual(T* out, int blockSize, int order) {
  uint32_t method = br_.read(2);
  if (method >= 2) return refuse(ErrReservedResidual());
  int paramBits = method == 0 ? 4 : 5;
  uint32_t escape = method == 0 ? 15 : 31;
  int p = int(br_.read(4));
  int len = blockSize >> p;
  if ((len << p) != blockSize || len < order) return refuse(ErrBadPartition());
  int i = order;
  for (int part = 0; part < (1 << p); ++part) {
    uint32_t param = br_.read(paramBits);
    int count = part == 0 ? len - order : len;
    if (param == escape) {
      int b = int(br_.read(5));
      for (int j = 0; j < count; ++j) out[i + j] = T(int32_t(br_.readSigned(b)));
    } else {
      br_.rice(out + i, size_t(count), int(param));
    }
    if (br_.err()) return br_.err();
    i += count;
  }
  return Ok();
}

template <typename T>
Status Decoder::subframe(T* out, int blockSize, int bits) {
  if (br_.read(1) != 0) return refuse(ErrBadSubframe());
  int type = int(br_.read(6));
  int wasted = 0;
  if (br_.read(1) != 0) {
    uint64_t k = br_.unary() + 1;
    if (br_.err()) return br_.err();
    // Nothing would be left to read; such a subframe is refused.
    if (k >= uint64_t(bits)) return refuse(ErrBadSubframe());
    wasted = int(k);
  }
  bits -= wasted;

  if (type == 0) {
    T v = T(br_.readSigned(bits));
    for (int i = 0; i < blockSize; ++i) out[i] = v;
  } else if (type == 1) {
    for (int i = 0; i < blockSize; ++i) out[i] = T(br_.readSigned(bits));
  } else if (type >= 8 && type <= 12) {
    int order = type - 8;
    // The warm-up samples must fit the block before they are stored.
    if (order > blockSize) return refuse(ErrBadPartition());
    for (int i = 0; i < order; ++i) out[i] = T(br_.readSigned(bits));
    if (Status st = residual(out, blockSize, order); !st) return st;
    fixedPredict(out, blockSize, order);
  } else if (type >= 32) {
    int order = type - 31;
    if (order > blockSize) return refuse(ErrBadPartition());
    for (int i = 0; i < order; ++i) out[i] = T(br_.readSigned(bits));
    uint32_t precisionCode = br_.read(4);
    if (precisionCode == 15) return refuse(ErrLPCPrecision());
    int precision = int(precisionCode) + 1;
    int shift = int(br_.readSigned(5));
    std::array<int32_t, 32> coefs;
    for (int k = 0; k < order; ++k) coefs[size_t(k)] = int32_t(br_.readSigned(precision));
    if (Status st = residual(out, blockSize, order); !st) return st;
    if (shift < 0) return refuse(ErrLPCShift());
    lpc(out, blockSize, coefs.data(), order, shift);
  } else {
    return refuse(ErrReservedSubframe(type));
  }
  if (br_.err()) return br_.err();

  if (wasted > 0) {
    using U = Unsigned<T>;
    for (int i = 0; i < blockSize; ++i) out[i] = T(U(out[i]) << wasted);
  }
  return Ok();
}

Status Decoder::ReadFrame(Frame& frame) {
  frameHeader h;
  if (Status st = readHeader(h); !st) {
    const Error& err = st.error();
    if (Is(err, io::Eof()) || Is(err, io::UnexpectedEOF())) return io::Eof();
    return err;
  }
  const int bs = h.blockSize;
  frame.first = h.first;
  frame.samples.resize(size_t(h.channels));
  for (auto& ch : frame.samples) ch.resize(size_t(bs));

  int side = h.assignment == kLeftSide || h.assignment == kMidSide ? 1
             : h.assignment == kSideRight                          ? 0
                                                                   : -1;
  bool wideSide = side >= 0 && h.bits + 1 > 32;
  for (int c = 0; c < h.channels; ++c) {
    int bits = h.bits + (c == side ? 1 : 0);
    Status st;
    if (c == side && wideSide) {
      wide_.resize(size_t(bs));
      st = subframe(wide_.data(), bs, bits);
    } else {
      st = subframe(frame.samples[size_t(c)].data(), bs, bits);
    }
    if (!st) return TruncatedInFrame(st.error());
  }
  br_.align();
  (void)br_.read(16);  // the frame's CRC-16, not checked
  if (br_.err()) return TruncatedInFrame(br_.err());

  if (side < 0) return Ok();
  int32_t* a = frame.samples[0].data();
  int32_t* b = frame.samples[1].data();
  if (wideSide) {
    // The side channel of a 32-bit stream has 33 bits: decorrelate in 64
    // bits so that the left and right samples come out whole.
    const int64_t* s = wide_.data();
    switch (h.assignment) {
      case kLeftSide:
        for (int i = 0; i < bs; ++i) b[i] = int32_t(int64_t(a[i]) - s[i]);
        break;
      case kSideRight:
        for (int i = 0; i < bs; ++i) a[i] = int32_t(s[i] + b[i]);
        break;
      default:
        for (int i = 0; i < bs; ++i) {
          int64_t mid = int64_t(uint64_t(a[i]) * 2) | (s[i] & 1);
          a[i] = int32_t((mid + s[i]) >> 1);
          b[i] = int32_t((mid - s[i]) >> 1);
        }
        break;
    }
    return Ok();
  }
  switch (h.assignment) {
    case kLeftSide:
      for (int i = 0; i < bs; ++i) b[i] = int32_t(uint32_t(a[i]) - uint32_t(b[i]));
      break;
    case kSideRight:
      for (int i = 0; i < bs; ++i) a[i] = int32_t(uint32_t(a[i]) + uint32_t(b[i]));
      break;
    default:
      for (int i = 0; i < bs; ++i) {
        uint32_t side_v = uint32_t(b[i]);
        int32_t mid = int32_t((uint32_t(a[i]) << 1) | (side_v & 1));
        a[i] = int32_t(uint32_t(mid) + side_v) >> 1;
        b[i] = int32_t(uint32_t(mid) - side_v) >> 1;
      }
      break;
  }
  return Ok();
}

}  // namespace sumbra::flac
