#include "features/library/collate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/sqlite/sqlite.h"

namespace sumbra {
namespace {

TEST(FoldTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"ABC xyz-09", "abc xyz-09"},
      {"Élodie", "elodie"},
      {"ELODIE", "elodie"},
      {"Straße", "straße"},                // simple mapping: ß stays
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},    // ﬁ ligature: compatibility, not canonical
      {"ΣΑΣ", "σασ"},                      // no final-sigma rule
      {"a\xE2\x83\x9D", "a\xE2\x83\x9D"},  // enclosing mark (Me) stays
      {"\xE0\xA4\x95\xE0\xA4\x83", "\xE0\xA4\x95\xE0\xA4\x83"},  // spacing mark (Mc) stays
      {"Åström", "astrom"},
      {"\xC3", "\xEF\xBF\xBD"},  // a lone lead byte becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(fold(c.in), c.want) << c.in;
}

// The order of the whole folded texts, which the collation must give while
// folding as little as it can.
int FoldOrder(std::string_view a, std::string_view b) {
  int c = fold(a).compare(fold(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Texts that share an ASCII prefix and differ after it, where the collation
// stops comparing bytes and folds the rest.
TEST(FoldTest, UnicaseAfterASCIIPrefix) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"", "", 0},
      {"", "a", -1},
      {"", "\xCC\x81", 0},        // a lone mark folds to nothing
      {"abc", "abc\xCC\x81", 0},  // combining acute after an ASCII letter
      {"ABC\xCC\x81", "abd", -1},
      {"abc\xCC\x81"
       "d",
       "ABCD", 0},
      {"ab\xCC\x81"
       "c",
       "abb", 1},
      {"e\xCC\x81", "\xC3\xA9", 0},                   // decomposed and precomposed é
      {"a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", 0},  // marks in either order
      {"abc", "abc\xE2\x83\x9D", -1},                 // an enclosing mark stays
      {"Abc\xC3\x89", "abce", 0},
      {"\xEF\xAC\x81", "fi", 1},  // the ligature fi stays one code point
      {"\xEF\xAC\x81x", "fiz", 1},
      {"a\xEF\xAC\x80", "aff", 1},  // ff ligature
      {"Stra\xC3\x9F"
       "e",
       "STRASSE", 1},  // ß does not expand to ss
      {"STRA\xE1\xBA\x9E"
       "E",
       "stra\xC3\x9F"
       "e",
       0},                                 // capital ẞ lowers to ß
      {"\xC4\xB0stanbul", "istanbul", 0},  // İ: I and a dot above, dropped
      {"\xC7\x85", "dz", 1},               // titlecase ǅ lowers to ǆ, not dz
      {"\xE2\x84\xAA", "k", 0},            // Kelvin sign decomposes to K
      {"\xE2\x84\xAA"
       "a",
       "kb", -1},
      {"\xE2\x84\xAB", "a", 0},         // Ångström sign: A and a ring
      {"ab\xC3", "ab\xEF\xBF\xBD", 0},  // ill-formed bytes read as U+FFFD
      {"a\x80z",
       "a\xFF"
       "z",
       0},
      {"ab", "ab\xC3", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldOrder(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(CompareUnicase(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(CompareUnicase(c.b, c.a), -c.want) << c.b << " / " << c.a;
  }
}

TEST(FoldTest, UnicaseOrders) {
  EXPECT_LT(CompareUnicase("abc", "Abd"), 0);
  EXPECT_GT(CompareUnicase("Abd", "abc"), 0);
  EXPECT_EQ(CompareUnicase("Café", "CAFE"), 0);
  EXPECT_EQ(CompareUnicase("", ""), 0);
  EXPECT_LT(CompareUnicase("ab", "abc"), 0);
  EXPECT_LT(CompareUnicase("Zoé", "zoey"), 0);  // "zoe" < "zoey"
}

// Texts reach the collation from SQLite as they were stored, valid UTF-8 or
// not: every byte sequence compares without a fault, and the order is
// consistent.
TEST(FoldTest, UnicaseTakesArbitraryBytes) {
  std::vector<std::string> texts = {"",
                                    "a",
                                    "\xC3",
                                    "\xC3\xA9",
                                    "\xE9",
                                    "\x80\x80",
                                    "\xF4\x90\x80\x80",
                                    "\xED\xA0\x80",
                                    std::string("a\0b", 3),
                                    "\xFF\xFE",
                                    "\xE2\x82",
                                    "E\xCC\x81"};
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    texts.push_back(s);
  }
  for (const auto& a : texts) {
    EXPECT_EQ(CompareUnicase(a, a), 0);
    for (const auto& b : texts) ASSERT_EQ(CompareUnicase(a, b), FoldOrder(a, b)) << a << " / " << b;
    for (const auto& b : texts) EXPECT_EQ(CompareUnicase(a, b), -CompareUnicase(b, a));
  }
  // The same texts after a beginning they share: one of accents, one cut
  // inside a character, one ending in a mark, one that is ill-formed.
  for (std::string shared : {"\xC3\x89lodie ", "ab\xC3", "e\xCC\x81", "\xFF"}) {
    for (size_t i = 0; i < 40; ++i) {
      for (size_t j = 0; j < 40; ++j) {
        const std::string a = shared + texts[i], b = shared + texts[j];
        ASSERT_EQ(CompareUnicase(a, b), FoldOrder(a, b)) << a << " / " << b;
      }
    }
  }
  RegisterUnicase();
  auto db = sqlite::Conn::Open(":memory:");
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t (x TEXT)"));
  for (const auto& s : texts) ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (?)", s));
  auto st = (*db)->Query("SELECT x FROM t ORDER BY x COLLATE UNICASE");
  ASSERT_TRUE(st);
  std::string prev;
  bool first = true;
  for (;;) {
    auto has = st->Next();
    ASSERT_TRUE(has);
    if (!*has) break;
    std::string cur = st->Text(0);
    if (!first) {
      EXPECT_LE(CompareUnicase(prev, cur), 0);
    }
    prev = cur;
    first = false;
  }
}

}  // namespace
}  // namespace sumbra
