/*
 * Slow paths of the bit reader: fill runs when the accumulator holds too few bits, pulling bytes
 * from the buffer and reading the source again once that is used up. The coded-number reader takes
 * its bytes through read(), folding them into the caller's checksum as they arrive. A failed read
 * returns 0, so err_ is what tells it from a real zero.
 */
#include "core/flac/bit_reader.h"

namespace sumbra::flac {

namespace {
constexpr size_t kFirstRead = 4096;
}

bool bitReader::fill(int k) {
  while (n_ < k) {
    if (beg_ == end_) {
      if (err_) return false;
      size_t want = fresh_ ? kFirstRead : buf_.size();
      fresh_ = false;
      io::ReadResult r = src_->Read(std::span(buf_).first(want));
      beg_ = 0;
      end_ = r.n;
      if (r.n == 0) {
        // A read of 0 bytes without an error becomes UnexpectedEOF, so err_ is set whenever fill
        // fails.
        err_ = r.err ? r.err : io::UnexpectedEOF();
        return false;
      }
    }
    refill();
  }
  return true;
}

bool bitReader::utf8(uint64_t* out, uint8_t* crc, const uint8_t* table) {
  auto byte = [&]() {
    uint32_t b = read(8);
    *crc = table[*crc ^ b];
    return b;
  };
  uint32_t b = byte();
  if (err_) return false;
  int more;
  uint64_t v;
  if (b < 0x80) {
    *out = b;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    more = 1, v = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    more = 2, v = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    more = 3, v = b & 0x07;
  } else if ((b & 0xFC) == 0xF8) {
    more = 4, v = b & 0x03;
  } else if ((b & 0xFE) == 0xFC) {
    more = 5, v = b & 0x01;
  } else if (b == 0xFE) {
    // 0xFE holds no value bits; six continuation bytes give 36.
    more = 6, v = 0;
  } else {
    return false;
  }
  for (int i = 0; i < more; ++i) {
    uint32_t c = byte();
    if (err_ || (c & 0xC0) != 0x80) return false;
    v = (v << 6) | (c & 0x3F);
  }
  *out = v;
  return true;
}

}  // namespace sumbra::flac
