#include "core/base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace sumbra {
namespace {

std::string ObjectOfKeys(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return s + "}";
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JSONTest, ParsesAsTheLibraryDoes) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string nested;  // objects in arrays in objects, 41 deep, each with members after
  for (int i = 0; i < 20; ++i) nested += "{\"a\":[0,";
  nested += "{\"b\":1,\"c\":2}";
  for (int i = 0; i < 20; ++i) nested += "],\"z\":" + std::to_string(i) + "}";
  const Case cases[] = {
      {nested, true},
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
      EXPECT_EQ(*got, Json::parse(c.text)) << c.text;
    }
  }
}

TEST(JSONTest, RepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  // Both below and above the size from which keys are hashed.
  for (size_t n : {size_t(3), size_t(40)}) {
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

}  // namespace
}  // namespace sumbra
