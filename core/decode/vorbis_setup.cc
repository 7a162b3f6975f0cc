/*
 * Walks a Vorbis setup header field by field and refuses a bad one before it reaches the packet
 * decoder. vbCheckSetup moves one Bits cursor through the codebooks, the time-domain values and
 * the floors, in stream order. Nothing marks where a part ends, so each check must consume exactly
 * its own bits, or the next one starts in the wrong place. The codebook checks share a running
 * memory total; the floor checks share a list of bit positions, which vbInsertZeroBits may then
 * pad. What follows the floors is passed on unexamined.
 */
#include "core/decode/vorbis_setup.h"

#include <bit>
#include <cmath>
#include <string>

#include "core/decode/decode.h"

namespace sumbra::decode {
namespace {

constexpr uint32_t kBookSync = 0x564342;
// Bits inserted for a floor 1 without partitions: dimensions 1 (3 bits), no
// subclasses (2 bits), one subclass book that names no book (8 bits).
constexpr int kEmptyClassBits = 13;

// Wraps errUnsupported, so a caller can match the kind of error while the text names the check
// that failed.
Error Refused(const char* reason) {
  return Error::Wrapping(std::string("vorbis: en-tête de configuration refusé (") + reason +
                             "): " + errUnsupported().Text(),
                         errUnsupported());
}

// Least significant bit first within each byte; a field of n bits is
// assembled from its least significant bit on.
class Bits {
 public:
  explicit Bits(std::span<const uint8_t> b) : b_(b), total_(uint64_t(b.size()) * 8) {}

  uint64_t pos() const { return pos_; }
  // pos_ never passes total_, because read and skip ask here first, so the subtraction cannot
  // wrap, as pos_ + n could for a huge n.
  bool has(uint64_t n) const { return n <= total_ - pos_; }

