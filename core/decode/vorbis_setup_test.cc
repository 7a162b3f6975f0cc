// The setup-header check on hand-built headers: every refusal, the limits
// at their edges, and the insertion of zero bits.
#include "core/decode/vorbis_setup.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>

#include "core/decode/decode.h"

namespace sumbra::decode {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes fields least significant bit first, as the setup header holds them.
class BitWriter {
 public:
  // Appends the low n bits of v, n at most 64, and returns the writer so that calls chain. Bits of
  // v above n are dropped, and the unused top of the last byte stays zero.
  BitWriter& put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i, ++bits_) {
      if (bits_ % 8 == 0) b_.push_back(0);
      if ((v >> i) & 1) b_.back() |= uint8_t(1u << (bits_ % 8));
    }
    return *this;
  }
  // The number of bits written so far, which is also the position of the next one; EmptyFloor1
  // records it to compare with the positions the check finds.
  uint64_t bits() const { return bits_; }
  Bytes bytes() const { return b_; }

 private:
  Bytes b_;
  uint64_t bits_ = 0;
};

using Part = std::function<void(BitWriter&)>;

// A codebook head: pattern, dimensions, entries.
void BookHead(BitWriter& w, uint32_t dims, uint32_t entries, uint32_t sync = 0x564342) {
  w.put(sync, 24).put(dims, 16).put(entries, 24);
}
// An unordered, not sparse codebook with these lengths and lookup type 0.
Part Book(uint32_t dims, std::vector<int> lengths) {
  // Captures by value, because the returned Part runs later, in Build, when the arguments of this
  // call are gone.
  return [=](BitWriter& w) {
    BookHead(w, dims, uint32_t(lengths.size()));
    w.put(0, 1).put(0, 1);
    // Lengths are stored less one, so a length of 1 is written as 0.
    for (int l : lengths) w.put(uint64_t(l - 1), 5);
    w.put(0, 4);
  };
}
// A sparse codebook: 0 for an unused entry.
Part Sparse(std::vector<int> lengths) {
  return [=](BitWriter& w) {
    BookHead(w, 1, uint32_t(lengths.size()));
    w.put(0, 1).put(1, 1);
    for (int l : lengths) {
      // Each entry has a flag of its own, and an unused one has no length after it; the check
      // skips it in the same way.
      w.put(l != 0, 1);
      if (l != 0) w.put(uint64_t(l - 1), 5);
    }
    w.put(0, 4);
  };
}
// An ordered codebook: the first length, then the count of each length.
Part Ordered(uint32_t dims, uint32_t entries, int first, std::vector<uint32_t> counts) {
  return [=](BitWriter& w) {
    BookHead(w, dims, entries);
    w.put(1, 1).put(uint64_t(first - 1), 5);
    // Follows the entries still without a length, as the check does, since the width of each count
    // depends on it. For 3 entries and counts 1, 2 the widths are 2 and 2 bits.
    uint32_t left = entries;
    for (uint32_t c : counts) {
      w.put(c, std::bit_width(left));
      // The minimum keeps left from wrapping when a case asks for more entries than remain, such
      // as counts 1, 3 for 3 entries.
      left -= std::min(c, left);
    }
    w.put(0, 4);
  };
}
// Two entries of length 1 with a lookup table of the type and value count.
Part Lookup(int type, uint32_t dims, uint64_t values) {
  return [=](BitWriter& w) {
    BookHead(w, dims, 2);
    w.put(0, 1).put(0, 1).put(0, 5).put(0, 5);
    w.put(uint64_t(type), 4);
    // Type 0 has no table, and the check stops at a type above 2, so nothing more is needed.
    if (type == 0 || type > 2) return;
    w.put(0, 32).put(0, 32).put(7, 4).put(0, 1);  // values of 8 bits
    // The caller chooses the number of values, so a case can write fewer than the check computes
    // from the type, dimensions and entries.
    for (uint64_t i = 0; i < values; ++i) w.put(i, 8);
  };
}
// A floor 1 with one partition of class 0 (dimensions 2, one subclass
// book), range bits 4.
void Floor1(BitWriter& w) {
  w.put(1, 16).put(1, 5).put(0, 4);
  w.put(1, 3).put(0, 2).put(1, 8);
  w.put(1, 2).put(4, 4).put(5, 4).put(9, 4);
}
// A floor 1 without partitions; marks the bit after the partition count.
void EmptyFloor1(BitWriter& w, std::vector<uint64_t>* marks = nullptr) {
  w.put(1, 16).put(0, 5);
  if (marks != nullptr) marks->push_back(w.bits());
  w.put(2, 2).put(7, 4);
}
void Floor0(BitWriter& w) {
  // The check skips the 54 bits, so their content does not matter. The book count is stored less
  // one: 1 announces the two books 3 and 4.
  w.put(0, 16).put(0x2AAAAAAAAAAAAAull, 54).put(1, 4).put(3, 8).put(4, 8);
}

