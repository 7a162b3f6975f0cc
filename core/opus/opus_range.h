// The range decoder of Opus frames (RFC 6716 section 4.1). Symbols are read
// from the front of the frame with an arithmetic decoder and raw bits from
// its back, both through one state per frame. The state is a plain value that
// its owner embeds and sets up again with init for every frame: decoding a
// symbol allocates nothing and never fails. Bytes beyond either end of the
// frame read as 0, so a damaged frame still decodes to some values, which the
// layers above check.
#pragma once

#include <cstdint>
#include <span>

namespace sumbra::decode {

struct opusRange {
  std::span<const uint8_t> buf;  // the frame; a caller may shorten it (redundancy)
  uint32_t offs = 0;             // bytes read from the front
  uint32_t endOffs = 0;          // bytes read from the back
  uint32_t endWindow = 0;        // raw bits read from the back, not yet returned, LSB first
  int nendBits = 0;              // valid bits in endWindow
  int nbitsTot = 0;              // bits consumed in all (the basis of tell)
  uint32_t rng = 0;              // size of the range; above 2^23 after every operation
  uint32_t val = 0;              // top of the range minus the coded value, 31 bits
  uint32_t rem = 0;              // last byte read from the front

  void init(std::span<const uint8_t> data);

  // The symbol step of a total of ft (ft >= 1): the value that an update
  // with the symbol's interval [fl, fh) must follow.
  uint32_t decode(uint32_t ft) const;
  // The same for a total of 2^bits.
  uint32_t decodeBin(unsigned bits) const;
  // Narrows the range to the symbol [fl, fh) of the total ft.
  void update(uint32_t fl, uint32_t fh, uint32_t ft);

  // One bit that is 1 with probability 1/2^logp.
  bool bitLogp(unsigned logp);
  // A symbol by an inverse cumulative table of total 2^ftb. The table must
  // decrease and end in 0; its last entry stops the walk in any case.
  int icdf(std::span<const uint8_t> table, unsigned ftb);
  // A uniform integer in [0, ft - 1]; 0 without reading when ft < 2.
  uint32_t uint(uint32_t ft);
  // n raw bits (n <= 25) from the back of the frame.
  uint32_t bits(unsigned n);

  // Bits consumed so far, rounded up, and the same in eighths of a bit.
  int tell() const;
  int tellFrac() const;

 private:
  void normalize();
  uint32_t readByte() { return offs < buf.size() ? buf[offs++] : 0; }
  uint32_t readByteFromEnd() { return endOffs < buf.size() ? buf[buf.size() - ++endOffs] : 0; }
};

// The number of significant bits of x (0 for 0).
inline int opusIlog(uint32_t x) { return x == 0 ? 0 : 32 - __builtin_clz(x); }

}  // namespace sumbra::decode
