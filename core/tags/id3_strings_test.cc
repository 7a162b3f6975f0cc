#include "core/tags/id3_strings.h"

#include <gtest/gtest.h>

namespace sumbra::tags {
namespace {

std::vector<uint8_t> B(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(Id3ToInt, Table) {
  struct Case {
    const char* in;
    int64_t value;
    bool ok;
  } cases[] = {
      {"42", 42, true},
      {" 42", 42, true},
      {"\u3000 7", 7, true},
      {"+7", 7, true},
      {"-3", -3, true},
      {"42 ", 42, false},
      {"4x", 4, false},
      {"", 0, false},
      {"-", 0, false},
      {"2147483647", 2147483647, false},
      {"-2147483648", -2147483648LL, false},
      {"2147483646", 2147483646, true},
      {"99999999999", 2147483647, false},
      {"-99999999999", -2147483648LL, false},
  };
  for (const auto& c : cases) {
    Id3Int r = Id3ToInt(c.in);
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.ok, c.ok) << c.in;
  }
}

TEST(Id3Decode, Encodings) {
  EXPECT_EQ(Id3Decode(B({'a', 0xE9, 0, 'b'}), 0), "a\u00e9");
  EXPECT_EQ(Id3Decode(B({0xFF, 0xFE, 'h', 0, 'i', 0}), 1), "hi");
  EXPECT_EQ(Id3Decode(B({0xFE, 0xFF, 0, 'h', 0, 'i'}), 1), "hi");
  EXPECT_EQ(Id3Decode(B({'h', 0, 'i', 0}), 1), "");       // no mark
  EXPECT_EQ(Id3Decode(B({0, 'h', 0, 'i', 0}), 2), "hi");  // odd last byte ignored
  EXPECT_EQ(Id3Decode(B({'o', 'k', 0, 'x'}), 3), "ok");
  EXPECT_EQ(Id3Decode(B({'o', 0xC3}), 3), "");  // invalid UTF-8
  EXPECT_EQ(Id3Decode(B({'h', 0, 'i', 0}), 4), "hi");
  EXPECT_EQ(Id3Decode(B({0, 'h', 0, 0, 0, 'i'}), 9), "h");  // unknown: big endian, stops at 0
  EXPECT_EQ(Id3Decode(B({0xD8, 0x3D, 0, 'a'}), 2), "");     // lone high surrogate
  EXPECT_EQ(Id3Decode(B({0xD8, 0x3D, 0xDE, 0x00}), 2), "\U0001F600");
}

TEST(Id3Encode, Encodings) {
  EXPECT_EQ(Id3Encode("\u00e9", 0), B({0xE9}));
  EXPECT_EQ(Id3Encode("\u20ac", 0), B({0xAC}));  // low 8 bits of the unit
  EXPECT_EQ(Id3Encode("a", 1), B({0xFF, 0xFE, 'a', 0}));
  EXPECT_EQ(Id3Encode("a", 2), B({0, 'a'}));
  EXPECT_EQ(Id3Encode("\u00e9", 3), B({0xC3, 0xA9}));
  EXPECT_EQ(Id3Encode("a", 4), B({'a', 0}));
  EXPECT_TRUE(Id3Encode("a", 7).empty());
}

TEST(Id3SplitBytes, Table) {
  auto split = [](std::vector<uint8_t> in, size_t step, size_t max) {
    static const uint8_t z[2] = {0, 0};
    std::vector<std::vector<uint8_t>> out;
    for (auto p : Id3SplitBytes(in, std::span<const uint8_t>(z, step), step, max)) {
      out.emplace_back(p.begin(), p.end());
    }
    return out;
  };
  using V = std::vector<std::vector<uint8_t>>;
  EXPECT_EQ(split({}, 1, 0), V{});
  EXPECT_EQ(split(B({'a', 'b'}), 1, 0), V({B({'a', 'b'})}));
  EXPECT_EQ(split(B({'a', 0, 'b', 0}), 1, 0), V({B({'a'}), B({'b'})}));
  EXPECT_EQ(split(B({0, 0, 'b'}), 1, 0), V({B({}), B({}), B({'b'})}));
  EXPECT_EQ(split(B({'a', 0, 'b', 0, 'c'}), 1, 2), V({B({'a'}), B({'b', 0, 'c'})}));
  // UTF-16: a zero pair straddling two units is no separator.
  EXPECT_EQ(split(B({'a', 0, 0, 'b', 0, 0, 'c', 0}), 2, 0), V({B({'a', 0, 0, 'b'}), B({'c', 0})}));
}

TEST(Id3Substr, UTF16Units) {
  EXPECT_EQ(Id3Substr("1997", 0, 2), "19");
  EXPECT_EQ(Id3Substr("abc", 1, -1), "bc");
  EXPECT_EQ(Id3Substr("abc", 5, 2), "");
  EXPECT_EQ(Id3Substr("a\U0001F600b", 1, 1), "\ufffd");  // half a pair
  EXPECT_EQ(Id3Len16("a\U0001F600"), 3u);
}

}  // namespace
}  // namespace sumbra::tags
