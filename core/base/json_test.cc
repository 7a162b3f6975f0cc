/*
 * Checks the JSON reader and writer against nlohmann::json and against exact counts. Small
 * builders make texts of a chosen size or depth, which the parse tests feed to ParseJSON and
 * ParseFirstJSON before looking at the tree, the success flag and the work counted in
 * JSONParseStats. The writer test holds AppendJSONString to the bytes DumpJSON gives, and the last
 * test pins down where PrintableASCIIPrefix stops. The tests share no state and can run in any
 * order.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/base/ascii_scan.h"

namespace sumbra {
namespace {

// For n = 2 this gives {"k0":0,"k1":1}. It parses to n + 1 values, the members and the root, and
// the counts below rely on that.
std::string ObjectOfKeys(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

// Nested(2) is "[[]]", containers only, so the number of values equals the depth.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JSONTest, ParsesAsTheLibraryDoes) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string nested;  // objects in arrays in objects, 41 deep, each with members after
  // Each turn opens an object and an array, 40 levels in all; the object added after the loop is
  // the 41st.
  for (int i = 0; i < 20; ++i) nested += "{\"a\":[0,";
  nested += "{\"b\":1,\"c\":2}";
  for (int i = 0; i < 20; ++i) nested += "],\"z\":" + std::to_string(i) + "}";
  // Repeated keys, in objects compared one by one and in hashed ones,
  // three times over and with containers as values, nested.
  std::string repeats = ObjectOfKeys(20);
  // The closing brace gives way to a comma so that more members can follow; the appended text
  // brings its own brace.
  repeats.back() = ',';
  repeats += R"("k3":{"a":1,"a":[2],"b":{"c":1,"c":2}},"x":0,"k3":[{"k":1,"k":2}],"k0":"last"})";
  const Case cases[] = {
      {nested, true},
      {repeats, true},
      {R"({"a":1,"b":2,"a":{"a":3,"a":4},"a":5,"c":6})", true},
      {R"({"a":1,"b":[true,null,"x",1.5,-2,18446744073709551615],"c":{"d":{}}})", true},
      {R"([{"k0":1,"k1":2,"k2":3,"k3":4,"k4":5,"k5":6,"k6":7,"k7":8,"k8":9,"k9":[]}])", true},
      {"\"\\u00e9t\\u00e9\"", true},
      {"", false},
      {"{", false},
      {"{\"a\":1} x", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
  };
  for (const Case& c : cases) {
    auto got = ParseJSON(c.text);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (c.ok) {
      // ordered_json compares members in order, so a repeated key left in the wrong place fails
      // here too.
      EXPECT_EQ(*got, Json::parse(c.text)) << c.text;
    }
  }
}

TEST(JSONTest, RepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  // Both below and above the size from which keys are hashed.
  for (size_t n : {size_t(3), size_t(40)}) {
    // With n = 3 the text holds k0, k1, k2, k1 again and new: five members written, four kept.
    std::string text = ObjectOfKeys(n);
    text.back() = ',';
    text += "\"k1\":\"again\",\"new\":0}";
    auto got = ParseJSON(text);
    ASSERT_TRUE(got) << n;
    ASSERT_EQ(got->size(), n + 1);
    auto it = got->begin();
    ++it;
    EXPECT_EQ(it.key(), "k1");
    EXPECT_EQ(*it, "again");
    EXPECT_EQ((--got->end()).key(), "new");
  }
}

TEST(JSONTest, ObjectKeysAreComparedAboutOnceEach) {
  // Searching every earlier key would take n²/2 = 2 × 10^10 comparisons.
  constexpr size_t n = 200000;
  JSONParseStats stats;
  auto got = ParseJSON(ObjectOfKeys(n), {}, &stats);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), n);
  EXPECT_EQ((*got)["k199999"], 199999);
  EXPECT_EQ(stats.values, n + 1);
  EXPECT_LT(stats.key_compares, 2 * n);
}

TEST(JSONTest, Limits) {
  struct Case {
    std::string name;
    std::string text;
    JSONLimits limits;
    bool ok;
    size_t values;  // built before the parse stopped
  };
  // The counts show the order of the checks. A container past the depth limit is refused before it
  // is counted, so 65 levels stop at 64 values; the value past max_values is counted first, so a
  // limit of 4 stops at 5.
  const Case cases[] = {
      {"depth at the limit", Nested(64), {}, true, 64},
      {"one level deeper", Nested(65), {}, false, 64},
      {"32 MiB of [", std::string(32 << 20, '['), {}, false, 64},
      {"values at the limit", "[1,2,3]", {.max_values = 4}, true, 4},
      {"one value more", "[1,2,3,4]", {.max_values = 4}, false, 5},
      {"members count", ObjectOfKeys(1000), {.max_values = 100}, false, 101},
      {"a scalar root", "7", {.max_depth = 0, .max_values = 1}, true, 1},
      {"a container root", "[]", {.max_depth = 0}, false, 0},
  };
  for (const Case& c : cases) {
    JSONParseStats stats;
    auto got = ParseJSON(c.text, c.limits, &stats);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    EXPECT_EQ(stats.values, c.values) << c.name;
  }
}

TEST(JSONTest, FirstValueIgnoresWhatFollows) {
  auto got = ParseFirstJSON("{\"a\":1} trailing [");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["a"], 1);
  EXPECT_FALSE(ParseJSON("{\"a\":1} trailing ["));
  EXPECT_FALSE(ParseFirstJSON(Nested(65)));
}

TEST(JSONTest, StringsAreWrittenAsDumpJSONWritesThem) {
  // The string of control characters needs its explicit length of 11, since it starts with a NUL.
  const std::string cases[] = {
      "",
      "plain text, long enough to be read a word at a time",
      "\"quoted\" and \\back\\slashed",
      std::string("\0\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f", 11),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5",  // 2, 3 and 4 bytes
      "\xC0\xAF",                                   // overlong
      "a\xED\xA0\x80z",                             // a surrogate
      "\xF4\x90\x80\x80",                           // past U+10FFFF
      "cut \xE2\x82",                               // cut short
      "\x80 lone continuation",
      "\xFF\xFE",
  };
  for (const std::string& c : cases) {
    // The leading bracket proves that the text is appended and what was there is kept.
    std::string out = "[";
    AppendJSONString(out, c);
    EXPECT_EQ(out, "[" + DumpJSON(Json(c))) << testing::PrintToString(c);
  }
  // Every byte at every place of a word, among plain text.
  std::mt19937 rng(64);
  // The fixed seed repeats the same strings on each run. Lengths go from 0 to 39, and about a
  // quarter of the bytes are replaced by random ones.
  for (int n = 0; n < 2000; ++n) {
    std::string s(rng() % 40, 'a');
    for (char& ch : s) {
      if (rng() % 4 == 0) ch = static_cast<char>(rng() % 256);
    }
    std::string out;
    AppendJSONString(out, s);
    ASSERT_EQ(out, DumpJSON(Json(s))) << testing::PrintToString(s);
  }
}

TEST(AsciiScanTest, StopsAtTheFirstByteToLookAt) {
  // Each kind of byte at each place of the first two words and the tail.
  for (char stop : {'\x00', '\x1f', '\x80', '\xff', '"', '\\'}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string s(19, 'x');
      s.insert(at, 1, stop);
      // Quote and backslash stop the scan only when passed as extra arguments; without them all 20
      // bytes count as plain.
      size_t want = stop == '"' || stop == '\\' ? s.size() : at;
      EXPECT_EQ(PrintableASCIIPrefix(s), want) << int(stop) << " at " << at;
      EXPECT_EQ(PrintableASCIIPrefix(s, '"', '\\'), at) << int(stop) << " at " << at;
    }
  }
  // 0x7f passes as plain, so the prefix covers all three bytes.
  EXPECT_EQ(PrintableASCIIPrefix(" ~\x7f"), 3u);
  EXPECT_EQ(PrintableASCIIPrefix(""), 0u);
}

}  // namespace
}  // namespace sumbra
