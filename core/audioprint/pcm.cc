// WAV and AIFF/AIFC: the chunks that describe and hold the samples, and the
// interleaved PCM frames themselves.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/audioprint/decode.h"
#include "core/base/byte_reader.h"

namespace sumbra::audioprint {
namespace {

// Of a "fmt " chunk only the extensible layout's 40 bytes are used, of a
// "COMM" chunk only 22: the rest is skipped rather than read into memory,
// since the sizes come from the file.
constexpr uint32_t kFmtUsed = 40;
constexpr uint32_t kCommUsed = 22;

constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

// The four-character id at pos of a header read whole.
std::string_view id(const ByteReader& h, int64_t pos) {
  auto b = h.BytesAt(pos, 4);
  return b ? std::string_view(reinterpret_cast<const char*>(b->data()), 4) : std::string_view();
}

enum class Layout { kFloat, kUnsigned8, kSigned };

template <Layout L, bool kBig>
double value(const uint8_t* p, int bytes) {
  if constexpr (L == Layout::kUnsigned8) {
    return double(int(p[0]) - 128) * (1.0 / 128);
  } else if constexpr (L == Layout::kFloat) {
    return double(std::bit_cast<float>(kBig ? LoadU32be(p) : LoadU32le(p)));
  } else {
    uint32_t u = 0;
    for (int i = 0; i < bytes; ++i) {
      u |= uint32_t(p[kBig ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    }
    return double(int32_t(u << (32 - 8 * bytes))) / 2147483648.0;
  }
}

// Frames of whole bytes, pushed as the mean of their channels.
template <Layout L, bool kBig>
Status frames(bufReader& r, uint64_t size, mixer& m, int channels, int bytes) {
  const size_t frameBytes = size_t(channels) * size_t(bytes);
  std::vector<uint8_t> one(frameBytes);
  auto push = [&](const uint8_t* p) {
    double sum = 0;
    for (int c = 0; c < channels; ++c) sum += value<L, kBig>(p + size_t(c) * size_t(bytes), bytes);
    return m.push(sum / double(channels));
  };
  uint64_t left = size;
  for (;;) {
    // What is left of the chunk cannot hold a frame: its end, or a frame cut
    // short, which is dropped.
    if (left < frameBytes) return Ok();
    Error err;
    std::span<const uint8_t> buf = r.Buffered(&err);
    if (buf.size() >= frameBytes) {
      const size_t n = size_t(std::min<uint64_t>(buf.size() / frameBytes, left / frameBytes));
      for (size_t i = 0; i < n; ++i) {
        if (Status st = push(buf.data() + i * frameBytes); !st) return st;
      }
      (void)r.Discard(n * frameBytes);  // buffered: cannot fail
      left -= n * frameBytes;
      continue;
    }
    if (buf.empty()) return Is(err, io::Eof()) ? Ok() : Status(err);
    // A frame across the end of the buffer.
    if (Status st = r.ReadFull(one); !st) {
      if (Is(st.error(), io::Eof()) || Is(st.error(), io::UnexpectedEOF())) return Ok();
      return st;
    }
    left -= frameBytes;
    if (Status st = push(one.data()); !st) return st;
  }
}

// A rate from an 80-bit float, truncated; out of range becomes a rate that
// the mixer refuses.
int64_t truncatedRate(double r) {
  if (!(r >= 1)) return 0;
  if (r >= 9e18) return std::numeric_limits<int64_t>::max();
  return int64_t(r);
}

}  // namespace

double extended80(const uint8_t* b) {
  const int exponent = LoadU16be(b) & 0x7FFF;
  const uint64_t mantissa = LoadU64be(b + 2);
  if (exponent == 0 && mantissa == 0) return 0;
  return std::ldexp(double(mantissa), exponent - 16446);
}

Status pcm(bufReader& r, uint64_t size, mixer& m, int channels, int bits, bool isFloat,
           bool bigEndian) {
  if (channels <= 0 || (bits != 8 && bits != 16 && bits != 24 && bits != 32)) return errFormat();
  if (isFloat && bits != 32) return errFormat();
  const int bytes = bits / 8;
  if (isFloat) {
    return bigEndian ? frames<Layout::kFloat, true>(r, size, m, channels, bytes)
                     : frames<Layout::kFloat, false>(r, size, m, channels, bytes);
  }
  // One byte, little-endian: WAV's unsigned 8-bit samples.
  if (bytes == 1 && !bigEndian) return frames<Layout::kUnsigned8, false>(r, size, m, channels, 1);
  return bigEndian ? frames<Layout::kSigned, true>(r, size, m, channels, bytes)
                   : frames<Layout::kSigned, false>(r, size, m, channels, bytes);
}

Status decodeWAV(bufReader& r, mixer& m) {
  uint8_t head[12];
  if (Status st = r.ReadFull(head); !st) return st;
  if (id(ByteReader(head), 0) != "RIFF" || id(ByteReader(head), 8) != "WAVE") return errFormat();
  uint16_t tag = 0;
  int channels = 0, bits = 0;
  for (;;) {
    uint8_t raw[8];
    if (Status st = r.ReadFull(raw); !st) return st;
    const ByteReader chunk(raw);
    const uint32_t size = *chunk.U32leAt(4);
    if (id(chunk, 0) == "fmt ") {
      if (size < 16) return errFormat();
      uint8_t raw_fmt[kFmtUsed];
      const uint32_t used = std::min(size, kFmtUsed);
      if (!r.ReadFull(std::span(raw_fmt, used)) || !r.Discard(size - used)) return errFormat();
      // At least 16 bytes; the extensible layout's tag only when the chunk holds it.
      const ByteReader fmt(std::span(raw_fmt, used));
      tag = *fmt.U16leAt(0);
      channels = *fmt.U16leAt(2);
      if (Status st = m.start(*fmt.U32leAt(4)); !st) return st;
      if (tag == kTagExtensible && size >= 26) tag = *fmt.U16leAt(24);
      bits = *fmt.U16leAt(14);
      if (size % 2 == 1) (void)r.Discard(1);  // a missing pad byte shows at the next header
    } else if (id(chunk, 0) == "data") {
      if (!m.started() || (tag != kTagPCM && tag != kTagFloat)) return errFormat();
      return pcm(r, size, m, channels, bits, tag == kTagFloat, false);
    } else if (Status st = r.Discard(uint64_t(size) + size % 2); !st) {
      return st;
    }
  }
}

Status decodeAIFF(bufReader& r, mixer& m) {
  uint8_t raw_head[12];
  if (Status st = r.ReadFull(raw_head); !st) return st;
  const ByteReader head(raw_head);
  if (id(head, 0) != "FORM" || !(id(head, 8) == "AIFF" || id(head, 8) == "AIFC"))
    return errFormat();
  const bool aifc = id(head, 8) == "AIFC";
  int channels = 0, bits = 0;
  bool little = false;
  for (;;) {
    uint8_t raw[8];
    if (Status st = r.ReadFull(raw); !st) return st;
    const ByteReader chunk(raw);
    const uint32_t size = *chunk.U32beAt(4);
    const uint64_t padded = uint64_t(size) + size % 2;
    if (id(chunk, 0) == "COMM") {
      if (size < 18) return errFormat();
      uint8_t raw_comm[kCommUsed];
      const uint32_t used = std::min(size, kCommUsed);
      if (!r.ReadFull(std::span(raw_comm, used)) || !r.Discard(padded - used)) return errFormat();
      // At least 18 bytes; the compression type only when the chunk holds it.
      const ByteReader comm(std::span(raw_comm, used));
      channels = *comm.U16beAt(0);
      bits = *comm.U16beAt(6);
      if (Status st = m.start(truncatedRate(extended80(comm.BytesAt(8, 10)->data()))); !st) {
        return st;
      }
      if (aifc && size >= 22) {
        if (id(comm, 18) == "sowt") {
          little = true;
        } else if (id(comm, 18) != "NONE") {
          return errFormat();
        }
      }
    } else if (id(chunk, 0) == "SSND") {
      uint8_t ssnd[8];
      if (Status st = r.ReadFull(ssnd); !st) return st;
      const uint32_t offset = *ByteReader(ssnd).U32beAt(0);
      if (Status st = r.Discard(offset); !st) return st;
      if (!m.started()) return errFormat();
      const int64_t data = int64_t(size) - 8 - int64_t(offset);
      return pcm(r, uint64_t(std::max<int64_t>(0, data)), m, channels, bits, false, !little);
    } else if (Status st = r.Discard(padded); !st) {
      return st;
    }
  }
}

}  // namespace sumbra::audioprint
