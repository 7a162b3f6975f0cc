#include "core/collate.h"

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
  std::vector<std::string> texts = {"", "a", "\xC3", "\xC3\xA9", "\xE9", "\x80\x80",
                                    "\xF4\x90\x80\x80", "\xED\xA0\x80", std::string("a\0b", 3),
                                    "\xFF\xFE", "\xE2\x82", "E\xCC\x81"};
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    texts.push_back(s);
  }
  for (const auto& a : texts) {
    EXPECT_EQ(CompareUnicase(a, a), 0);
    for (const auto& b : texts) EXPECT_EQ(CompareUnicase(a, b), -CompareUnicase(b, a));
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
