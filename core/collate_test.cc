#include "core/collate.h"

#include <gtest/gtest.h>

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

TEST(FoldTest, UnicaseOrders) {
  EXPECT_LT(CompareUnicase("abc", "Abd"), 0);
  EXPECT_GT(CompareUnicase("Abd", "abc"), 0);
  EXPECT_EQ(CompareUnicase("Café", "CAFE"), 0);
  EXPECT_EQ(CompareUnicase("", ""), 0);
  EXPECT_LT(CompareUnicase("ab", "abc"), 0);
  EXPECT_LT(CompareUnicase("Zoé", "zoey"), 0);  // "zoe" < "zoey"
}

}  // namespace
}  // namespace sumbra