  // Reads n ≤ 32 bits; false (and nothing read) when fewer remain.
  bool read(int n, uint32_t& v) {
    if (!has(uint64_t(n))) return false;
    uint64_t x = 0;
    // Each turn takes at most the rest of one byte: 5 bits at position 6 are 2 from the first
    // byte, then 3 from the next, shifted up by 2.
    for (int got = 0; got < n;) {
      const uint64_t at = pos_ + uint64_t(got);
      const int bit = int(at & 7);
      const int take = std::min(8 - bit, n - got);
      const uint64_t piece = (uint64_t(b_[size_t(at >> 3)]) >> bit) & ((1u << take) - 1);
      x |= piece << got;
      got += take;
    }
    pos_ += uint64_t(n);
    v = uint32_t(x);
    return true;
  }
  bool skip(uint64_t n) {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  uint64_t total_;
  uint64_t pos_ = 0;
};

// The bit length of v (0 for 0).
int ilog(uint64_t v) { return int(std::bit_width(v)); }

// base^exp, saturated at limit + 1.
uint64_t PowSat(uint64_t base, uint32_t exp, uint64_t limit) {
  if (base <= 1) return exp == 0 ? 1 : base;
  uint64_t r = 1;
  for (uint32_t i = 0; i < exp; ++i) {
    // Tested before multiplying, so r * base cannot overflow: for 3^3 with limit 20, r = 9 exceeds
    // 21 / 3 = 7 and 21 is returned.
    if (r > (limit + 1) / base) return limit + 1;
    r *= base;
    if (r > limit) return limit + 1;
  }
  return r;
}

// The largest r with r^dims ≤ entries.
uint64_t Lookup1Values(uint64_t entries, uint32_t dims) {
  // The floating-point root may fall just short of a whole number or beyond it, so exact integer
  // loops correct it: for 1000 entries and 3 dimensions, a 9 is raised to 10. With dims = 0 the
  // second loop would not end; CheckBook refuses that earlier.
  uint64_t r = uint64_t(std::floor(std::pow(double(entries), 1.0 / double(dims))));
  while (r > 0 && PowSat(r, dims, entries) > entries) --r;
  while (PowSat(r + 1, dims, entries) <= entries) ++r;
  return r;
}

Status CheckBook(Bits& in, uint64_t& memory) {
  uint32_t sync, dims, entries;
  if (!in.read(24, sync) || !in.read(16, dims) || !in.read(24, entries)) return Refused("tronqué");
  if (sync != kBookSync) return Refused("motif de synchronisation");
  if (dims < 1 || entries < 2) return Refused("dimension nulle ou une seule entrée");
  // This also bounds the loops below: dims takes at least 1 bit, so entries has at most 23.
  if (ilog(dims) + ilog(entries) > kVbMaxBookBits) return Refused("trop grand");
  memory += uint64_t(entries) * (uint64_t(dims) + 2);
  if (memory > kVbMaxBookMemory) return Refused("mémoire");

  uint32_t ordered;
  if (!in.read(1, ordered)) return Refused("tronqué");
  // Code space used, scaled to 2^32, and the entries that have a codeword.
  uint64_t space = 0, used = 0;
  if (ordered != 0) {
    uint32_t len;
    if (!in.read(5, len)) return Refused("tronqué");
    ++len;
    for (uint64_t i = 0; i < entries;) {
      uint32_t count;
      // A count of 0 only moves on to the next length; the limit of 32 ends a run of them and
      // keeps the shift below from going negative.
      if (!in.read(ilog(entries - i), count) || count > entries - i || len > 32) {
        return Refused("longueurs ordonnées");
      }
      // Length L takes 2^(32 - L) per codeword: lengths 1, 2 and 2 give 2^31 + 2^30 + 2^30 = 2^32,
      // a full tree.
      space += uint64_t(count) << (32 - len);
      used += count;
      i += count;
      ++len;
    }
  } else {
    uint32_t sparse;
    if (!in.read(1, sparse)) return Refused("tronqué");
    for (uint32_t i = 0; i < entries; ++i) {
      if (sparse != 0) {
        uint32_t flag;
        if (!in.read(1, flag)) return Refused("tronqué");
        if (flag == 0) continue;
      }
      uint32_t len;
      if (!in.read(5, len)) return Refused("longueurs");
      space += uint64_t(1) << (32 - (len + 1));
      ++used;
    }
  }
  // A single codeword may have any length, although it leaves space unused; two or more must fill
  // the space exactly.
  if (used == 0 || (used > 1 && space != uint64_t(1) << 32)) {
    return Refused("arbre de Huffman incomplet ou trop plein");
  }

  uint32_t lookup;
  if (!in.read(4, lookup) || lookup > 2) return Refused("type de table");
  if (lookup == 0) return Ok();
  uint32_t minimum, delta, width, seq;
  if (!in.read(32, minimum) || !in.read(32, delta) || !in.read(4, width) || !in.read(1, seq)) {
    return Refused("tronqué");
  }
  const uint64_t values =
      lookup == 1 ? Lookup1Values(entries, dims) : uint64_t(entries) * uint64_t(dims);
  if (!in.skip(values * (uint64_t(width) + 1))) return Refused("valeurs tronquées");
  return Ok();
}

Status CheckFloor(Bits& in, std::vector<uint64_t>& inserts) {
  uint32_t type;
  if (!in.read(16, type)) return Refused("tronqué");
  if (type == 0) {
    uint32_t books;
    if (!in.skip(54) || !in.read(4, books) || !in.skip(8 * (uint64_t(books) + 1))) {
      return Refused("tronqué");
    }
    return Ok();
  }
  if (type != 1) return Refused("type de plancher");
  uint32_t partitions;
  if (!in.read(5, partitions)) return Refused("tronqué");
  if (partitions == 0) inserts.push_back(in.pos());
  // A 5-bit count gives at most 31 partitions and a 4-bit class at most 16 classes, hence the
  // sizes of classOf and dims.
  uint32_t classOf[31];
  int classes = 0;
  for (uint32_t i = 0; i < partitions; ++i) {
    if (!in.read(4, classOf[i])) return Refused("tronqué");
    classes = std::max(classes, int(classOf[i]) + 1);
  }
  uint32_t dims[16];
  // Every class up to the highest one named is described in the stream, even if no partition uses
  // it; without partitions there is none to read.
  for (int c = 0; c < classes; ++c) {
    uint32_t subs, book;
    if (!in.read(3, dims[c]) || !in.read(2, subs)) return Refused("tronqué");
    ++dims[c];
    if (subs != 0 && !in.read(8, book)) return Refused("tronqué");
    if (!in.skip(8 * (uint64_t(1) << subs))) return Refused("tronqué");
  }
  uint32_t mult, rangeBits;
  if (!in.read(2, mult) || !in.read(4, rangeBits)) return Refused("tronqué");
  for (uint32_t i = 0; i < partitions; ++i) {
    if (!in.skip(uint64_t(rangeBits) * dims[classOf[i]])) return Refused("tronqué");
  }
  return Ok();
}

}  // namespace

Result<std::vector<uint8_t>> vbCheckSetup(std::span<const uint8_t> body, bool padEmptyFloor1) {
  if (body.empty()) return Refused("tronqué");
  Bits in(body);
  uint32_t n;
  if (!in.read(8, n)) return Refused("tronqué");
  uint64_t memory = 0;
  // Counts are stored less one, so n = 0 still means one book; the two loops below follow the same
  // rule.
  for (uint32_t i = 0; i <= n; ++i) {
    if (Status st = CheckBook(in, memory); !st) return st.error();
  }
  if (!in.read(6, n)) return Refused("tronqué");
  for (uint32_t i = 0; i <= n; ++i) {
    uint32_t v;
    if (!in.read(16, v) || v != 0) return Refused("transformée temporelle");
  }
  if (!in.read(6, n)) return Refused("tronqué");
  std::vector<uint64_t> inserts;
  for (uint32_t i = 0; i <= n; ++i) {
    if (Status st = CheckFloor(in, inserts); !st) return st.error();
  }
  if (inserts.empty() || !padEmptyFloor1) return std::vector<uint8_t>(body.begin(), body.end());
  // The cursor only moves forward, so the positions are already in the increasing order that the
  // insertion needs.
  return vbInsertZeroBits(body, inserts, kEmptyClassBits);
}

std::vector<uint8_t> vbInsertZeroBits(std::span<const uint8_t> bytes,
                                      std::span<const uint64_t> positions, int n) {
  const uint64_t inBits = uint64_t(bytes.size()) * 8;
  const uint64_t outBits = inBits + uint64_t(n) * positions.size();
  std::vector<uint8_t> out(size_t((outBits + 7) / 8), 0);
  uint64_t shift = 0;
  size_t next = 0;
  for (uint64_t i = 0; i < inBits; ++i) {
    while (next < positions.size() && positions[next] <= i) {
      shift += uint64_t(n);
      ++next;
    }
    // Only set bits are written, since out starts as zeros: the inserted bits and the padding are
    // simply the places skipped. With 13 bits inserted at 5, bit 4 stays and bit 5 lands on 18.
    if ((bytes[size_t(i >> 3)] >> (i & 7)) & 1) {
      const uint64_t o = i + shift;
      out[size_t(o >> 3)] |= uint8_t(1u << (o & 7));
    }
  }
  return out;
}

}  // namespace sumbra::decode