// The parts of a header, with defaults that are accepted together. A case overrides only what it
// is about, so a refusal comes from that part.
struct Header {
  std::vector<Part> books = {Book(1, {1, 1})};
  std::vector<uint32_t> times = {0};
  std::vector<std::function<void(BitWriter&)>> floors = {Floor1};
  // Bytes cut from the end (each cut takes at least one bit of a field).
  size_t cut = 0;
};

// Writes the parts in the order the check walks them. At least one book is needed, because the
// count is stored less one.
Bytes Build(const Header& h) {
  BitWriter w;
  w.put(h.books.size() - 1, 8);
  for (const Part& b : h.books) b(w);
  // Without times (or floors) the header ends before their count.
  if (!h.times.empty()) {
    w.put(h.times.size() - 1, 6);
    for (uint32_t t : h.times) w.put(t, 16);
  }
  if (!h.floors.empty()) {
    w.put(h.floors.size() - 1, 6);
    for (const auto& f : h.floors) f(w);
  }
  Bytes b = w.bytes();
  b.resize(b.size() - h.cut);
  return b;
}

// Runs one header per rule, most of them just at or just past a limit, and compares the exact
// reason, so a header refused by the wrong check also fails.
TEST(VorbisSetupTest, RefusalsAndLimits) {
  // entries × (dimensions + 2): 2^20 × 4 = 4194304 passes, 838861 × 5 =
  // 4194305 does not (lengths 19 and 20 fill each code space exactly).
  const Part atLimit = Ordered(2, 1 << 20, 20, {1 << 20});
  // The bit lengths, 2 + 20 = 22, stay under the limit of 24, so the memory check is the one that
  // refuses this book.
  const Part overLimit = Ordered(3, 838861, 19, {209715, 629146});
  // Cases cut inside a codebook leave out times and floors, whose bits would otherwise be read as
  // the missing fields. The padding of the last byte is too short to stand in: with 5 of 6 lookup
  // values, 43 bits remain where 48 are needed.
  const struct {
    const char* what;
    Header h;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"smallest header", {}, nullptr},
      {"floor 0 and two floors 1", {.floors = {Floor0, Floor1, Floor1}}, nullptr},
      {"wrong pattern",
       {.books = {[](BitWriter& w) { BookHead(w, 1, 2, 0x564341), w.put(0, 64); }}},
       "motif de synchronisation"},
      {"one entry", {.books = {Book(1, {1})}}, "dimension nulle ou une seule entrée"},
      {"no dimension", {.books = {Book(0, {1, 1})}}, "dimension nulle ou une seule entrée"},
      {"bit lengths 12 + 13",
       {.books = {[](BitWriter& w) { BookHead(w, 2048, 4096), w.put(0, 64); }}},
       "trop grand"},
      {"memory 4194304", {.books = {atLimit}}, nullptr},
      {"memory 4194305", {.books = {overLimit}}, "mémoire"},
      {"memory over two books", {.books = {atLimit, Book(1, {1, 1})}}, "mémoire"},
      {"ordered lengths 1, 2, 2", {.books = {Ordered(1, 3, 1, {1, 2})}}, nullptr},
      {"ordered count above the entries left",
       {.books = {Ordered(1, 3, 1, {1, 3})}},
       "longueurs ordonnées"},
      {"ordered length above 32", {.books = {Ordered(1, 2, 32, {0, 2})}}, "longueurs ordonnées"},
      {"ordered count cut short",
       {.books = {[](BitWriter& w) { BookHead(w, 1, 1000), w.put(1, 1).put(0, 5); }},
        .times = {},
        .floors = {}},
       "longueurs ordonnées"},
      {"ordered lengths incomplete",
       {.books = {Ordered(1, 3, 2, {3})}},
       "arbre de Huffman incomplet ou trop plein"},
      {"unordered length cut short",
       {.books = {[](BitWriter& w) { BookHead(w, 1, 2), w.put(0, 2).put(0, 5); }},
        .times = {},
        .floors = {}},
       "longueurs"},
      {"sparse, one entry of length 5", {.books = {Sparse({0, 5, 0})}}, nullptr},
      {"sparse, lengths 1 and 2",
       {.books = {Sparse({1, 0, 2})}},
       "arbre de Huffman incomplet ou trop plein"},
      {"lengths 1, 1 and 1",
       {.books = {Book(1, {1, 1, 1})}},
       "arbre de Huffman incomplet ou trop plein"},
      {"sparse, no entry used",
       {.books = {Sparse({0, 0})}},
       "arbre de Huffman incomplet ou trop plein"},
      {"lookup type 3", {.books = {Lookup(3, 1, 0)}}, "type de table"},
      {"lookup 1, 2 values", {.books = {Lookup(1, 1, 2)}}, nullptr},
      {"lookup 1, values cut",
       {.books = {Lookup(1, 1, 1)}, .times = {}, .floors = {}},
       "valeurs tronquées"},
      {"lookup 2, 2 × 3 values", {.books = {Lookup(2, 3, 6)}}, nullptr},
      {"lookup 2, values cut",
       {.books = {Lookup(2, 3, 5)}, .times = {}, .floors = {}},
       "valeurs tronquées"},
      {"time-domain value 1", {.times = {0, 1}}, "transformée temporelle"},
      {"floor type 2", {.floors = {[](BitWriter& w) { w.put(2, 16); }}}, "type de plancher"},
      {"cut inside the floors", {.cut = 1}, "tronqué"},
      {"cut inside floor 0", {.floors = {Floor0}, .cut = 1}, "tronqué"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes body = Build(c.h);
    auto got = vbCheckSetup(body, true);
    if (c.reason == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      // Padding is switched on, yet the bytes must come back unchanged, since no floor in these
      // cases lacks partitions.
      EXPECT_EQ(*got, body);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), std::string("vorbis: en-tête de configuration refusé (") +
                                      c.reason + "): decode: format non pris en charge");
    EXPECT_TRUE(Is(got.error(), errUnsupported()));
  }
  // An empty span has no book count to read; it is refused as cut short.
  auto empty = vbCheckSetup({}, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(),
            "vorbis: en-tête de configuration refusé (tronqué): decode: format non pris en charge");
}

// Checks where the zeros go: the positions noted while writing must be the ones vbCheckSetup finds
// while reading. With one floor, the mark is bit 137: 116 bits come before the floor, then 16 of
// type and 5 of partition count.
TEST(VorbisSetupTest, EmptyFloor1GetsThirteenZeroBits) {
  for (int floors : {1, 2}) {
    SCOPED_TRACE(floors);
    std::vector<uint64_t> marks;
    Header h;
    h.floors.clear();
    for (int i = 0; i < floors; ++i) {
      // marks is taken by reference and filled only when Build runs the floors, so it is still
      // empty here.
      h.floors.push_back([&marks](BitWriter& w) { EmptyFloor1(w, &marks); });
    }
    const Bytes body = Build(h);
    ASSERT_EQ(marks.size(), size_t(floors));
    auto same = vbCheckSetup(body, false);
    ASSERT_TRUE(same) << same.error().Text();
    EXPECT_EQ(*same, body) << "the Vorbis I reading gets the header as it is";
    auto padded = vbCheckSetup(body, true);
    ASSERT_TRUE(padded) << padded.error().Text();
    // The body is whole bytes, so 13 more bits round up to 2 bytes and 26 bits to 4.
    EXPECT_EQ(padded->size(), body.size() + size_t(2 * floors));
    // The expected bytes come from the function under use, so this line proves the positions only;
    // the placing of the bits is checked in the next test.
    EXPECT_EQ(*padded, vbInsertZeroBits(body, marks, 13));
  }
}

// Walks input and output side by side, bit by bit, without relying on how the function computes
// its shift.
TEST(VorbisSetupTest, InsertZeroBits) {
  auto bit = [](const Bytes& b, uint64_t i) { return (b[i / 8] >> (i % 8)) & 1; };
  const Bytes in = {0xFF, 0xA5, 0x3C};
  const struct {
    std::vector<uint64_t> at;
    int n;
    size_t size;
  } cases[] = {{{5}, 13, 5}, {{5, 17}, 13, 7}, {{0}, 3, 4}, {{24}, 8, 4}, {{}, 13, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.size());
    const Bytes out = vbInsertZeroBits(in, c.at, c.n);
    ASSERT_EQ(out.size(), c.size);
    uint64_t o = 0;
    size_t next = 0;
    for (uint64_t i = 0; i < 24; ++i) {
      while (next < c.at.size() && c.at[next] == i) {
        for (int k = 0; k < c.n; ++k) EXPECT_EQ(bit(out, o++), 0) << "inserted bit " << o;
        ++next;
      }
      EXPECT_EQ(bit(out, o++), bit(in, i)) << "input bit " << i;
    }
    // What is left is the fill of the last byte, plus any zeros inserted at the very end.
    for (; o < out.size() * 8; ++o) EXPECT_EQ(bit(out, o), 0) << "padding bit " << o;
  }
}

}  // namespace
}  // namespace sumbra::decode
